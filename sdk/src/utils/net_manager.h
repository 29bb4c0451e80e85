// TCP client for the lidar's services: connections with a time limit, whole-buffer
// reads and writes, the text-command exchange (one line out, a reply closed by a blank
// line back), the HTTP GET of the command channel and the length-prefixed transfers of
// the maintenance service.
//
// Every text-command operation takes a printf format. Outside text (from a user, a file
// or the network) must be passed as an argument of "%s", never as the format itself.
#pragma once

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace quorvane {

// Owns one descriptor (-1 for none): closed when the owner is destroyed or reset, unless
// released first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class NetManager {
  friend class NetManagerTestSeam;

 public:
  static constexpr double kMinReadTimeoutSec = 0.001;
  static constexpr double kDefaultReadTimeoutSec = 0.5;
  // Receive buffer of every connection this class opens for itself.
  static constexpr int kRecvBufferSize = 524288;

  // `ip_addr` is IPv4 text, optionally followed by ":port" (a decimal port 1..65535 that
  // replaces `port`). A text of 64 characters or more is refused: the object keeps an
  // empty address and every connection through it fails with -202.
  NetManager(const char* ip_addr, uint16_t port, double timeout_sec);
  ~NetManager() {}

  const char* get_ip() const { return ip_; }
  uint16_t get_port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  double get_timeout() const { return timeout_; }

  // A connected, blocking TCP socket, or -1 .. -17.
  static int get_connection(const char* ip, uint16_t port, double timeout_sec,
                            int recv_buffer_size);
  // The same to this object's address and port; failures are -201 .. -217.
  int get_connection(double timeout_sec, int recv_buffer_size);

  static int quor_inet_pton(const char* text, in_addr* address);

  // Reads exactly `length` bytes (read(2) for flags 0 or -1, recv(2) with the flags
  // otherwise): `length`, or -1 on an error or an early end of stream.
  static long recv_full_buffer(int fd, char* buffer, size_t length, int flags);
  // Writes all `length` bytes: `length`, a negative result on an error, -1 when no
  // progress is made. Writing to a socket whose peer has gone does not raise SIGPIPE.
  static long write_full_buffer(int fd, const void* buffer, size_t length);

  // Sends the formatted command and a line feed on `fd`; with a non-null `reply`, reads
  // into it (capacity in *reply_len on entry) until two consecutive line feeds came and
  // stores the byte count in *reply_len. The reply is not NUL-terminated. Returns `fd`,
  // or -1 .. -8. Never closes `fd`.
  static int send_command_with_fd(int fd, char* reply, int* reply_len, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  static int send_command_with_fd_v_(int fd, char* reply, int* reply_len, const char* format,
                                     va_list args) __attribute__((format(printf, 4, 0)));

 public:
  // Connects, sends the command (with `send_command_with_fd`) and returns the open
  // socket, which the caller closes; a negative code otherwise.
  int send_command_return_fd(char* reply, int* reply_len, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // The reply text (ending with one line feed) in a heap buffer to be released with
  // free(), or null. Two attempts are made when the connection or the exchange fails.
  char* send_command_and_get_reply(const char* format, ...)
      __attribute__((format(printf, 2, 3)));

 private:
  char* send_command_and_get_reply_v_(const char* format, va_list args)
      __attribute__((format(printf, 2, 0)));

 public:
  // 0 when a reply came, -1 otherwise.
  int send_command_and_free_reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Prints the reply on standard output: 0, or -1 when no reply came.
  int send_command_and_print_reply(const char* format, ...)
      __attribute__((format(printf, 2, 3)));

 private:
  int send_command_and_print_reply_v_(const char* format, va_list args)
      __attribute__((format(printf, 2, 0)));

 public:
  // One GET of `url` on a new connection to this object's address (`port` 0: the
  // object's port). 0 with the whole response NUL-terminated in `buffer`, the status in
  // *status_code, the body at *content and its length in *content_length; a negative
  // code otherwise, a positive one when the request went out only partly. `url` is sent
  // verbatim and must consist of printable characters without blanks.
  int http_get(const char* url, char* buffer, size_t buffer_size, int* status_code,
               char** content, int* content_length, double timeout_sec, uint16_t port);

  // Length-prefixed transfers of the maintenance service: after the command line the
  // payload travels as a 4-byte big-endian length, the bytes and a 33-byte MD5 text.
  // The payload (NUL-terminated, shorter than `capacity`) into `buffer`: its length, or
  // a negative code.
  int recv_length_buffer(char* buffer, int capacity, int check_md5, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The payload streamed into `out_fd` (opened and closed by the caller): 0, or a
  // negative code.
  int recv_file(int out_fd, int check_md5, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Uploads the file at `path`; 0 when the lidar acknowledged all of it.
  int send_file(const char* path, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Byte source of the response reader: returns like read(2) (bytes, 0 at the end, or -1
  // with errno set; EINTR is retried by the reader).
  typedef long (*ReadFn)(void* ctx, char* dst, size_t length);

 private:
  // The reception and checks of `http_get` over any byte source (`fd` is only named in
  // log lines). Same results as `http_get` from the first read on.
  static int http_read_response_(ReadFn read_fn, void* ctx, int fd, const char* url,
                                 char* buffer, size_t buffer_size, int* status_code,
                                 char** content, int* content_length);

 protected:
  // Connects for a transfer and sends its command line: the open socket, or a connection
  // failure less 100, or a command failure less 200. The log lines name the two steps
  // `connect_step` and `send_step`.
  int open_transfer_(double timeout_sec, const char* connect_step, const char* send_step,
                     const char* format, va_list args) __attribute__((format(printf, 5, 0)));

  char ip_[64];
  uint16_t port_;
  double timeout_;
};

}  // namespace quorvane
