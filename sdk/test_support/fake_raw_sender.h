// The fake lidar's raw-data sender: builds raw-data datagrams with the test kit's own
// big-endian writer and sends them over UDP from a loopback address to 127.0.0.1.
//
// Datagram layout (10-byte header, big-endian): message id u32 @0, kind u8 @4 (0 serial
// number, 1 cause, 2 data chunk), chunk sequence u32 @5, last-chunk flag u8 @9; the payload
// follows the header.
//
// Typical use:
//   FakeRawSender lidar;                       // sends from 127.0.0.1
//   lidar.set_target_port(receiver.bound_port());
//   lidar.send_recording(7, "ABC-123", "over temp", {"aa", "bb", "cc"});
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quortest {

class FakeLidarHttp;

class FakeRawSender {
 public:
  enum Kind : uint8_t { kSerialNumber = 0, kCause = 1, kData = 2 };

  // `source_ip` must be a loopback address (127.x.y.z); the socket is bound to it.
  explicit FakeRawSender(const char* source_ip = "127.0.0.1");
  ~FakeRawSender();
  FakeRawSender(const FakeRawSender&) = delete;
  FakeRawSender& operator=(const FakeRawSender&) = delete;

  bool ok() const { return fd_ >= 0; }
  void set_target_port(uint16_t port) { port_ = port; }
  uint16_t target_port() const { return port_; }

  // One whole datagram: header and payload.
  static std::string datagram(uint32_t msg_id, uint8_t kind, uint32_t seq, bool last,
                              const std::string& payload);
  // A payload that tells message id and sequence apart ("m<id>c<seq>:" and filler bytes,
  // `size` bytes in all, at least the prefix).
  static std::string chunk_payload(uint32_t msg_id, uint32_t seq, size_t size = 64);

  // Each sends one datagram to 127.0.0.1:target_port(); false when sendto fails.
  bool send_bytes(const std::string& bytes);
  bool send_sn(uint32_t msg_id, const std::string& sn);
  bool send_cause(uint32_t msg_id, const std::string& cause);
  bool send_chunk(uint32_t msg_id, uint32_t seq, bool last, const std::string& payload);
  // Serial number, cause, then the chunks 0..n-1 in order, the last one flagged.
  bool send_recording(uint32_t msg_id, const std::string& sn, const std::string& cause,
                      const std::vector<std::string>& chunks);

  // Waits until the fake lidar's HTTP service has been told "udp_raw_port=<port>" with a
  // port from 1 to 65534 and takes it as the target; false at the deadline.
  bool wait_udp_raw_port(const FakeLidarHttp& http, double timeout_sec);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Big-endian writer of the kit (independent of the library's header codec).
void put_be32(std::string* out, uint32_t value);

}  // namespace quortest
