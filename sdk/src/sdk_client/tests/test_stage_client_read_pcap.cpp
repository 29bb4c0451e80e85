// test-labels: threaded
// The pcap walker and the pcap source of the library: captures written by the test kit for
// the cases real traffic cannot make here (VLAN tags, foreign link types, truncated and
// out-of-range records), and real captures made by tcpdump of the fake lidar's UDP streams
// on the loopback interface (in a private network namespace, with a small MTU, for real
// IPv4 fragments and the Linux cooked link type), edited and converted with editcap.
// Replays through quor_lidar_open_ctx end with closing the client, which checks that every
// unit of its packet pool is back.
#include "stage_client_read_pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "fake_lidar_udp.h"
#include "input_test_seam.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "quor_lidar_api.h"
#include "stage_client_read.h"
#include "packet_builder.h"
#include "pcap_capture.h"
#include "pcap_writer.h"
#include "raw_packet_file.h"

using namespace quortest;
using namespace clienttest;
using quorvane::PcapInput;
using quorvane::PcapWalker;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quorvane::walker_seam;

namespace {

const uint16_t kData = 2368, kMsg = 2369, kStatus = 2370;

// The packets of the stream, framed the way the file input frames it: a 26-byte common
// header, then the rest of the size it names. A short or malformed packet drops the rest
// of its datagram and counts as an error.
struct Framed {
  std::vector<Bytes> packets;
  int errors = 0;
};

Framed frame_all(PcapWalker& w) {
  Framed out;
  while (true) {
    Bytes p(26);
    int r = w.read_fd_(reinterpret_cast<char*>(p.data()), 26);
    if (r == 0) break;
    uint32_t size = 0;
    if (r == 26) memcpy(&size, p.data() + 10, 4);
    if (r != 26 || size < 26 || size > 65536) {
      ++out.errors;
      w.drop_datagram_();
      continue;
    }
    p.resize(size);
    r = w.read_fd_(reinterpret_cast<char*>(p.data()) + 26, size - 26);
    if (r != (int)size - 26) {
      ++out.errors;
      w.drop_datagram_();
      continue;
    }
    out.packets.push_back(p);
  }
  return out;
}

Framed walk(const Bytes& capture, uint16_t data = kData) {
  PcapWalker w(data, kMsg, kStatus);
  FILE* f = fmemopen(const_cast<uint8_t*>(capture.data()), capture.size(), "rb");
  if (walker_seam(w).open_stream(f, "mem") != 0) return Framed{{}, -1};
  return frame_all(w);
}

Bytes lidar_packet(uint64_t idx, uint32_t blocks = 4) {
  return PacketBuilder::data(1).idx(idx).add_blocks(blocks).seal().bytes();
}

Bytes frame_for(uint32_t link, const Bytes& ip, bool vlan = false) {
  return link == 113 ? cooked(ip) : ethernet(ip, vlan);
}

// A capture of `n` lidar packets to the data port, one record per datagram.
Bytes capture_of(uint32_t link, int n, bool vlan = false) {
  PcapWriter w(link);
  for (int i = 0; i < n; ++i) w.record(frame_for(link, udp_ipv4(kData, lidar_packet(i))[0], vlan));
  return w.bytes();
}

TEST(PcapWalker, LinkLayersGiveTheSamePackets) {
  const Framed plain = walk(capture_of(1, 5));
  ASSERT_EQ(plain.packets.size(), 5u);
  EXPECT_EQ(plain.errors, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plain.packets[i], lidar_packet(i));
  EXPECT_EQ(walk(capture_of(1, 5, true)).packets, plain.packets);
  EXPECT_EQ(walk(capture_of(113, 5)).packets, plain.packets);
}

TEST(PcapWalker, OpenRefusesWhatIsNotClassicPcapInHostOrder) {
  TempDir d;
  struct Case {
    uint32_t magic;
    int expect;
  } cases[] = {{0xa1b2c3d4u, 0}, {0xa1b23c4du, 0}, {0x0a0d0d0au, -1},
               {0xd4c3b2a1u, -1}, {0x4d3cb2a1u, -1}, {0x12345678u, -1}};
  for (const Case& c : cases) {
    PcapWriter w(1, c.magic);
    ASSERT_TRUE(w.save(d.file("c.pcap")));
    PcapWalker walker(kData, kMsg, kStatus);
    EXPECT_EQ(walker.open_file_(d.file("c.pcap").c_str()), c.expect) << std::hex << c.magic;
  }
  PcapWalker walker(kData, kMsg, kStatus);
  EXPECT_EQ(walker.open_file_(d.file("missing.pcap").c_str()), -1);
  const Bytes header = PcapWriter(1).bytes();
  const Bytes short_header(header.begin(), header.begin() + 20);
  EXPECT_EQ(walk(short_header).errors, -1);
}

TEST(PcapWalker, ForeignLinkTypeEndsTheWalk) {
  PcapWriter w(101);
  w.record(udp_ipv4(kData, lidar_packet(0))[0]);
  PcapWalker walker(kData, kMsg, kStatus);
  const Bytes& b = w.bytes();
  ASSERT_EQ(walker_seam(walker).open_stream(fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb"), "m"), 0);
  EXPECT_FALSE(walker_seam(walker).read_next_packet());
  char c[12];
  EXPECT_EQ(walker.read_fd_(c, sizeof c), 0);
}

TEST(PcapWalker, PortFilterAndNonUdpRecords) {
  PcapWriter w(1);
  Ipv4Options tcp;
  tcp.protocol = 6;
  w.record(ethernet(udp_ipv4(kData, lidar_packet(0))[0]));
  w.record(ethernet(udp_ipv4(9999, lidar_packet(1))[0]));
  w.record(ethernet(ipv4(udp(1, kData, lidar_packet(2)), tcp)));
  w.record(ethernet(udp_ipv4(kData, lidar_packet(3))[0], false, 0x86dd));
  w.record(ethernet(udp_ipv4(kMsg, lidar_packet(4))[0]));
  w.record(ethernet(udp_ipv4(kStatus, lidar_packet(5))[0]));
  const Framed f = walk(w.bytes());
  ASSERT_EQ(f.packets.size(), 3u);
  EXPECT_EQ(f.packets[0], lidar_packet(0));
  EXPECT_EQ(f.packets[1], lidar_packet(4));
  EXPECT_EQ(f.packets[2], lidar_packet(5));
  EXPECT_EQ(f.errors, 0);
}

TEST(PcapWalker, PayloadIsCutToThePacketSize) {
  Bytes p = lidar_packet(0, 0);
  p.resize(1000, 0xEE);
  const uint32_t size = 980;
  memcpy(p.data() + 10, &size, 4);
  PcapWriter w(1);
  w.record(ethernet(udp_ipv4(kData, p)[0]));
  PcapWalker walker(kData, kMsg, kStatus);
  const Bytes& b = w.bytes();
  ASSERT_EQ(walker_seam(walker).open_stream(fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb"), "m"), 0);
  std::vector<char> buf(2000);
  EXPECT_EQ(walker.read_fd_(buf.data(), buf.size()), 980);
  EXPECT_EQ(walker.read_fd_(buf.data(), buf.size()), 0);

  // A payload of 20 bytes cannot hold a packet header: dropped, the next one is served; a
  // payload of 26 bytes is served whole (too short to be cut).
  Bytes small(20, 0x11), header(26, 0x22);
  const uint32_t big = 5000;
  memcpy(small.data() + 10, &big, 4);
  memcpy(header.data() + 10, &big, 4);
  PcapWriter w2(1);
  w2.record(ethernet(udp_ipv4(kData, small)[0])).record(ethernet(udp_ipv4(kData, header)[0]));
  PcapWalker walker2(kData, kMsg, kStatus);
  const Bytes& b2 = w2.bytes();
  ASSERT_EQ(walker_seam(walker2).open_stream(fmemopen(const_cast<uint8_t*>(b2.data()), b2.size(), "rb"), "m"), 0);
  EXPECT_EQ(walker2.read_fd_(buf.data(), buf.size()), 26);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(walker2.dropped_, 1u);
}

TEST(PcapWalker, StrayAndShortDatagramsLoseOnlyThemselves) {
  PcapWriter w(1);
  Bytes cut = lidar_packet(1);
  cut.resize(cut.size() - 10);  // size field names more than the datagram holds
  Bytes stray(300, 0x42);       // not a lidar packet
  w.record(ethernet(udp_ipv4(kData, lidar_packet(0))[0]));
  w.record(ethernet(udp_ipv4(kData, cut)[0]));
  w.record(ethernet(udp_ipv4(kData, lidar_packet(2))[0]));
  w.record(ethernet(udp_ipv4(kData, stray)[0]));
  w.record(ethernet(udp_ipv4(kData, Bytes(5, 1))[0]));
  w.record(ethernet(udp_ipv4(kData, lidar_packet(3))[0]));
  const Framed f = walk(w.bytes());
  ASSERT_EQ(f.packets.size(), 3u);
  EXPECT_EQ(f.packets[0], lidar_packet(0));
  EXPECT_EQ(f.packets[1], lidar_packet(2));
  EXPECT_EQ(f.packets[2], lidar_packet(3));
  EXPECT_EQ(f.errors, 2);
}

TEST(PcapWalker, FragmentsAreReassembled) {
  const Bytes big = lidar_packet(7, 120);  // several kB
  ASSERT_GT(big.size(), 4000u);
  const std::vector<Bytes> frags = udp_ipv4(kData, big, 77, 1500);
  ASSERT_GE(frags.size(), 3u);

  PcapWriter whole(1);
  for (const Bytes& f : frags) whole.record(ethernet(f));
  whole.record(ethernet(udp_ipv4(kData, lidar_packet(8))[0]));
  Framed f = walk(whole.bytes());
  ASSERT_EQ(f.packets.size(), 2u);
  EXPECT_EQ(f.packets[0], big);

  // Interleaved with another datagram in another slot.
  const std::vector<Bytes> other = udp_ipv4(kData, lidar_packet(9, 120), 78, 1500);
  PcapWriter mixed(1);
  for (size_t i = 0; i < frags.size(); ++i) {
    mixed.record(ethernet(frags[i]));
    if (i < other.size()) mixed.record(ethernet(other[i]));
  }
  for (size_t i = frags.size(); i < other.size(); ++i) mixed.record(ethernet(other[i]));
  f = walk(mixed.bytes());
  ASSERT_EQ(f.packets.size(), 2u);
  EXPECT_EQ(f.packets[0], big);
  EXPECT_EQ(f.packets[1], lidar_packet(9, 120));

  // A missing middle fragment loses that datagram only.
  PcapWriter gap(1);
  for (size_t i = 0; i < frags.size(); ++i)
    if (i != 1) gap.record(ethernet(frags[i]));
  gap.record(ethernet(udp_ipv4(kData, lidar_packet(8))[0]));
  f = walk(gap.bytes());
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0], lidar_packet(8));
  EXPECT_EQ(f.errors, 0);
}

TEST(PcapWalker, DontFragmentOnALaterFragmentIsSkipped) {
  // Foreign bytes with DF and a non-zero offset carry no port: never served.
  Ipv4Options o;
  o.dont_fragment = true;
  o.offset_bytes = 1480;
  PcapWriter w(1);
  w.record(ethernet(ipv4(lidar_packet(1), o)));
  w.record(ethernet(udp_ipv4(kData, lidar_packet(2))[0]));
  const Framed f = walk(w.bytes());
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0], lidar_packet(2));
}

TEST(PcapWalker, OutOfRangeRecordsAreSkipped) {
  const Bytes good = ethernet(udp_ipv4(kData, lidar_packet(5))[0]);
  const Bytes body = udp(40000, kData, lidar_packet(1));
  auto with = [&](uint8_t ihl, int32_t total) {
    Ipv4Options o;
    o.ihl = ihl;
    o.total_length = total;
    return ethernet(ipv4(body, o));
  };
  const Bytes vlan_only = ethernet(Bytes(), true);
  struct Case {
    const char* name;
    Bytes frame;
    int64_t incl;
  } cases[] = {
      {"ihl below 5", with(4, -1), -1},
      {"ihl beyond the datagram", with(15, 40), -1},
      {"total below header + udp", with(5, 27), -1},
      {"total beyond the captured bytes", with(5, 20 + (int32_t)body.size() + 1), -1},
      {"total 65535", with(5, 65535), -1},
      {"shorter than the link header", Bytes(10, 0), -1},
      {"shorter than an IPv4 header", Bytes(good.begin(), good.begin() + 30), -1},
      {"vlan cut inside the tag", Bytes(vlan_only.begin(), vlan_only.begin() + 16), -1},
  };
  for (const Case& c : cases) {
    PcapWriter w(1);
    w.record(c.frame, c.incl).record(good);
    const Framed f = walk(w.bytes());
    ASSERT_EQ(f.packets.size(), 1u) << c.name;
    EXPECT_EQ(f.packets[0], lidar_packet(5)) << c.name;
    EXPECT_EQ(f.errors, 0) << c.name;
  }

  // A record larger than the record buffer is passed over.
  PcapWriter w(1);
  w.record(Bytes(70000, 0)).record(good);
  Framed f = walk(w.bytes());
  ASSERT_EQ(f.packets.size(), 1u);

  // A captured length beyond the end of the file, and a cut-off last record, end it.
  PcapWriter t(1);
  t.record(good).record(good, 4000);
  f = walk(t.bytes());
  EXPECT_EQ(f.packets.size(), 1u);
  PcapWriter t2(1);
  t2.record(good).raw(Bytes(9, 0));
  EXPECT_EQ(walk(t2.bytes()).packets.size(), 1u);
}

TEST(PcapWalker, ReassemblyOverflowEmptiesTheSlot) {
  // Fragments of one id that keep coming past 64 KiB.
  PcapWriter w(1);
  Ipv4Options o;
  o.id = 5;
  o.more_fragments = true;
  Bytes first = udp(40000, kData, Bytes(1472, 0));
  w.record(ethernet(ipv4(first, o)));
  for (uint32_t off = 1480; off < 70000; off += 1480) {
    o.offset_bytes = off;
    w.record(ethernet(ipv4(Bytes(1480, 0), o)));
  }
  w.record(ethernet(udp_ipv4(kData, lidar_packet(3))[0]));
  const Framed f = walk(w.bytes());
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0], lidar_packet(3));
}

// A capture that begins with the last fragment of one datagram and ends with the first
// fragment of another of the same IPv4 identification (identifications come round again
// in long captures): neither is whole. Replayed again (the next round of a rewind, or the
// next capture), the walker starts a new stream: the first fragment left over from the end
// must not be joined to the last fragment at the start into a datagram nobody sent.
TEST(PcapWalker, ANewStreamForgetsFragmentsOfThePreviousOne) {
  const std::vector<Bytes> early = udp_ipv4(kData, lidar_packet(1, 60), 9, 1500);
  const std::vector<Bytes> late = udp_ipv4(kData, lidar_packet(2, 60), 9, 1500);
  ASSERT_EQ(early.size(), 2u);
  ASSERT_EQ(late.size(), 2u);
  PcapWriter w(1);
  w.record(ethernet(early[1]));
  w.record(ethernet(udp_ipv4(kData, lidar_packet(3))[0]));
  w.record(ethernet(late[0]));
  const Bytes capture = w.bytes();

  PcapWalker walker(kData, kMsg, kStatus);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FILE* f = fmemopen(const_cast<uint8_t*>(capture.data()), capture.size(), "rb");
    ASSERT_EQ(walker_seam(walker).open_stream(f, "mem"), 0);
    const Framed framed = frame_all(walker);
    ASSERT_EQ(framed.packets.size(), 1u);
    EXPECT_EQ(framed.packets[0], lidar_packet(3));
    EXPECT_EQ(framed.errors, 0);
  }
}

// ----- Real captures -----

// With QUOR_PCAP_SEED_DIR set, the real captures are also written there (behind their
// ports, the fuzz target's input form) as seeds of the walker's fuzz target.
void write_seed(const std::string& name, const PcapFile& file, const uint16_t ports[3],
                size_t max_records) {
  const char* dir = getenv("QUOR_PCAP_SEED_DIR");
  if (!dir) return;
  PcapFile small = file;
  if (small.records.size() > max_records) small.records.resize(max_records);
  const std::string tmp = std::string(dir) + "/" + name + ".tmp";
  ASSERT_TRUE(write_pcap(tmp, small));
  PcapFile back;
  FILE* in = fopen(tmp.c_str(), "rb");
  FILE* out = fopen((std::string(dir) + "/" + name).c_str(), "wb");
  ASSERT_TRUE(in && out);
  fwrite(ports, 2, 3, out);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
  fclose(in);
  fclose(out);
  unlink(tmp.c_str());
}

// A lidar packet of 238 blocks (7924 bytes) in an IPv4 datagram of 7952 bytes: six
// fragments at an MTU of 1500.
Bytes big_packet(int i) { return lidar_packet(100 + i, 238); }

struct Sockets {
  int fds[4] = {-1, -1, -1, -1};
  uint16_t ports[4] = {0, 0, 0, 0};
  bool open() {
    for (int i = 0; i < 4; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      const int big = 1 << 22;
      setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      if (bind(fds[i], (sockaddr*)&a, sizeof a) != 0 || getsockname(fds[i], (sockaddr*)&a, &n) != 0)
        return false;
      ports[i] = ntohs(a.sin_port);
    }
    return true;
  }
  ~Sockets() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  std::string filter() const {
    std::string f = "udp and (";
    for (int i = 0; i < 4; ++i) f += (i ? " or dst port " : "dst port ") + std::to_string(ports[i]);
    return f + ")";
  }
};

TEST(PcapRealCapture, LoopbackStreamsReplayInOrder) {
  if (!tcpdump_available()) GTEST_SKIP() << "tcpdump is not installed";
  TempDir d;
  Sockets s;
  ASSERT_TRUE(s.open());
  TcpdumpCapture cap;
  const std::string path = d.file("lo.pcap");
  if (!cap.start("lo", s.filter(), path)) GTEST_SKIP() << "cannot capture on lo: " << cap.why();

  FakeLidarUdp lidar;
  ASSERT_TRUE(lidar.ok());
  lidar.set_ports(s.ports[0], s.ports[1], s.ports[2]);
  UdpScript script;
  std::vector<Bytes> expect;
  for (int i = 0; i < 60; ++i) {
    script.add(PacketBuilder::data(1).idx(i).add_blocks(1 + i % 7).seal(), UdpStream::kData, false);
    if (i % 10 == 0) {
      script.add(PacketBuilder::message(4, 3, "hello").seal(), UdpStream::kMessage, false);
      script.add(PacketBuilder::status().seal(), UdpStream::kStatus, false);
    }
  }
  for (const auto& it : script.items()) expect.push_back(it.bytes);
  lidar.send_all(script);
  // To a port that is none of the lidar's: captured, then filtered out by the walker.
  lidar.set_ports(s.ports[3], s.ports[3], s.ports[3]);
  ASSERT_TRUE(lidar.send_one(lidar_packet(999)));
  ASSERT_TRUE(cap.finish(expect.size() + 1)) << cap.why();

  PcapFile file;
  ASSERT_TRUE(read_pcap(path, &file));
  EXPECT_EQ(file.records.size(), expect.size() + 1);
  write_seed("loopback", file, s.ports, 16);
  PcapWalker w(s.ports[0], s.ports[1], s.ports[2]);
  ASSERT_EQ(w.open_file_(path.c_str()), 0);
  const Framed f = frame_all(w);
  EXPECT_EQ(f.errors, 0);
  ASSERT_EQ(f.packets.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(bytes_hash(f.packets[i].data(), f.packets[i].size()),
              bytes_hash(expect[i].data(), expect[i].size())) << i;
}

// In a private network namespace made by a child process: a veth pair, MTU 1500, the
// sending end addressed 127.0.0.2 with the other end as the static neighbour 127.0.0.1
// (nothing leaves the namespace, which ends with the child). tcpdump captures the
// fragments of 8000-byte lidar packets on the veth (Ethernet) and on "any" in the Linux
// cooked format. Returns "" or the reason it could not.
std::string capture_fragments_in_namespace(const std::string& eth_path, const std::string& sll_path,
                                           int count, uint16_t port) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(pipefd[0]);
    auto fail = [&](const std::string& why) {
      (void)!write(pipefd[1], why.data(), why.size());
      _exit(1);
    };
    if (unshare(CLONE_NEWNET) != 0) fail(std::string("unshare(CLONE_NEWNET): ") + strerror(errno));
    const char* setup =
        "ip link add qv0 type veth peer name qv1 && ip link set qv0 mtu 1500 up && "
        "ip link set qv1 up && sysctl -qw net.ipv4.conf.all.route_localnet=1 "
        "net.ipv4.conf.qv0.route_localnet=1 && ip addr add 127.0.0.2/8 dev qv0 && "
        "ip neigh add 127.0.0.1 lladdr $(ip -br link show qv1 | awk '{print $3}') dev qv0 nud permanent";
    if (system(setup) != 0) fail("veth set-up failed");
    const std::string filter = "ip and src host 127.0.0.2";
    TcpdumpCapture eth, sll;
    if (!eth.start("qv0", filter, eth_path)) fail("tcpdump: " + eth.why());
    if (!sll.start("any", filter, sll_path, {"-Q", "out", "-y", "LINUX_SLL"}))
      fail("tcpdump: " + sll.why());
    FakeLidarUdp lidar("127.0.0.2");
    if (!lidar.ok()) fail("sender socket");
    lidar.set_ports(port, port, port);
    UdpScript script;
    for (int i = 0; i < count; ++i) script.add(big_packet(i), UdpStream::kData, false);
    lidar.send_all(script);
    if (!eth.finish((size_t)count * 6) || !sll.finish((size_t)count * 6))
      fail("capture: " + eth.why() + sll.why());
    (void)!write(pipefd[1], "ok", 2);
    _exit(0);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (msg != "ok") return msg.empty() ? "child failed" : msg;
  return "";
}

TEST(PcapRealCapture, RealFragmentsOnAVethInEthernetAndCookedCaptures) {
  if (!tcpdump_available()) GTEST_SKIP() << "tcpdump is not installed";
  TempDir d;
  Sockets s;
  ASSERT_TRUE(s.open());  // an ephemeral port number for the namespace's traffic
  const std::string eth = d.file("eth.pcap"), sll = d.file("sll.pcap");
  const std::string why = capture_fragments_in_namespace(eth, sll, 4, s.ports[0]);
  if (!why.empty()) {
    printf("skipped: no capture in a network namespace (%s)\n", why.c_str());
    GTEST_SKIP() << why;
  }
  for (const std::string& path : {eth, sll}) {
    PcapFile file;
    ASSERT_TRUE(read_pcap(path, &file));
    EXPECT_EQ(file.link_type, path == eth ? 1u : 113u);
    ASSERT_EQ(file.records.size(), 24u);  // six fragments each
    const uint16_t seed_ports[3] = {s.ports[0], 1, 2};
    write_seed(path == eth ? "veth_fragments" : "cooked_fragments", file, seed_ports, 7);

    PcapWalker w(s.ports[0], 1, 2);
    ASSERT_EQ(w.open_file_(path.c_str()), 0);
    Framed f = frame_all(w);
    EXPECT_EQ(f.errors, 0);
    ASSERT_EQ(f.packets.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.packets[i], big_packet(i)) << path << " " << i;

    // The same capture without the second datagram's third fragment loses that datagram.
    const std::string gap = path + ".gap";
    ASSERT_TRUE(write_pcap(gap, file, {8}));
    PcapWalker w2(s.ports[0], 1, 2);
    ASSERT_EQ(w2.open_file_(gap.c_str()), 0);
    f = frame_all(w2);
    EXPECT_EQ(f.errors, 0);
    ASSERT_EQ(f.packets.size(), 3u);
    EXPECT_EQ(f.packets[1], big_packet(2));
  }
}

// ----- Replays through the library -----

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool program_available(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a test tool on paths of the test's own temp dir; its output goes to `log`.
bool run_tool(const std::string& command, const std::string& log) {
  return system((command + " >" + log + " 2>&1").c_str()) == 0;
}

uint32_t file_magic(const std::string& path) {
  uint32_t m = 0;
  FILE* f = fopen(path.c_str(), "rb");
  if (f) {
    if (fread(&m, 1, 4, f) != 4) m = 0;
    fclose(f);
  }
  return m;
}

// What the application receives: point data and status packets (hashes, in order), data
// packet sizes and frame indexes, the lidar's messages, and the arrival times.
class ReplaySink {
 public:
  static int32_t on_data(int32_t, void* ctx, const QuorDataPacket* p) {
    ReplaySink* s = static_cast<ReplaySink*>(ctx);
    // Copies of the packed fields (no references to them).
    const uint32_t size = p->common.size;
    const uint64_t idx = p->idx;
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->data_.push_back(bytes_hash(p, size));
    s->sizes_.push_back(size);
    s->idx_.push_back(idx);
    s->times_.push_back(Clock::now());
    ++s->count_;
    return 0;
  }
  static int32_t on_status(int32_t, void* ctx, const QuorStatusPacket* p) {
    ReplaySink* s = static_cast<ReplaySink*>(ctx);
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->status_.push_back(bytes_hash(p, p->common.size));
    ++s->count_;
    return 0;
  }
  std::vector<uint64_t> data() { return locked(data_); }
  std::vector<uint64_t> status() { return locked(status_); }
  std::vector<uint32_t> sizes() { return locked(sizes_); }
  std::vector<uint64_t> idx() { return locked(idx_); }
  std::vector<Clock::time_point> times() { return locked(times_); }
  uint64_t count() const { return count_.load(); }

 private:
  template <typename T>
  T locked(const T& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    return v;
  }
  std::mutex mutex_;
  std::vector<uint64_t> data_, status_, idx_;
  std::vector<uint32_t> sizes_;
  std::vector<Clock::time_point> times_;
  std::atomic<uint64_t> count_{0};
};

int library_messages(int code, const std::string& text) {
  int n = 0;
  for (const Message& m : messages_copy())
    if (m.from_remote == 0 && m.code == code && m.text == text) ++n;
  return n;
}

std::vector<std::string> lines_with(const std::string& part) {
  std::vector<std::string> out;
  for (const LogLine& l : log_lines())
    if (l.message.find(part) != std::string::npos) out.push_back(l.message);
  return out;
}

int lidar_messages(const std::string& text) {
  int n = 0;
  for (const Message& m : messages_copy())
    if (m.from_remote == 1 && m.text == text) ++n;
  return n;
}

class PcapReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log_and_messages();
  }
  void TearDown() override {
    close_replay();
    quor_lidar_log_callback(nullptr, nullptr);
  }
  // Opens `path` as a pcap source through quor_lidar_open_ctx and sets the callbacks.
  void open(const std::string& path, const uint16_t ports[3], int rewind = 0, int play_rate = 0,
            bool misorder = false, int source = SOURCE_PCAP) {
    close_replay();
    sink_.reset(new ReplaySink);
    QuorLidarSourceCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.source_type = source;
    snprintf(ctx.filename, sizeof ctx.filename, "%s", path.c_str());
    ctx.play_rate = play_rate;
    ctx.rewind = rewind;
    ctx.data_port = ports[0];
    ctx.message_port = ports[1];
    ctx.status_port = ports[2];
    handle_ = quor_lidar_open_ctx("pcap", &ctx);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, ReplaySink::on_data,
                                       ReplaySink::on_status, nullptr, sink_.get()), 0);
    if (misorder) {
      ASSERT_EQ(quor_lidar_set_config_name_value(
                    handle_, "LidarClient_StageClientRead/misorder_correct_enable", "1"), 0);
    }
  }
  // Starts, waits for the end of the rounds ("pcap reach file end") and for `packets`
  // packets, and stops.
  void play(uint64_t packets, double sec = 10) {
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    EXPECT_TRUE(wait_until([&] { return library_messages(7, "pcap reach file end") > 0; }, sec));
    EXPECT_TRUE(wait_until([&] { return sink_->count() >= packets; }, sec))
        << sink_->count() << " of " << packets;
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
  }
  void close_replay() {
    if (handle_ > 0) {
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
      EXPECT_EQ(quor_lidar_close(handle_), 0);  // all pool units back, or the process ends
    }
    handle_ = 0;
  }
  PcapInput* input() {
    auto* c = static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle_));
    return static_cast<PcapInput*>(quorvane::client_seam(c).stage_read->input());
  }

  std::unique_ptr<ReplaySink> sink_;
  int handle_ = 0;
};

std::vector<uint64_t> hashes(const std::vector<Bytes>& packets, int times = 1) {
  std::vector<uint64_t> out;
  for (int t = 0; t < times; ++t)
    for (const Bytes& p : packets) out.push_back(bytes_hash(p.data(), p.size()));
  return out;
}

// The fake lidar's three streams captured by tcpdump on the loopback interface: point data,
// messages and status packets, two stray datagrams to the data port (one that is no lidar
// packet, one lidar packet cut short), one too short for a packet header, and a packet to
// a fourth port. The same traffic is captured a second time with a snap length of 200.
struct LoopbackCapture {
  std::string path, snap200_path;
  uint16_t ports[4] = {0, 0, 0, 0};
  std::vector<Bytes> data, status;
  int messages = 0;
  std::string why;  // set when no capture could be made (the test is skipped)
};

void make_loopback_capture(const TempDir& d, LoopbackCapture* out) {
  if (!tcpdump_available()) {
    out->why = "tcpdump is not installed";
    return;
  }
  Sockets s;
  ASSERT_TRUE(s.open());
  for (int i = 0; i < 4; ++i) out->ports[i] = s.ports[i];
  out->path = d.file("lo.pcap");
  out->snap200_path = d.file("lo200.pcap");
  TcpdumpCapture full, snap;
  if (!full.start("lo", s.filter(), out->path) ||
      !snap.start("lo", s.filter(), out->snap200_path, {"-s", "200"})) {
    out->why = "cannot capture on lo: " + full.why() + snap.why();
    return;
  }
  FakeLidarUdp lidar;
  ASSERT_TRUE(lidar.ok());
  lidar.set_ports(s.ports[0], s.ports[1], s.ports[2]);
  UdpScript script;
  for (int i = 0; i < 60; ++i) {
    const Bytes p = PacketBuilder::data(1).idx(i).sub_seq((uint16_t)i).add_blocks(i % 5).seal().bytes();
    script.add(p, UdpStream::kData, false);
    out->data.push_back(p);
    if (i % 10 == 0) {
      script.add(PacketBuilder::message(4, 3, "hello").seal(), UdpStream::kMessage, false);
      ++out->messages;
      const Bytes st = PacketBuilder::status().put_u64(26, i).seal().bytes();
      script.add(st, UdpStream::kStatus, false);
      out->status.push_back(st);
    }
    if (i == 20) script.add(Bytes(300, 0x42), UdpStream::kData, false);
    if (i == 30) {
      Bytes cut = lidar_packet(1000, 6);
      cut.resize(cut.size() / 2);
      script.add(cut, UdpStream::kData, false);
    }
    if (i == 40) script.add(Bytes(20, 0x6a), UdpStream::kData, false);
  }
  lidar.send_all(script);
  lidar.set_ports(s.ports[3], s.ports[3], s.ports[3]);
  ASSERT_TRUE(lidar.send_one(lidar_packet(999)));
  const size_t records = script.size() + 1;
  ASSERT_TRUE(full.finish(records)) << full.why();
  ASSERT_TRUE(snap.finish(records)) << snap.why();
  PcapFile file;
  ASSERT_TRUE(read_pcap(out->path, &file));
  write_seed("loopback_strays", file, out->ports, 50);
}

TEST_F(PcapReplayTest, LoopbackCapturePlaysTwiceWithRewindOneStraysLosingOnlyThemselves) {
  TempDir d;
  LoopbackCapture cap;
  make_loopback_capture(d, &cap);
  if (!cap.why.empty()) GTEST_SKIP() << cap.why;
  open(cap.path, cap.ports, 1);
  play(2 * (cap.data.size() + cap.status.size()));
  EXPECT_EQ(sink_->data(), hashes(cap.data, 2));
  EXPECT_EQ(sink_->status(), hashes(cap.status, 2));
  EXPECT_TRUE(wait_until([&] { return lidar_messages("hello") == 2 * cap.messages; }));
  EXPECT_EQ(library_messages(7, "pcap reach file end"), 1);
  EXPECT_EQ(library_messages(3, "cannot read from lidar pcap"), 0);
  EXPECT_EQ(input()->round_, 2);
  EXPECT_TRUE(logged(6, "pcap rewind file " + cap.path + " 1/1"));
  EXPECT_TRUE(logged(6, "pcap rewind file " + cap.path + " 2/1"));
  // The two strays in each round cost a framing error each and only themselves; the one
  // too short for a header is dropped before the framing; the fourth port is filtered.
  EXPECT_EQ(input()->resyncs(), 4u);
  EXPECT_EQ(count_containing("rest of the datagram is discarded"), 4);
  EXPECT_EQ(count_containing("2 datagrams discarded after framing errors in this round"), 2);
  EXPECT_EQ(count_containing("data is corrupted"), 0);
  EXPECT_EQ(count_logged(6, "udp packet port does not match (" + std::to_string(cap.ports[3]) +
                                "), data is discarded"), 2);
  EXPECT_EQ(input()->walker().dropped_, 6u);

  // A second start of the used-up input reports the end at once.
  clear_messages();
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  EXPECT_TRUE(wait_until([&] { return library_messages(7, "pcap reach file end") == 1; }));
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_EQ(sink_->data().size(), 2 * cap.data.size());
}

TEST_F(PcapReplayTest, SnapLength200KeepsOnlyTheDatagramsCapturedWhole) {
  TempDir d;
  LoopbackCapture cap;
  make_loopback_capture(d, &cap);
  if (!cap.why.empty()) GTEST_SKIP() << cap.why;
  // Loopback frames carry a 14-byte Ethernet header: 42 bytes of headers in front.
  std::vector<Bytes> whole;
  for (const Bytes& p : cap.data)
    if (p.size() + 42 <= 200) whole.push_back(p);
  ASSERT_FALSE(whole.empty());
  ASSERT_LT(whole.size(), cap.data.size());
  open(cap.snap200_path, cap.ports);
  play(whole.size());
  EXPECT_EQ(sink_->data(), hashes(whole));
  EXPECT_TRUE(sink_->status().empty());  // 674 bytes: all cut
  EXPECT_EQ(lidar_messages("hello"), cap.messages);
  EXPECT_EQ(library_messages(3, "cannot read from lidar pcap"), 0);
  // Cut records are skipped by the bounds checks: nothing half captured reaches the framing.
  EXPECT_GT(input()->walker().skipped_, 0u);
  EXPECT_EQ(input()->resyncs(), 1u);  // the 300-byte stray fits and is not a packet
}

TEST_F(PcapReplayTest, PcapngIsRefusedAndTheClassicConversionPlays) {
  if (!program_available("editcap")) GTEST_SKIP() << "editcap is not installed";
  TempDir d;
  LoopbackCapture cap;
  make_loopback_capture(d, &cap);
  if (!cap.why.empty()) GTEST_SKIP() << cap.why;
  const std::string ng = d.file("lo.pcapng"), back = d.file("back.pcap");
  // editcap writes pcapng unless told otherwise.
  ASSERT_TRUE(run_tool("editcap " + cap.path + " " + ng, d.file("editcap.log")));
  ASSERT_EQ(file_magic(ng), 0x0a0d0d0au);

  open(ng, cap.ports, -1);
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  ASSERT_TRUE(wait_until([&] { return library_messages(3, "cannot read from lidar pcap") == 1; }));
  // Retried with pauses, refused and reported once.
  EXPECT_TRUE(wait_until([&] { return count_containing("rewind file") == 0 && count_containing("pcapng capture") == 1 &&
                                      quor_lidar_get_state(handle_) == QuorLidarBase::STATE_READING; }));
  EXPECT_TRUE(logged(2, ng + " is a pcapng capture, not supported: convert it to classic pcap (editcap -F pcap)"));
  const auto t0 = Clock::now();
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_EQ(library_messages(3, "cannot read from lidar pcap"), 1);
  EXPECT_EQ(count_containing("pcapng capture"), 1);

  ASSERT_TRUE(run_tool("editcap -F pcap " + ng + " " + back, d.file("editcap.log")));
  ASSERT_EQ(file_magic(back), 0xa1b2c3d4u);
  clear_messages();
  open(back, cap.ports);
  play(cap.data.size() + cap.status.size());
  EXPECT_EQ(sink_->data(), hashes(cap.data));
  EXPECT_EQ(sink_->status(), hashes(cap.status));
}

TEST_F(PcapReplayTest, RealFragmentsAndAnEditcapDroppedFragmentThroughTheClient) {
  if (!tcpdump_available()) GTEST_SKIP() << "tcpdump is not installed";
  TempDir d;
  Sockets s;
  ASSERT_TRUE(s.open());
  const std::string eth = d.file("eth.pcap"), sll = d.file("sll.pcap");
  const std::string why = capture_fragments_in_namespace(eth, sll, 4, s.ports[0]);
  if (!why.empty()) {
    printf("skipped: no capture in a network namespace (%s)\n", why.c_str());
    GTEST_SKIP() << why;
  }
  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(big_packet(i));
  const uint16_t ports[3] = {s.ports[0], 1, 2};
  for (const std::string& path : {eth, sll}) {
    SCOPED_TRACE(path);
    clear_log();
    clear_messages();
    open(path, ports);
    play(4);
    EXPECT_EQ(sink_->data(), hashes(sent));
    EXPECT_EQ(library_messages(3, "cannot read from lidar pcap"), 0);

    // Packet 9 of the capture is the second datagram's third fragment (offset 2960).
    const std::string gap = path + ".gap";
    if (program_available("editcap")) {
      ASSERT_TRUE(run_tool("editcap -F pcap " + path + " " + gap + " 9", d.file("editcap.log")));
    } else {
      printf("editcap is not installed: the fragment is dropped by the test kit\n");
      PcapFile file;
      ASSERT_TRUE(read_pcap(path, &file));
      ASSERT_TRUE(write_pcap(gap, file, {8}));
    }
    PcapFile edited;
    ASSERT_TRUE(read_pcap(gap, &edited));
    ASSERT_EQ(edited.records.size(), 23u);
    clear_log();
    clear_messages();
    open(gap, ports);
    play(3);
    EXPECT_EQ(sink_->data(), hashes({sent[0], sent[2], sent[3]}));
    EXPECT_TRUE(logged(4, "offset 4440 != expect_offset 2960, data is discarded"));
    EXPECT_EQ(input()->resyncs(), 0u);
  }
}

TEST_F(PcapReplayTest, SyntheticCaptures) {
  TempDir d;
  const uint16_t ports[3] = {kData, kMsg, kStatus};
  const Bytes a = lidar_packet(1), b = lidar_packet(2);
  // A 980-byte packet (35 items of 26 bytes) sent in a 1000-byte payload: the filler is
  // never served.
  const Bytes p980 = PacketBuilder::data(4).idx(3).add_items(35).seal().bytes();
  ASSERT_EQ(p980.size(), 980u);
  Bytes padded = p980;
  padded.resize(1000, 0xEE);
  const Bytes whole = ethernet(udp_ipv4(kData, a)[0]);
  struct Case {
    const char* name;
    Bytes capture;
    std::vector<Bytes> expect;
    const char* log;  // a level-2 or level-6 line expected once per round, or null
  } cases[] = {
      {"1000-byte payload, size 980",
       PcapWriter(1).record(ethernet(udp_ipv4(kData, padded)[0])).record(ethernet(udp_ipv4(kData, b)[0])).bytes(),
       {p980, b}, nullptr},
      {"VLAN tags", capture_of(1, 3, true), {lidar_packet(0), lidar_packet(1), lidar_packet(2)}, nullptr},
      {"cooked", capture_of(113, 3), {lidar_packet(0), lidar_packet(1), lidar_packet(2)}, nullptr},
      {"link type 101", PcapWriter(101).record(udp_ipv4(kData, a)[0]).bytes(), {}, "pcap datalink not supported"},
      {"cut-off last record", PcapWriter(1).record(whole).raw(Bytes(30, 1)).bytes(), {a}, nullptr},
      {"captured length beyond the file", PcapWriter(1).record(whole).record(whole, 5000).bytes(), {a}, nullptr},
      {"empty capture", PcapWriter(1).bytes(), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    clear_messages();
    const std::string path = d.file("synthetic.pcap");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(c.capture.data(), 1, c.capture.size(), f), c.capture.size());
    fclose(f);
    open(path, ports, 1);
    play(2 * c.expect.size());
    std::vector<Bytes> twice = c.expect;
    twice.insert(twice.end(), c.expect.begin(), c.expect.end());
    EXPECT_EQ(sink_->data(), hashes(twice));
    std::vector<uint32_t> sizes;
    for (const Bytes& p : twice) sizes.push_back((uint32_t)p.size());
    EXPECT_EQ(sink_->sizes(), sizes);
    if (c.log) {
      // Once for the two rounds: the second one delivers nothing either.
      EXPECT_EQ(count_containing(c.log), 1);
    }
    EXPECT_EQ(library_messages(7, "pcap reach file end"), 1);
    EXPECT_EQ(library_messages(3, "cannot read from lidar pcap"), 0);
    EXPECT_EQ(count_containing("data is corrupted"), 0);
  }
}

// Endless replays (rewind -1) whose rounds deliver no packet: each such round waits about
// 100 ms before the next one, and the rounds' lines come once for the whole outage. A round
// that delivers again ends the outage.
TEST_F(PcapReplayTest, EndlessRoundsThatDeliverNothingPauseAndLogOncePerOutage) {
  TempDir d;
  const uint16_t ports[3] = {kData, kMsg, kStatus};
  const Bytes a = lidar_packet(1);
  PcapWriter other_port(1);
  for (int i = 0; i < 3; ++i) other_port.record(ethernet(udp_ipv4(kData + 10, a)[0]));
  struct Case {
    const char* name;
    int source;
    Bytes empty, playable;  // the file's content during the outage and after it
    const char* line;       // a line of each empty round
    int lines;              // how often it comes in one round
  } cases[] = {
      {"empty raw file", SOURCE_FILE, {}, a, "reach end of", 1},
      {"pcap of link type 101", SOURCE_PCAP, PcapWriter(101).record(udp_ipv4(kData, a)[0]).bytes(),
       capture_of(1, 1), "pcap datalink not supported", 1},
      {"pcap without a packet for the ports", SOURCE_PCAP, other_port.bytes(), capture_of(1, 1),
       "udp packet port does not match", 3},
  };
  auto save = [](const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const std::string path = d.file("outage");
    ASSERT_TRUE(save(path, c.empty));
    open(path, ports, -1, 0, false, c.source);
    const auto t0 = Clock::now();
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    ASSERT_TRUE(wait_until([&] { return seconds_since(t0) > 0.6; }, 10));
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    const double elapsed = seconds_since(t0);
    // The round count is the reader's: read once the read job has ended.
    auto* client = static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle_));
    const int rounds = static_cast<quorvane::FileInput*>(quorvane::client_seam(client).stage_read->input())->round_;
    ASSERT_GE(rounds, 2);
    EXPECT_LE(rounds, elapsed / 0.1 + 1) << elapsed << " s";
    EXPECT_EQ(count_containing(c.line), c.lines);
    EXPECT_EQ(lines_with("rewind file " + path).size(), 1u);
    EXPECT_EQ(sink_->count(), 0u);

    // The file plays again: its rounds are logged again.
    ASSERT_TRUE(save(path, c.playable));
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    EXPECT_TRUE(wait_until([&] { return sink_->count() >= 3; }));
    EXPECT_TRUE(wait_until([&] { return lines_with("rewind file " + path).size() >= 3; }));
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    close_replay();
  }
}

TEST_F(PcapReplayTest, PointPacketsPassTheReorderingWindowWhenTheCorrectionIsOn) {
  TempDir d;
  const uint16_t ports[3] = {kData, kMsg, kStatus};
  const uint64_t order[] = {1, 3, 2, 4, 6, 5, 7};
  PcapWriter w(1);
  for (uint64_t i : order) {
    const Bytes p = PacketBuilder::data(1).idx(i).last_sub_frame(true).add_blocks(1).seal().bytes();
    w.record(ethernet(udp_ipv4(kData, p)[0]));
  }
  const std::string path = d.file("misorder.pcap");
  ASSERT_TRUE(w.save(path));
  open(path, ports, 0, 0, false);
  play(7);
  EXPECT_EQ(sink_->idx(), std::vector<uint64_t>(std::begin(order), std::end(order)));
  // With the correction on, every round starts the window over.
  clear_log();
  clear_messages();
  open(path, ports, 1, 0, true);
  play(14);
  EXPECT_EQ(sink_->idx(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(count_containing("reset misorder queue"), 2);
}

TEST_F(PcapReplayTest, EveryRoundStartsTheLossSummaryAnew) {
  // A capture taken while the lidar's 16-bit sub_seq wrapped (65530 .. 9), with messages
  // and status packets between the point data; each round replays the same numbers.
  TempDir d;
  const uint16_t ports[3] = {kData, kMsg, kStatus};
  const double t0_us = 1.7e15;
  PcapWriter w(1);
  for (int i = 0; i < 16; ++i) {
    const Bytes p = PacketBuilder::data(1).idx(i).sub_seq((uint16_t)(65530 + i)).ts_start_us(t0_us + i * 1000.0)
                        .add_blocks(1).seal().bytes();
    w.record(ethernet(udp_ipv4(kData, p)[0]));
    if (i % 8 == 0) {
      w.record(ethernet(udp_ipv4(kMsg, PacketBuilder::message(4, 3, "hello").seal().bytes())[0]));
      w.record(ethernet(udp_ipv4(kStatus, PacketBuilder::status().put_u64(26, i).seal().bytes())[0]));
    }
  }
  const std::string path = d.file("wrap.pcap");
  ASSERT_TRUE(w.save(path));
  struct Case {
    const char* name;
    int rewind, play_rate;
  } cases[] = {{"unpaced, three rounds", 2, 0}, {"in real time, two rounds", 1, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    clear_messages();
    open(path, ports, c.rewind, c.play_rate);
    const uint64_t rounds = (uint64_t)c.rewind + 1;
    play(rounds * (16 + 2));
    close_replay();  // the deliver stage's last loss line is written by now
    const std::string n = std::to_string(rounds * 16);
    EXPECT_EQ(lines_with("delta_received_now"),
              std::vector<std::string>{"delta_received_now: " + n + " delta_expected_now: " + n +
                                       " cur_loss_fraction:0.000000 avage_loss_fraction:0.000000 "});
  }
}

TEST_F(PcapReplayTest, PacedByPacketTimeAndAnEndlessReplayStopsPromptly) {
  TempDir d;
  const uint16_t ports[3] = {kData, kMsg, kStatus};
  const double t0_us = 1.7e15;
  PcapWriter w(1);
  for (int i = 0; i < 4; ++i) {
    const Bytes p = PacketBuilder::data(1).idx(i).ts_start_us(t0_us + i * 100000.0).add_blocks(1).seal().bytes();
    w.record(ethernet(udp_ipv4(kData, p)[0]));
  }
  const std::string path = d.file("paced.pcap");
  ASSERT_TRUE(w.save(path));
  open(path, ports, 0, 10000);  // real time
  play(4);
  // Each packet is handed on before the replay sleeps to the next one's time.
  const auto times = sink_->times();
  ASSERT_EQ(times.size(), 4u);
  const double span = std::chrono::duration<double>(times[3] - times[1]).count();
  EXPECT_GT(span, 0.15);
  EXPECT_LT(span, 5.0);

  // Unpaced and without end: a stop ends it at once, and every pool unit comes back.
  clear_messages();
  open(path, ports, -1);
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  ASSERT_TRUE(wait_until([&] { return sink_->count() >= 4 * 50; }));
  const auto t1 = Clock::now();
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_LT(seconds_since(t1), 1.0);
  EXPECT_GE(input()->round_, 50);
  EXPECT_EQ(library_messages(7, "pcap reach file end"), 0);
}

}  // namespace
