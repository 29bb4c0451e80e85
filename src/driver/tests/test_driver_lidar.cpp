// test-labels: threaded
// The per-lidar driver against a recording stand-in of the library interface
// (fake_lidar_api.cpp): open, settings, callbacks, watchdog, reconnect and stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_lidar.h"
#include "driver_log_capture.h"
#include "fake_lidar_api.h"
#include "log.h"
#include "temp_dir.h"

using vantor::DriverLidar;
using vantor::LidarConfig;
using Calls = std::vector<std::string>;
using vantortest::LogCapture;
using vantortest::Record;

namespace {

// Baseline that the tests copy and change. It passes the constructor's parameter checks without a
// log line, and its values show up in the expected call texts: udp_port 8010 ends the open_live
// call, reflectance_mode and multiple_return give "reflectance 1 2" and "return_mode 1 1". A
// changed value here breaks those texts. continue_live is left at its default, which the tests
// without reconnect rely on being off.
LidarConfig live_config() {
  LidarConfig c;
  c.aggregate_num = 20;
  c.frame_id = "vantor";
  c.lidar_name = "L1";
  c.lidar_ip = "127.0.0.1";
  c.port = 8010;
  c.udp_port = 8010;
  c.reflectance_mode = true;
  c.multiple_return = 1;
  c.packet_rate = 10000;
  c.max_range = 2000.0;
  c.min_range = 0.4;
  c.coordinate_mode = 3;
  return c;
}

// Calls that are not part of the live connection settings.
Calls without_live_settings(const Calls& calls) {
  Calls out;
  for (const std::string& c : calls) {
    // The first test matches the text anywhere in the call, because the connection settings are
    // recorded as "set_config <handle> LidarClient_...". The rfind calls with position 0 are
    // prefix tests. A set_config made from name_value_pairs, such as "set_config 1 a/x=1",
    // therefore stays in the result.
    if (c.find("LidarClient_") != std::string::npos || c.rfind("get_attribute", 0) == 0 ||
        c.rfind("reflectance", 0) == 0 || c.rfind("return_mode", 0) == 0)
      continue;
    out.push_back(c);
  }
  return out;
}

// Calls from the first one equal to `from` on.
Calls calls_from(const Calls& calls, const std::string& from) {
  // When `from` was not recorded, find gives end() and the result is empty, so a comparison with
  // an expected list fails instead of reading past the end.
  auto it = std::find(calls.begin(), calls.end(), from);
  return Calls(it, calls.end());
}

// Polls every 2 ms. The condition is tested before the deadline, so it runs at least once, and it
// gets one more chance after the last sleep. A condition may have side effects;
// WatchdogLogsThatDataKeepsFlowing sends a packet from it.
bool wait_until(const std::function<bool()>& pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A watchdog wait for the tests: records each wait asked for and returns after 1 ms with
// whether the driver still runs, so that the watchdog passes its decisions at once.
class WatchdogWaits {
 public:
  // The returned function keeps `this` and a reference to the driver. The object must therefore
  // outlive the driver's watchdog thread, which is why the tests declare it before the driver. It
  // has to be put in watchdog_wait_ before start_lidar.
  std::function<bool(double)> for_driver(DriverLidar& d) {
    return [this, &d](double seconds) {
      {
        // The lock covers only the push, not the sleep below, so the test thread can read the list
        // while the watchdog waits.
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(seconds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // False ends the wait as a stop would, so the watchdog sees the end of the run after about 1
      // ms instead of the seconds it asked for.
      return d.is_running_.load();
    };
  }
  // Returns a copy made under the lock, since the watchdog thread may append, and so reallocate
  // the vector, while the test looks at it.
  std::vector<double> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  size_t count() { return asked().size(); }

 private:
  std::mutex mutex_;
  std::vector<double> asked_;
};

class DriverLidarTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_api::reset();
    saved_level_ = quor_log_level_g;
    // Level 6 is the highest level the tests look for, for example in "L1 is alive". The previous
    // global level is put back in TearDown.
    quor_log_level_g = 6;
  }
  void TearDown() override {
    // Lets go of a library call that a test held with hold_start, hold_open or hold_close.
    fake_api::release();
    quor_log_level_g = saved_level_;
  }
  LogCapture log_{{"driver_lidar"}};
  int32_t saved_level_ = 6;
};

}  // namespace

// The driver lives in an inner scope so that the destructor's stop and close are in the list when
// it is compared. No "start 1" appears because setup_lidar is called directly and no watchdog
// runs; the handle is stopped and closed all the same.
TEST_F(DriverLidarTest, LiveSetupAppliesConnectionSettingsThenCallbacks) {
  {
    DriverLidar d(live_config());
    ASSERT_TRUE(d.setup_lidar());
    EXPECT_EQ(d.lidar_handle_, 1);
  }
  EXPECT_EQ(fake_api::calls(),
            (Calls{"open_live L1 127.0.0.1 8010 4 8010",
                   "set_config 1 LidarClient_Communication/get_conn_timeout_sec=5.0",
                   "set_config 1 LidarClient_StageClientRead/misorder_correct_enable=1",
                   "get_attribute 1 enabled 20", "reflectance 1 2", "return_mode 1 1",
                   "set_callbacks 1", "stop 1", "close 1"}));
}

// The last two numbers of the open call depend on udp_port. A negative port gives 3 and port 0;
// zero and above give 4 and the port cut to 16 bits, so 70000 becomes 70000 - 65536 = 4464. Zero
// counts as a set port.
TEST_F(DriverLidarTest, UdpPortSelectsTheTransport) {
  const struct {
    int udp_port;
    const char* open;
  } cases[] = {
      {8010, "open_live L1 127.0.0.1 8010 4 8010"}, {-1, "open_live L1 127.0.0.1 8010 3 0"},
      {-200, "open_live L1 127.0.0.1 8010 3 0"},    {70000, "open_live L1 127.0.0.1 8010 4 4464"},
      {0, "open_live L1 127.0.0.1 8010 4 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udp_port);
    fake_api::reset();
    LidarConfig cfg = live_config();
    cfg.udp_port = c.udp_port;
    DriverLidar d(cfg);
    ASSERT_TRUE(d.setup_lidar());
    EXPECT_EQ(fake_api::calls().at(0), c.open);
  }
}

// The live settings never fail the setup; each failure is one log line.
TEST_F(DriverLidarTest, LiveSettingFailuresAreOnlyLogged) {
  const struct {
    const char* enabled;
    int enabled_result;
    bool other_failures;
    std::vector<std::pair<int, std::string>> lines;
  } cases[] = {
      {"1", 0, false, {}},
      {"1.5", 0, false, {}},
      {"0", 0, false, {{2, "L1, lidar internal server is off, please turn on the server"}}},
      {"off", 0, false, {{2, "L1, lidar internal server is off, please turn on the server"}}},
      {"nan", 0, false, {{2, "L1, lidar internal server is off, please turn on the server"}}},
      {"1", -5, true,
       {{2, "L1, quor_lidar_set_config_name_value 'get_conn_timeout_sec 5.0' failed -2"},
        {4, "L1, quor_lidar_set_config_name_value 'misorder_correct_enable 1' failed -1"},
        {2, "L1, cannot get lidar status, please check the network connection"},
        {4, "L1, set_reflectance failed"},
        {4, "L1, set_return_mode failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    fake_api::reset();
    {
      fake_api::State& s = fake_api::state();
      std::lock_guard<std::mutex> lock(s.m);
      s.enabled_text = c.enabled;
      // A failing result outweighs the text: the last case has "1" as its text and still logs that
      // the status cannot be got, not that the server is off.
      s.enabled_result = c.enabled_result;
      if (c.other_failures) {
        s.config_results["LidarClient_Communication/get_conn_timeout_sec"] = -2;
        s.config_results["LidarClient_StageClientRead/misorder_correct_enable"] = -1;
        s.reflectance_result = -1;
        // A positive result is a failure too: 3 leads to "set_return_mode failed", so the driver
        // must not test for negative values only.
        s.return_mode_result = 3;
      }
    }
    log_.clear();
    DriverLidar d(live_config());
    EXPECT_TRUE(d.setup_lidar());
    std::vector<std::pair<int, std::string>> got;
    for (const Record& r : log_.records()) got.emplace_back(r.level, r.text);
    EXPECT_EQ(got, c.lines);
  }
}

// The pairs are taken from left to right. Empty pieces between commas are skipped, an empty value
// as in "a/x=" is allowed, and "c/z=1=2" goes through with its second equals sign. A piece without
// an equals sign ends the work: "a/x=1,b/y" applies one pair and "b/y,a/x=1" none. Setup succeeds
// in every case.
TEST_F(DriverLidarTest, NameValuePairsApplyUpToTheFirstBadPiece) {
  const struct {
    const char* pairs;
    Calls applied;
    bool warned;
  } cases[] = {
      {"a/x=1,,b/y=2", {"set_config 1 a/x=1", "set_config 1 b/y=2"}, false},
      {",a/x=,c/z=1=2,", {"set_config 1 a/x=", "set_config 1 c/z=1=2"}, false},
      {"a/x=1,b/y", {"set_config 1 a/x=1"}, true},
      {"b/y,a/x=1", {}, true},
      // The library refuses the pair (a module that is not registered yet): the rest waits.
      {"m/k=1,a/x=1", {"set_config 1 m/k=1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    fake_api::reset();
    {
      std::lock_guard<std::mutex> lock(fake_api::state().m);
      fake_api::state().config_results["m/k"] = -2;
    }
    log_.clear();
    LidarConfig cfg = live_config();
    cfg.name_value_pairs = c.pairs;
    DriverLidar d(cfg);
    ASSERT_TRUE(d.setup_lidar());
    Calls applied;
    for (const std::string& call : without_live_settings(fake_api::calls()))
      if (call.rfind("set_config", 0) == 0) applied.push_back(call);
    EXPECT_EQ(applied, c.applied);
    EXPECT_TRUE(log_.has(6, std::string("Use name_value_pairs ") + c.pairs));
    EXPECT_EQ(log_.has(4, std::string("bad name_value pairs ") + c.pairs), c.warned);
    // The callbacks come after the pairs whatever happened to them.
    EXPECT_EQ(without_live_settings(fake_api::calls()).back(), "set_callbacks 1");
  }
}

TEST_F(DriverLidarTest, PcapPlaybackFillsTheDescriptor) {
  LidarConfig cfg = live_config();
  cfg.pcap_file = "/tmp/capture.pcap";
  cfg.udp_port = 70000;
  cfg.packet_rate = 500;
  cfg.file_rewind = 2;
  cfg.name_value_pairs = "a/x=1";
  DriverLidar d(cfg);
  ASSERT_TRUE(d.setup_lidar());
  // No live settings for a playback: only the pairs and the callbacks.
  EXPECT_EQ(fake_api::calls(), (Calls{"open_ctx L1", "set_config 1 a/x=1", "set_callbacks 1"}));
  const QuorLidarSourceCtx& ctx = fake_api::state().last_ctx;
  EXPECT_EQ(ctx.source_type, SOURCE_PCAP);
  EXPECT_STREQ(ctx.filename, "/tmp/capture.pcap");
  EXPECT_STREQ(ctx.ip, "127.0.0.1");
  EXPECT_EQ(ctx.play_rate, 500);
  EXPECT_EQ(ctx.rewind, 2);
  EXPECT_EQ(ctx.skip, 0);
  EXPECT_EQ(ctx.data_port, 4464);
  EXPECT_EQ(ctx.message_port, 4464);
  EXPECT_EQ(ctx.status_port, 4464);
  EXPECT_TRUE(log_.has(6, "## pcap_file is /tmp/capture.pcap, device_ip_ is 127.0.0.1, play_rate "
                          "is 500, rewind id 2, 4464/4464/4464 ##"));
}

// Names that do not fit the descriptor are refused; the longest that fit are passed whole.
TEST_F(DriverLidarTest, PcapNamesThatDoNotFitAreRefused) {
  const struct {
    size_t file_len, ip_len;
    bool opens;
    const char* error;
  } cases[] = {
      {255, 15, true, nullptr},
      {256, 15, false, "L1, pcap_file is too long: 256 bytes, at most 255"},
      {255, 16, false, "L1, lidar_ip is too long: 16 bytes, at most 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_len * 100 + c.ip_len);
    fake_api::reset();
    log_.clear();
    LidarConfig cfg = live_config();
    // The slash counts towards the length: with file_len 256, one slash and 255 letters make the
    // 256 bytes that the error line reports.
    cfg.pcap_file = "/" + std::string(c.file_len - 1, 'p');
    cfg.lidar_ip = std::string(c.ip_len, '1');
    {
      DriverLidar d(cfg);
      d.start_lidar();
      EXPECT_EQ(d.is_running_, c.opens);
    }
    if (c.opens) {
      EXPECT_EQ(std::string(fake_api::state().last_ctx.filename), cfg.pcap_file);
      EXPECT_EQ(std::string(fake_api::state().last_ctx.ip), cfg.lidar_ip);
    } else {
      EXPECT_EQ(fake_api::calls(), Calls{});
      EXPECT_TRUE(log_.has(2, c.error));
      EXPECT_TRUE(log_.has(2, "L1, setup_lidar failed!"));
    }
  }
}

// Three failures at different depths: before any library call, at the open, and after the open.
// They differ in what is left to clean up, which the call lists after each scope show.
TEST_F(DriverLidarTest, SetupFailures) {
  {  // Playback without a port.
    LidarConfig cfg = live_config();
    cfg.pcap_file = "/tmp/capture.pcap";
    cfg.udp_port = -1;
    DriverLidar d(cfg);
    d.start_lidar();
    EXPECT_FALSE(d.is_running_);
    EXPECT_TRUE(log_.has(2, "pcap playback mode, udp_port should be set!"));
    EXPECT_TRUE(log_.has(2, "L1, setup_lidar failed!"));
  }
  EXPECT_EQ(fake_api::calls(), Calls{});

  fake_api::reset();
  log_.clear();
  fake_api::state().open_fails = true;
  {
    DriverLidar d(live_config());
    d.start_lidar();
    EXPECT_TRUE(log_.has(2, "FATAL: Lidar L1 invalid handle"));
    EXPECT_TRUE(log_.has(2, "L1, setup_lidar failed!"));
  }
  // Nothing opened: nothing to stop or close.
  EXPECT_EQ(fake_api::calls(), Calls{"open_live L1 127.0.0.1 8010 4 8010"});

  fake_api::reset();
  log_.clear();
  // The open succeeds here and the failure comes later, so a valid handle is left behind although
  // is_running_ is false. Cleanup must depend on the handle, not on the running flag.
  fake_api::state().callbacks_result = -3;
  {
    DriverLidar d(live_config());
    d.start_lidar();
    EXPECT_FALSE(d.is_running_);
    EXPECT_TRUE(log_.has(2, "L1, quor_lidar_set_callbacks failed!, ret: -3"));
    EXPECT_TRUE(log_.has(2, "L1, setup_lidar failed!"));
    // The handle stays open; a second start is refused.
    d.start_lidar();
    EXPECT_TRUE(log_.has(2, "lidar_handle_ should <= 0"));
  }
  // The destructor closes the handle that the failed setup left open; no watchdog ran.
  EXPECT_EQ(without_live_settings(fake_api::calls()),
            (Calls{"open_live L1 127.0.0.1 8010 4 8010", "set_callbacks 1", "stop 1", "close 1"}));
}

// The checks run in the constructor and only warn. Equal limits count as wrong: max 2.0 with min
// 2.0 gives the "less than The minimum range" line. The checks are independent of each other, so
// max 1.0 with min 600.0 gives three lines, in the order listed.
TEST_F(DriverLidarTest, InputParameterCheck) {
  const struct {
    double max_range, min_range;
    bool replay, packet;
    std::vector<std::string> lines;
  } cases[] = {
      {2000.0, 0.4, false, false, {}},
      {2.0, 2.0, false, false, {"L1, The maximum range is less than The minimum range"}},
      {1.0, 0.4, false, false, {"L1, The maximum range is less than the blind spot"}},
      {1.0, 600.0, false, false,
       {"L1, The maximum range is less than The minimum range",
        "L1, The maximum range is less than the blind spot",
        "L1, The minimum range is greater than the lidar effective distance"}},
      {2000.0, 600.0, false, false,
       {"L1, The minimum range is greater than the lidar effective distance"}},
      {2000.0, 0.4, true, false,
       {"L1, The replay_rosbag is only valid in packets mode, turn on packets mode"}},
      {2000.0, 0.4, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_range * 1000 + c.min_range);
    log_.clear();
    LidarConfig cfg = live_config();
    cfg.max_range = c.max_range;
    cfg.min_range = c.min_range;
    cfg.replay_rosbag = c.replay;
    cfg.packet_mode = c.packet;
    DriverLidar d(cfg);
    std::vector<std::string> got;
    for (const Record& r : log_.records()) got.push_back(r.text);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(d.max_range_, c.max_range);  // kept as configured
    EXPECT_EQ(d.min_range_, c.min_range);
    // Replay forces packet mode on even when the configuration leaves it off, unlike the ranges,
    // which are warned about but not changed.
    EXPECT_EQ(d.packet_mode_, c.packet || c.replay);
  }
}

// start_lidar returns without an open and without a watchdog, so the destructor has nothing to
// stop or close and the call list stays empty.
TEST_F(DriverLidarTest, ReplayDriverOpensNothing) {
  LidarConfig cfg = live_config();
  cfg.replay_rosbag = true;
  {
    DriverLidar d(cfg);
    d.start_lidar();
    EXPECT_FALSE(d.is_running_);
  }
  EXPECT_TRUE(log_.has(6, "waiting for rosbag to replay..."));
  EXPECT_EQ(fake_api::calls(), Calls{});
}

// The table is read in the constructor, so no case starts the driver. A file is held when the
// library's check passes and byte 38 is 100 or 101. The 60-byte file is refused without a check,
// while "points" is checked first and then refused for its type 4. In each refused case hv_table_
// must be left empty.
TEST_F(DriverLidarTest, AngleTableFile) {
  const quortest::TempDir tmp_dir("vantor_table_");
  ASSERT_FALSE(tmp_dir.path().empty());
  const std::string dir = tmp_dir.path();
  const auto table = [&](const std::string& name, size_t size, uint8_t type) {
    std::string bytes(size, '\0');
    // The guard keeps the empty file from being indexed past its end. Byte 38 is where the driver
    // looks for the packet type.
    if (size > 38) bytes[38] = static_cast<char>(type);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a driver opens it.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  const struct {
    std::string file;
    bool check_passes;
    bool held;
    size_t checked_size;  // 0: no check
    std::string error;
  } cases[] = {
      {dir + "/missing", true, false, 0, "cannot open " + dir + "/missing"},
      {table("empty", 0, 0), true, false, 0, "hv_table_file is empty"},
      {table("short", 60, 100), true, false, 0,
       "L1, hv_table_file " + dir + "/short is not an angle table packet (60 bytes read)"},
      {table("a", 200, 100), true, true, 200, ""},
      {table("b", 300, 101), true, true, 300, ""},
      {table("points", 200, 4), true, false, 200,
       "L1, hv_table_file " + dir + "/points is not an angle table packet (200 bytes read)"},
      {table("corrupt", 200, 100), false, false, 200,
       "L1, hv_table_file " + dir + "/corrupt is not an angle table packet (200 bytes read)"},
      // Only the size of the table cache is read.
      {table("long", 130000, 101), true, true, DriverLidar::kMaxHvTableSize, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fake_api::reset();
    // Must be set before the driver is constructed, as the constructor makes the check.
    fake_api::state().check_data_result = c.check_passes;
    log_.clear();
    LidarConfig cfg = live_config();
    cfg.hv_table_file = c.file;
    DriverLidar d(cfg);
    EXPECT_EQ(d.has_hv_table_.load(), c.held);
    if (c.held) {
      EXPECT_EQ(d.hv_table_.size(), c.checked_size);
    } else {
      EXPECT_TRUE(d.hv_table_.empty());
    }
    // Compares the whole list of checks, so a second check of the same table would fail as well.
    // For "long" the size is the cache size, not the 130000 bytes of the file.
    EXPECT_EQ(fake_api::state().check_data_sizes,
              c.checked_size ? std::vector<size_t>{c.checked_size} : std::vector<size_t>{});
    if (c.error.empty()) {
      EXPECT_TRUE(log_.records().empty());
    } else {
      EXPECT_TRUE(log_.has(2, c.error)) << c.error;
    }
  }
}

// Logging and the reconnect request are decided separately. Level 6 with code 3 is not logged but
// asks for a reconnect; level 3 with code 4 is logged and does not. Code 3 asks for one at levels
// 2, 6 and -2 alike, and level 0 does so even with code 0. Level 1 alone is not enough, as the
// first two rows show.
TEST_F(DriverLidarTest, MessageRules) {
  const struct {
    uint32_t from_remote;
    int32_t level;
    int32_t code;
    int log_level;  // -1: not logged
    const char* text;
    bool reconnect;
  } cases[] = {
      {1, 1, 1, 2, "REMOTE-[CRITI] level=1, code=1, message=m", false},
      {0, 1, 5, 2, "[CRITI] level=1, code=5, message=m", true},
      {1, 0, 0, 2, "REMOTE-[FATAL] level=0, code=0, message=m", true},
      {0, 2, 3, 2, "[ERROR] level=2, code=3, message=m", true},
      {1, 3, 4, 2, "REMOTE-[ TEMP] level=3, code=4, message=m", false},
      {1, 4, 9, 4, "REMOTE-[ WARN] level=4, code=9, message=m", false},
      {0, 6, 3, -1, "", true},
      {0, 5, 0, -1, "", false},
      // Raw levels from a packet: huge or negative ones are neither logged nor fatal.
      {1, -1, 0, -1, "", false},
      {1, 0x7fffffff, 2, -1, "", false},
      {1, -2, 3, -1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.code));
    log_.clear();
    // The driver is not started and continue_live is off; the callback sets need_reconnect_
    // regardless, and acting on it is left to the watchdog.
    DriverLidar d(live_config());
    DriverLidar::lidar_message_callback_s(-1, &d, c.from_remote,
                                          static_cast<QuorMessageLevel>(c.level),
                                          static_cast<QuorMessageCode>(c.code), "m");
    const auto records = log_.records();
    if (c.log_level < 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, c.log_level);
      EXPECT_EQ(records[0].text, c.text);
    }
    EXPECT_EQ(d.need_reconnect_.load(), c.reconnect);
  }
}

// The counter is a static member shared by all drivers of the process, so this test needs to run
// before anything else has counted a status packet.
TEST_F(DriverLidarTest, StatusPacketsAreNumberedOverAllDrivers) {
  LidarConfig a = live_config(), b = live_config();
  b.lidar_name = "L2";
  DriverLidar d1(a), d2(b);
  fake_api::state().bad_status_idx = {1000};
  const uint64_t base = DriverLidar::cnt.load();
  ASSERT_EQ(base, 0u) << "a test before this one counted status packets";

  QuorStatusPacket pkt{};
  pkt.idx = 1000;  // fails the check: logged, not counted
  EXPECT_EQ(DriverLidar::lidar_status_callback_s(-1, &d1, &pkt), -1);
  EXPECT_TRUE(log_.has(2, "L1, corrupted pkt->idx = 1000"));
  EXPECT_EQ(DriverLidar::cnt.load(), base);

  std::vector<std::string> printed;
  for (uint64_t i = 0; i < 210; ++i) {
    pkt.idx = i;
    // Even indices go to L1 and odd ones to L2. With the counter starting at 0, index i gets
    // number i + 1, so the printed numbers 2, 102 and 202 belong to indices 1, 101 and 201, all
    // from L2. A counter per driver would give other numbers.
    DriverLidar& d = i % 2 ? d2 : d1;
    EXPECT_EQ(DriverLidar::lidar_status_callback_s(-1, &d, &pkt), 0);
  }
  for (const Record& r : log_.records())
    if (r.text.find("Received status packet") != std::string::npos) printed.push_back(r.text);
  // Numbers 2, 102, 202: the packets with index 1, 101 and 201 after a fresh count.
  EXPECT_EQ(printed, (std::vector<std::string>{"L2, Received status packet #2: status 1",
                                                "L2, Received status packet #102: status 101",
                                                "L2, Received status packet #202: status 201"}));

  // A status text that cannot be made is a warning with the result.
  fake_api::state().printf_result = -4;
  log_.clear();
  // The counter stands at 210, so these packets are numbers 211 to 310. A run of 100 holds exactly
  // one printed number, here 302.
  for (int i = 0; i < 100; ++i) DriverLidar::lidar_status_callback_s(-1, &d1, &pkt);
  EXPECT_TRUE(log_.has(4, "L1, Received status packet #302: errorno: -4"));
}

TEST_F(DriverLidarTest, StartFailureWithoutContinueLiveIsNotRetried) {
  fake_api::state().start_results = {-1};
  WatchdogWaits waits;
  {
    DriverLidar d(live_config());
    // Has to be replaced before start_lidar, because the watchdog thread uses it from then on.
    d.watchdog_wait_ = waits.for_driver(d);
    d.start_lidar();
    // The library's start is made by the watchdog thread, not by start_lidar, so its failure does
    // not show here: the driver counts as running and the failure appears later in the log.
    EXPECT_TRUE(d.is_running_);
    ASSERT_TRUE(wait_until([&] { return log_.has(2, "L1, quor_lidar_start failed!"); }, 10));
    // The wait after the failure and two looks behind it: the retry decision has been taken.
    ASSERT_TRUE(wait_until([&] { return waits.count() >= 3; }, 10));
    EXPECT_EQ(waits.asked()[0], 10.0);
  }
  // The stop wakes the watchdog from its wait; then the lidar is stopped and closed.
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"), (Calls{"start 1", "stop 1", "close 1"}));
  EXPECT_EQ(log_.count("L1, quor_lidar_start failed!"), 1);
  EXPECT_TRUE(log_.has(6, "L1 is stopped"));
}

// Uses the driver's real wait, so the test takes at least 10 s; the 20 s limit leaves room for it.
// Both starts are on handle 1 with no close between them: a failed start is repeated on the open
// handle and does not cause a reconnect.
TEST_F(DriverLidarTest, StartFailureWithContinueLiveIsRetried) {
  fake_api::state().start_results = {-1, 0};
  LidarConfig cfg = live_config();
  cfg.continue_live = true;
  {
    DriverLidar d(cfg);
    d.start_lidar();
    // The retry comes after the watchdog's 10 s wait.
    ASSERT_TRUE(fake_api::wait_calls(
        [](const Calls& c) { return std::count(c.begin(), c.end(), "start 1") == 2; }, 20));
  }
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"),
            (Calls{"start 1", "start 1", "stop 1", "close 1"}));
}

// After the close the whole setup is repeated on the new handle 2, including the connection
// settings, the name_value_pairs and the callbacks, since what was set on handle 1 does not carry
// over. The order matters: the settings and callbacks come before "start 2". The driver is still
// alive at the comparison, so the list ends there.
TEST_F(DriverLidarTest, ReconnectStopsClosesReopensAndStartsAgain) {
  LidarConfig cfg = live_config();
  cfg.continue_live = true;
  cfg.name_value_pairs = "a/x=1";
  DriverLidar d(cfg);
  d.start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  // Any value other than -1 would do; it makes the reset to -1 after the reconnect visible.
  d.current_frame_id_ = 5;  // frame tracking restarts after a reconnect
  // The library cannot read from the lidar.
  DriverLidar::lidar_message_callback_s(1, &d, 0, static_cast<QuorMessageLevel>(1),
                                        static_cast<QuorMessageCode>(3), "cannot read");
  ASSERT_TRUE(fake_api::wait_call("start 2", 20));
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"),
            (Calls{"start 1", "stop 1", "close 1", "open_live L1 127.0.0.1 8010 4 8010",
                   "set_config 2 LidarClient_Communication/get_conn_timeout_sec=5.0",
                   "set_config 2 LidarClient_StageClientRead/misorder_correct_enable=1",
                   "get_attribute 2 enabled 20", "reflectance 2 2", "return_mode 2 1",
                   "set_config 2 a/x=1", "set_callbacks 2", "start 2"}));
  EXPECT_EQ(d.lidar_handle_, 2);
  EXPECT_EQ(d.current_frame_id_, -1);
  EXPECT_FALSE(d.need_reconnect_);
}

// Packets that keep arriving across the watchdog's half-second look mark the lidar alive.
TEST_F(DriverLidarTest, WatchdogLogsThatDataKeepsFlowing) {
  // Keeps the watchdog inside the library's start, so that the first packet is certain to arrive
  // before its first look at the data.
  fake_api::state().hold_start = true;
  DriverLidar d(live_config());
  d.start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  QuorDataPacket pkt{};
  DriverLidar::lidar_data_callback_s(1, &d, &pkt);
  fake_api::release();
  EXPECT_TRUE(wait_until(
      [&] {
        // Each poll delivers another packet, about every 2 ms, so packets arrive both before and
        // after the half-second look. A single packet would not show that data keeps flowing.
        DriverLidar::lidar_data_callback_s(1, &d, &pkt);
        return log_.has(6, "L1 is alive");
      },
      5));
  EXPECT_EQ(log_.count("L1 is alive"), 1);
}

// A driver whose watchdog ended after a failed reconnect can be started again.
TEST_F(DriverLidarTest, StartAgainAfterAFailedReconnect) {
  LidarConfig cfg = live_config();
  cfg.continue_live = true;
  DriverLidar d(cfg);
  d.start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  fake_api::state().m.lock();
  fake_api::state().open_fails = true;
  fake_api::state().m.unlock();
  DriverLidar::lidar_message_callback_s(1, &d, 1, static_cast<QuorMessageLevel>(0),
                                        static_cast<QuorMessageCode>(2), "fault");
  ASSERT_TRUE(wait_until([&] { return log_.has(6, "L1 is stopped"); }, 20));
  EXPECT_TRUE(log_.has(2, "L1, setup_lidar failed!"));
  EXPECT_FALSE(d.is_running_);
  // The old handle was closed and the reopen gave none. The value must be back at -1, because
  // start_lidar refuses to run while a handle above 0 is kept.
  EXPECT_EQ(d.lidar_handle_, -1);

  fake_api::state().m.lock();
  fake_api::state().open_fails = false;
  fake_api::state().m.unlock();
  d.start_lidar();
  EXPECT_TRUE(d.is_running_);
  EXPECT_EQ(d.lidar_handle_, 2);
  EXPECT_TRUE(fake_api::wait_call("start 2", 10));
}

TEST_F(DriverLidarTest, ReconnectRequestWithoutContinueLiveHasNoEffect) {
  WatchdogWaits waits;
  DriverLidar d(live_config());
  d.watchdog_wait_ = waits.for_driver(d);
  d.start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  DriverLidar::lidar_message_callback_s(1, &d, 1, static_cast<QuorMessageLevel>(0),
                                        static_cast<QuorMessageCode>(2), "fault");
  // The callback records the request even without continue_live. The flag stays set to the end, as
  // a reconnect that would clear it does not take place.
  EXPECT_TRUE(d.need_reconnect_);
  // Two more waits: the watchdog has looked at the request at least once since it was made.
  const size_t seen = waits.count();
  ASSERT_TRUE(wait_until([&] { return waits.count() >= seen + 2; }, 10));
  EXPECT_TRUE(d.need_reconnect_);
  d.stop_lidar();
  // An explicit stop_lidar closes the handle too, so the list is complete before the destructor
  // runs.
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"), (Calls{"start 1", "stop 1", "close 1"}));
}

// The destructor while the library is inside a start: the stop waits for the start to return
// before it stops and closes the handle.
TEST_F(DriverLidarTest, DestructorWaitsForAStartInProgress) {
  fake_api::state().hold_start = true;
  auto d = std::make_unique<DriverLidar>(live_config());
  d->start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  // The destruction cannot end before the release below, so `raw` stays valid meanwhile.
  DriverLidar* raw = d.get();
  std::thread destroyer([&] { d.reset(); });
  // Polls through `raw` because unique_ptr::reset clears the pointer before it deletes the object,
  // so `d` is already null here. Once is_running_ is false the stop has begun, and the next check
  // shows that it has not yet touched the handle that is being started.
  ASSERT_TRUE(wait_until([&] { return !raw->is_running_; }, 10));
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"), Calls{"start 1"});
  fake_api::release();
  destroyer.join();
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"),
            (Calls{"start 1", "start 1 done", "stop 1", "close 1"}));
}

// The destructor while a reconnect is inside the close: no reopen once the stop has begun.
TEST_F(DriverLidarTest, NoReopenAfterTheStopBegan) {
  LidarConfig cfg = live_config();
  cfg.continue_live = true;
  auto d = std::make_unique<DriverLidar>(cfg);
  d->start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  fake_api::state().m.lock();
  // Set once the driver is running, so that the close held is the one made by the reconnect.
  fake_api::state().hold_close = true;
  fake_api::state().m.unlock();
  DriverLidar::lidar_message_callback_s(1, d.get(), 1, static_cast<QuorMessageLevel>(0),
                                        static_cast<QuorMessageCode>(2), "fault");
  ASSERT_TRUE(fake_api::wait_call("close 1", 20));
  // The destruction cannot end before the release below, so `raw` stays valid meanwhile.
  DriverLidar* raw = d.get();
  std::thread destroyer([&] { d.reset(); });
  ASSERT_TRUE(wait_until([&] { return !raw->is_running_; }, 10));
  fake_api::release();
  destroyer.join();
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"),
            (Calls{"start 1", "stop 1", "close 1", "close 1 done"}));
}

// The destructor while a reconnect is opening the lidar again: the new handle gets no settings,
// callbacks or start, and the stop closes it.
TEST_F(DriverLidarTest, StopDuringAReopenSkipsTheRestOfTheSetup) {
  LidarConfig cfg = live_config();
  cfg.continue_live = true;
  cfg.name_value_pairs = "a/x=1";
  auto d = std::make_unique<DriverLidar>(cfg);
  d->start_lidar();
  ASSERT_TRUE(fake_api::wait_call("start 1", 10));
  fake_api::state().m.lock();
  // Must wait until the first open is over. start_lidar opens in the calling thread, so an earlier
  // hold would block the test itself before it reaches release().
  fake_api::state().hold_open = true;
  fake_api::state().m.unlock();
  DriverLidar::lidar_message_callback_s(1, d.get(), 0, static_cast<QuorMessageLevel>(1),
                                        static_cast<QuorMessageCode>(3), "cannot read");
  const std::string open = "open_live L1 127.0.0.1 8010 4 8010";
  // Counts the calls, because the reopen is recorded with the same text as the first open and
  // carries no handle number.
  ASSERT_TRUE(fake_api::wait_calls(
      [&](const Calls& c) { return std::count(c.begin(), c.end(), open) == 2; }, 20));
  DriverLidar* raw = d.get();
  std::thread destroyer([&] { d.reset(); });
  ASSERT_TRUE(wait_until([&] { return !raw->is_running_; }, 10));
  fake_api::release();
  destroyer.join();
  EXPECT_EQ(calls_from(fake_api::calls(), "start 1"),
            (Calls{"start 1", "stop 1", "close 1", open, open + " done", "stop 2", "close 2"}));
  // A setup broken off by a stop is not reported as a failed one.
  EXPECT_FALSE(log_.has(2, "L1, setup_lidar failed!"));
}

// The level text is matched exactly: "warn" gives 4 and "error" 2, while "INFO", the empty text
// and the unknown "debug" all end at 6.
TEST_F(DriverLidarTest, LogBridge) {
  const struct {
    const char* text;
    int level;
  } cases[] = {{"info", 6}, {"warn", 4}, {"error", 2}, {"INFO", 6}, {"", 6}, {"debug", 6}};
  std::vector<std::tuple<int, std::string, std::string>> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_api::reset();
    std::string level = c.text;
    // The function is kept in the static ros_log_cb_s_ and refers to the local `got`, so it must
    // not stay installed after the test.
    DriverLidar::init_log_s(level, [&](int l, const char* header, const char* message) {
      got.emplace_back(l, header, message);
    });
    const fake_api::State& s = fake_api::state();
    EXPECT_EQ(s.log_level, c.level);
    EXPECT_EQ(s.set_logs_count, 1);
    EXPECT_EQ(s.set_logs_out_fd, -1);
    EXPECT_EQ(s.set_logs_err_fd, -1);
    EXPECT_EQ(s.set_logs_callback, &DriverLidar::lidar_log_callback_s);
    EXPECT_EQ(s.set_logs_flags, 1u);
  }
  // Called by hand in place of the library. The level arrives as 4, the header and message
  // unchanged, and the time text is dropped.
  DriverLidar::lidar_log_callback_s(nullptr, QUOR_LOG_WARN, "time", " 12 x.cpp:3", "text");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_tuple(4, std::string(" 12 x.cpp:3"), std::string("text")));
  // Removes the callback that refers to `got` before that vector goes out of scope; a later log
  // line would otherwise write through a dangling reference.
  DriverLidar::ros_log_cb_s_ = nullptr;
}
