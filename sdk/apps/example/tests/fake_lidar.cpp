/*
 * Plays a lidar for a client under test: one thread answers HTTP commands while another sends a
 * scripted UDP stream. The constructor checks the address, opens the listening socket and starts
 * both threads; stop() or the destructor ends and joins them. The threads meet in the state under
 * mutex_: answer_ stores the client's port and counts its read-backs, and stream_ waits on cv_ for
 * both before it builds its packets and hands them to udp_. Stopping takes two signals, because
 * stream_ sleeps on cv_ while serve_ and handle_ sleep in poll() on stop_fd_.
 */
#include "fake_lidar.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "packet_builder.h"

namespace xyztest {

using quortest::AnglePair;
using quortest::CompactBlock;
using quortest::CompactChannelPoint;
using quortest::HttpReply;
using quortest::PacketBuilder;

namespace {

bool loopback_address(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1 && (ntohl(out->s_addr) >> 24) == 127;
}

// An angle table for type-13 data: records for every scan id, bin and facet 0-1, with
// angles that cover the field of view.
std::string make_table() {
  PacketBuilder b = PacketBuilder::anglehv_table(100);
  // Scan id runs fastest, then bin, then facet, so a record's index is scan_id + 6 * bin + 390 *
  // facet, with 780 records in all. Changing the loop order would give blocks the angles of other
  // records.
  for (int facet = 0; facet < 2; ++facet)
    for (int bin = 0; bin < 65; ++bin)
      for (int scan_id = 0; scan_id < 6; ++scan_id) {
        AnglePair pairs[8];
        for (int k = 0; k < 8; ++k) {
          // Horizontal angles run from -10000 to -10000 + 64 * 300 + 7 * 20 = 9340, and vertical
          // ones from -9000 to -9000 + 47 * 220 + 50 = 1390, so both casts to 16 bits keep the
          // value.
          pairs[k].h_angle = static_cast<int16_t>(-10000 + bin * 300 + k * 20);
          pairs[k].v_angle = static_cast<int16_t>(-9000 + (scan_id * 8 + k) * 220 + facet * 50);
        }
        b.add_anglehv_record(pairs);
      }
  const auto& bytes = b.seal().bytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

FakeLidar::FakeLidar(const FakeLidarOptions& options)
    : options_(options), udp_(options.address.c_str()), table_(make_table()) {
  in_addr addr;
  if (!loopback_address(options_.address, &addr)) {
    error_ = "not a loopback address: " + options_.address;
    return;
  }
  // Nothing reads this counter back, so one write leaves it readable for good and wakes each later
  // poll() as well.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.http_port);
  sa.sin_addr = addr;
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
    error_ = "cannot listen on " + options_.address + ":" + std::to_string(options_.http_port) +
             ": " + strerror(errno);
    // listen_fd_ is still -1 on this path, which makes ok() false and keeps the destructor from
    // closing the socket, so it is closed by hand.
    close(fd);
    return;
  }
  // The stream leaves from the lidar's own address.
  if (!udp_.ok()) {
    error_ = "cannot bind the UDP socket to " + options_.address;
    close(fd);
    return;
  }
  // Set before the threads start, since serve_ polls this descriptor without a lock.
  listen_fd_ = fd;
  http_thread_ = std::thread([this] { serve_(); });
  stream_thread_ = std::thread([this] { stream_(); });
}

FakeLidar::~FakeLidar() {
  // The threads must be joined before the descriptors are closed, because serve_ and handle_ may
  // still be polling them.
  stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

// May be called again, as the destructor does after an explicit stop(): joined threads are no
// longer joinable. udp_ is stopped last because stream_ can return while its script is still being
// sent.
void FakeLidar::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (stop_fd_ >= 0) {
    // An eventfd write takes exactly eight bytes, hence the 64-bit type.
    uint64_t one = 1;
    ssize_t r = write(stop_fd_, &one, sizeof one);
    (void)r;
  }
  if (http_thread_.joinable()) http_thread_.join();
  if (stream_thread_.joinable()) stream_thread_.join();
  udp_.stop();
}

std::vector<std::string> FakeLidar::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

uint16_t FakeLidar::udp_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udp_port_;
}

bool FakeLidar::wait_ended(double timeout_sec) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends on stop(), so ended_ is tested once more to tell a finished stream from a
  // stopped one or a timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds((long)(timeout_sec * 1000)),
                      [this] { return ended_.load() || stopping_; }) &&
         ended_.load();
}

bool FakeLidar::pause_ms_(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True means the whole pause went by; false means a stop was requested, at once if it came
  // before the call.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// ---- HTTP command service -------------------------------------------------------------------

void FakeLidar::serve_() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is looked at first, so a pending connection cannot delay shutdown.
    // Connections are served one at a time.
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle_(fd);
    close(fd);
  }
}

void FakeLidar::handle_(int fd) {
  std::string request;
  char buf[1024];
  // Reading ends at the blank line that closes the HTTP headers, or once 65536 bytes have come in
  // without one.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The 2000 ms limit applies to each wait for more bytes, not to the whole request. On a
    // timeout or a stop the connection is closed without a reply.
    if (poll(p, 2, 2000) <= 0 || p[1].revents) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, (size_t)n);
  }
  const std::string reply = answer_(quortest::FakeLidarHttp::target_of(request));
  size_t done = 0;
  while (done < reply.size()) {
    // send() may take part of the reply, so the loop continues from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

std::string FakeLidar::answer_(const std::string& target) {
  static const std::string kGet = "/command/?get_";
  static const std::string kSet = "/command/?set_udp_ports_ip=";
  HttpReply reply;
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before it is examined, so targets() also lists rejected requests.
  targets_.push_back(target);
  if (target.compare(0, kSet.size(), kSet) == 0) {
    unsigned data = 0, message = 0, status = 0;
    // All three numbers must parse, and the first becomes udp_port_. Zero is refused because
    // udp_port_ == 0 stands for "not set yet".
    if (sscanf(target.c_str() + kSet.size(), "%u,%u,%u", &data, &message, &status) == 3 &&
        data > 0 && data < 65536) {
      udp_port_ = static_cast<uint16_t>(data);
      // A new setting has to be read back again before a stream that is still waiting may start.
      queries_after_set_ = 0;
      cv_.notify_all();
      return reply.wire();
    }
    reply.status = 400;
    reply.body = "bad udp_ports_ip";
    return reply.wire();
  }
  if (target.compare(0, kGet.size(), kGet) != 0) {
    reply.status = 404;
    reply.body = "unknown command";
    return reply.wire();
  }
  const std::string name = target.substr(kGet.size());
  if (name == "udp_ports_ip") {
    // Sending is off until the client sets its port; then it goes to the host.
    if (udp_port_ == 0 || options_.udp_off) {
      reply.body = "0,0,0,0.0.0.0";
    } else {
      const std::string p = std::to_string(udp_port_);
      reply.body = p + "," + p + "," + p + ",127.0.0.1";
      // This count releases stream_. With udp_off it stays at zero, so the stream never starts.
      ++queries_after_set_;
      cv_.notify_all();
    }
  } else if (name == "anglehv_table") {
    reply.body = table_;
  } else if (name == "sw_version" || name == "fw_version") {
    reply.body = "1.2.3";
  } else if (name == "command_line") {
    reply.body = "fake_lidar";
  } else if (name == "lidar_id") {
    reply.body = "0";
  } else if (name == "debug") {
    reply.body = "0";
  } else if (name == "status_interval_ms") {
    reply.body = "50";
  } else if (name == "sn") {
    reply.body = "FAKE000001";
  } else if (name == "model") {
    reply.body = "W";
  } else if (name == "frame_rate") {
    reply.body = "10.000000";
  } else {
    reply.status = 404;
    reply.body = "unknown command";
  }
  return reply.wire();
}

// ---- UDP stream ---------------------------------------------------------------------------------

void FakeLidar::stream_() {
  uint16_t port = 0;
  {
    // Start once the client has set its port and read the setting back (its readers start
    // right after that).
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopping_ || (udp_port_ != 0 && queries_after_set_ > 0); });
    if (stopping_) return;
    port = udp_port_;
  }
  if (!pause_ms_(200)) return;

  quortest::UdpScript script;
  // Runs on across frames, unlike the packet number s, which restarts at 0 in each frame.
  uint16_t sub_seq = 1;
  uint64_t status_idx = 1;
  int data_packets = 0;
  const int total_frames =
      options_.frames + options_.compact_frames + (options_.compact_frames > 0 ? 1 : 0);
  for (int f = 0; f < total_frames; ++f) {
    const bool compact = f >= options_.frames && f < options_.frames + options_.compact_frames;
    for (int s = 0; s < options_.packets_per_frame; ++s) {
      PacketBuilder b = PacketBuilder::data(compact ? 13 : 1);
      b.return_mode(1).idx(static_cast<uint64_t>(f)).sub_idx(static_cast<uint16_t>(s))
          .sub_seq(sub_seq++).last_sub_frame(s + 1 == options_.packets_per_frame);
      if (compact) {
        for (int i = 0; i < options_.blocks_per_packet; ++i) {
          CompactBlock cb;
          // With the default 4 packets of 8 blocks the angle climbs from -8000 in steps of 97 to
          // -8000 + 31 * 97 = -4993.
          cb.h_angle = static_cast<int16_t>(-8000 + (s * options_.blocks_per_packet + i) * 97);
          // Scan ids 0-5 and facets 0-1 are the ones make_table has records for.
          cb.scan_id = static_cast<uint32_t>(i % 6);
          cb.facet = static_cast<uint32_t>(f & 1);
          cb.ts_10us = static_cast<uint16_t>(i * 3);
          cb.points.resize(8);
          for (int k = 0; k < 8; ++k)
            cb.points[k] = CompactChannelPoint{static_cast<uint32_t>(100 + k),
                                               static_cast<uint32_t>(2000 + 40 * k + i), 0, 1};
          b.add_compact_block(cb);
        }
      } else {
        b.add_blocks(static_cast<uint32_t>(options_.blocks_per_packet));
      }
      script.add(b.seal(), quortest::UdpStream::kData);
      // Testing status_every first avoids a remainder by zero. The count spans frames, so with 2 a
      // status packet follows the 2nd, 4th, 6th data packet and so on.
      if (options_.status_every > 0 && ++data_packets % options_.status_every == 0) {
        PacketBuilder st = PacketBuilder::status();
        st.put_u64(quortest::status_offset::kIdx, status_idx++);
        script.add(st.seal(), quortest::UdpStream::kStatus);
      }
    }
  }
  // Paced so that a frame takes frame_interval_ms.
  const double per_frame =
      options_.packets_per_frame *
      (1.0 + (options_.status_every > 0 ? 1.0 / options_.status_every : 0.0));
  udp_.set_ports(port, port, port);
  // With the defaults a frame is 4 * 1.5 = 6 packets, and 6 * 1000 / 20 gives 300 packets per
  // second. The lower bound of 1 avoids dividing by zero.
  udp_.set_rate(per_frame * 1000.0 / std::max(1, options_.frame_interval_ms));
  udp_.start(script);
  while (!udp_.wait_done(0.05)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
  sent_ = static_cast<int>(udp_.sent());
  if (!options_.end_message) return;
  // The end of the input; repeated, since a datagram may be lost.
  const std::vector<uint8_t> end = PacketBuilder::message(6, 7, "end of input").seal().bytes();
  for (int i = 0; i < 300; ++i) {
    if (!udp_.send_one(end, quortest::UdpStream::kMessage)) return;
    ++sent_;
    if (i == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set after the first end message is sent and counted, so a caller that sees ended() finds
      // it in sent(). Holding the lock keeps wait_ended from missing the wake-up.
      ended_ = true;
      cv_.notify_all();
    }
    if (!pause_ms_(100)) return;
  }
}

}  // namespace xyztest
