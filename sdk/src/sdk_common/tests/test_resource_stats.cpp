// Resource statistics and the packet-loss summary, on clocks the tests drive.
// test-labels: threaded
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lidar_base.h"
#include "lidar_double.h"
#include "log_capture.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_summary_package.h"
#include "resource_stats.h"

using quorvane::QuorLidarBase;
using quorvane::ResourceStats;
using quortest::capture_log;
using quortest::clear_log;
using quortest::lines_containing;
using quortest::logged;

namespace {

std::atomic<uint64_t> g_mono_ms{1000000};
std::atomic<int64_t> g_wall_ms{1700000000000};

// The lidar behind the statistics: counts full prints and answers the mode query.
class StatsLidar : public LidarDouble {
 public:
  StatsLidar() : LidarDouble("stats_lidar") {}

  int get_mode_status(QuorLidarMode* mode, QuorLidarMode*, QuorLidarStatus* status,
                      uint64_t*) override {
    mode_queries++;
    if (answer_mode >= 0) *mode = static_cast<QuorLidarMode>(answer_mode);
    if (answer_status >= 0) *status = static_cast<QuorLidarStatus>(answer_status);
    return mode_result;
  }
  void print_stats() override { prints++; }

  // By default the mode query fails, so no bandwidth warning is raised.
  int mode_result = -1;
  int answer_mode = -1;
  int answer_status = -1;
  std::atomic<int> mode_queries{0};
  std::atomic<int> prints{0};
};

class TestStats : public ResourceStats {
 public:
  using ResourceStats::ResourceStats;

 protected:
  void get_extra_info_(char* buf, size_t buf_size, double seconds) override {
    snprintf(buf, buf_size, "extra=%.3f", seconds);
  }
};

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    clear_log();
    g_mono_ms = 1000000;
    g_wall_ms = 1700000000000;
    ResourceStats::set_clock([] { return g_mono_ms.load(); });
    QuorSummaryPackage::set_clock([] { return g_wall_ms.load(); });
    quor_lidar_log_callback(capture_log, nullptr);
  }
  void TearDown() override {
    quor_lidar_log_callback(nullptr, nullptr);
    ResourceStats::set_clock(nullptr);
    QuorSummaryPackage::set_clock(nullptr);
  }
  static void at(uint64_t offset_ms) { g_mono_ms = 1000000 + offset_ms; }

  size_t summaries() const { return lines_containing("#RESOURCE_STATS#").size(); }

  StatsLidar lidar_;
};

TEST_F(StatsTest, SummaryAndFullPrintFallDueOnTheirSchedule) {
  TestStats stats(&lidar_);
  struct Step {
    uint64_t at_ms;
    size_t summaries;
    int prints;
  };
  // First summary after 2.5 s, then every 50 s; first full print after 10 s, then every
  // 120 s; "after" means strictly more than.
  const Step steps[] = {
      {0, 0, 0},          {2500, 0, 0},        {2501, 1, 0},        {10000, 1, 0},
      {10001, 1, 1},      {52501, 1, 1},       {52502, 2, 1},       {102502, 2, 1},
      {102503, 3, 1},     {130001, 3, 1},      {130002, 3, 2},      {250002, 4, 2},
      {250003, 4, 3},
  };
  for (const Step& s : steps) {
    at(s.at_ms);
    stats.periodically_show();
    EXPECT_EQ(summaries(), s.summaries) << "at " << s.at_ms;
    EXPECT_EQ(lidar_.prints.load(), s.prints) << "at " << s.at_ms;
  }
}

TEST_F(StatsTest, UpdatesCheckTheDueTimeOnEveryFourthCallOfAType) {
  TestStats stats(&lidar_);
  stats.update_packet_bytes(ResourceStats::READ, 1, 100, 0, 0);  // call 0 checks: not due
  at(2501);
  for (int call = 1; call < 4; ++call) stats.update_packet_bytes(ResourceStats::READ, 1, 100, 0, 0);
  EXPECT_EQ(summaries(), 0u);
  stats.update_packet_bytes(ResourceStats::READ, 1, 100, 0, 0);  // call 4
  EXPECT_EQ(summaries(), 1u);
  EXPECT_NE(lines_containing("#RESOURCE_STATS#")[0].find("<READ> packets=5/5,"), std::string::npos);

  // Each type counts its own calls: the first report of another type checks at once.
  at(10001);
  stats.update_packet_bytes(ResourceStats::STATUS, 1, 674, 0, 0);
  EXPECT_EQ(lidar_.prints.load(), 1);
}

TEST_F(StatsTest, SummaryLineAndLastText) {
  TestStats stats(&lidar_);
  at(1000);
  stats.update_packet_bytes(ResourceStats::READ, 10, 20480, 0, 0);
  stats.update_packet_bytes(ResourceStats::DATA, 5, 10240, 0, 0);
  stats.update_packet_bytes(ResourceStats::POINT, 2, 4096, 7, 9);
  stats.update_packet_bytes(ResourceStats::POINT, 0, 0, 1, 1);
  stats.update_packet_bytes(ResourceStats::MESSAGE, 1, 100, 0, 0);
  stats.update_packet_bytes(ResourceStats::STATUS, 3, 2022, 0, 0);
  at(2501);
  stats.periodically_show();

  const std::string text =
      " <READ> packets=10/10, bytes=20K/20K, bandwidth=0.01M/s;"
      " <DATA> packets=5/5, bytes=10K/10K, bandwidth=0.00M/s;"
      " <POINT> frames=2/2, points=4K/4K, point-rate=0.00M/s, ref_intensity_sum = 10,"
      " ref_count_total = 8;"
      " <MESSAGE> packets=1/1, bytes=0K/0K, bandwidth=0.00M/s;"
      " <STATUS> packets=3/3, bytes=1K/1K, bandwidth=0.00M/s;";
  EXPECT_TRUE(logged(6, "stats_lidar pid=" + std::to_string(getpid()) +
                            " uptime=2.50s, #RESOURCE_STATS#" + text + " extra=2.501"))
      << lines_containing("#RESOURCE_STATS#").at(0);

  char buf[600];
  stats.get_last_output_info_buffer(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), text);
  stats.get_last_output_info_buffer(buf, 10);
  EXPECT_STREQ(buf, text.substr(0, 9).c_str());

  // The next summary counts from the last one.
  stats.update_packet_bytes(ResourceStats::READ, 3, 1024 * 2000, 0, 0);
  at(2501 + 50001);
  stats.periodically_show();
  const std::vector<std::string> lines = lines_containing("#RESOURCE_STATS#");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("uptime=52.50s, #RESOURCE_STATS# <READ> packets=3/13, bytes=2000K/2020K,"
                          " bandwidth=0.04M/s; <DATA> packets=0/5,"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(" extra=50.001"), std::string::npos) << lines[1];
}

TEST_F(StatsTest, OverlongTextIsDroppedWithoutSnapshot) {
  TestStats stats(&lidar_);
  const size_t huge = size_t(1) << 62;
  for (uint32_t t = 0; t < ResourceStats::PACKET_TYPE_MAX; ++t)
    stats.update_packet_bytes(ResourceStats::PacketType(t), huge, huge, 0, 0);
  at(3000);
  stats.show();
  const std::vector<std::string> too_small = lines_containing("stats buffer to small ");
  ASSERT_EQ(too_small.size(), 1u);
  EXPECT_GE(std::stoi(too_small[0].substr(strlen("stats buffer to small "))), 512) << too_small[0];
  EXPECT_EQ(summaries(), 0u);
  EXPECT_EQ(lidar_.mode_queries.load(), 0);
  char buf[16];
  stats.get_last_output_info_buffer(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST_F(StatsTest, StrangeTimeDifferenceCountsAsOneSecond) {
  TestStats stats(&lidar_);
  stats.update_packet_bytes(ResourceStats::READ, 1, 2000000, 0, 0);
  stats.show();  // no time has passed since the statistics were created
  EXPECT_TRUE(logged(4, "stats_lidar strange time diff 0.000000, set to 1.0"));
  const std::vector<std::string> lines = lines_containing("#RESOURCE_STATS#");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bandwidth=2.00M/s;"), std::string::npos) << lines[0];
}

TEST_F(StatsTest, LowReadBandwidthWarningsAreThrottledAcrossSummaries) {
  TestStats stats(&lidar_);
  // Take the first periodic summary now, so that none falls due during the test.
  at(2501);
  stats.periodically_show();
  ASSERT_EQ(summaries(), 1u);
  struct Case {
    int result, mode, status;
    bool warns;
  };
  // Only a successful query in status 2 and mode 3, 5 or 10 warns; a lidar that writes
  // nothing leaves the replay defaults (mode 3, status 2), which warn too.
  const Case cases[] = {{-1, 3, 2, false}, {0, 2, 2, false}, {0, 3, 0, false},
                        {0, 5, 2, true},   {0, 10, 2, true}, {0, -1, -1, true}};
  uint64_t now = 2501;
  uint32_t counter = 0;
  for (const Case& c : cases) {
    lidar_.mode_result = c.result;
    lidar_.answer_mode = c.mode;
    lidar_.answer_status = c.status;
    now += 1000;
    at(now);
    stats.show();
    const size_t warnings = lines_containing("<READ> bandwidth too low").size();
    if (c.warns) ++counter;
    EXPECT_EQ(warnings, counter) << "mode " << c.mode << " status " << c.status;
  }
  // A fast enough read rate does not warn.
  stats.update_packet_bytes(ResourceStats::READ, 1, 3000000, 0, 0);
  now += 1000;
  at(now);
  stats.show();
  EXPECT_EQ(lines_containing("<READ> bandwidth too low").size(), counter);

  // 40 more slow summaries: every warning of the first 30, then every one except each 16th.
  for (int i = 0; i < 40; ++i) {
    now += 1000;
    at(now);
    stats.show();
  }
  std::vector<std::string> expected;
  for (uint32_t n = 1; n <= counter + 40; ++n) {
    if (n <= 30 || n % 16 != 0)
      expected.push_back("<READ> bandwidth too low: 0.00000, counter: " + std::to_string(n));
  }
  EXPECT_EQ(lines_containing("<READ> bandwidth too low"), expected);
}

TEST_F(StatsTest, ConcurrentUpdatesLoseNothingAndOneThreadShows) {
  TestStats stats(&lidar_);
  at(2501);  // a summary is due: exactly one of the updating threads runs it
  constexpr int kUpdates = 20000;
  std::thread reader([&] {
    for (int i = 0; i < kUpdates; ++i) stats.update_packet_bytes(ResourceStats::READ, 1, 1024, 0, 0);
  });
  std::thread deliver([&] {
    for (int i = 0; i < kUpdates; ++i) {
      stats.update_packet_bytes(ResourceStats::DATA, 1, 2048, 0, 0);
      stats.update_packet_bytes(ResourceStats::POINT, 0, 0, 1, 0);
    }
  });
  reader.join();
  deliver.join();
  EXPECT_EQ(summaries(), 1u);
  at(2501 + 60000);
  stats.show();
  const std::vector<std::string> lines = lines_containing("#RESOURCE_STATS#");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("/20000, bytes="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("K/20000K, bandwidth="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("K/40000K, bandwidth="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("ref_count_total = 20000;"), std::string::npos) << lines[1];
}

TEST_F(StatsTest, BrokenInvariants) {
  EXPECT_DEATH({ TestStats s(nullptr); }, "condition check failed: \\(l\\).*invalid lidar");
  TestStats stats(&lidar_);
  EXPECT_DEATH(stats.update_packet_bytes(ResourceStats::PacketType(5), 1, 1, 0, 0),
               "condition check failed: \\(type < PACKET_TYPE_MAX\\).*type = 5");
  char buf[4];
  EXPECT_DEATH(stats.get_last_output_info_buffer(buf, 0),
               "condition check failed: \\(buf && buf_size > 0\\).*buf_size=0");
}

// ---- Packet-loss summary ---------------------------------------------------------------

quortest::PacketBuilder data_packet(uint16_t sub_seq, uint64_t idx = 0, uint16_t sub_idx = 0,
                                    bool last = false, uint32_t items = 1) {
  quortest::PacketBuilder b = quortest::PacketBuilder::data(4);
  b.idx(idx).sub_idx(sub_idx).sub_seq(sub_seq).last_sub_frame(last).add_items(items).seal();
  return b;
}

const QuorDataPacket& as_packet(const quortest::PacketBuilder& b) {
  return *reinterpret_cast<const QuorDataPacket*>(b.data());
}

void receive(QuorSummaryPackage& s, uint16_t sub_seq) {
  const quortest::PacketBuilder b = data_packet(sub_seq);
  s.quor_data_packet_receive_stats(as_packet(b));
}

TEST_F(StatsTest, SubSequenceIsExtendedAcrossTheWrap) {
  struct Case {
    std::vector<uint16_t> seqs;
    uint64_t min, max;
  };
  const Case cases[] = {
      {{65534, 65535, 0, 1}, 0x1FFFE, 0x20001},
      {{5, 5, 5}, 0x10005, 0x10005},       // repeats change neither end
      {{100, 98, 99}, 0x10062, 0x10064},   // older packets extend below
      {{0, 65535}, 0xFFFF, 0x10000},       // a step back across the wrap
      {{0, 0x7FFF}, 0x10000, 0x17FFF},     // half a block forward is newer
      {{0, 0x8000}, 0x8000, 0x10000},      // more than that is older
      {{1, 0x8001, 0x10}, 0x8001, 0x10010},
  };
  for (const Case& c : cases) {
    QuorSummaryPackage s;
    for (uint16_t seq : c.seqs) receive(s, seq);
    EXPECT_EQ(s.min_seq(), c.min) << c.seqs.size() << " first " << c.seqs[0];
    EXPECT_EQ(s.max_seq(), c.max) << c.seqs.size() << " first " << c.seqs[0];
    EXPECT_EQ(s.received(), c.seqs.size());
  }
}

TEST_F(StatsTest, LossLineAtMostEveryThirtySeconds) {
  QuorSummaryPackage s;
  for (uint16_t seq : {65534, 65535, 0, 1}) receive(s, seq);
  g_wall_ms += 30000;
  receive(s, 2);  // 30 s exactly: not yet
  EXPECT_TRUE(lines_containing("delta_received_now").empty());
  g_wall_ms += 1;
  receive(s, 4);  // 3 lost
  EXPECT_EQ(lines_containing("delta_received_now"),
            std::vector<std::string>{"delta_received_now: 6 delta_expected_now: 7 "
                                     "cur_loss_fraction:0.142857 avage_loss_fraction:0.142857 "});
  receive(s, 5);
  EXPECT_EQ(lines_containing("delta_received_now").size(), 1u);

  // Below the INFO threshold nothing is written, but the interval starts over.
  const int32_t level = quor_log_level_g;
  quor_log_level_g = 4;
  g_wall_ms += 30001;
  receive(s, 6);
  quor_log_level_g = level;
  g_wall_ms += 29000;
  receive(s, 7);
  EXPECT_EQ(lines_containing("delta_received_now").size(), 1u);
  g_wall_ms += 1001;
  receive(s, 9);
  EXPECT_EQ(lines_containing("delta_received_now").back(),
            "delta_received_now: 2 delta_expected_now: 3 cur_loss_fraction:0.333333 "
            "avage_loss_fraction:0.166667 ");
}

TEST_F(StatsTest, LossLineNeedsMoreThanOneNewExpectedPacket) {
  QuorSummaryPackage s;
  receive(s, 10);
  g_wall_ms += 40000;
  receive(s, 10);  // expected is still 1
  EXPECT_TRUE(lines_containing("delta_received_now").empty());
  receive(s, 11);
  // More received than expected (a repeat) is no loss, not a negative one.
  EXPECT_EQ(lines_containing("delta_received_now"),
            std::vector<std::string>{"delta_received_now: 3 delta_expected_now: 2 "
                                     "cur_loss_fraction:0.000000 avage_loss_fraction:0.000000 "});
}

// The loss line of a summary fed `rounds` times with `seqs`, the sequence restarted after
// each round as a replay's rewind does (restart = false: never restarted).
std::string loss_line_after_rounds(const std::vector<uint16_t>& seqs, int rounds, bool restart,
                                   uint64_t* expected) {
  clear_log();
  QuorSummaryPackage s;
  for (int r = 0; r < rounds; ++r) {
    for (uint16_t seq : seqs) receive(s, seq);
    if (restart) s.restart_seq();
  }
  *expected = s.expected();
  g_wall_ms += 1;
  s.print_quor_data_packet_loss_rate(0);
  const std::vector<std::string> lines = lines_containing("delta_received_now");
  return lines.empty() ? "" : lines.back();
}

TEST_F(StatsTest, RestartedSequenceStartsANewBaselineEachRound) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int rounds;
    bool restart;
    uint64_t expected;
    const char* line;
  };
  const Case cases[] = {
      {"rewound file, whole", {1, 2, 3, 4, 5}, 3, true, 15,
       "delta_received_now: 15 delta_expected_now: 15 cur_loss_fraction:0.000000 "
       "avage_loss_fraction:0.000000 "},
      // One packet missing from the file: lost once in each round, never made up by the
      // next round's copy of it.
      {"rewound file with a gap", {1, 2, 4, 5}, 3, true, 15,
       "delta_received_now: 12 delta_expected_now: 15 cur_loss_fraction:0.200000 "
       "avage_loss_fraction:0.200000 "},
      {"rewound file across the wrap", {65534, 65535, 0, 1}, 2, true, 8,
       "delta_received_now: 8 delta_expected_now: 8 cur_loss_fraction:0.000000 "
       "avage_loss_fraction:0.000000 "},
      // The same numbers again without a restart: repeats, received beyond expected.
      {"repeats without a restart", {1, 2, 3, 4, 5}, 3, false, 5,
       "delta_received_now: 15 delta_expected_now: 5 cur_loss_fraction:0.000000 "
       "avage_loss_fraction:0.000000 "},
      // A step back inside a run extends the run below its start.
      {"backwards jump inside a run", {100, 101, 102, 50, 51}, 1, false, 53,
       "delta_received_now: 5 delta_expected_now: 53 cur_loss_fraction:0.905660 "
       "avage_loss_fraction:0.905660 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t expected = 0;
    EXPECT_EQ(loss_line_after_rounds(c.seqs, c.rounds, c.restart, &expected), c.line);
    EXPECT_EQ(expected, c.expected);
  }
}

TEST_F(StatsTest, LossLinesOverRestartsNeverGoBackwards) {
  QuorSummaryPackage s;
  EXPECT_EQ(s.expected(), 0u);
  s.restart_seq();  // nothing received yet: nothing to end
  EXPECT_EQ(s.expected(), 0u);
  for (uint16_t seq = 1; seq <= 100; ++seq) receive(s, seq);
  g_wall_ms += 30001;
  receive(s, 101);
  EXPECT_EQ(lines_containing("delta_received_now").back(),
            "delta_received_now: 101 delta_expected_now: 101 cur_loss_fraction:0.000000 "
            "avage_loss_fraction:0.000000 ");
  // The next round is shorter than the line before it: the interval still counts only
  // what came since, with no wrap of the unsigned difference.
  s.restart_seq();
  s.restart_seq();  // a round without packets changes nothing
  for (uint16_t seq = 1; seq <= 10; ++seq)
    if (seq != 5) receive(s, seq);
  EXPECT_EQ(s.min_seq(), 0x10001u);
  EXPECT_EQ(s.max_seq(), 0x1000Au);
  g_wall_ms += 30001;
  s.print_quor_data_packet_loss_rate(30000);
  EXPECT_EQ(lines_containing("delta_received_now").back(),
            "delta_received_now: 9 delta_expected_now: 10 cur_loss_fraction:0.100000 "
            "avage_loss_fraction:0.009009 ");
  EXPECT_EQ(s.received(), 110u);
  EXPECT_EQ(s.expected(), 111u);
}

TEST_F(StatsTest, FrameContinuity) {
  struct Step {
    uint64_t idx;
    uint16_t sub_idx;
    bool last;
    uint32_t items;
    int result;
  };
  const Step steps[] = {
      {7, 0, false, 1, 0},  {7, 1, true, 1, 0},   {8, 0, false, 1, 0},  {8, 1, false, 0, 0},
      {8, 3, true, 1, -1},  // sub-frame 2 missed
      {9, 0, false, 1, 0},  {10, 0, true, 1, -1},  // frame 9 did not end
      {13, 0, true, 1, -2},                          // frames 11 and 12 skipped
      {14, 0, false, 1, 0},
  };
  QuorSummaryPackage s;
  for (const Step& st : steps) {
    const quortest::PacketBuilder b = data_packet(0, st.idx, st.sub_idx, st.last, st.items);
    EXPECT_EQ(s.summary_data_package(as_packet(b)), st.result) << st.idx << "/" << st.sub_idx;
  }
  EXPECT_TRUE(logged(6, "Empty sub frame. Current_frame_ is 8, current_sub_frame = 1"));
  EXPECT_TRUE(logged(4, "UDP sub frame miss. The current frame is 8, expect_sub_frame = 2, but "
                        "current_sub_frame = 3"));
  EXPECT_TRUE(logged(4, "Miss frame 9 's last one packet."));
  EXPECT_TRUE(logged(4, "The expected frame is 11, but the current frame is 13"));
}

}  // namespace
