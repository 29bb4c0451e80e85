/*
 * Builds and edits lists of datagrams and sends them over one UDP socket bound to a 127.x.y.z
 * address. A script, or a maker function, feeds run_(), which for each datagram waits for its send
 * slot, waits for the flow-control window, stamps and reseals a copy, records its hash and hands
 * it to send_one(). Ports, destination, rate and flow control are plain settings that the sending
 * thread reads, so they belong before start(). That thread and its callers share atomic counters
 * and flags, plus a hash list guarded by a mutex. Each new run first joins the previous one and
 * then clears that state.
 */
#include "fake_lidar_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "fake_lidar_http.h"
#include "packet_builder.h"

namespace quortest {

bool parse_udp_ports_ip(const std::string& text, UdpPorts* out) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4 && fields.size() != 6) return false;
  int p[3];
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    long v = strtol(fields[i].c_str(), &end, 10);
    // The empty test is needed because strtol consumes nothing from "" and leaves `end` at the
    // terminator, which would otherwise pass as port 0.
    if (fields[i].empty() || *end != '\0' || v < 0 || v > 65535) return false;
    p[i] = (int)v;
  }
  out->data = (uint16_t)p[0];
  out->message = (uint16_t)p[1];
  out->status = (uint16_t)p[2];
  out->ip = fields[3];
  out->ip2 = fields.size() == 6 ? fields[5] : std::string();
  return true;
}

namespace {

struct Crc32cTable {
  uint32_t t[256];
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shift steps of the bit-reflected CRC-32C polynomial, so that one lookup replaces
      // eight single-bit steps.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};
const Crc32cTable kCrcTable;

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
         (uint32_t)b[off + 3] << 24;
}

double realtime_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Microseconds since 1970 are about 2^51, below the 2^53 up to which a double holds whole
  // numbers exactly.
  return (double)ts.tv_sec * 1e6 + (double)(ts.tv_nsec / 1000);
}

}  // namespace

// Neither presets nor inverts the CRC, so a result can be passed back in to continue over a
// separate range. The caller supplies the start value and the final inversion.
uint32_t crc32c_fast(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) crc = kCrcTable.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Skips bytes 6 to 9, where the checksum itself is stored, so the result does not depend on its
// old value. At least 6 bytes must be readable.
uint32_t packet_checksum_fast(const uint8_t* packet, size_t size) {
  uint32_t crc = crc32c_fast(0xFFFFFFFFu, packet, 6);
  if (size > 10) crc = crc32c_fast(crc, packet + 10, size - 10);
  return ~crc;
}

bool packet_checksum_valid(const std::vector<uint8_t>& bytes) {
  // The size field takes bytes 10 to 13, so anything shorter than 14 bytes cannot be read. Bytes
  // beyond the announced size are allowed and not covered by the checksum.
  if (bytes.size() < 14) return false;
  const uint32_t size = le32(bytes, 10);
  if (size < 14 || size > bytes.size()) return false;
  return packet_checksum_fast(bytes.data(), size) == le32(bytes, 6);
}

void reseal(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 14) return;
  const size_t n = std::min<size_t>(le32(bytes, 10), bytes.size());
  // A size field below 10 is raised to 10, which leaves just the first six bytes in the checksum.
  // The clamp to the real length keeps an oversized field from reading past the end.
  const uint32_t crc = packet_checksum_fast(bytes.data(), std::max<size_t>(n, 10));
  for (int i = 0; i < 4; ++i) bytes[6 + i] = (uint8_t)(crc >> (8 * i));
}

uint64_t bytes_hash(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Mixing in the length separates ranges that differ just by trailing zero bytes.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    // memcpy reads the word without requiring `p` to be aligned. The value depends on host byte
    // order, so compare hashes made on the same kind of machine.
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  h ^= h >> 33;
  return h * 0xC4CEB9FE1A85EC53ull;
}

// ---- Script -------------------------------------------------------------------------------

UdpScript& UdpScript::add(const std::vector<uint8_t>& bytes, UdpStream stream, bool stamp_time) {
  ScriptedDatagram d;
  d.bytes = bytes;
  d.stream = stream;
  // The stamp fills bytes 16 to 23, hence the minimum of 24. This is decided once, here: bytes
  // changed later through operator[] do not alter the flag.
  d.stamp_time = stamp_time && bytes.size() >= 24 && packet_checksum_valid(bytes);
  items_.push_back(std::move(d));
  return *this;
}

UdpScript& UdpScript::add(const PacketBuilder& packet, UdpStream stream, bool stamp_time) {
  return add(packet.bytes(), stream, stamp_time);
}

UdpScript& UdpScript::permute_locally(size_t run, uint32_t seed, size_t first) {
  std::mt19937 rng(seed);
  // Each run is shuffled within itself, so a datagram moves fewer than `run` places. With 9 items,
  // run 4 and first 2, the runs are items 2-5 and 6-8. A run of 0 or 1 changes nothing, and the
  // test also keeps a step of 0 from looping forever.
  for (size_t i = first; run > 1 && i < items_.size(); i += run)
    std::shuffle(items_.begin() + (long)i, items_.begin() + (long)std::min(i + run, items_.size()), rng);
  return *this;
}

UdpScript& UdpScript::swap(size_t a, size_t b) {
  std::swap(items_.at(a), items_.at(b));
  return *this;
}

UdpScript& UdpScript::duplicate(size_t i) {
  // The copy is taken before the insert, which may reallocate the vector. Later datagrams move up
  // one index, which matters when edits are chained; at() throws if `i` is out of range.
  ScriptedDatagram copy = items_.at(i);
  items_.insert(items_.begin() + (long)i + 1, std::move(copy));
  return *this;
}

UdpScript& UdpScript::drop(size_t i) {
  // `i` must be below size(), as erase does no range check. Later datagrams move down one index.
  items_.erase(items_.begin() + (long)i);
  return *this;
}

UdpScript& UdpScript::truncate(size_t i, size_t n) {
  ScriptedDatagram& d = items_.at(i);
  if (n < d.bytes.size()) d.bytes.resize(n);
  // Stamping would reseal the shortened datagram, so it is switched off even when `n` cuts
  // nothing.
  d.stamp_time = false;
  return *this;
}

namespace {

// Sends multicast datagrams of `fd` on the loopback interface only: out through 127.0.0.1,
// looped back to this host, never beyond it.
bool multicast_on_loopback(int fd) {
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char ttl = 0, loop = 1;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
}

bool is_multicast(const in_addr& a) { return (ntohl(a.s_addr) >> 28) == 0xE; }

}  // namespace

bool loopback_multicast_works(const std::string& group, std::string* why) {
  // Reads errno, so it has to run directly after the call that failed.
  auto fail = [&](const std::string& what) {
    *why = what + ": " + strerror(errno);
    return false;
  };
  ip_mreq mreq{};
  if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1 || !is_multicast(mreq.imr_multiaddr)) {
    *why = group + " is not a multicast group";
    return false;
  }
  mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system choose, and getsockname() then writes the chosen port into `a`. Binding
  // to any address lets the socket accept datagrams addressed to the group.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  const char probe[] = "multicast probe";
  char got[sizeof probe];
  pollfd p{rx, POLLIN, 0};
  if (rx < 0 || tx < 0) {
    fail("socket");
  } else if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
             getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("bind");
  } else if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
    fail("IP_ADD_MEMBERSHIP on 127.0.0.1");
  } else if (!multicast_on_loopback(tx)) {
    fail("multicast options on 127.0.0.1");
  } else {
    // Replaces just the address, so `a` now names the group at the port that `rx` was given.
    a.sin_addr = mreq.imr_multiaddr;
    if (sendto(tx, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != (ssize_t)sizeof probe) {
      fail("sendto " + group);
    } else if (poll(&p, 1, 2000) != 1) {
      *why = "nothing arrived from " + group + " within 2 s";
    } else {
      ok = recv(rx, got, sizeof got, 0) == (ssize_t)sizeof probe && memcmp(got, probe, sizeof probe) == 0;
      if (!ok) *why = "the datagram from " + group + " differs";
    }
  }
  if (rx >= 0) close(rx);
  if (tx >= 0) close(tx);
  return ok;
}

// ---- Streamer -----------------------------------------------------------------------------

FakeLidarUdp::FakeLidarUdp(const char* source_ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  // Any failure here closes the socket and leaves fd_ at -1, which is what ok() reports.
  if (inet_pton(AF_INET, source_ip, &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return;
  }
  int sndbuf = 4 << 20;
  // The result is ignored because the larger buffer is a help, not a condition; the system may
  // grant less than 4 MiB.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  fd_ = fd;
}

FakeLidarUdp::~FakeLidarUdp() {
  // The thread must be joined before the socket it sends on is closed.
  stop();
  if (fd_ >= 0) close(fd_);
}

void FakeLidarUdp::set_ports(uint16_t data, uint16_t message, uint16_t status) {
  ports_[0] = data;
  ports_[1] = message;
  ports_[2] = status;
}

bool FakeLidarUdp::set_destination(const std::string& ip) {
  in_addr a{};
  if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  if (is_multicast(a)) {
    // The multicast options are set before the destination is stored, so a failure leaves the old
    // destination in force.
    if (!multicast_on_loopback(fd_)) return false;
  } else if ((ntohl(a.s_addr) >> 24) != 127) {
    return false;
  }
  destination_ = ntohl(a.s_addr);
  return true;
}

bool FakeLidarUdp::set_ports_from(const FakeLidarHttp& http) {
  auto text = http.attribute("udp_ports_ip");
  UdpPorts p;
  // Data port 0 is refused because port_of_() falls back to it for streams whose own port is 0.
  // The addresses in the reply are not used.
  if (!text || !parse_udp_ports_ip(*text, &p) || p.data == 0) return false;
  set_ports(p.data, p.message, p.status);
  return true;
}

void FakeLidarUdp::set_flow_control(std::function<uint64_t()> received, uint64_t max_in_flight,
                                    double stall_sec) {
  // `received` is called on the sending thread and compared with sent_, which restarts at 0 for
  // each run, so its count has to start over as well.
  received_ = std::move(received);
  max_in_flight_ = max_in_flight;
  stall_sec_ = stall_sec;
}

uint16_t FakeLidarUdp::port_of_(UdpStream s) const {
  uint16_t p = ports_[(int)s];
  return p ? p : ports_[0];
}

bool FakeLidarUdp::send_one(const std::vector<uint8_t>& bytes, UdpStream stream) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_of_(stream));
  to.sin_addr.s_addr = htonl(destination_.load());
  while (true) {
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n == (ssize_t)bytes.size()) return true;
    // A full queue or an interrupted call is retried at once, without a limit; other errors end
    // the attempt with false.
    if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) continue;
    return false;
  }
}

void FakeLidarUdp::run_(const UdpScript* script, uint64_t count, const Maker& make) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  ScriptedDatagram made;
  for (uint64_t i = 0; i < count; ++i) {
    if (stop_.load()) break;
    const ScriptedDatagram* d = script ? &script->items()[i] : nullptr;
    if (!d) {
      made = ScriptedDatagram();
      make(i, &made);
      d = &made;
    }
    if (rate_ > 0) {
      // Slots are counted from t0, not from the previous datagram, so delays do not add up: at
      // 1000 per second, datagram 250 is due 0.25 s after the start. A late one goes out
      // immediately.
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds((int64_t)(1e9 * (double)i / rate_)));
    }
    if (received_ && max_in_flight_ > 0) {
      uint64_t last = received_();
      auto progress = clock::now();
      // With a window of 64 and 100 received, sending pauses once sent_ reaches 164. Any change of
      // the received count restarts the stall timer.
      while (!stop_.load() && sent_.load() >= last + max_in_flight_) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        uint64_t now_received = received_();
        if (now_received != last) {
          last = now_received;
          progress = clock::now();
        } else if (clock::now() - progress > std::chrono::duration<double>(stall_sec_)) {
          gave_up_ = true;
          stop_ = true;
        }
      }
      if (stop_.load()) break;
    }
    const std::vector<uint8_t>* out = &d->bytes;
    std::vector<uint8_t> stamped;
    if (d->stamp_time) {
      // Stamps a copy, so the script keeps its original bytes. Doing it after both waits keeps
      // waiting time out of the stamp.
      stamped = d->bytes;
      const double us = realtime_us();
      memcpy(stamped.data() + 16, &us, sizeof(us));
      reseal(stamped);
      out = &stamped;
    }
    if (record_hashes_) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Hashes the stamped bytes, as they go on the wire, and does so before sending, so a
      // receiver can already find the hash when the datagram arrives.
      hashes_.push_back(bytes_hash(out->data(), out->size()));
    }
    send_one(*out, d->stream);
    sent_.fetch_add(1);
  }
}

void FakeLidarUdp::reset_run_() {
  // Waits for the old run to end by itself, without stopping it. The join comes first because that
  // thread still uses the state reset below.
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  gave_up_ = false;
  sent_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  hashes_.clear();
}

void FakeLidarUdp::start(const UdpScript& script) {
  reset_run_();
  done_ = false;
  // The thread reads this copy, so the caller's script may go away. It must follow reset_run_(),
  // since an earlier run may still be reading running_.
  running_ = script;
  thread_ = std::thread([this] {
    run_(&running_, running_.size(), Maker());
    done_ = true;
  });
}

void FakeLidarUdp::start(uint64_t count, Maker make) {
  reset_run_();
  done_ = false;
  maker_ = std::move(make);
  thread_ = std::thread([this, count] {
    run_(nullptr, count, maker_);
    done_ = true;
  });
}

void FakeLidarUdp::send_all(const UdpScript& script) {
  reset_run_();
  // Uses the caller's script in place, which is fine because the call returns after the run has
  // ended.
  run_(&script, script.size(), Maker());
}

bool FakeLidarUdp::wait_done(double timeout_sec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (!done_.load()) {
    // On a timeout the run carries on, and the caller can wait again or call stop().
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void FakeLidarUdp::stop() {
  // run_() checks the flag before each datagram and while waiting for the window, but a sleep for
  // the send rate is finished first.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  done_ = true;
}

std::vector<uint64_t> FakeLidarUdp::sent_hashes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hashes_;
}

}  // namespace quortest
