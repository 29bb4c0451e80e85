// The fake lidar's UDP streams: sends a scripted list of datagrams from a loopback address
// (127.0.0.1 as the lidar, 127.0.0.2 as a foreign host) to 127.0.0.1 on the data, message
// and status ports that the fake's HTTP service announces in "udp_ports_ip".
//
// Scripts are built from test-kit packets (PacketBuilder) and edited with the helpers below
// (local permutations, duplicates, gaps, short datagrams). Before a datagram goes out its
// `ts_start_us` (byte 16) is set to the send time, CLOCK_REALTIME in microseconds, and its
// checksum recomputed, when it was sealed with a valid checksum and stamping is on.
//
// Sending runs on a thread of its own, at a set rate or as fast as a flow-control window
// lets it: with a counter of received packets the streamer keeps at most `max_in_flight`
// datagrams on their way, so a test of many datagrams loses none to a full socket buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quortest {

class FakeLidarHttp;
class PacketBuilder;

// The fields of a "udp_ports_ip" reply: "data,message,status,ip" optionally followed by
// ",x,ip2".
struct UdpPorts {
  uint16_t data = 0, message = 0, status = 0;
  std::string ip, ip2;
};
bool parse_udp_ports_ip(const std::string& text, UdpPorts* out);

// Table-driven CRC-32C of the test kit (same function as crc32c_bitwise, only faster) and
// the packet checksum built on it.
uint32_t crc32c_fast(uint32_t crc, const void* data, size_t len);
uint32_t packet_checksum_fast(const uint8_t* packet, size_t size);
// True when the checksum at byte 6 matches the size field (which must fit in the bytes).
bool packet_checksum_valid(const std::vector<uint8_t>& bytes);
// Recomputes the checksum over the size field (clamped to the bytes).
void reseal(std::vector<uint8_t>& bytes);
// A 64-bit hash of a byte range (for comparing what was sent with what arrived).
uint64_t bytes_hash(const void* data, size_t len);

enum class UdpStream { kData, kMessage, kStatus };

// Whether a datagram sent to `group` (a 239.x.y.z address) on the loopback interface reaches
// a socket that joined the group on 127.0.0.1; `why` says what failed. The probe's sockets
// are closed again, so the group is not left joined.
bool loopback_multicast_works(const std::string& group, std::string* why);

struct ScriptedDatagram {
  std::vector<uint8_t> bytes;
  UdpStream stream = UdpStream::kData;
  // Write the send time into ts_start_us and reseal (only when the checksum was valid
  // when the datagram was added, so broken packets stay broken).
  bool stamp_time = true;
};

class UdpScript {
 public:
  UdpScript& add(const std::vector<uint8_t>& bytes, UdpStream stream = UdpStream::kData,
                 bool stamp_time = true);
  UdpScript& add(const PacketBuilder& packet, UdpStream stream = UdpStream::kData,
                 bool stamp_time = true);
  // Shuffles runs of `run` datagrams (from `first` on) with the given seed.
  UdpScript& permute_locally(size_t run, uint32_t seed, size_t first = 0);
  UdpScript& swap(size_t a, size_t b);
  // Sends datagram i twice in a row.
  UdpScript& duplicate(size_t i);
  // Leaves datagram i out.
  UdpScript& drop(size_t i);
  // Cuts datagram i to its first n bytes.
  UdpScript& truncate(size_t i, size_t n);

  size_t size() const { return items_.size(); }
  ScriptedDatagram& operator[](size_t i) { return items_[i]; }
  const std::vector<ScriptedDatagram>& items() const { return items_; }

 private:
  std::vector<ScriptedDatagram> items_;
};

class FakeLidarUdp {
 public:
  // `source_ip`: a 127.x.y.z address the datagrams come from.
  explicit FakeLidarUdp(const char* source_ip = "127.0.0.1");
  ~FakeLidarUdp();
  FakeLidarUdp(const FakeLidarUdp&) = delete;
  FakeLidarUdp& operator=(const FakeLidarUdp&) = delete;

  bool ok() const { return fd_ >= 0; }
  void set_ports(uint16_t data, uint16_t message, uint16_t status);
  // Where the datagrams go: 127.0.0.1 unless set; another 127.x.y.z address, or a multicast
  // group, which is sent on the loopback interface only (time to live 0); false for any
  // other address. Set before sending.
  bool set_destination(const std::string& ip);
  // Takes the ports from the HTTP service's "udp_ports_ip"; false when it has none usable.
  bool set_ports_from(const FakeLidarHttp& http);
  // Datagrams per second; 0 sends as fast as possible.
  void set_rate(double per_second) { rate_ = per_second; }
  // `received` counts the datagrams that arrived; at most `max_in_flight` sent ones may be
  // ahead of it. Without progress for `stall_sec` the streamer gives up (so a test fails
  // instead of hanging).
  void set_flow_control(std::function<uint64_t()> received, uint64_t max_in_flight,
                        double stall_sec = 10.0);
  // Also remember a hash of every datagram of the current script sent, in send order.
  void set_record_hashes(bool on) { record_hashes_ = on; }

  // Sends `script` on the streamer's thread; a running script is finished first.
  void start(const UdpScript& script);
  // Sends `count` datagrams made one at a time by `make` (for streams too large to hold as
  // a script) on the streamer's thread. The maker's stamp_time is used as it is set.
  typedef std::function<void(uint64_t i, ScriptedDatagram* out)> Maker;
  void start(uint64_t count, Maker make);
  // Sends `script` on the calling thread.
  void send_all(const UdpScript& script);
  // True once the running script is sent (or given up).
  bool wait_done(double timeout_sec);
  // Ends a running script early and joins the thread.
  void stop();

  // Datagrams of the current (or last) script sent so far.
  uint64_t sent() const { return sent_.load(); }
  bool gave_up() const { return gave_up_.load(); }
  std::vector<uint64_t> sent_hashes() const;
  // Sends one datagram now (no stamping, no flow control) to the port of `stream`.
  bool send_one(const std::vector<uint8_t>& bytes, UdpStream stream = UdpStream::kData);

 private:
  void run_(const UdpScript* script, uint64_t count, const Maker& make);
  void reset_run_();
  uint16_t port_of_(UdpStream s) const;

  int fd_ = -1;
  uint16_t ports_[3] = {0, 0, 0};
  std::atomic<uint32_t> destination_{0x7F000001};  // host byte order
  double rate_ = 0;
  std::function<uint64_t()> received_;
  uint64_t max_in_flight_ = 0;
  double stall_sec_ = 10.0;
  bool record_hashes_ = false;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{true};
  std::atomic<bool> gave_up_{false};
  mutable std::mutex mutex_;
  std::vector<uint64_t> hashes_;
  UdpScript running_;
  Maker maker_;
  std::thread thread_;
};

}  // namespace quortest
