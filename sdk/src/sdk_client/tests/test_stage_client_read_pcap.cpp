// test-labels: threaded
// The pcap walker: captures written by the test kit for the cases real traffic cannot
// make here (VLAN tags, foreign link types, truncated and out-of-range records), and real
// captures made by tcpdump of the fake lidar's UDP streams on the loopback interface (in
// a private network namespace, with a small MTU, for real IPv4 fragments and the Linux
// cooked link type).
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

#include <string>
#include <vector>

#include "fake_lidar_udp.h"
#include "packet_builder.h"
#include "pcap_capture.h"
#include "pcap_writer.h"

using namespace quortest;
using quorvane::PcapWalker;

namespace {

const uint16_t kData = 2368, kMsg = 2369, kStatus = 2370;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/pcap_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
  std::string file(const std::string& n) const { return path + "/" + n; }
  std::string path;
};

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
  if (w.open_stream_(f, "mem") != 0) return Framed{{}, -1};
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
  ASSERT_EQ(walker.open_stream_(fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb"), "m"), 0);
  EXPECT_FALSE(walker.read_next_packet_());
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
  ASSERT_EQ(walker.open_stream_(fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb"), "m"), 0);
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
  ASSERT_EQ(walker2.open_stream_(fmemopen(const_cast<uint8_t*>(b2.data()), b2.size(), "rb"), "m"), 0);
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

// A lidar packet that fills an 8000-byte IPv4 datagram.
Bytes big_packet(int i) {
  Bytes p = lidar_packet(100 + i, 140);
  p.resize(8000 - 28, (uint8_t)i);
  const uint32_t size = (uint32_t)p.size();
  memcpy(p.data() + 10, &size, 4);
  reseal(p);
  return p;
}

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

}  // namespace
