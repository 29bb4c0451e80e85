// test-labels: threaded
// File and TCP inputs: raw packet files written by the test kit and replayed through the
// library (rounds, framing faults, pacing, stop), the framing on an in-memory byte source,
// and the TCP packet stream of the fake lidar. Closing a client checks that every unit of
// its packet pool is back.
#include "stage_client_read_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "fake_lidar_http.h"
#include "fake_lidar_tcp_stream.h"
#include "fake_lidar_udp.h"
#include "input_test_seam.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "lidar_client_communication.h"
#include "loopback_server.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "raw_packet_file.h"

using namespace clienttest;
using quortest::FakeLidarHttp;
using quortest::FakeLidarTcpStream;
using quortest::PacketBuilder;
using quortest::RawPacketFile;
using quortest::TempDir;
using quorvane::FileInput;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quorvane::TcpInput;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Point data and status packets as the application receives them, each kind in order.
class Sink {
 public:
  // Counts point data only: a data packet whose type is not under kQuorPointItemTypeMask is
  // dropped here and leaves no hash, time or count.
  static int32_t on_data(int32_t, void* ctx, const QuorDataPacket* p) {
    if (quor_item_type_in(p->type, kQuorPointItemTypeMask)) static_cast<Sink*>(ctx)->add(false, p, p->common.size);
    return 0;
  }
  static int32_t on_status(int32_t, void* ctx, const QuorStatusPacket* p) {
    static_cast<Sink*>(ctx)->add(true, p, p->common.size);
    return 0;
  }
  // Runs on the library's threads while the test thread reads, hence the lock. Hashes are kept for
  // every packet, the bytes only while keep_ is set, so a large replay need not hold all its
  // packets in memory.
  void add(bool status, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_) (status ? status_ : data_).push_back(std::vector<uint8_t>(b, b + n));
    (status ? status_hashes_ : data_hashes_).push_back(quortest::bytes_hash(p, n));
    times_.push_back(Clock::now());
    // Raised last and under the lock: once a waiter has seen count() reach n, the hash and time
    // vectors, read under the same lock, hold at least n entries.
    ++count_;
  }
  // Takes no lock, so call it before the client starts to deliver.
  void keep_bytes(bool keep) { keep_ = keep; }
  std::vector<std::vector<uint8_t>> data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::vector<uint8_t>> status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::vector<uint64_t> data_hashes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_hashes_;
  }
  std::vector<uint64_t> status_hashes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_hashes_;
  }
  // Arrival times of both kinds in one sequence, so an index here matches an index into data()
  // only when the file holds no status packets.
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  // Data and status together; messages go to record_message and are not part of it.
  uint64_t count() const { return count_.load(); }
  // True means at least n packets came. To prove that no more came, stop the client first and then
  // compare count() exactly.
  bool wait_count(uint64_t n, double sec = 10) {
    return wait_until([&] { return count() >= n; }, sec);
  }

 private:
  std::mutex mutex_;
  bool keep_ = true;
  std::vector<std::vector<uint8_t>> data_, status_;
  std::vector<uint64_t> data_hashes_, status_hashes_;
  std::vector<Clock::time_point> times_;
  std::atomic<uint64_t> count_{0};
};

// sub_seq follows idx but keeps only its low 16 bits, so it wraps above 65535. A skipped idx
// therefore also leaves a gap in sub_seq, which the loss test relies on.
PacketBuilder point_packet(uint64_t idx, double ts_us = 1000.0, int protocol = 4, uint32_t blocks = 2) {
  return PacketBuilder::data(1, protocol).idx(idx).sub_seq((uint16_t)idx).ts_start_us(ts_us).add_blocks(blocks).seal();
}

PacketBuilder status_packet(uint64_t idx, int protocol = 4) {
  // idx goes into the eight bytes at offset 26, where the protocol-1 test reads it back after the
  // upgrade.
  return PacketBuilder::status(protocol).put_u64(26, idx).seal();
}

// Each pair is distinct, so a shifted or mixed-up record shows in a byte comparison: record 2,
// pair 3 holds (19, -19).
PacketBuilder angle_table(uint8_t type = 100, int records = 4) {
  PacketBuilder t = PacketBuilder::anglehv_table(type);
  for (int r = 0; r < records; ++r) {
    quortest::AnglePair pairs[8];
    for (int i = 0; i < 8; ++i) pairs[i] = {(int16_t)(r * 8 + i), (int16_t)(-r * 8 - i)};
    t.add_anglehv_record(pairs);
  }
  return t.seal();
}

// Counts only messages the library raised itself (from_remote 0) and only on an exact text match,
// so a message sent by the lidar with the same text does not count.
int count_messages(int code, const std::string& text) {
  int n = 0;
  for (const Message& m : messages_copy())
    if (m.code == code && m.from_remote == 0 && m.text == text) ++n;
  return n;
}

class FileReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("replay.quor_pc");
  }
  void TearDown() override {
    // A positive handle_ means a client is still open; tests that close theirs set it back to 0.
    // Many tests have already stopped the client by now, so this also expects a repeated stop to
    // return 0.
    if (handle_ > 0) {
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
      EXPECT_EQ(quor_lidar_close(handle_), 0);
    }
    // Cleared only after the close, so that lines logged while the client shuts down are still
    // captured.
    quor_lidar_log_callback(nullptr, nullptr);
  }
  // Writes the packets to path_ as the whole content of the replay, so one test can call it again
  // for its next case. An empty list gives a file without packets.
  void write(const std::vector<std::vector<uint8_t>>& packets) {
    RawPacketFile f(path_);
    ASSERT_TRUE(f.ok());
    for (const auto& p : packets) f.add(p);
    ASSERT_TRUE(f.close());
  }
  void open(int play_rate = 0, int rewind = 0) {
    // The name "replay" becomes part of the message and log texts that the tests compare, so the
    // two must change together.
    handle_ = quor_lidar_open_file("replay", path_.c_str(), false, play_rate, rewind, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink_), 0);
  }
  void start() { ASSERT_EQ(quor_lidar_start(handle_), 0); }
  // Looks through all messages recorded so far, so an end reported by an earlier replay satisfies
  // it at once unless clear_messages() ran in between. It says that reading is over, not that
  // delivery is; the tests wait for the packet count as well.
  bool wait_file_end(double sec = 10) {
    return wait_until([&] { return count_messages(7, "replay reach file end") > 0; }, sec);
  }
  // The result is used without a null check, so handle_ must belong to an open client.
  QuorLidarClient* client() { return static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle_)); }
  // The input exists from open on, before any start: the play rate test reads its fields without
  // starting the client.
  FileInput* input() { return static_cast<FileInput*>(quorvane::client_seam(client()).stage_read->input()); }

  TempDir dir_;
  std::string path_;
  Sink sink_;
  int handle_ = 0;
};

// ---- Replays of generated files ------------------------------------------------------------

TEST_F(FileReplayTest, DeliveredPacketsAreByteIdenticalToTheFile) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint64_t> data_hashes, status_hashes;
  for (uint64_t i = 1; i <= 300; ++i) {
    // One to seven blocks in turn, so neighbouring packets differ in size and a wrong step from
    // one packet to the next would break the hashes.
    auto p = point_packet(i, 1000.0 + i, 4, 1 + (uint32_t)(i % 7));
    data_hashes.push_back(quortest::bytes_hash(p.data(), p.size()));
    packets.push_back(p.bytes());
    // Gives 6 status packets among the 300 data packets; with them the sink has to reach 306.
    if (i % 50 == 0) {
      auto s = status_packet(i);
      status_hashes.push_back(quortest::bytes_hash(s.data(), s.size()));
      packets.push_back(s.bytes());
    }
    // Sits between data packets 120 and 121 and must neither disturb their order nor be counted by
    // the sink.
    if (i == 120) packets.push_back(PacketBuilder::message(2, 5, "hello from the lidar").seal().bytes());
  }
  write(packets);
  sink_.keep_bytes(false);
  open();
  start();
  ASSERT_TRUE(wait_file_end());
  ASSERT_TRUE(sink_.wait_count(data_hashes.size() + status_hashes.size()));
  // Each kind is compared by itself, because the sink keeps the order within a kind but not
  // between data and status.
  EXPECT_EQ(sink_.data_hashes(), data_hashes);
  EXPECT_EQ(sink_.status_hashes(), status_hashes);
  EXPECT_EQ(count_messages(7, "replay reach file end"), 1);
  EXPECT_EQ(count_messages(3, "cannot read from lidar replay"), 0);
  // The sink's count says nothing about messages, so the lidar's message needs a wait of its own.
  EXPECT_TRUE(wait_until([&] {
    for (const Message& m : messages_copy())
      if (m.from_remote == 1 && m.text == "hello from the lidar") return true;
    return false;
  }));
}

TEST_F(FileReplayTest, FramingFaultsEndTheRoundAfterThePacketsBeforeThem) {
  auto p1 = point_packet(1), p2 = point_packet(2), p3 = point_packet(3);
  auto truncated = p3.bytes();
  // The header still announces the full size, so the last five bytes are missing when the body is
  // read.
  truncated.resize(truncated.size() - 5);
  // 60 is less than the 70-byte header of the current layout, so this size cannot be true for any
  // packet.
  auto bad_size = PacketBuilder::data(1).add_blocks(1).seal().size_field(60).seal_crc();
  // In the cases with a fault in the middle, p2 is intact but follows the fault. It is never
  // delivered, because the reader does not search for the next good packet; delivered is therefore
  // 1.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    size_t delivered;
    const char* log_prefix;  // "" for an orderly end
  } cases[] = {
      {"empty", {}, 0, ""},
      {"truncated last packet", {p1.bytes(), p2.bytes(), truncated}, 2, "replay "},
      {"ring-id table", {p1.bytes(), PacketBuilder::ring_id_table(std::vector<uint8_t>(256, 1)).seal().bytes(), p2.bytes()}, 1, "replay "},
      {"size 60 of the current layout", {p1.bytes(), bad_size.bytes(), p2.bytes()}, 1, "replay "},
      {"bad magic", {p1.bytes(), std::vector<uint8_t>(100, 0x55), p2.bytes()}, 1, "replay "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    clear_messages();
    Sink sink;
    sink_.keep_bytes(true);
    write(c.packets);
    handle_ = quor_lidar_open_file("replay", path_.c_str(), false, 0, 0, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink), 0);
    start();
    ASSERT_TRUE(wait_file_end());
    EXPECT_TRUE(sink.wait_count(c.delivered));
    // A round cut short by a fault still counts as one round, and the file end is reported as for
    // a good file.
    EXPECT_EQ(input()->round_, 1);
    if (c.log_prefix[0]) {
      EXPECT_EQ(count_containing("data is corrupted"), 1);
      bool level0 = false;
      // A match at position 0 requires the line to begin with the client's name and the path, and
      // level 0 sets it apart from the orderly end.
      for (const LogLine& l : log_lines())
        if (l.level == 0 && l.message.find("replay " + path_ + " data is corrupted, ret=") == 0) level0 = true;
      EXPECT_TRUE(level0);
    } else {
      EXPECT_EQ(count_containing("data is corrupted"), 0);
      EXPECT_EQ(count_containing("replay reach end of " + path_ + ", ret=0 read_so_far=0"), 1);
    }
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    // Exact only now: after the stop nothing more can arrive, whereas wait_count above would also
    // have accepted extra packets.
    EXPECT_EQ(sink.count(), c.delivered);
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

TEST_F(FileReplayTest, AngleTableIsCachedNotDelivered) {
  auto table = angle_table(100, 6);
  write({point_packet(1).bytes(), table.bytes(), point_packet(2).bytes()});
  open();
  start();
  ASSERT_TRUE(wait_file_end());
  ASSERT_TRUE(sink_.wait_count(2));
  EXPECT_TRUE(quorvane::client_seam(client()).anglehv_table_cached.load());
  // The cache holds the whole packet as it stood in the file, header included, not just the angle
  // records.
  EXPECT_EQ(memcmp(quorvane::client_seam(client()).anglehv_table.get(), table.data(), table.size()), 0);
  EXPECT_EQ(count_logged(6, "anglehv_table"), 1);
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_EQ(sink_.count(), 2u);
}

TEST_F(FileReplayTest, ProtocolOneDataAndStatusArriveUpgraded) {
  auto data = point_packet(7, 5000.0, 1, 3);
  auto status = status_packet(9, 1);
  write({data.bytes(), status.bytes(), point_packet(8).bytes()});
  open();
  start();
  ASSERT_TRUE(wait_file_end());
  ASSERT_TRUE(sink_.wait_count(3));
  auto got = sink_.data();
  ASSERT_EQ(got.size(), 2u);
  const QuorDataPacket& d = *reinterpret_cast<const QuorDataPacket*>(got[0].data());
  // The upgrade replaces a 54-byte header by one of 70 bytes, so the packet grows by 16 while its
  // items keep their length.
  EXPECT_EQ(got[0].size(), data.size() + 16);
  EXPECT_EQ(d.common.major_version, 2);
  EXPECT_EQ(d.common.minor_version, 1);
  // Copied out with memcpy because offset 26 is not aligned for a 64-bit read.
  uint64_t data_idx;
  memcpy(&data_idx, got[0].data() + 26, 8);
  EXPECT_EQ(data_idx, 7u);
  // The items are those of the file, behind the current 70-byte header.
  EXPECT_EQ(memcmp(got[0].data() + 70, data.data() + 54, data.size() - 54), 0);
  auto st = sink_.status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].size(), 674u);
  EXPECT_EQ(st[0][2], 4);
  EXPECT_EQ(st[0][3], 0);
  uint64_t idx;
  memcpy(&idx, st[0].data() + 26, 8);
  EXPECT_EQ(idx, 9u);
}

TEST_F(FileReplayTest, RewindPlaysRoundsAndReportsTheEndOnce) {
  write({point_packet(1).bytes(), point_packet(2).bytes(), status_packet(1).bytes()});
  struct Case {
    int rewind;
    // rewind counts the repeats after the first pass, so 2 gives 3 rounds and 3 * 3 = 9 packets.
    int rounds;
  } cases[] = {{0, 1}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewind);
    clear_messages();
    Sink sink;
    handle_ = quor_lidar_open_file("replay", path_.c_str(), false, 0, c.rewind, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink), 0);
    start();
    ASSERT_TRUE(wait_file_end());
    EXPECT_TRUE(sink.wait_count(3u * c.rounds));
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(sink.count(), 3u * c.rounds);
    EXPECT_EQ(count_messages(7, "replay reach file end"), 1);
    EXPECT_EQ(input()->round_, c.rounds);
    // A used-up input reports the end at once when started again.
    clear_messages();
    // The rounds are not counted anew on a restart: the end is reported again, but the packet
    // count below stays what it was.
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    ASSERT_TRUE(wait_file_end());
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_EQ(sink.count(), 3u * c.rounds);
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
  // -1 plays without end until stopped.
  clear_messages();
  open(0, -1);
  start();
  // Sixty packets from a file of three mean that twenty rounds were read.
  EXPECT_TRUE(sink_.wait_count(3 * 20));
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  // The round count is the reader's: read once the read job has ended.
  EXPECT_GE(input()->round_, 20);
  EXPECT_EQ(count_messages(7, "replay reach file end"), 0);
}

// The loss summary's lines (the deliver stage logs one when the client stops).
std::vector<std::string> loss_lines() {
  std::vector<std::string> out;
  for (const LogLine& l : log_lines())
    if (l.message.find("delta_received_now") != std::string::npos) out.push_back(l.message);
  return out;
}

// Has to match the logged text character by character, with its spelling and the blank at the end.
// One fraction serves for both fields, as the tests expect current and average loss to be equal.
std::string loss_line(uint64_t received, uint64_t expected, const char* fraction) {
  return "delta_received_now: " + std::to_string(received) + " delta_expected_now: " +
         std::to_string(expected) + " cur_loss_fraction:" + fraction + " avage_loss_fraction:" +
         fraction + " ";
}

// From one round to the next sub_seq falls from 50 back to 1, and that step must not count as
// loss. With 25 missing, three rounds give 147 received of 150 expected, which is 0.02, the same
// as 49 of 50 in a single round.
TEST_F(FileReplayTest, EveryRoundStartsTheLossSummaryAnew) {
  // Each round replays sub_seq 1..50 again; the gap case lacks 25 in the file.
  struct Case {
    const char* name;
    int skip;  // sub_seq missing from the file, or 0
    int rewind;
    const char* fraction;
  } cases[] = {
      {"whole file, three rounds", 0, 2, "0.000000"},
      {"a gap in the file, three rounds", 25, 2, "0.020000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 1; i <= 50; ++i) {
      if (i != c.skip) packets.push_back(point_packet(i).bytes());
      // Adds five status packets per round. They count in the sink but not in the loss figures,
      // hence the per_round + 5 in the wait below. The skipped 25 is no multiple of 10, so both
      // cases have all five.
      if (i % 10 == 0) packets.push_back(status_packet(i).bytes());
    }
    write(packets);
    Sink sink;
    handle_ = quor_lidar_open_file("replay", path_.c_str(), false, 0, c.rewind, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink), 0);
    start();
    const uint64_t rounds = (uint64_t)c.rewind + 1, per_round = c.skip ? 49 : 50;
    ASSERT_TRUE(wait_file_end());
    ASSERT_TRUE(sink.wait_count(rounds * (per_round + 5)));
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    // Comparing the whole vector also proves that there is a single summary for all rounds, not
    // one per round. It needs the stop above and the cleared log of each case.
    EXPECT_EQ(loss_lines(), std::vector<std::string>{loss_line(rounds * per_round, rounds * 50, c.fraction)});
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
  // Without end, stopped somewhere in a round: what was read of it is complete.
  clear_log();
  sink_.keep_bytes(false);
  write({point_packet(1).bytes(), point_packet(2).bytes(), point_packet(3).bytes()});
  open(0, -1);
  start();
  EXPECT_TRUE(sink_.wait_count(3 * 40));
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  const std::vector<std::string> lines = loss_lines();
  ASSERT_EQ(lines.size(), 1u);
  unsigned long received = 0, expected = 0;
  char cur[32] = {0}, avg[32] = {0};
  ASSERT_EQ(sscanf(lines[0].c_str(), "delta_received_now: %lu delta_expected_now: %lu cur_loss_fraction:%31s avage_loss_fraction:%31s",
                   &received, &expected, cur, avg), 4) << lines[0];
  // Where the stop falls is open, so only a lower limit is known: 40 rounds of three packets. A
  // stop after two packets of round 42 would give 125 received and 125 expected.
  EXPECT_GE(received, 3u * 40);
  EXPECT_EQ(received, expected);
  EXPECT_STREQ(cur, "0.000000");
  EXPECT_STREQ(avg, "0.000000");
}

TEST_F(FileReplayTest, FileThatCannotBeOpenedIsRetriedWithPausesAndReportedOnce) {
  write({point_packet(1).bytes()});
  open(0, -1);
  // Removed between open and start, so that the open succeeds and the failure meets the reader.
  // The endless rewind keeps the reader trying instead of ending after one round.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  start();
  ASSERT_TRUE(wait_until([&] { return count_messages(3, "cannot read from lidar replay") == 1; }));
  const auto t0 = Clock::now();
  // Serves as a plain half-second wait, in which about five tries are due; the limit of 30 below
  // leaves room for slow machines.
  ASSERT_TRUE(wait_until([&] { return seconds_since(t0) > 0.5; }));
  // About one try in 100 ms; a tight loop would have made thousands.
  EXPECT_LT(count_containing("replay cannot open file"), 2);
  EXPECT_LT(count_containing("cannot open " + path_), 30);
  // The file comes back: the replay goes on.
  write({point_packet(1).bytes()});
  // The file holds one packet, so three deliveries mean that it was opened and also rewound twice.
  EXPECT_TRUE(sink_.wait_count(3));
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_EQ(count_messages(3, "cannot read from lidar replay"), 1);
}

TEST_F(FileReplayTest, NegativePlayRateIsRefusedAtOpen) {
  write({point_packet(1).bytes()});
  // Both ways to open have to refuse the rate. handle_ stays 0, so TearDown has nothing to close.
  EXPECT_EQ(quor_lidar_open_file("replay", path_.c_str(), false, -1, 0, 0), -1);
  QuorLidarSourceCtx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.source_type = SOURCE_FILE;
  snprintf(ctx.filename, sizeof ctx.filename, "%s", path_.c_str());
  ctx.play_rate = -5;
  EXPECT_EQ(quor_lidar_open_ctx("replay", &ctx), -1);
  EXPECT_TRUE(logged(2, "Invalid play rate entered -5"));
}

TEST_F(FileReplayTest, PlayRateSetsPacingByVolumeOrByPacketTime) {
  write({point_packet(1).bytes()});
  // Rates from 1 to 100 are megabytes per second. Above 100 they are ten-thousandths of real time:
  // 101 gives 0.0101 and 20000 gives double speed. 0 sets neither value, so the replay is not
  // paced.
  struct Case {
    int play_rate;
    int32_t mbps;
    double factor;
  } cases[] = {{0, 0, 0.0}, {5, 5, 0.0}, {100, 100, 0.0}, {101, 0, 0.0101}, {20000, 0, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.play_rate);
    handle_ = quor_lidar_open_file("replay", path_.c_str(), false, c.play_rate, 0, 0);
    ASSERT_GT(handle_, 0);
    EXPECT_EQ(input()->play_rate_mbps_, c.mbps);
    EXPECT_DOUBLE_EQ(input()->play_rate_factor_, c.factor);
    // Closed without ever having been started, which must work too.
    EXPECT_EQ(quor_lidar_close(handle_), 0);
    handle_ = 0;
  }
}

// ---- Pacing ------------------------------------------------------------------------------

TEST_F(FileReplayTest, VolumePacingFiveMegabytesPerSecond) {
  std::vector<std::vector<uint8_t>> packets;
  size_t bytes = 0;
  uint64_t i = 0;
  while (bytes < 2000000) {
    // Every packet carries the same packet time, so only the volume can slow this replay down.
    auto p = point_packet(++i, 1000.0, 4, 100);
    bytes += p.size();
    packets.push_back(p.bytes());
  }
  write(packets);
  sink_.keep_bytes(false);
  open(5, 0);
  const auto t0 = Clock::now();
  start();
  ASSERT_TRUE(wait_file_end(20));
  const double elapsed = seconds_since(t0);
  EXPECT_TRUE(sink_.wait_count(packets.size()));
  // 2 MB at 5 MB/s: about 0.4 s.
  EXPECT_GT(elapsed, 0.35);
  EXPECT_LT(elapsed, 10.0);
}

TEST_F(FileReplayTest, PacketTimePacingInRealTimeAndTheOneYearReset) {
  // Real time (10000): packets 100 ms apart in packet time arrive about 100 ms apart.
  const double t0_us = 1.7e15;
  write({point_packet(1, t0_us).bytes(), point_packet(2, t0_us + 100000).bytes(),
         point_packet(3, t0_us + 200000).bytes(), point_packet(4, t0_us + 300000).bytes()});
  open(10000, 0);
  start();
  ASSERT_TRUE(wait_file_end());
  ASSERT_TRUE(sink_.wait_count(4));
  // Each packet is handed on before the replay sleeps to its time: the second packet
  // follows the first at once, the later ones come at the pace of their times.
  auto times = sink_.times();
  // From the second to the fourth packet lie two sleeps of 100 ms, about 0.2 s. Measuring from the
  // first packet would add a step that has no sleep in it.
  const double span = std::chrono::duration<double>(times[3] - times[1]).count();
  EXPECT_GT(span, 0.15);
  EXPECT_LT(span, 5.0);
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_EQ(quor_lidar_close(handle_), 0);
  handle_ = 0;

  // A jump of more than a year restarts the pacing from the packet after it.
  clear_log();
  clear_messages();
  Sink sink;
  // 3.2e13 microseconds are about 370 days, just over the one-year limit.
  write({point_packet(1, t0_us).bytes(), point_packet(2, t0_us + 3.2e13).bytes(),
         point_packet(3, t0_us + 3.2e13 + 100000).bytes()});
  handle_ = quor_lidar_open_file("replay", path_.c_str(), false, 10000, 0, 0);
  ASSERT_GT(handle_, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink), 0);
  const auto start_time = Clock::now();
  start();
  ASSERT_TRUE(wait_file_end());
  // Paced again after the jump: the last packet's 100 ms are slept, the year is not.
  const double elapsed = seconds_since(start_time);
  // Only the 100 ms after the third packet are left to sleep. Without the reset the replay would
  // sleep for the year; with pacing switched off by the jump it would finish at once.
  EXPECT_GT(elapsed, 0.08);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_TRUE(sink.wait_count(3));
  EXPECT_EQ(count_logged(6, "rate control reset"), 1);
}

TEST_F(FileReplayTest, StopDuringALongPacingSleepReturnsPromptly) {
  // Packets a day apart in real time: the replay sleeps after the second one.
  const double t0_us = 1.7e15;
  write({point_packet(1, t0_us).bytes(), point_packet(2, t0_us + 86400e6).bytes(),
         point_packet(3, t0_us + 86400e6 + 1).bytes()});
  open(10000, 0);
  start();
  // Once the second packet is here the reader is at, or about to enter, its day-long sleep, so the
  // stop has to interrupt it.
  ASSERT_TRUE(sink_.wait_count(2));
  const auto t0 = Clock::now();
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  EXPECT_LT(seconds_since(t0), 1.0);
  // The third packet would be due only after the sleep; an interrupted sleep must not let it
  // through.
  EXPECT_EQ(sink_.count(), 2u);
}

// ---- Framing on an in-memory byte source ---------------------------------------------------

class MemoryInput : public FileInput {
 public:
  MemoryInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx, std::vector<uint8_t> bytes)
      : FileInput(lidar, ctx, 0), bytes_(std::move(bytes)) {}
  // All or nothing: when fewer than len bytes are left, it uses up the rest and returns -1, and
  // buf stays untouched. pos_ never passes the end of bytes_, so the unsigned subtraction cannot
  // wrap.
  int read_fd_(char* buf, size_t len) override {
    if (bytes_.size() - pos_ < len) {
      pos_ = bytes_.size();
      return -1;
    }
    memcpy(buf, bytes_.data() + pos_, len);
    pos_ += len;
    return (int)len;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// What one read_packet call reports: its result, the length left for each buffer, and whether the
// packet was an angle table.
struct Framed {
  int result;
  size_t data_len, message_len, status_len;
  bool table;
};

class FramingTest : public FileReplayTest {
 protected:
  // The client is opened on an empty file and never started. It is there only to own the angle
  // table cache, while the bytes to frame come from MemoryInput.
  void SetUp() override {
    FileReplayTest::SetUp();
    write({});
    open();
    data_.assign(65536, 0);
    message_.assign(65536, 0);
    status_.assign(65536, 0);
    memset(&ctx_, 0, sizeof ctx_);
    ctx_.source_type = SOURCE_FILE;
  }
  Framed frame(const std::vector<uint8_t>& bytes) {
    MemoryInput in(client(), ctx_, bytes);
    Framed f{};
    // The lengths go in as the capacity of each buffer and come back as the packet's size in the
    // one it was sorted into and 0 in the others.
    f.data_len = f.message_len = f.status_len = 65536;
    int version = 0;
    f.result = quorvane::input_seam(in).read_packet(
        reinterpret_cast<QuorDataPacket*>(data_.data()), &f.data_len,
        reinterpret_cast<QuorDataPacket*>(message_.data()), &f.message_len,
        reinterpret_cast<QuorStatusPacket*>(status_.data()), &f.status_len, version, f.table);
    return f;
  }
  std::vector<uint8_t> data_, message_, status_;
  QuorLidarSourceCtx ctx_;
};

TEST_F(FramingTest, PacketsSortIntoTheirBuffers) {
  auto d = point_packet(1);
  auto m = PacketBuilder::message(1, 2, "x").seal();
  auto s = status_packet(3);
  Framed f = frame(d.bytes());
  EXPECT_EQ(f.result, (int)d.size());
  EXPECT_EQ(f.data_len, d.size());
  // Both lengths are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(f.message_len + f.status_len, 0u);
  EXPECT_EQ(memcmp(data_.data(), d.data(), d.size()), 0);
  f = frame(m.bytes());
  EXPECT_EQ(f.result, (int)m.size());
  EXPECT_EQ(f.message_len, m.size());
  EXPECT_EQ(f.data_len + f.status_len, 0u);
  EXPECT_EQ(memcmp(message_.data(), m.data(), m.size()), 0);
  f = frame(s.bytes());
  EXPECT_EQ(f.result, 674);
  EXPECT_EQ(f.status_len, 674u);
  EXPECT_EQ(f.data_len + f.message_len, 0u);
  // A protocol-1 packet lies 16 bytes in, its items at 70.
  auto v1 = point_packet(4, 1000.0, 1, 2);
  f = frame(v1.bytes());
  EXPECT_EQ(f.result, (int)v1.size());
  // The gap leaves room for the longer header: 16 + 54 = 70, so the items already lie where the
  // current layout wants them and need not move in the upgrade.
  EXPECT_EQ(memcmp(data_.data() + 16, v1.data(), v1.size()), 0);
}

TEST_F(FramingTest, MalformedAndOversizedHeadersAreRefused) {
  // A protocol-1 packet of 65521 bytes would reach 16 bytes past its 64 KiB buffer.
  auto v1_big = PacketBuilder::data(1, 1).add_raw_item(std::vector<uint8_t>(65521 - 54, 0)).seal().size_field(65521).seal_crc();
  auto v1_fits = PacketBuilder::data(1, 1).add_raw_item(std::vector<uint8_t>(65520 - 54, 0)).seal().size_field(65520).seal_crc();
  auto cur_big = PacketBuilder::data(1).add_raw_item(std::vector<uint8_t>(65537 - 70, 0)).seal().size_field(65537).seal_crc();
  auto small = PacketBuilder::data(1).seal().size_field(69).seal_crc();
  auto big_table = PacketBuilder::anglehv_table(100).seal().size_field(120001).seal_crc();
  // Filled up to the size it announces, so that the refusal comes from the size and not from
  // missing bytes.
  big_table.resize(120001);
  auto status_v1_674 = PacketBuilder::status(1).size_field(674).seal_crc();
  status_v1_674.resize(674);
  auto status_bad = status_packet(1).size_field(675).seal_crc();
  const std::vector<uint8_t> whole = point_packet(1).bytes(), whole_status = status_packet(1).bytes();
  // The results tell the causes apart: -3 is a packet too big for its buffer, -2 a malformed
  // header, -1 a packet cut off after its first header bytes, and 0 an end of the source before
  // those are complete.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"protocol-1 65521 bytes", v1_big.bytes(), -3},
      {"protocol-1 65520 bytes", v1_fits.bytes(), 65520},
      {"current 65537 bytes", cur_big.bytes(), -3},
      {"current size 69", small.bytes(), -2},
      {"table above the cache", big_table.bytes(), -2},
      {"protocol-1 status saying 674", status_v1_674.bytes(), -2},
      {"status size 675", status_bad.bytes(), -2},
      {"ring-id table", PacketBuilder::ring_id_table(std::vector<uint8_t>(256, 0)).seal().bytes(), -2},
      {"short header", std::vector<uint8_t>(20, 0), 0},
      {"short data header", std::vector<uint8_t>(whole.begin(), whole.begin() + 40), -1},
      {"short body", std::vector<uint8_t>(whole.begin(), whole.end() - 1), -1},
      {"short status", std::vector<uint8_t>(whole_status.begin(), whole_status.begin() + 600), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f = frame(c.bytes);
    EXPECT_EQ(f.result, c.result);
    EXPECT_FALSE(f.table);
  }
}

// The damaged table has to come first: the cache belongs to the client, which lives for the whole
// test, and a good table would leave it filled.
TEST_F(FramingTest, StreamTablesAreCheckedBeforeTheyAreCached) {
  auto bad = angle_table(100, 3);
  bad.flip(100);
  Framed f = frame(bad.bytes());
  // A table with a bad checksum is no framing fault. The result is positive, so reading can go on
  // behind it, and only the caching is left out. For tables the result is 44 less than the packet
  // size.
  EXPECT_EQ(f.result, (int)bad.size() - 44);
  EXPECT_TRUE(f.table);
  EXPECT_EQ(f.data_len + f.message_len + f.status_len, 0u);
  EXPECT_FALSE(quorvane::client_seam(client()).anglehv_table_cached.load());
  EXPECT_EQ(quorvane::client_seam(client()).anglehv_table[0], 0);

  auto good = angle_table(101, 3);
  f = frame(good.bytes());
  EXPECT_EQ(f.result, (int)good.size() - 44);
  EXPECT_TRUE(quorvane::client_seam(client()).anglehv_table_cached.load());
  EXPECT_EQ(memcmp(quorvane::client_seam(client()).anglehv_table.get(), good.data(), good.size()), 0);
  // Nothing behind the packet was written into the cache.
  EXPECT_EQ(quorvane::client_seam(client()).anglehv_table[good.size()], 0);
}

TEST_F(FramingTest, ProtocolOneStatusWithABadChecksumIsMalformed) {
  auto s = status_packet(1, 1);
  s.flip(100);
  EXPECT_EQ(frame(s.bytes()).result, -2);
  // Unlike protocol-1 data, a protocol-1 status packet is already converted inside read_packet:
  // the result is the current size of 674, and the buffer holds the current layout.
  EXPECT_EQ(frame(status_packet(1, 1).bytes()).result, 674);
  EXPECT_EQ(status_[2], 4);
}

// ---- TCP packet stream ---------------------------------------------------------------------

class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_TRUE(http_.ok());
    http_.set_start_attributes();
    stream_.attach(http_);
  }
  void TearDown() override {
    // The client is closed here, before the fixture's members go, so the sink and the fake servers
    // outlive every connection and callback.
    if (handle_ > 0) {
      EXPECT_EQ(quor_lidar_stop(handle_), 0);
      EXPECT_EQ(quor_lidar_close(handle_), 0);
    }
    quor_lidar_log_callback(nullptr, nullptr);
  }
  void open_and_start() {
    // The stream is requested on the HTTP port itself, where the attached stream_ answers.
    handle_ = quor_lidar_open_live("tcp", "127.0.0.1", http_.port(), 3, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, Sink::on_data, Sink::on_status, nullptr, &sink_), 0);
    ASSERT_EQ(quor_lidar_start(handle_), 0);
  }
  int code3() { return count_messages(3, "cannot read from lidar tcp"); }

  FakeLidarHttp http_;
  FakeLidarTcpStream stream_;
  Sink sink_;
  int handle_ = 0;
};

TEST_F(TcpStreamTest, PacketsThenAPauseEndTheStreamWithCode3) {
  std::vector<uint64_t> hashes;
  for (uint64_t i = 1; i <= 50; ++i) {
    auto p = point_packet(i);
    hashes.push_back(quortest::bytes_hash(p.data(), p.size()));
    stream_.add(p);
  }
  stream_.add(status_packet(1, 1));
  // The fake lidar falls silent after its last packet, and the silence alone must make the client
  // report code 3.
  stream_.set_end(FakeLidarTcpStream::End::kPause);
  open_and_start();
  // Fifty data packets and the one status packet, which is sent in protocol 1 and has to arrive
  // upgraded.
  ASSERT_TRUE(sink_.wait_count(51));
  ASSERT_TRUE(wait_until([&] { return code3() >= 1; }));
  EXPECT_EQ(sink_.data_hashes(), hashes);
  auto st = sink_.status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].size(), 674u);
  EXPECT_EQ(st[0][2], 4);
  EXPECT_EQ(st[0][3], 0);
  EXPECT_EQ(stream_.started(), 1u);
  EXPECT_EQ(count_containing("tcp cannot read from connection, ret=0 read_so_far="), 1);
  // The request is sent as a text command: its bytes, then the command's own line feed.
  bool request_seen = false;
  for (const std::string& r : http_.requests())
    if (r == "GET /start/ HTTP/1.0\r\n\r\n") request_seen = true;
  EXPECT_TRUE(request_seen);
  EXPECT_EQ(stream_.after_request(), std::vector<std::string>{"\n"});
}

TEST_F(TcpStreamTest, ClosedStreamAndStopDuringTheStream) {
  stream_.add(point_packet(1)).add(point_packet(2));
  stream_.set_end(FakeLidarTcpStream::End::kClose);
  open_and_start();
  ASSERT_TRUE(sink_.wait_count(2));
  ASSERT_TRUE(wait_until([&] { return code3() >= 1; }));
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  // Started again: a new connection; a stop while the stream is silent is an orderly end.
  clear_messages();
  stream_.set_end(FakeLidarTcpStream::End::kPause);
  stream_.add(point_packet(3));
  ASSERT_EQ(quor_lidar_start(handle_), 0);
  // The fake sends its whole list on each connection: two packets the first time, all three the
  // second, five in total.
  ASSERT_TRUE(sink_.wait_count(5));
  EXPECT_EQ(stream_.started(), 2u);
  EXPECT_EQ(quor_lidar_stop(handle_), 0);
  // Depending on timing, the pause may be taken for a lost stream before the stop arrives, so one
  // message is allowed.
  EXPECT_LE(code3(), 1);
}

TEST(TcpInputConnect, RefusedConnectionRaisesTheFatalMessage) {
  // A port that was just free: nothing listens there.
  uint16_t port;
  {
    quortest::LoopbackServer probe([](quortest::Conn&) {});
    // The probe server is destroyed at the end of this block, which frees the port again.
    port = probe.port();
  }
  TempDir dir;
  RawPacketFile(dir.file("f")).close();
  // This client only gives the input an owner and is never started, so an empty file will do.
  const int h = quor_lidar_open_file("refused", dir.file("f").c_str(), false, 0, 0, 0);
  ASSERT_GT(h, 0);
  QuorLidarClient* l = static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(h));
  quorvane::LidarClientCommunication comm("127.0.0.1", port, 0.5);
  QuorLidarSourceCtx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.source_type = SOURCE_TCP;
  TcpInput in(l, ctx, &comm);
  int fatal = 0;
  // Replaces the input's handler by a counter, so the test can check that start() and read_data()
  // together raise it exactly once.
  in.send_fatal_ = [&] { ++fatal; };
  in.start();
  EXPECT_EQ(in.read_data(), -1);
  EXPECT_EQ(fatal, 1);
  EXPECT_EQ(quor_lidar_close(h), 0);
}

}  // namespace
