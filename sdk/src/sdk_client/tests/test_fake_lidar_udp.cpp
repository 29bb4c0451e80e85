// test-labels: threaded
// The test kit's UDP streamer, checked against plain sockets (the read-stage tests rely on
// what it sends).
#include "fake_lidar_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "packet_builder.h"

using namespace quortest;

namespace {

// Takes the streamer's datagrams on a plain loopback socket. The socket is bound from construction
// on, so datagrams sent before the test calls recv() wait in its kernel buffer; tests can
// therefore start a short script first and read it afterwards.
struct Receiver {
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The bind left sin_port at 0, so the kernel chose a free port. It is read back here because
    // the streamer must be told where to send.
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd); }
  // One datagram within 5 s; empty on a time-out.
  std::vector<uint8_t> recv(std::string* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    std::vector<uint8_t> buf(65536);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    // An empty result therefore means a time-out, a failed receive or a zero-length datagram; the
    // tests treat all three as "nothing came".
    buf.resize(n > 0 ? (size_t)n : 0);
    if (from) {
      char text[32];
      *from = inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    }
    return buf;
  }
  int fd;
  uint16_t port;
};

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// Reads the double at bytes 16 to 23, in microseconds as now_us() gives them. memcpy is used
// because the byte buffer may not be read through a double pointer.
double ts_of(const std::vector<uint8_t>& b) {
  double v;
  memcpy(&v, b.data() + 16, 8);
  return v;
}

TEST(FakeLidarUdp, FastChecksumMatchesTheBitwiseOne) {
  std::vector<uint8_t> data(5000);
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats, and a byte
  // taken from a wrong offset nearby changes the checksum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + 7);
  // The short lengths lie on both sides of 8 bytes and the long ones are a multiple of 8 and one
  // less, so whole words and leftover tails are both compared.
  for (size_t n : {0, 1, 7, 8, 9, 4999, 5000})
    EXPECT_EQ(crc32c_fast(0xFFFFFFFFu, data.data(), n), crc32c_bitwise(0xFFFFFFFFu, data.data(), n));
  auto pkt = PacketBuilder::data(1).add_blocks(9).seal();
  EXPECT_EQ(packet_checksum_fast(pkt.data(), pkt.size()), packet_checksum(pkt.data(), pkt.size()));
  EXPECT_TRUE(packet_checksum_valid(pkt.bytes()));
}

// Four fields give the ports and one address. With six fields the fourth is ip and the sixth ip2,
// while the fifth ("x") appears in neither. Three or five fields are refused, and so is 70000,
// which does not fit a 16-bit port.
TEST(FakeLidarUdp, ParsesUdpPortsReplies) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t d, m, s;
    const char* ip;
    const char* ip2;
  } cases[] = {
      {"8010,8011,8012,127.0.0.1", true, 8010, 8011, 8012, "127.0.0.1", ""},
      {"1,2,3,239.1.1.1,x,127.0.0.1", true, 1, 2, 3, "239.1.1.1", "127.0.0.1"},
      {"0,0,0,0.0.0.0", true, 0, 0, 0, "0.0.0.0", ""},
      {"8010,8010,8010", false, 0, 0, 0, "", ""},
      {"8010,8010,8010,a,b", false, 0, 0, 0, "", ""},
      {"70000,1,2,ip", false, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UdpPorts p;
    ASSERT_EQ(parse_udp_ports_ip(c.text, &p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.data, c.d);
    EXPECT_EQ(p.message, c.m);
    EXPECT_EQ(p.status, c.s);
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(p.ip2, c.ip2);
  }
}

TEST(FakeLidarUdp, SendsTheEditedScriptStampedFromTheGivenAddress) {
  Receiver data, status;
  FakeLidarUdp lidar("127.0.0.2");
  ASSERT_TRUE(lidar.ok());
  lidar.set_ports(data.port, 0, status.port);  // messages go to the data port

  UdpScript s;
  for (uint16_t i = 0; i < 4; ++i) s.add(PacketBuilder::data(1).sub_seq(i).add_blocks(2).seal());
  s.add(PacketBuilder::status().seal(), UdpStream::kStatus);
  s.add(PacketBuilder::message(4, 9, "hi").seal(), UdpStream::kMessage);
  // The second flip comes after the seal, so the stored checksum no longer matches the bytes.
  s.add(PacketBuilder::data(1).sub_seq(9).add_blocks(1).flip(80).seal_crc().flip(81));  // bad CRC
  // Each edit indexes the script as the edits before it left it. From 0 1 2 3 S M B, the swap
  // gives 1 0 2 3 S M B, the duplicate 1 0 2 2 3 S M B, and drop(4) removes the 3. Seven datagrams
  // remain, the count checked below.
  s.swap(0, 1).duplicate(2).drop(4).truncate(0, 25);
  // Data port now gets: sub_seq 1 cut to 25 bytes, 0, 2, 2, message, broken; status port: status.

  const double before = now_us();
  lidar.start(s);
  ASSERT_TRUE(lidar.wait_done(10));
  EXPECT_EQ(lidar.sent(), 7u);

  std::string from;
  auto cut = data.recv(&from);
  EXPECT_EQ(from, "127.0.0.2");
  EXPECT_EQ(cut.size(), 25u);
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto d = data.recv();
    ASSERT_GE(d.size(), 70u);
    seqs.push_back((uint16_t)(d[36] | d[37] << 8));
    // The 1 µs slack covers rounding: at present-day values near 1.7e15 a double can only step by
    // 0.25 µs.
    EXPECT_GE(ts_of(d), before - 1);  // the send time
    EXPECT_LE(ts_of(d), now_us() + 1);
    // Stamping changes bytes under the checksum, so this holds only if the streamer seals the
    // packet again after writing the time.
    EXPECT_EQ(packet_checksum(d.data(), d.size()), (uint32_t)(d[6] | d[7] << 8 | d[8] << 16 | (uint32_t)d[9] << 24));
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 2, 2}));
  auto msg = data.recv();
  EXPECT_EQ(msg[38], 2);
  auto broken = data.recv();
  EXPECT_FALSE(packet_checksum_valid(broken));
  EXPECT_EQ(ts_of(broken), 0.0);  // broken packets are sent as they are
  auto st = status.recv();
  EXPECT_EQ(st.size(), 674u);
  EXPECT_TRUE(packet_checksum_valid(st));
}

TEST(FakeLidarUdp, FlowControlKeepsAtMostTheWindowInFlight) {
  Receiver rx;
  FakeLidarUdp lidar;
  lidar.set_ports(rx.port, rx.port, rx.port);
  std::atomic<uint64_t> received{0};
  lidar.set_flow_control([&] { return received.load(); }, 4, 2.0);
  lidar.set_record_hashes(true);
  UdpScript s;
  for (uint16_t i = 0; i < 50; ++i) s.add(PacketBuilder::data(4).sub_seq(i).add_items(i + 1).seal(), UdpStream::kData, false);
  lidar.start(s);
  std::vector<uint64_t> got;
  for (int i = 0; i < 50; ++i) {
    auto d = rx.recv();
    ASSERT_FALSE(d.empty());
    // received is raised only after this check, so the datagram just read still counts as in
    // flight. On the first pass the limit is 0 + 4.
    EXPECT_LE(lidar.sent(), received.load() + 4);
    got.push_back(bytes_hash(d.data(), d.size()));
    received++;
  }
  ASSERT_TRUE(lidar.wait_done(10));
  EXPECT_FALSE(lidar.gave_up());
  EXPECT_EQ(lidar.sent_hashes(), got);

  // Without progress the streamer gives up instead of hanging.
  std::atomic<uint64_t> stuck{0};
  // With the count stuck at 0 and a window of 2, two datagrams go out and the third waits until
  // the 0.2 s limit ends the run.
  lidar.set_flow_control([&] { return stuck.load(); }, 2, 0.2);
  lidar.start(s);
  ASSERT_TRUE(lidar.wait_done(10));
  EXPECT_TRUE(lidar.gave_up());
  EXPECT_EQ(lidar.sent(), 2u);  // counted per script
}

TEST(FakeLidarUdp, MakerSendsGeneratedDatagramsInOrder) {
  Receiver rx;
  FakeLidarUdp lidar;
  lidar.set_ports(rx.port, 0, 0);
  lidar.set_record_hashes(true);
  std::atomic<uint64_t> received{0};
  lidar.set_flow_control([&] { return received.load(); }, 3);
  lidar.start(20, [](uint64_t i, ScriptedDatagram* d) {
    d->bytes = PacketBuilder::data(4).sub_seq((uint16_t)i).add_items(1).seal().bytes();
    // Without the stamp the datagram keeps the bytes and the checksum the maker sealed.
    d->stamp_time = false;
  });
  std::vector<uint64_t> got;
  for (uint16_t i = 0; i < 20; ++i) {
    auto d = rx.recv();
    ASSERT_GE(d.size(), 70u);
    EXPECT_EQ((uint16_t)(d[36] | d[37] << 8), i);
    got.push_back(bytes_hash(d.data(), d.size()));
    received++;
  }
  ASSERT_TRUE(lidar.wait_done(10));
  EXPECT_EQ(lidar.sent_hashes(), got);
}

}  // namespace

// The streamer sends to loopback addresses and to multicast groups (on the loopback
// interface), never anywhere else.
TEST(FakeLidarUdp, DestinationIsLoopbackOrAGroup) {
  FakeLidarUdp lidar;
  ASSERT_TRUE(lidar.ok());
  struct Case {
    const char* ip;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},    {"239.255.1.2", true},
      {"224.0.0.1", true},  {"192.0.2.1", false},   {"10.0.0.2", false},
      {"0.0.0.0", false},   {"255.255.255.255", false}, {"lo", false},
  };
  // Accepted are 127.x.x.x and multicast groups. The broadcast address lies above the multicast
  // range and is refused, as is a name in place of a dotted address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(lidar.set_destination(c.ip), c.accepted);
  }
  // A refused address leaves the last accepted one.
  Receiver rx;
  ASSERT_TRUE(lidar.set_destination("127.0.0.1"));
  EXPECT_FALSE(lidar.set_destination("192.0.2.1"));
  lidar.set_ports(rx.port, rx.port, rx.port);
  const std::vector<uint8_t> bytes = PacketBuilder::data(1).add_blocks(1).seal().bytes();
  ASSERT_TRUE(lidar.send_one(bytes));
  // The whole datagram is compared, timestamp and checksum included, so send_one() must pass the
  // bytes on unchanged.
  EXPECT_EQ(rx.recv(), bytes);
}
