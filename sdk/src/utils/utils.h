// Small stateless helpers shared by the library: CRC-32C, thread priority, address and
// file helpers, and the UDP socket opener of the packet inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace quorvane {

struct QuorUdpOpt {
  int32_t level;
  int32_t optname;
  void* optval;
  socklen_t optlen;
  const char* name;
};

class QuorUtils {
 public:
  static const char* white_space_;

  // Raw CRC-32C update (Castagnoli, reflected); nothing is inverted.
  static uint32_t crc32_do(uint32_t crc, const void* data, size_t len);
  static void set_self_thread_priority(int priority);
  static bool check_ip_valid(const char* ip);
  static int open_file(const char* path, int flags, int mode);
  static int close_fd(int fd);
  static std::string get_current_time_str(const std::string& format);
  static int list_file(const std::string& dir, const std::string& pattern,
                       std::vector<std::string>* files);

  // HTTP checksum and protocol-version headers of the command channel (utils_http.cpp).
  static const char* kQuorSeparator;
  static uint32_t calculate_http_crc32(const char* text, unsigned length, bool with_separator);
  static int verify_http_crc32(const char* response, const char* url);
  static int verify_lidar_version(const char* response);
};

class QuorUdpHelper {
 public:
  static int bind(uint16_t port, const std::vector<QuorUdpOpt>& options);
};

}  // namespace quorvane
