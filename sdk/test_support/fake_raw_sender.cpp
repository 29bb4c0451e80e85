/*
 * Builds raw-data datagrams and sends them over a bound loopback UDP socket. The typed send
 * functions put a header in front of their payload through datagram() and pass the result to
 * send_bytes, which makes a single sendto attempt. A target port must be set first, directly or
 * through wait_udp_raw_port, or sending returns false.
 */
#include "fake_raw_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_lidar_http.h"

namespace quortest {

void put_be32(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>((value >> 24) & 0xFF));
  out->push_back(static_cast<char>((value >> 16) & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
  out->push_back(static_cast<char>(value & 0xFF));
}

// Sources outside 127.x.y.z are refused. On failure the socket is closed and fd_ stays -1, so ok()
// and later sends report false.
FakeRawSender::FakeRawSender(const char* source_ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (inet_pton(AF_INET, source_ip, &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

FakeRawSender::~FakeRawSender() {
  if (fd_ >= 0) close(fd_);
}

std::string FakeRawSender::datagram(uint32_t msg_id, uint8_t kind, uint32_t seq, bool last,
                                    const std::string& payload) {
  std::string d;
  put_be32(&d, msg_id);
  d.push_back(static_cast<char>(kind));
  put_be32(&d, seq);
  d.push_back(static_cast<char>(last ? 1 : 0));
  d += payload;
  return d;
}

// For message 7, chunk 2 and size 8 the prefix "m7c2:" takes five bytes and the filler starts at
// 2*31 + 7*7 = 111, giving "m7c2:opq". A size below the prefix length does not cut it.
std::string FakeRawSender::chunk_payload(uint32_t msg_id, uint32_t seq, size_t size) {
  std::string p = "m" + std::to_string(msg_id) + "c" + std::to_string(seq) + ":";
  for (size_t i = 0; p.size() < size; i++) {
    p.push_back(static_cast<char>((seq * 31u + msg_id * 7u + i) & 0xFF));
  }
  return p;
}

bool FakeRawSender::send_bytes(const std::string& bytes) {
  if (fd_ < 0 || port_ == 0) return false;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(bytes.size());
}

bool FakeRawSender::send_sn(uint32_t msg_id, const std::string& sn) {
  // Sequence and last flag stay zero, since only data chunks are numbered.
  return send_bytes(datagram(msg_id, kSerialNumber, 0, false, sn));
}

bool FakeRawSender::send_cause(uint32_t msg_id, const std::string& cause) {
  return send_bytes(datagram(msg_id, kCause, 0, false, cause));
}

bool FakeRawSender::send_chunk(uint32_t msg_id, uint32_t seq, bool last,
                               const std::string& payload) {
  return send_bytes(datagram(msg_id, kData, seq, last, payload));
}

// Stops at the first failed send. Three chunks get sequences 0, 1 and 2 with the flag on 2; with
// no chunks, no datagram carries the flag.
bool FakeRawSender::send_recording(uint32_t msg_id, const std::string& sn, const std::string& cause,
                                   const std::vector<std::string>& chunks) {
  bool ok = send_sn(msg_id, sn) && send_cause(msg_id, cause);
  for (size_t i = 0; ok && i < chunks.size(); i++) {
    ok = send_chunk(msg_id, static_cast<uint32_t>(i), i + 1 == chunks.size(), chunks[i]);
  }
  return ok;
}

// Checks before looking at the deadline, so a zero timeout still gets one try. The old target port
// is kept on timeout.
bool FakeRawSender::wait_udp_raw_port(const FakeLidarHttp& http, double timeout_sec) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(static_cast<long long>(timeout_sec * 1e6));
  for (;;) {
    auto value = http.attribute("udp_raw_port");
    if (value && !value->empty()) {
      char* rest = nullptr;
      const long port = strtol(value->c_str(), &rest, 10);
      // Trailing text or an out-of-range port counts as not yet announced, and polling goes on.
      if (*rest == 0 && port > 0 && port < 65535) {
        port_ = static_cast<uint16_t>(port);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quortest
