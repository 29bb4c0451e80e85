// test-labels: threaded
// The read stage and the UDP input, through the library against the fake lidar: its HTTP
// service answers the start queries and "udp_ports_ip", its UDP streamer sends scripted
// datagrams from 127.0.0.1 (or 127.0.0.2 as a foreign host). Every test closes its client,
// and closing a client checks that every unit of its packet pool is back.
#include "stage_client_read.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "consumer_producer.h"
#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "temp_dir.h"

using namespace clienttest;
using quortest::FakeLidarHttp;
using quortest::FakeLidarUdp;
using quortest::PacketBuilder;
using quortest::UdpScript;
using quortest::UdpStream;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quorvane::StageClientRead;
using quorvane::UdpInput;

namespace {

// A UDP port that is free right now (bound and released again).
uint16_t free_udp_port() {
  // Leaving sin_port zero makes bind pick a free port, and getsockname is the way to learn which
  // one. Closing the socket ends the reservation, so the number is a hint for the client to bind
  // soon after.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string ports_text(uint16_t d, uint16_t m, uint16_t s, const std::string& ip = "127.0.0.1") {
  return std::to_string(d) + "," + std::to_string(m) + "," + std::to_string(s) + "," + ip;
}

struct Received {
  std::vector<uint8_t> bytes;
};

// What the application receives: point data packets and status packets (message packets
// are left aside: where they go is the deliver stage's business).
class Sink {
 public:
  // The ctx pointer is the Sink given as the last argument of quor_lidar_set_callbacks, so that
  // Sink has to outlive the client's use of it. Packets outside the point item mask are ignored
  // and not counted, which is why tests leave messages out of their expected totals.
  static int32_t on_data(int32_t, void* ctx, const QuorDataPacket* p) {
    if (quor_item_type_in(p->type, kQuorPointItemTypeMask)) static_cast<Sink*>(ctx)->add(false, p, p->common.size);
    return 0;
  }
  static int32_t on_status(int32_t, void* ctx, const QuorStatusPacket* p) {
    static_cast<Sink*>(ctx)->add(true, p, p->common.size);
    return 0;
  }
  // Copies or hashes the packet at once instead of keeping the pointer. The counter is raised
  // after the packet is stored and under the same lock, so a test that has seen count() reach n
  // finds at least n entries when it then takes a copy of the vectors.
  void add(bool status, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    std::lock_guard<std::mutex> lock(mutex_);
    if (hash_only_) {
      hashes_.push_back(quortest::bytes_hash(p, n));
    } else {
      (status ? status_ : data_).push_back(std::vector<uint8_t>(b, b + n));
    }
    count_++;
  }
  // Written without the lock, so it has to be called before the client is started. From then on
  // data and status packets share one hash vector in arrival order, and data() and status() stay
  // empty.
  void hash_only() { hash_only_ = true; }
  // Returns a copy made under the lock, so the test can walk it while further packets arrive.
  std::vector<std::vector<uint8_t>> data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::vector<uint8_t>> status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::vector<uint64_t> hashes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashes_;
  }
  // Point and status packets received so far.
  uint64_t count() const { return count_.load(); }
  // Waits for at least n, counted since this Sink was made. A surplus packet does not fail the
  // wait; tests that must exclude one compare the count or the vector size afterwards.
  bool wait_count(uint64_t n, double sec = 10) {
    return wait_until([&] { return count() >= n; }, sec);
  }

 private:
  std::mutex mutex_;
  bool hash_only_ = false;
  std::vector<std::vector<uint8_t>> data_, status_;
  std::vector<uint64_t> hashes_;
  std::atomic<uint64_t> count_{0};
};

// The sub_seq is the little-endian 16-bit value at byte 36: bytes 0x02 0x01 give 0x0102, or 258.
uint16_t sub_seq_of(const std::vector<uint8_t>& p) { return (uint16_t)(p[36] | p[37] << 8); }
// The key that re-ordering goes by: the 64-bit idx at byte 26 with the 16-bit sub_idx at byte 34.
// The idx is copied with memcpy because byte 26 is not aligned for a 64-bit read.
std::pair<uint64_t, uint16_t> key_of(const std::vector<uint8_t>& p) {
  uint64_t idx;
  memcpy(&idx, p.data() + 26, 8);
  return {idx, (uint16_t)(p[34] | p[35] << 8)};
}

// A live UDP client of the library against the fake lidar.
class ReadTest : public ::testing::Test {
 protected:
  // The capture is set up before anything else, so that the waits on log lines and messages see
  // everything from the open on. The port reply is set after the general start attributes, so it
  // is the value that stands.
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_TRUE(http_.ok());
    http_.set_start_attributes();
    port_ = free_udp_port();
    set_ports(port_, port_, port_);
  }
  // Datagrams are stopped first, then the client. The log callback is removed last, so lines from
  // the stop and the close are still captured. Tests that close the client themselves set handle_
  // to 0, which skips the second stop and close here.
  void TearDown() override {
    lidar_.stop();
    if (handle_ > 0) {
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
      EXPECT_EQ(quor_lidar_close(handle_), 0);  // all pool units back, or the process ends
    }
    quor_lidar_log_callback(nullptr, nullptr);
  }

  // Changes both sides together: the reply that tells the client where to listen and the ports the
  // streamer sends to. Setting only one would leave the reader on a port that gets nothing.
  void set_ports(uint16_t d, uint16_t m, uint16_t s, const std::string& ip = "127.0.0.1") {
    http_.set_attribute("udp_ports_ip", ports_text(d, m, s, ip));
    lidar_.set_ports(d, m, s);
  }
  // Opens (udp_port: the port asked for, 0 keeps the lidar's) and sets the callbacks.
  void open(uint16_t udp_port = 0, bool misorder = false) {
    // The name "reader" is part of the message text that code3_messages() compares, so the two
    // have to change together. Callbacks and the misorder switch are set here, before start() lets
    // packets flow.
    handle_ = quor_lidar_open_live("reader", "127.0.0.1", http_.port(), 4, udp_port);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink_), 0);
    if (misorder) {
      ASSERT_EQ(quor_lidar_set_config_name_value(handle_, "LidarClient_StageClientRead/misorder_correct_enable", "1"), 0);
    }
  }
  // Starts and waits until `readers` reader threads listen.
  void start(int readers = 1) {
    // UDP sent before a reader has its socket would be lost, so the test waits for one log line
    // per reader. The lines are counted since the last clear_log(); a test that starts more than
    // once has to clear the log first, or old lines would end the wait too early.
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    ASSERT_TRUE(wait_until([&] { return count_containing("recvfrom UDP ") >= readers; }))
        << count_containing("recvfrom UDP ");
  }
  QuorLidarClient* client() { return static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle_)); }
  // The cast holds because open() makes a live client, whose read stage works on a UdpInput. It
  // must not be used on a client opened from a file or pcap source.
  UdpInput* input() { return static_cast<UdpInput*>(quorvane::client_seam(client()).stage_read->input()); }
  // Counts exact matches of code, level, origin and text. The number matters to the callers: some
  // failures are reported once and others twice, by the input and again by the read stage.
  int code3_messages() {
    int n = 0;
    for (const Message& m : messages_copy())
      if (m.code == 3 && m.level == 1 && m.from_remote == 0 && m.text == "cannot read from lidar reader") ++n;
    return n;
  }
  // Sends `script` and waits until `expected` packets have reached the application.
  void send(const UdpScript& script, uint64_t expected) {
    // The expected value is the total since the Sink was made, not the number in this script.
    // Callers with earlier traffic pass the earlier count plus the new packets, and leave out the
    // packets that should be dropped.
    lidar_.send_all(script);
    EXPECT_TRUE(sink_.wait_count(expected)) << sink_.count() << " of " << expected;
  }

  FakeLidarHttp http_;
  FakeLidarUdp lidar_;
  Sink sink_;
  uint16_t port_ = 0;
  int handle_ = 0;
};

// The default idx of 1 is what the "idx:1" in the expected log lines refers to. Tests vary sub_seq
// from packet to packet, since a repeated value is dropped as the same packet.
PacketBuilder data_packet(uint16_t sub_seq, uint64_t idx = 1, uint16_t sub_idx = 0) {
  return PacketBuilder::data(1).idx(idx).sub_idx(sub_idx).sub_seq(sub_seq).add_blocks(2).seal();
}

// ---- UDP settings of the lidar --------------------------------------------------------------

TEST_F(ReadTest, LidarSendingOffIsSwitchedOnWithTheClientPort) {
  // Three zero ports with a zero address are how the lidar says that its sending is off. The
  // client then has to use the port it was opened with.
  http_.set_attribute("udp_ports_ip", "0,0,0,0.0.0.0");
  // The lidar switches its streams to the port it is told.
  http_.set_on_set([&](const std::string& name, const std::string& value) -> std::string {
    if (name != "udp_ports_ip") return value;
    // The client sets three ports without an address, so the hook adds one to make the four fields
    // that a later query has to return.
    return value + ",127.0.0.1";
  });
  open(port_);
  start();
  const std::string set = "/command/?set_udp_ports_ip=" + ports_text(port_, port_, port_).substr(0, ports_text(port_, port_, port_).rfind(','));
  auto targets = http_.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), set), 1);
  EXPECT_TRUE(logged(6, "set_server_udp_ports_ip(" + std::to_string(port_) + ")"));
  UdpScript s;
  for (uint16_t i = 0; i < 3; ++i) s.add(data_packet(i));
  send(s, 3);
  EXPECT_EQ(code3_messages(), 0);
}

TEST_F(ReadTest, UnusableSettingsEndTheReadWithCode3) {
  struct Case {
    const char* name;
    bool with_udp_port;
    const char* logged;
  } cases[] = {
      {"still off after the set", true, "cannot set remote udp port/ip"},
      {"off and no port to set", false,
       "will not set remote udp port/ip because udp_port is 0 and server udp is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the messages are emptied for each case, because the counts below are exact and
    // would otherwise include those of the case before.
    clear_log();
    clear_messages();
    http_.set_attribute("udp_ports_ip", "0,0,0,0.0.0.0");
    // Whatever the client sets, the answer stays "off", so the case with a port fails after its
    // set request. The case without a port is opened with 0 and must give up for lack of a port.
    http_.set_on_set([](const std::string&, const std::string&) -> std::string { return "0,0,0,0.0.0.0"; });
    open(c.with_udp_port ? port_ : 0);
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    EXPECT_TRUE(wait_until([&] { return quor_lidar_get_state(handle_) == QuorLidarBase::STATE_STOPPED; }));
    EXPECT_TRUE(logged(2, c.logged));
    // Raised by the input and again by the read stage for the failed read.
    EXPECT_TRUE(wait_until([&] { return code3_messages() == 2; }));
    EXPECT_TRUE(logged(2, "ret is 1"));
    EXPECT_EQ(count_containing("recvfrom UDP"), 0);
    // A failed read leaves the client in STATE_STOPPED by itself; the explicit stop is still
    // needed to bring it back to STATE_INIT.
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(quor_lidar_get_state(handle_), QuorLidarBase::STATE_INIT);
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

// Readers are counted by distinct port number, not by stream: data p, message q and status p need
// two, because the reader on p serves both data and status.
TEST_F(ReadTest, OneReaderThreadPerDistinctPort) {
  const uint16_t p = port_, q = free_udp_port(), r = free_udp_port();
  struct Case {
    uint16_t d, m, s;
    std::vector<uint16_t> listened;
  } cases[] = {
      {p, p, p, {p}},
      {p, p, q, {p, q}},
      {p, q, q, {p, q}},
      {p, q, p, {p, q}},
      {p, q, r, {p, q, r}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.d) + "," + std::to_string(c.m) + "," + std::to_string(c.s));
    clear_log();
    set_ports(c.d, c.m, c.s);
    open();
    start((int)c.listened.size());
    EXPECT_EQ(input()->reader_threads(), (int)c.listened.size());
    for (uint16_t port : c.listened) EXPECT_TRUE(logged(6, "recvfrom UDP " + std::to_string(port)));
    // Every listened port delivers: data on the data port, messages and status packets on
    // theirs.
    const uint64_t before = sink_.count();
    UdpScript s;
    // The second data packet goes out on the message stream with a different sub_seq. It is a
    // point packet, so the Sink counts it, which shows that the message port is read too.
    s.add(data_packet(1));
    s.add(data_packet(2), UdpStream::kMessage);
    s.add(PacketBuilder::status().put_u64(26, 1).seal(), UdpStream::kStatus);
    send(s, before + 3);
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

TEST_F(ReadTest, UdpSettingsQueryIsRetriedSixTimesAndAStopEndsTheWaits) {
  for (bool stop_early : {false, true}) {
    SCOPED_TRACE(stop_early ? "stopped while waiting" : "six failures");
    clear_log();
    clear_messages();
    // The start's own queries are answered; every later one fails.
    for (const std::string& target : FakeLidarHttp::start_queries()) {
      quortest::HttpReply r;
      r.body = *http_.attribute(target.substr(strlen("/command/?get_")));
      http_.push_reply(r);
    }
    // The case that stops early leaves some of these replies unused. It runs second, so they
    // cannot shift the replies of the other case.
    for (int i = 0; i < 6; ++i) {
      quortest::HttpReply r;
      r.status = 404;
      http_.push_reply(r);
    }
    open();
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    if (stop_early) {
      // Two waits of 500 ms lie behind the third failure and one of 1000 ms follows. A stop that
      // sat out that wait would take about a second, hence the limit of 0.9 s. Fewer than six
      // failures and no code 3 message show that the retries were broken off.
      ASSERT_TRUE(wait_until([&] { return count_containing("cannot get server udp ports") >= 3; }));
      // The next wait is a second long; the stop ends it.
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
      EXPECT_LT(count_containing("cannot get server udp ports"), 6);
      EXPECT_EQ(code3_messages(), 0);
    } else {
      // 500 + 500 + 1000 + 1500 + 2000 ms of waits, then the read fails once.
      EXPECT_TRUE(wait_until([&] { return quor_lidar_get_state(handle_) == QuorLidarBase::STATE_STOPPED; }, 20));
      EXPECT_EQ(count_logged(2, "cannot get server udp ports -1"), 6);
      EXPECT_TRUE(wait_until([&] { return code3_messages() == 1; }));
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
    }
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

// ---- Counters -------------------------------------------------------------------------------

TEST_F(ReadTest, SequenceCounterRules) {
  // One packet of a sequence. For data, seq is the sub_seq; for status packets it is the idx,
  // which serves as their counter. Each case uses one kind only, since the first step decides
  // which packets are read back.
  struct Step {
    bool status;
    uint16_t seq;
    bool delivered;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // A line that has to appear at level 4, or null when the case has none to look for.
    const char* logged;
  } cases[] = {
      {"repeat dropped",
       {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 7, 1}, {0, 7, 0}, {0, 8, 1}},
       "same data packet - idx:1 sub_seq: 7"},
      {"jump delivered",
       {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 7, 1}, {0, 12, 1}},
       "data packet sub_seq interval over 3 counter:1 delta:1 repeat counter:0"},
      {"first five all zero: never checked",
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 900, 1}},
       nullptr},
      {"status wrap is no jump",
       {{1, 65534, 1}, {1, 65535, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}, {1, 2, 1}},
       "same status packet - idx:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    // A fresh Sink per case keeps the counts and contents apart. Its address is held by the client
    // as callback context, so the client is closed at the end of the loop body, before the Sink
    // goes away. This is also why open(), which registers sink_, is not used.
    Sink sink;
    // Each case needs a newly opened client, because the sequence counters must start without a
    // previous value.
    handle_ = quor_lidar_open_live("reader", "127.0.0.1", http_.port(), 4, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink), 0);
    start();
    UdpScript s;
    std::vector<uint16_t> expected;
    for (const Step& st : c.steps) {
      if (st.status) {
        s.add(PacketBuilder::status().put_u64(26, st.seq).seal(), UdpStream::kStatus);
      } else {
        s.add(data_packet(st.seq));
      }
      if (st.delivered) expected.push_back(st.seq);
    }
    lidar_.send_all(s);
    ASSERT_TRUE(sink.wait_count(expected.size()));
    std::vector<uint16_t> got;
    // Two bytes are enough for both kinds: the sub_seq at byte 36 is 16 bits wide, and the idx
    // values used for status at byte 26 fit in 16 bits. Comparing the whole list checks that the
    // right packet was dropped, not just the number.
    for (const auto& p : c.steps[0].status ? sink.status() : sink.data()) {
      uint16_t v;
      memcpy(&v, p.data() + (c.steps[0].status ? 26 : 36), 2);
      got.push_back(v);
    }
    EXPECT_EQ(got, expected);
    if (c.logged) {
      EXPECT_TRUE(logged(4, c.logged));
    }
    // The step from 65535 to 0 in the status case has to count as a distance of 1. Computed
    // without the wrap it would be 65535 and would log this line.
    EXPECT_EQ(count_containing("status packet idx interval over 3"), 0);
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

// The rule is called directly, without starting the client. A jump is a distance of more than 3 in
// either direction on the 16-bit ring: 1 after 65534 is 3 steps on and no jump, 1 after 65533 is 4
// and is one. Backwards, 65535 after 2 is 3 steps and 65534 after 2 is 4.
TEST_F(ReadTest, CounterJumpRule) {
  open();
  UdpInput* in = input();
  struct Case {
    int current, last;
    bool jump;
  } cases[] = {{7, 7, false},     {10, 7, false},    {11, 7, true},     {4, 7, false},
               {3, 7, true},      {1, 65534, false}, {1, 65533, true},  {0, 65535, false},
               {65535, 0, false}, {65535, 2, false}, {65534, 2, true},  {65535, 3, true}};
  for (const Case& c : cases) EXPECT_EQ(in->verify_counter_process(c.current, c.last), c.jump) << c.current << " after " << c.last;
}

// ---- Datagram checks ------------------------------------------------------------------------

TEST_F(ReadTest, ShortAndMalformedDatagramsAreDroppedAndTheirBuffersReused) {
  open();
  start();
  auto good = data_packet(1);
  UdpScript s;
  // 25 and 26 bytes lie on the two sides of the smallest size. The first is refused for its size
  // alone, the second gets as far as the packet check and is refused there with its magic in the
  // log line.
  s.add(std::vector<uint8_t>(good.bytes().begin(), good.bytes().begin() + 25));
  s.add(std::vector<uint8_t>(good.bytes().begin(), good.bytes().begin() + 26));
  s.add(PacketBuilder::data(1).version(0, 0).add_blocks(1).seal());          // major 0
  s.add(PacketBuilder::data(1).magic(0x1234).add_blocks(1).seal());          // unknown magic
  // The flip comes after seal(), so the stored checksum no longer matches the bytes. Flipped
  // before, the packet would be sealed as valid.
  s.add(PacketBuilder::data(1).add_blocks(2).seal().flip(90));               // checksum
  // The good packet goes last on the same port, so its arrival means the reader has dealt with the
  // five before it and the log lines can be checked without a further wait.
  s.add(good, UdpStream::kData, false);
  send(s, 1);
  EXPECT_TRUE(logged(4, "size too small 25"));
  EXPECT_TRUE(logged(4, "bad packet magic=0x176a size=26"));
  // This packet has one block where the good one has two, and a block takes 33 bytes, so its size
  // is that of the good packet less 33.
  EXPECT_TRUE(logged(4, "bad packet magic=0x1234 size=" + std::to_string(good.size() - 33)));
  ASSERT_EQ(sink_.data().size(), 1u);
  EXPECT_EQ(sink_.data()[0], good.bytes());
}

TEST_F(ReadTest, ForeignSenderIsDroppedAndLoggedEvery8192) {
  open();
  start();
  FakeLidarUdp foreign("127.0.0.2");
  ASSERT_TRUE(foreign.ok());
  foreign.set_ports(port_, port_, port_);
  const auto pkt = data_packet(1).bytes();
  // A line is logged when the running count modulo 8192 is 1. Any 8193 counts in a row contain
  // such a number, wherever earlier tests left the count: starting at 2, they run to 8194 and pass
  // 8193. Starting at 1 there are two, 1 and 8193.
  const int kForeign = 8193;
  uint16_t seq = 0;
  for (int sent = 0; sent < kForeign;) {
    // Batches that fit the socket buffer, each followed by one packet of the lidar.
    for (int i = 0; i < 100 && sent < kForeign; ++i, ++sent) ASSERT_TRUE(foreign.send_one(pkt));
    const uint64_t before = sink_.count();
    // The lidar's packet is queued on the same port behind the foreign batch, so its arrival shows
    // that the batch has been read and there is room for the next. Its sub_seq is raised each
    // time, or it would be dropped as a repeat.
    ASSERT_TRUE(lidar_.send_one(data_packet(++seq).bytes()));
    ASSERT_TRUE(sink_.wait_count(before + 1));
  }
  // One delivered packet per batch, 82 in all for 8193 foreign packets in batches of 100. A single
  // foreign packet let through would make the count larger.
  EXPECT_EQ(sink_.count(), seq);
  std::vector<unsigned long> counts;
  for (const LogLine& l : log_lines()) {
    if (l.message.find("receive data packets from other lidar for ") != 0) continue;
    EXPECT_EQ(l.level, 4);
    EXPECT_NE(l.message.find("current ip: 127.0.0.2, specified ip: 127.0.0.1"), std::string::npos) << l.message;
    counts.push_back(strtoul(l.message.c_str() + strlen("receive data packets from other lidar for "), nullptr, 10));
  }
  // The count is one for the whole process: lines come at 1, 8193, 16385, ...
  ASSERT_FALSE(counts.empty());
  for (unsigned long c : counts) EXPECT_EQ(c & 0x1FFF, 1u) << c;
  if (counts[0] == 1) {
    EXPECT_EQ(counts, (std::vector<unsigned long>{1, 8193}));
  }
}

// ---- Protocol 1 -----------------------------------------------------------------------------

TEST_F(ReadTest, ProtocolOneFirstPacketDroppedNextUpgradedThenCurrentVersionOnTheSamePort) {
  open();
  start();
  // The first protocol-1 packet on a port is spent on finding out the format, so three packets are
  // sent and two expected. The third checks that a port which has switched to protocol 1 still
  // takes the current version.
  auto v1a = PacketBuilder::data(1, 1).sub_seq(1).add_blocks(3).seal();
  auto v1b = PacketBuilder::data(1, 1).sub_seq(2).add_blocks(3).seal();
  auto v4 = PacketBuilder::data(4).sub_seq(3).add_items(5).seal();
  UdpScript s;
  s.add(v1a, UdpStream::kData, false).add(v1b, UdpStream::kData, false).add(v4, UdpStream::kData, false);
  send(s, 2);
  auto got = sink_.data();
  ASSERT_EQ(got.size(), 2u);
  // Version 2.1, 16 bytes longer, the protocol-1 header fields kept, the items unmoved.
  EXPECT_EQ(got[0].size(), v1b.size() + 16);
  EXPECT_EQ(got[0][2], 2);
  EXPECT_EQ(got[0][3], 1);
  EXPECT_EQ(sub_seq_of(got[0]), 2);
  // The items start at byte 54 in protocol 1 and at byte 70 after the upgrade, the 16 bytes by
  // which the packet grew. The checksum has to be valid again for the longer packet.
  EXPECT_TRUE(std::equal(v1b.bytes().begin() + 54, v1b.bytes().end(), got[0].begin() + 70));
  EXPECT_TRUE(quortest::packet_checksum_valid(got[0]));
  // The current-version packet behind the protocol-1 offset arrives as it was sent (and its
  // unit goes back to the pool: the close in TearDown checks that).
  EXPECT_EQ(got[1], v4.bytes());
}

TEST_F(ReadTest, ProtocolOneBurstLosesOnlyItsFirstPacket) {
  // Sent back to back, the datagrams mostly reach the reader in one receive batch: those
  // behind the first were received before it moved the receive offset.
  open();
  start();
  constexpr uint16_t kBurst = 12;
  std::vector<std::vector<uint8_t>> sent;
  UdpScript s;
  for (uint16_t i = 1; i <= kBurst; ++i) {
    // Sizes go round from 3 to 6 blocks, so neighbours differ in length. If the upgrade mixed up
    // two buffers of one receive batch, the size or the item bytes below would not match.
    sent.push_back(PacketBuilder::data(1, 1).sub_seq(i).add_blocks(3 + i % 4).seal().bytes());
    s.add(sent.back(), UdpStream::kData, false);
  }
  send(s, kBurst - 1);
  auto got = sink_.data();
  ASSERT_EQ(got.size(), kBurst - 1u);
  for (uint16_t i = 2; i <= kBurst; ++i) {
    // Packet i was sent at position i - 1 and arrives one place earlier still, because the first
    // is lost: sub_seq 2 is sent[1] and got[0].
    const std::vector<uint8_t>& v1 = sent[i - 1];
    const std::vector<uint8_t>& p = got[i - 2];
    SCOPED_TRACE(i);
    ASSERT_EQ(p.size(), v1.size() + 16);
    EXPECT_EQ(sub_seq_of(p), i);
    EXPECT_TRUE(std::equal(v1.begin() + 54, v1.end(), p.begin() + 70));
    EXPECT_TRUE(quortest::packet_checksum_valid(p));
  }
}

TEST_F(ReadTest, ProtocolOneStatusIsUpgradedAfterTheFirstAndInvalidPacketsDoNotMoveTheCounter) {
  const uint16_t q = free_udp_port();
  // Status gets a port of its own, so each of the two ports has to find out protocol 1 for itself
  // and loses its first packet.
  set_ports(port_, port_, q);
  open();
  start(2);
  UdpScript s;
  s.add(PacketBuilder::status(1).put_u64(26, 1).seal(), UdpStream::kStatus, false);
  s.add(PacketBuilder::status(1).put_u64(26, 2).seal(), UdpStream::kStatus, false);
  // Data: a protocol-1 packet switches the port; an invalid one with sub_seq 6 and a short
  // one must not count, so the valid sub_seq 6 afterwards is no repeat.
  s.add(PacketBuilder::data(1, 1).sub_seq(4).add_blocks(1).seal(), UdpStream::kData, false);
  for (uint16_t i = 1; i <= 5; ++i) s.add(PacketBuilder::data(1, 1).sub_seq(i).add_blocks(1).seal(), UdpStream::kData, false);
  // Byte 60 lies among the items of a protocol-1 packet, so the header still reads sub_seq 6 and
  // only the checksum is wrong.
  s.add(PacketBuilder::data(1, 1).sub_seq(6).add_blocks(1).seal().flip(60), UdpStream::kData, false);
  const auto six = PacketBuilder::data(1, 1).sub_seq(6).add_blocks(1).seal().bytes();
  // 53 bytes is one less than the 54 at which protocol-1 items begin.
  s.add(std::vector<uint8_t>(six.begin(), six.begin() + 53), UdpStream::kData, false);
  s.add(PacketBuilder::data(1, 1).sub_seq(6).add_blocks(1).seal(), UdpStream::kData, false);
  // Seven of the eleven datagrams arrive: one status packet and data 1 to 6. The first of each
  // port, the flipped one and the short one are lost.
  send(s, 7);
  auto st = sink_.status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].size(), 674u);
  EXPECT_EQ(st[0][2], 2);
  EXPECT_EQ(st[0][3], 1);
  EXPECT_EQ(st[0][26], 2);
  // The upgraded status packet is 674 bytes long, and its last 76, from byte 598 on, have no
  // source in the older packet and must be zero rather than left over from an earlier use of the
  // buffer.
  EXPECT_TRUE(std::all_of(st[0].begin() + 598, st[0].end(), [](uint8_t b) { return b == 0; }));
  std::vector<uint16_t> seqs;
  for (const auto& p : sink_.data()) seqs.push_back(sub_seq_of(p));
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  // Had either broken packet with sub_seq 6 moved the counter, the valid one would have been
  // dropped as a repeat and counted here.
  EXPECT_EQ(input()->data_repeats(), 0u);
}

// ---- Re-ordering ----------------------------------------------------------------------------

TEST_F(ReadTest, MisorderCorrectionPutsPointPacketsBackInOrder) {
  open(0, true);
  start();
  UdpScript s;
  uint16_t seq = 0;
  // Only sub_idx is out of order. The sub_seq rises in the order of sending, so the repeat check
  // stays out of the way and the window alone is tested.
  for (uint16_t sub : {0, 2, 1, 3}) s.add(data_packet(++seq, 5, sub));
  s.add(PacketBuilder::message(4, 9, "not a point packet").seal());  // passes the window by
  s.add(data_packet(++seq, 5, 5));  // held: (5,4) missing
  s.add(data_packet(++seq, 5, 4));
  // Six point packets are expected; the message packet is not counted by the Sink.
  send(s, 6);
  std::vector<std::pair<uint64_t, uint16_t>> keys;
  for (const auto& p : sink_.data()) keys.push_back(key_of(p));
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint16_t>>{{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}}));
}

TEST_F(ReadTest, OnlyASilentDataPortResetsTheWindow) {
  const uint16_t q = free_udp_port();
  set_ports(port_, port_, q);
  open(0, true);
  start(2);
  uint16_t seq = 0;
  // (5,0) delivered, (5,2) held.
  UdpScript s;
  s.add(data_packet(1, 5, 0)).add(data_packet(2, 5, 2));
  // The two packets above used sub_seq 1 and 2; later ones go on from here with ++seq, so none is
  // taken for a repeat.
  seq = 2;
  send(s, 1);

  // The status port falls silent and recovers while the data port keeps getting messages:
  // the window keeps what it holds.
  clear_log();
  // A message every 50 ms keeps the data port from timing out, so the first EAGAIN line has to
  // come from the status reader. The limit of 200 rounds ends the loop after about 10 s if no line
  // comes.
  for (int i = 0; count_logged(6, "EAGAIN") == 0; ++i) {
    ASSERT_TRUE(lidar_.send_one(PacketBuilder::message(6, 9, "keep alive").seal().bytes()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing of the stream
    ASSERT_LT(i, 200);
  }
  UdpScript st;
  st.add(PacketBuilder::status().put_u64(26, 1).seal(), UdpStream::kStatus);
  const uint64_t before = sink_.count();
  send(st, before + 1);
  EXPECT_TRUE(wait_until([&] { return logged(6, "recover from network timeout"); }));
  UdpScript fill;
  fill.add(data_packet(++seq, 5, 1));
  // Three more than before: the status packet, (5,1), and (5,2), which was held until (5,1) filled
  // the gap.
  send(fill, before + 3);
  std::vector<std::pair<uint64_t, uint16_t>> keys;
  for (const auto& p : sink_.data()) keys.push_back(key_of(p));
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint16_t>>{{5, 0}, {5, 1}, {5, 2}}));

  // A silent data port starts the window over: what it holds is dropped and the next
  // packet is delivered at once.
  UdpScript held;
  held.add(data_packet(++seq, 5, 4));
  // Sent without waiting for a count: (5,3) is missing, so (5,4) is held and nothing reaches the
  // Sink.
  lidar_.send_all(held);
  clear_log();
  // Both readers time out (the status reader, silent for longer, may report twice).
  ASSERT_TRUE(wait_until([&] { return count_logged(6, "EAGAIN") >= 3; }));
  const uint64_t n = sink_.count();
  UdpScript after;
  // The packet starts neither at sub_idx 0 nor next to what was delivered before. It can come out
  // at once only if the window was started over, with this packet as its new beginning.
  after.add(data_packet(++seq, 6, 7));
  send(after, n + 1);
  EXPECT_TRUE(logged(6, "reset misorder queue, idx: 6 | sub-idx: 7"));
  EXPECT_EQ(key_of(sink_.data().back()), (std::pair<uint64_t, uint16_t>{6, 7}));
  EXPECT_EQ(sink_.count(), n + 1);  // (5,4) was dropped, not delivered
}

TEST_F(ReadTest, HundredThousandDatagramsArriveByteIdenticalAndInOrder) {
  open(0, true);
  // Hashes instead of copies: keeping 100000 packets of 1 to 8 KB would take hundreds of
  // megabytes.
  sink_.hash_only();
  start();
  // Type-4 packets of 1 to 8 KB, sent in a locally permuted order (runs of 7, less than
  // the window holds; the first packet, which starts the window, stays first).
  const uint64_t kCount = 100000;
  std::vector<std::vector<uint8_t>> templates;
  // The 275 packets of 38 to 312 points are built once; per datagram only a copy is patched and
  // sealed again, which keeps the sender fast.
  for (uint32_t points = 38; points <= 312; ++points) templates.push_back(PacketBuilder::data(4).add_items(points).seal().bytes());
  std::vector<uint64_t> order(kCount);
  for (uint64_t i = 0; i < kCount; ++i) order[i] = i;
  std::mt19937 rng(99);
  // Starts at index 1 and shuffles 1 to 7, 8 to 14 and so on, so a packet moves at most 6 places.
  // The min keeps the last, shorter run inside the vector. The fixed seed gives the same generator
  // sequence on each run.
  for (size_t i = 1; i < kCount; i += 7) std::shuffle(order.begin() + (long)i, order.begin() + (long)std::min<size_t>(i + 7, kCount), rng);
  lidar_.set_record_hashes(true);
  // The sender is tied to the number of packets that have arrived. Sent without that check, so
  // many datagrams could overrun the socket buffer, and one lost packet would fail the test.
  lidar_.set_flow_control([&] { return sink_.count(); }, 64, 30.0);
  lidar_.start(kCount, [&](uint64_t i, quortest::ScriptedDatagram* d) {
    // Here i is the position in sending and k the position in key order. All fields come from k,
    // so the permuted packets carry the numbers they would have had in order.
    const uint64_t k = order[i];
    // Multiplying by a large odd number scatters the sizes, so neighbours usually differ in
    // length. For k = 1 the shift leaves 20737779, which modulo 275 is 29, the template with 67
    // points.
    std::vector<uint8_t> p = templates[(k * 2654435761u >> 7) % templates.size()];
    // Sixteen packets share an idx: k = 35 gives idx 1002, sub_idx 3 and sub_seq 35. The sub_seq
    // wraps after 65535, so the run also takes the counter through its wrap.
    const uint64_t idx = 1000 + k / 16;
    const uint16_t sub_idx = (uint16_t)(k % 16);
    const uint16_t sub_seq = (uint16_t)k;
    memcpy(p.data() + 26, &idx, 8);
    memcpy(p.data() + 34, &sub_idx, 2);
    memcpy(p.data() + 36, &sub_seq, 2);
    // The top bit of byte 48 is set on the last packet of each idx and cleared on the others; the
    // lower seven bits keep the template's value.
    p[48] = (uint8_t)((p[48] & 0x7F) | (sub_idx == 15 ? 0x80 : 0));
    memcpy(p.data() + 100, &k, sizeof(k));  // payload differs per packet
    // Has to follow all the patches above, since the template's checksum no longer fits the
    // changed bytes.
    quortest::reseal(p);
    d->bytes = std::move(p);
    d->stamp_time = false;
  });
  ASSERT_TRUE(lidar_.wait_done(280));
  EXPECT_FALSE(lidar_.gave_up());
  ASSERT_TRUE(sink_.wait_count(kCount, 30)) << sink_.count();
  // What was sent, put back in key order, is what arrived.
  const std::vector<uint64_t> sent = lidar_.sent_hashes();
  ASSERT_EQ(sent.size(), kCount);
  std::vector<uint64_t> expected(kCount);
  // Undoes the permutation: if order[3] is 5, the fourth hash sent belongs in slot 5. Comparing
  // with the arrival order checks content, completeness and order in one step.
  for (uint64_t i = 0; i < kCount; ++i) expected[order[i]] = sent[i];
  EXPECT_TRUE(sink_.hashes() == expected);
  EXPECT_EQ(input()->data_repeats(), 0u);
}

// ---- Ports and stop -------------------------------------------------------------------------

TEST_F(ReadTest, DataPortThatCannotBeBoundEndsTheReadWithCode3) {
  // Another socket holds the port without address reuse.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  open();
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  EXPECT_TRUE(wait_until([&] { return quor_lidar_get_state(handle_) == QuorLidarBase::STATE_STOPPED; }));
  EXPECT_TRUE(logged(2, "bind_udp_port_ failed, port is " + std::to_string(port_)));
  EXPECT_TRUE(wait_until([&] { return code3_messages() == 1; }));
  close(holder);
}

TEST_F(ReadTest, NoUdpPortAtAllEndsTheReadWithCode3) {
  // The lidar sends (an address is set) but names no port: no reader could start.
  http_.set_attribute("udp_ports_ip", "0,0,0,127.0.0.1");
  open();
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  EXPECT_TRUE(wait_until([&] { return quor_lidar_get_state(handle_) == QuorLidarBase::STATE_STOPPED; }));
  EXPECT_TRUE(logged(2, "reader: the lidar reports no udp port to read from"));
  EXPECT_TRUE(logged(2, "ret is 1"));
  EXPECT_TRUE(wait_until([&] { return code3_messages() == 1; }));
  EXPECT_EQ(count_containing("recvfrom UDP"), 0);
}

TEST_F(ReadTest, MulticastGroupFromTheReply) {
  // A group of this test's own (from its port): a group that another process has joined on
  // the loopback interface would reach the reader's socket without a join of its own.
  const std::string group = "239.255." + std::to_string(port_ >> 8) + "." + std::to_string(port_ & 0xFF);
  std::string why;
  // Skipping here, before open(), leaves handle_ at 0, so TearDown has no client to close.
  if (!quortest::loopback_multicast_works(group, &why)) GTEST_SKIP() << "no multicast on the loopback interface: " << why;
  // The reply's address part has three fields for multicast: the group, a middle field and the
  // address of the interface to join on.
  set_ports(port_, port_, port_, group + ",x,127.0.0.1");
  ASSERT_TRUE(lidar_.set_destination(group));
  open();
  start();
  EXPECT_TRUE(logged(6, "use multicast addr " + group + " on interface 127.0.0.1"));
  // Sent to the group only: it arrives only when the reader's socket joined the group.
  UdpScript s;
  s.add(data_packet(1));
  s.add(data_packet(2));
  send(s, 2);
}

TEST_F(ReadTest, BadMulticastInterfaceEndsTheReadWithCode3) {
  // The last field names an interface where its address is expected, so it cannot be parsed and
  // the read must end before any reader listens.
  set_ports(port_, port_, port_, "239.255.7.7,x,lo0");
  open();
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  EXPECT_TRUE(wait_until([&] { return quor_lidar_get_state(handle_) == QuorLidarBase::STATE_STOPPED; }));
  EXPECT_TRUE(logged(2, "bad ip i-addr lo0"));
  EXPECT_TRUE(wait_until([&] { return code3_messages() == 2; }));
}

TEST_F(ReadTest, StopWhileTheLidarIsSilentReturnsWithinAReceiveTimeout) {
  const uint16_t q = free_udp_port(), r = free_udp_port();
  set_ports(port_, q, r);
  open();
  start(3);
  // Every reader is waiting in its receive.
  ASSERT_TRUE(wait_until([&] { return count_logged(6, "EAGAIN") >= 3; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 0.6);
  EXPECT_EQ(quor_lidar_get_state(handle_), QuorLidarBase::STATE_INIT);
  // One line for each of the three readers, which shows that all of them left by the stop signal.
  EXPECT_EQ(count_logged(6, "stop reading because of stop signal"), 3);
}

TEST_F(ReadTest, RestartReadsAgain) {
  open();
  for (uint16_t round = 0; round < 3; ++round) {
    // Without this the "recvfrom UDP" line of the round before would satisfy start(), and the
    // packet could be sent before the new socket exists.
    clear_log();
    start();
    UdpScript s;
    s.add(data_packet((uint16_t)(10 * round + 1)));
    // The Sink is kept over the restarts, so the total grows by one a round. The sub_seq values 1,
    // 11 and 21 differ, so none could pass for a repeat.
    send(s, round + 1u);
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(quor_lidar_get_state(handle_), QuorLidarBase::STATE_INIT);
  }
}

// ---- Configuration and hand-off -------------------------------------------------------------

TEST(StageClientReadConfig, MisorderSwitchTakesTheTruncatedNumber) {
  struct Case {
    const char* key;
    const char* value;
    int result;
    int32_t stored;
  } cases[] = {
      {"misorder_correct_enable", "1", 0, 1},    {"misorder_correct_enable", "2.7", 0, 2},
      {"misorder_correct_enable", "-0.5", 0, 0}, {"misorder_correct_enable", "1e20", 0, INT32_MAX},
      {"misorder_correct_enable", "-1e20", 0, INT32_MIN}, {"other_key", "1", 0, 0},
      {"misorder_correct_enable", "on", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    quorvane::StageClientReadConfig config;
    EXPECT_EQ(config.set_key_value(c.key, c.value), c.result);
    EXPECT_EQ(config.misorder_correct_enable(), c.stored);
  }
  quorvane::StageClientReadConfig config;
  EXPECT_STREQ(config.get_type(), "LidarClient_StageClientRead");
}

TEST(StageClientReadReplay, FileAndPcapSourcesPublishTheReplayRate) {
  const quortest::TempDir tmp_dir("quor_read_");
  ASSERT_FALSE(tmp_dir.path().empty());
  // An empty file is enough, because the clients are opened and closed without being started.
  const std::string file = tmp_dir.file("replay.quor_pc");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  struct Case {
    int source_type, play_rate;
    int32_t rate;
    double factor;
  } cases[] = {{SOURCE_FILE, 0, 0, 0.0},      {SOURCE_FILE, 100, 100, 0.0}, {SOURCE_FILE, 101, 0, 0.0101},
               {SOURCE_PCAP, 20000, 0, 2.0},  {SOURCE_PCAP, 7, 7, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_type) + " " + std::to_string(c.play_rate));
    QuorLidarSourceCtx ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.source_type = c.source_type;
    snprintf(ctx.filename, sizeof(ctx.filename), "%s", file.c_str());
    ctx.play_rate = c.play_rate;
    const int h = quor_lidar_open_ctx("replay", &ctx);
    ASSERT_GT(h, 0);
    QuorLidarBase* l = QuorLidarBase::find_lidar(h);
    EXPECT_EQ(l->play_rate_, c.rate);
    EXPECT_DOUBLE_EQ(l->play_rate_x_, c.factor);
    EXPECT_EQ(quor_lidar_close(h), 0);
  }
}

int32_t count_recorded(int32_t, void* ctx, int32_t, const void*, int32_t) {
  ++*static_cast<std::atomic<int>*>(ctx);
  return 0;
}

TEST_F(ReadTest, RecorderCallbackOfType8GetsACopyOfEveryPacketRead) {
  open();
  std::atomic<int> recorded{0};
  // Registered before the start, so the first packet read is already copied; the count of six
  // below depends on that.
  ASSERT_EQ(quor_lidar_set_recorder_callback(handle_, 8, count_recorded, &recorded), 0);
  start();
  UdpScript s;
  for (uint16_t i = 1; i <= 5; ++i) s.add(data_packet(i));
  s.add(PacketBuilder::status().put_u64(26, 1).seal(), UdpStream::kStatus);
  send(s, 6);
  // Each packet read went to "recoder" as a copy of its own pool unit (the close checks
  // that every copy came back).
  EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(client()).cp_recorder->added_job_total_() == 6; }));
  EXPECT_EQ(quorvane::client_seam(client()).stage_read->recorder_copies_skipped(), 0u);
  EXPECT_EQ(quorvane::client_seam(client()).stage_read->oversize_dropped(), 0u);
}

// Writes the seed corpus of the datagram fuzz target (run with QUOR_SEED_DIR set and
// --gtest_also_run_disabled_tests).
TEST(UdpDatagramFuzzSeeds, DISABLED_WriteSeedCorpus) {
  const char* dir = getenv("QUOR_SEED_DIR");
  ASSERT_NE(dir, nullptr);
  // Appends one datagram in the form control byte, length as two bytes with the low one first,
  // then the bytes. A length of 300 is written as 0x2C 0x01. Several records in a row make one
  // seed.
  auto record = [](std::string* out, const std::vector<uint8_t>& b, uint8_t control = 0) {
    out->push_back((char)control);
    out->push_back((char)(b.size() & 0xFF));
    out->push_back((char)(b.size() >> 8));
    out->append(b.begin(), b.end());
  };
  const auto v1 = PacketBuilder::data(1, 1).sub_seq(1).add_blocks(2).seal().bytes();
  const auto v1b = PacketBuilder::data(1, 1).sub_seq(2).add_blocks(2).seal().bytes();
  const auto v4 = PacketBuilder::data(4).sub_seq(3).add_items(3).seal().bytes();
  const auto st1 = PacketBuilder::status(1).put_u64(26, 1).seal().bytes();
  const auto st1b = PacketBuilder::status(1).put_u64(26, 2).seal().bytes();
  const auto st4 = PacketBuilder::status().put_u64(26, 3).seal().bytes();
  const auto msg = PacketBuilder::message(4, 9, "fault", 2, 1).seal().bytes();
  std::map<std::string, std::string> seeds;
  // The map entry is created empty on first use and then appended to, so the order of these calls
  // is the order of the datagrams in the seed. Two protocol-1 packets come first, because the
  // first one only switches the port.
  record(&seeds["v1_then_v4"], v1);
  record(&seeds["v1_then_v4"], v1b);
  record(&seeds["v1_then_v4"], v4, 0x80);
  record(&seeds["status_v1_then_v4"], st1);
  record(&seeds["status_v1_then_v4"], st1b);
  record(&seeds["status_v1_then_v4"], st4);
  // Each packet is recorded twice in a row, which is what makes the second one a repeat of the
  // same counter.
  record(&seeds["repeats"], v4);
  record(&seeds["repeats"], v4);
  record(&seeds["repeats"], st4);
  record(&seeds["repeats"], st4);
  record(&seeds["v1_message"], v1);
  record(&seeds["v1_message"], msg, 1);
  record(&seeds["short"], std::vector<uint8_t>(v4.begin(), v4.begin() + 60), 1);
  for (const auto& s : seeds) {
    const std::string path = std::string(dir) + "/" + s.first;
    // Opened in binary mode, and the string's own size is written, since the records contain zero
    // bytes.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(s.second.data(), 1, s.second.size(), f);
    fclose(f);
  }
}

}  // namespace
