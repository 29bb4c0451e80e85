// Handle registry and the library-interface functions that forward to a lidar, driven
// through a test double of the lidar base.
// test-labels: threaded
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lidar_base.h"
#include "log_capture.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"

using quorvane::QuorLidarBase;
using quortest::capture_log;
using quortest::clear_log;
using quortest::log_lines;
using quortest::logged;

namespace {

// Lidar double: every int slot records its call and returns `result`.
class FakeLidar : public QuorLidarBase {
 public:
  // The double takes its handle from the base's shared counter, and open_fake() expects
  // add_lidar() to return that same handle. The lock is needed because the concurrency test
  // constructs lidars on four threads; two of them could otherwise read the same counter value.
  explicit FakeLidar(const char* name = "fake") : QuorLidarBase(name) {
    std::lock_guard<std::mutex> lock(static_mutex_s);
    handle_ = ++max_handle_s;
  }
  // The flag lies outside the object, so a test can still read it after the lidar is deleted. It
  // must live at least as long as the lidar.
  ~FakeLidar() override {
    if (destroyed_flag) *destroyed_flag = true;
  }

  int set_params_file(const char* m, const char* y) override { return rec("set_params_file " + s(m) + " " + s(y)); }
  int set_config_name_value(const char* n, const char* v) override { return rec("set_config_name_value " + s(n) + " " + s(v)); }
  int set_reflectance_mode(QuorReflectanceMode m) override { return rec("set_reflectance_mode " + std::to_string(m)); }
  int set_return_mode(QuorMultipleReturnMode m) override { return rec("set_return_mode " + std::to_string(m)); }
  // std::to_string prints a double with six decimals, so set_roi(1.5, -2.5) is recorded as
  // "set_roi 1.500000 -2.500000".
  int set_roi(double h, double v) override { return rec("set_roi " + std::to_string(h) + " " + std::to_string(v)); }
  // Writes through the caller's pointers, which shows that they arrive here and in the right
  // order. Both values are exact in binary, so the test can compare them with EXPECT_EQ.
  int get_roi(double* h, double* v) override {
    *h = 1.25;
    *v = 2.5;
    return rec("get_roi");
  }
  // Stores 3 where get_mode_status() stores 5. The forwarding test passes the same variable to
  // both, in this order, and therefore ends with 5.
  int set_mode(QuorLidarMode m, QuorLidarMode* before, QuorLidarStatus*) override {
    *before = static_cast<QuorLidarMode>(3);
    return rec("set_mode " + std::to_string(m));
  }
  int get_mode_status(QuorLidarMode* m, QuorLidarMode*, QuorLidarStatus*, uint64_t*) override {
    *m = static_cast<QuorLidarMode>(5);
    return rec("get_mode_status");
  }
  int get_anglehv_table(QuorDataPacket*) override { return rec("get_anglehv_table"); }
  // Returns attribute_result instead of result, as the caller branches on it: with 0
  // quor_lidar_get_attribute_string() formats the number itself, with -1 it goes on to
  // get_attribute_string() below.
  int get_attribute(const char* a, double* v) override {
    calls.push_back("get_attribute " + s(a));
    *v = attribute_value;
    return attribute_result;
  }
  int get_attribute_string(const char* a, char* buf, size_t size) override {
    snprintf(buf, size, "%s", "text-value");
    return rec("get_attribute_string " + s(a) + " " + std::to_string(size));
  }
  int set_attribute_string(const char* a, const char* b) override { return rec("set_attribute_string " + s(a) + " " + s(b)); }
  int set_faults_save_raw(const std::string& f) override { return rec("set_faults_save_raw " + f); }
  int set_motion_compensation(double*, double*) override { return rec("set_motion_compensation"); }
  int thread_setaffinity_np(size_t n, const cpu_set_t*, int exclude) override {
    return rec("thread_setaffinity_np " + std::to_string(n) + " " + std::to_string(exclude));
  }
  int get_fw_state(QuorLidarState*, int*) override { return rec("get_fw_state"); }
  int get_fw_version(char*, int n) override { return rec("get_fw_version " + std::to_string(n)); }
  int get_sn(char*, int n) override { return rec("get_sn " + std::to_string(n)); }
  int get_model(char*, int n) override { return rec("get_model " + std::to_string(n)); }
  // Marks the lidar as started in last_stage_is_up_, apart from the state it reports. With
  // state_after_start left at STATE_INIT, a test gets a lidar that is started although its state
  // still says INIT.
  int start() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_stage_is_up_ = true;
    state = state_after_start;
    return rec("start");
  }
  // Undoes both marks of start(). The state has to return to STATE_INIT because closing a lidar in
  // another state ends the process. The method returns nothing, so 42 from rec() is dropped and
  // quor_lidar_stop() reports its own 0.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      last_stage_is_up_ = false;
    }
    state = STATE_INIT;
    rec("stop");
  }
  void print_stats() override { rec("print_stats"); }
  RingIdConverterInterface* get_ring_id_converter() override { return converter; }
  void stats_update_packet_bytes(quorvane::ResourceStats::PacketType, size_t, size_t) override {}
  // Hands out the plain member, so a test can put the lidar into a state without running any stage
  // thread. A test that leaves it at something other than STATE_INIT must reset it before
  // TearDown().
  int get_state_() override { return state; }

  // Differs from 0, 1 and -1, the results the interface functions give by themselves, so 42 proves
  // that a result came from the lidar.
  int result = 42;
  double attribute_value = 0.0;
  int attribute_result = 0;
  int state = STATE_INIT;
  int state_after_start = STATE_READING;
  RingIdConverterInterface* converter = nullptr;
  bool* destroyed_flag = nullptr;
  // Has no lock. This works because the concurrency test lets a lidar be used by just the thread
  // that opened it until the threads are joined.
  std::vector<std::string> calls;

 private:
  // Building a std::string from a null pointer is undefined, so null is recorded as a readable
  // text.
  static std::string s(const char* p) { return p ? p : "(null)"; }
  int rec(const std::string& call) {
    calls.push_back(call);
    return result;
  }
};

class FakeConverter : public RingIdConverterInterface {
 public:
  // Gives each argument its own decimal range, so swapped arguments change the result. Mode 3,
  // half 1, scan 63, channel 3 gives 30000 + 1000 + 252 + 3 = 31255, which fits 16 bits. Scan and
  // channel stay distinct as long as the channel is below 4.
  uint16_t get_ring_id(QuorLidarMode mode, uint32_t half, uint32_t scan_id, uint32_t channel) override {
    return static_cast<uint16_t>(mode * 10000 + half * 1000 + scan_id * 4 + channel);
  }
};

// Escapes a text for use inside a death-test regular expression.
std::string re(const std::string& text) {
  // The class matches one metacharacter, and the replacement puts a backslash before it ("$&"
  // stands for the match). "(buf)" becomes "\(buf\)", which then matches literal parentheses
  // instead of forming a group. Being static, the expression is compiled once.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Each test starts with an empty captured log and leaves no lidar open. Tests rely on this when
// they check totals such as total_active=2 or the number returned by quor_lidar_close_all().
class LidarApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    clear_log();
    quor_lidar_log_callback(capture_log, nullptr);
  }
  // Stopping comes first, since closing a lidar that is not in STATE_INIT ends the process. The
  // log callback is removed last, so lines logged while stopping and closing still go to the
  // capture.
  void TearDown() override {
    quor_lidar_stop_all();
    quor_lidar_close_all();
    quor_lidar_log_callback(nullptr, nullptr);
  }

  // Hands the new lidar over to the registry, which deletes it on quor_lidar_close() or
  // quor_lidar_close_all(). The returned pointer is invalid from then on, so a test that closes
  // the lidar copies handle_ first.
  static FakeLidar* open_fake(const char* name = "fake") {
    FakeLidar* l = new FakeLidar(name);
    EXPECT_EQ(QuorLidarBase::add_lidar(l), l->handle_);
    return l;
  }
};

TEST_F(LidarApiTest, HandlesRunInOrderAndAreNeverReused) {
  FakeLidar* a = open_fake("a");
  FakeLidar* b = open_fake("b");
  const int ha = a->handle_;
  const int hb = b->handle_;
  EXPECT_EQ(hb, ha + 1);
  // The total is read from open_count_s because it depends on the tests that ran before in this
  // process. The active count can be the fixed 2, as earlier fixtures closed their lidars.
  EXPECT_TRUE(logged(6, "add lidar " + std::to_string(hb) + " (total=" +
                            std::to_string(QuorLidarBase::open_count_s) + " total_active=2)"));
  EXPECT_EQ(QuorLidarBase::find_lidar(ha), a);

  bool destroyed = false;
  a->destroyed_flag = &destroyed;
  EXPECT_EQ(quor_lidar_close(ha), 0);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(logged(6, "remove lidar " + std::to_string(ha)));
  EXPECT_EQ(QuorLidarBase::find_lidar(ha), nullptr);

  FakeLidar* c = open_fake("c");
  EXPECT_EQ(c->handle_, hb + 1);
  // Opening c after a was closed must not revive the old handle. A caller that kept it gets an
  // error, not the state of a different lidar.
  EXPECT_EQ(quor_lidar_get_state(ha), -1);
  EXPECT_EQ(quor_lidar_get_state(c->handle_), QuorLidarBase::STATE_INIT);
  EXPECT_STREQ(QuorLidarBase::find_lidar(c->handle_)->get_name(), "c");
}

// A repeated close is an ordinary error with result 1 and a log line. It neither ends the process
// nor touches another lidar.
TEST_F(LidarApiTest, SecondCloseReportsPossibleDoubleClose) {
  const int h = open_fake()->handle_;
  EXPECT_EQ(quor_lidar_close(h), 0);
  EXPECT_EQ(quor_lidar_close(h), 1);
  EXPECT_TRUE(logged(2, "Cannot find lidar, invalid handle " + std::to_string(h) +
                            ". Possible double-close?"));
}

TEST_F(LidarApiTest, StopAllStopsStartedLidarsOnly) {
  // "started" was started a moment ago: its read job has not begun, the read state is still
  // INIT, but it must be stopped all the same.
  FakeLidar* started = open_fake("started");
  started->state_after_start = QuorLidarBase::STATE_INIT;
  FakeLidar* idle = open_fake("idle");
  // The 42 comes from the double, so this also confirms that the start reached it. It is an ASSERT
  // because the rest of the test makes no sense with a lidar that was not started.
  ASSERT_EQ(quor_lidar_start(started->handle_), 42);

  EXPECT_EQ(quor_lidar_stop_all(), 1);
  EXPECT_EQ(started->calls.back(), "stop");
  // Both lidars report STATE_INIT here, so a stop that went by the reported state could not tell
  // them apart and would skip the started one or stop the idle one.
  for (const std::string& call : idle->calls) EXPECT_NE(call, "stop");
  EXPECT_TRUE(logged(6, "stop lidar " + std::to_string(started->handle_)));
  EXPECT_TRUE(logged(6, "lidar " + std::to_string(idle->handle_) + " is not started"));
  EXPECT_TRUE(logged(6, "stop 1 lidars"));

  // Stopping does not close: both lidars, stopped and idle, are still in the registry and are
  // counted. The second call finds nothing and returns 0, so TearDown() can repeat it without
  // harm.
  EXPECT_EQ(quor_lidar_close_all(), 2);
  EXPECT_TRUE(logged(6, "remove 2 lidars"));
  EXPECT_EQ(quor_lidar_close_all(), 0);
}

TEST_F(LidarApiTest, HandleThatIsNotOpenGivesFixedResultsWithoutLogging) {
  const int closed = open_fake()->handle_;
  ASSERT_EQ(quor_lidar_close(closed), 0);
  // Opening and closing above wrote log lines. They are dropped here so that the final check sees
  // just what the calls in the table logged.
  clear_log();
  char buf[16];
  double d1, d2;
  QuorLidarMode mode, pre_mode;
  QuorLidarStatus status;
  uint64_t ms;
  QuorDataPacket table;
  QuorLidarState fw_state;
  cpu_set_t set;
  CPU_ZERO(&set);
  struct Row {
    const char* name;
    // The result type is long so that int results, ring ids and the converter's null test fit one
    // table.
    std::function<long(int)> call;
    long expected;
  };
  // The result for a handle that is not open differs by function and callers depend on it: mostly
  // 1, but -1 for set_motion_compensation, the three text getters and get_state, and 0 for the
  // ring id.
  const std::vector<Row> rows = {
      {"set_parameters", [&](int h) { return quor_lidar_set_parameters(h, "m", "y"); }, 1},
      {"set_config_name_value", [&](int h) { return quor_lidar_set_config_name_value(h, "a/b", "1"); }, 1},
      {"set_reflectance_mode", [&](int h) { return quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(1)); }, 1},
      {"set_return_mode", [&](int h) { return quor_lidar_set_return_mode(h, QuorMultipleReturnMode(1)); }, 1},
      {"set_roi", [&](int h) { return quor_lidar_set_roi(h, 1, 2); }, 1},
      {"get_roi", [&](int h) { return quor_lidar_get_roi(h, &d1, &d2); }, 1},
      {"set_mode", [&](int h) { return quor_lidar_set_mode(h, QuorLidarMode(3), &mode, &status); }, 1},
      {"get_mode_status", [&](int h) { return quor_lidar_get_mode_status(h, &mode, &pre_mode, &status, &ms); }, 1},
      {"get_anglehv_table", [&](int h) { return quor_lidar_get_anglehv_table(h, &table); }, 1},
      {"get_attribute_string", [&](int h) { return quor_lidar_get_attribute_string(h, "a", buf, sizeof buf); }, 1},
      {"set_attribute_string", [&](int h) { return quor_lidar_set_attribute_string(h, "a", "b"); }, 1},
      {"set_motion_compensation", [&](int h) { return quor_lidar_set_motion_compensation(h, &d1, &d2); }, -1},
      {"thread_setaffinity_np", [&](int h) { return quor_lidar_thread_setaffinity_np(h, sizeof set, &set, 0); }, 1},
      {"get_fw_state", [&](int h) { return quor_lidar_get_fw_state(h, &fw_state, nullptr); }, 1},
      {"get_fw_version", [&](int h) { return quor_lidar_get_fw_version(h, buf, sizeof buf); }, -1},
      {"get_sn", [&](int h) { return quor_lidar_get_sn(h, buf, sizeof buf); }, -1},
      {"get_model", [&](int h) { return quor_lidar_get_model(h, buf, sizeof buf); }, -1},
      {"start", [&](int h) { return quor_lidar_start(h); }, 1},
      {"stop", [&](int h) { return quor_lidar_stop(h); }, 1},
      {"get_state", [&](int h) { return quor_lidar_get_state(h); }, -1},
      {"get_ring_id", [&](int h) { return (long)quor_lidar_get_ring_id(h, QuorLidarMode(3), 0, 1, 2); }, 0},
      {"get_ring_id_converter", [&](int h) { return (long)(quor_lidar_get_ring_id_converter(h) != nullptr); }, 0},
      {"set_callbacks", [&](int h) { return quor_lidar_set_callbacks(h, nullptr, nullptr, nullptr, nullptr, nullptr); }, 1},
      {"set_callbacks_data_type", [&](int h) { return quor_lidar_set_callbacks_data_type(h, 2); }, 1},
      // The type is checked only for an open handle.
      {"set_recorder_callback", [&](int h) { return quor_lidar_set_recorder_callback(h, 0, nullptr, nullptr); }, 1},
  };
  // Covers two numbers that no open lidar here has and a handle that was valid a moment ago, which
  // must behave the same.
  for (int handle : {0, -1, closed}) {
    for (const Row& row : rows) {
      EXPECT_EQ(row.call(handle), row.expected) << row.name << " handle " << handle;
    }
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(LidarApiTest, FunctionsForwardToTheirOperation) {
  FakeLidar* l = open_fake();
  const int h = l->handle_;
  char buf[16];
  double d1 = 0, d2 = 0;
  QuorLidarMode mode = QuorLidarMode(0), pre_mode;
  QuorLidarStatus status;
  uint64_t ms;
  QuorDataPacket table;
  QuorLidarState fw_state;
  cpu_set_t set;
  CPU_ZERO(&set);
  struct Row {
    std::function<int()> call;
    int expected;
    const char* recorded;
  };
  // Each row gives the call, its result and the exact text the double records, so a swapped or
  // altered argument shows up. The differing sizes 16, 15 and 14 tell the three text getters
  // apart. The 128 is sizeof(cpu_set_t).
  const std::vector<Row> rows = {
      {[&] { return quor_lidar_set_parameters(h, "m", "y.yaml"); }, 42, "set_params_file m y.yaml"},
      {[&] { return quor_lidar_set_config_name_value(h, "Mod/key", "1"); }, 42, "set_config_name_value Mod/key 1"},
      {[&] { return quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(2)); }, 42, "set_reflectance_mode 2"},
      {[&] { return quor_lidar_set_return_mode(h, QuorMultipleReturnMode(3)); }, 42, "set_return_mode 3"},
      {[&] { return quor_lidar_set_roi(h, 1.5, -2.5); }, 42, "set_roi 1.500000 -2.500000"},
      {[&] { return quor_lidar_get_roi(h, &d1, &d2); }, 42, "get_roi"},
      {[&] { return quor_lidar_set_mode(h, QuorLidarMode(5), &mode, &status); }, 42, "set_mode 5"},
      {[&] { return quor_lidar_get_mode_status(h, &mode, &pre_mode, &status, &ms); }, 42, "get_mode_status"},
      {[&] { return quor_lidar_get_anglehv_table(h, &table); }, 42, "get_anglehv_table"},
      {[&] { return quor_lidar_set_attribute_string(h, "attr", "v"); }, 42, "set_attribute_string attr v"},
      {[&] { return quor_lidar_set_motion_compensation(h, &d1, &d2); }, 42, "set_motion_compensation"},
      {[&] { return quor_lidar_thread_setaffinity_np(h, sizeof set, &set, 1); }, 42,
       "thread_setaffinity_np 128 1"},
      {[&] { return quor_lidar_get_fw_state(h, &fw_state, nullptr); }, 42, "get_fw_state"},
      {[&] { return quor_lidar_get_fw_version(h, buf, 16); }, 42, "get_fw_version 16"},
      {[&] { return quor_lidar_get_sn(h, buf, 15); }, 42, "get_sn 15"},
      {[&] { return quor_lidar_get_model(h, buf, 14); }, 42, "get_model 14"},
      {[&] { return quor_lidar_start(h); }, 42, "start"},
      {[&] { return quor_lidar_stop(h); }, 0, "stop"},
  };
  for (const Row& row : rows) {
    l->calls.clear();
    EXPECT_EQ(row.call(), row.expected) << row.recorded;
    // Exactly one call is expected, so a function that forwards twice or also queries something
    // else fails. The ASSERT keeps the next line from reading an empty vector.
    ASSERT_EQ(l->calls.size(), 1u) << row.recorded;
    EXPECT_EQ(l->calls[0], row.recorded);
  }
  // These values were written by the double's get_roi() and get_mode_status(), which shows that
  // the output pointers were passed through. The motion compensation row reuses d1 and d2 later,
  // but the double leaves them alone.
  EXPECT_EQ(d1, 1.25);
  EXPECT_EQ(d2, 2.5);
  EXPECT_EQ(mode, 5);

  l->state = QuorLidarBase::STATE_STOPPING;
  EXPECT_EQ(quor_lidar_get_state(h), QuorLidarBase::STATE_STOPPING);
  // TearDown() closes the lidar, and a close in STATE_STOPPING would end the test process.
  l->state = QuorLidarBase::STATE_INIT;
}

TEST_F(LidarApiTest, AttributeStringFromNumberNeedsRoomForTheWholeText) {
  FakeLidar* l = open_fake();
  l->attribute_value = 10.0;
  char buf[16];

  // Filling the buffer first proves that the zero found below was written by the call and was not
  // there by chance.
  memset(buf, 'x', sizeof buf);
  // 10.0 is formatted as "10.000000", nine characters plus the terminating zero. Size 9 is one
  // short, so the call fails and leaves an empty text, not a shortened number; size 10 just fits.
  EXPECT_EQ(quor_lidar_get_attribute_string(l->handle_, "frame_rate", buf, 9), -1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(logged(2, "buffer overflow"));

  EXPECT_EQ(quor_lidar_get_attribute_string(l->handle_, "frame_rate", buf, 10), 0);
  EXPECT_STREQ(buf, "10.000000");

  // Not a number: the text attribute answers, with the same arguments.
  l->attribute_result = -1;
  l->calls.clear();
  EXPECT_EQ(quor_lidar_get_attribute_string(l->handle_, "sw_version", buf, 12), 42);
  // The numeric query comes first and fails, then the text query follows, hence two calls. The
  // second must carry the caller's size 12, which holds the ten characters of "text-value" and the
  // zero.
  ASSERT_EQ(l->calls.size(), 2u);
  EXPECT_EQ(l->calls[1], "get_attribute_string sw_version 12");
  EXPECT_STREQ(buf, "text-value");
}

int32_t recorder_a(int32_t, void*, int32_t, const void*, int32_t) { return 0; }
int32_t recorder_b(int32_t, void*, int32_t, const void*, int32_t) { return 0; }

TEST_F(LidarApiTest, RecorderCallbackIsKeptUntilItCancelsItself) {
  FakeLidar* l = open_fake();
  int ctx_a = 0, ctx_b = 0;
  EXPECT_EQ(quor_lidar_set_recorder_callback(l->handle_, 8, recorder_a, &ctx_a), 0);
  // An occupied slot refuses a second callback, and the callback and context of the first stay as
  // a pair. Had the context been replaced alone, recorder_a would run with a pointer meant for
  // recorder_b.
  EXPECT_EQ(quor_lidar_set_recorder_callback(l->handle_, 8, recorder_b, &ctx_b), -1);
  EXPECT_EQ(l->recorder_callbacks_[8], recorder_a);
  EXPECT_EQ(l->recorder_callback_ctxs_[8], &ctx_a);
  // Other types are independent.
  EXPECT_EQ(quor_lidar_set_recorder_callback(l->handle_, 1, recorder_b, &ctx_b), 0);
  // After the callback cancelled itself (the recorder clears the slot) it can be replaced.
  {
    // There is one mutex per callback type. It is held for this write and released before the next
    // call to the library.
    std::lock_guard<std::mutex> lock(l->recorder_callback_mutexes_[8]);
    l->recorder_callbacks_[8] = nullptr;
  }
  EXPECT_EQ(quor_lidar_set_recorder_callback(l->handle_, 8, recorder_b, &ctx_b), 0);
  EXPECT_EQ(l->recorder_callbacks_[8], recorder_b);
}

// Values from a caller's configuration are no broken invariants: they get the function's
// error result and a line, and leave the lidar as it was.
TEST_F(LidarApiTest, CallerValuesOutOfRangeAreRefused) {
  FakeLidar* l = open_fake();
  const int h = l->handle_;
  char buf[16];
  cpu_set_t set;
  CPU_ZERO(&set);
  struct Row {
    const char* what;
    std::function<int()> call;
    int result;
    std::string line;  // logged at level 2
  };
  // The second row uses a handle that is not open and still expects -1 with the size message, not
  // 1: the buffer size is checked before the handle is looked up. The recorder types cover both
  // sides of the accepted range, including a negative one.
  const std::vector<Row> rows = {
      {"buf_size 0", [&] { return quor_lidar_get_attribute_string(h, "frame_rate", buf, 0); }, -1,
       "buf_size too small 0"},
      {"buf_size 0, handle not open",
       [&] { return quor_lidar_get_attribute_string(h + 100, "frame_rate", buf, 0); }, -1,
       "buf_size too small 0"},
      {"recorder type 0", [&] { return quor_lidar_set_recorder_callback(h, 0, recorder_a, nullptr); },
       -1, "invalid data callback type 0"},
      {"recorder type 9", [&] { return quor_lidar_set_recorder_callback(h, 9, recorder_a, nullptr); },
       -1, "invalid data callback type 9"},
      {"recorder type 99",
       [&] { return quor_lidar_set_recorder_callback(h, 99, recorder_a, nullptr); }, -1,
       "invalid data callback type 99"},
      {"recorder type -1",
       [&] { return quor_lidar_set_recorder_callback(h, -1, recorder_a, nullptr); }, -1,
       "invalid data callback type -1"},
      {"cpusetsize 0", [&] { return quor_lidar_thread_setaffinity_np(h, 0, &set, 0); }, -1,
       "invalid calling parameter: cpusetsize 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Needed for each row, as the first two expect the same line; without it the second could pass
    // on the line logged by the first.
    clear_log();
    l->calls.clear();
    EXPECT_EQ(row.call(), row.result);
    EXPECT_TRUE(logged(2, row.line));
    EXPECT_TRUE(l->calls.empty());  // nothing reached the lidar
  }
  // A refused type must not have stored recorder_a in any slot. Types such as -1 and 99 would
  // index outside the array if they were used before the check.
  for (int type = 0; type < QUOR_RECORDER_CALLBACK_TYPE_MAX; ++type) {
    EXPECT_EQ(l->recorder_callbacks_[type], nullptr) << type;
  }
  // The lidar still answers.
  EXPECT_EQ(quor_lidar_set_recorder_callback(h, 1, recorder_a, nullptr), 0);
  l->attribute_value = 2.0;
  EXPECT_EQ(quor_lidar_get_attribute_string(h, "frame_rate", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2.000000");
}

void message_cb(int32_t, void*, uint32_t, QuorMessageLevel, QuorMessageCode, const char*) {}
int32_t data_cb(int32_t, void*, const QuorDataPacket*) { return 0; }
int32_t status_cb(int32_t, void*, const QuorStatusPacket*) { return 0; }
double host_time_cb(void*) { return 12.5; }

// Null means two things here: it clears the message, data and status callbacks and the context,
// but leaves the host time callback as it is. After host_time_cb was set, passing null keeps
// host_time_cb and does not bring back the default.
TEST_F(LidarApiTest, SetCallbacksKeepsTheHostTimeCallbackWhenNoneIsGiven) {
  FakeLidar* l = open_fake();
  EXPECT_EQ(l->get_host_time_, &QuorLidarBase::get_host_time_default);
  int ctx = 0;
  EXPECT_EQ(quor_lidar_set_callbacks(l->handle_, message_cb, data_cb, status_cb, nullptr, &ctx), 0);
  EXPECT_EQ(l->message_callback_, message_cb);
  EXPECT_EQ(l->data_packet_callback_, data_cb);
  EXPECT_EQ(l->status_packet_callback_, status_cb);
  EXPECT_EQ(l->get_host_time_, &QuorLidarBase::get_host_time_default);
  EXPECT_EQ(l->callback_ctx_, &ctx);

  EXPECT_EQ(quor_lidar_set_callbacks(l->handle_, message_cb, data_cb, status_cb, host_time_cb, &ctx), 0);
  EXPECT_EQ(l->get_host_time_, host_time_cb);
  EXPECT_EQ(quor_lidar_set_callbacks(l->handle_, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(l->message_callback_, nullptr);
  EXPECT_EQ(l->data_packet_callback_, nullptr);
  EXPECT_EQ(l->status_packet_callback_, nullptr);
  EXPECT_EQ(l->get_host_time_, host_time_cb);
  EXPECT_EQ(l->callback_ctx_, nullptr);

  EXPECT_EQ(quor_lidar_set_callbacks_data_type(l->handle_, 3), 0);
  EXPECT_EQ(l->callback_data_type_, 3);

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The default clock returns seconds as a double. The tolerance of one second allows for the time
  // that passes between the two clock reads.
  EXPECT_NEAR(QuorLidarBase::get_host_time_default(nullptr), ts.tv_sec + ts.tv_nsec / 1e9, 1.0);
}

TEST_F(LidarApiTest, RingIdNeedsAConverter) {
  FakeLidar* l = open_fake();
  // Without a converter the ring id is 0 and the call does not fail. A caller that must know
  // whether ids are meaningful can test the converter for null, as the next line does.
  EXPECT_EQ(quor_lidar_get_ring_id(l->handle_, QuorLidarMode(3), 1, 63, 3), 0);
  EXPECT_EQ(quor_lidar_get_ring_id_converter(l->handle_), nullptr);
  FakeConverter converter;
  l->converter = &converter;
  EXPECT_EQ(quor_lidar_get_ring_id_converter(l->handle_), &converter);
  EXPECT_EQ(quor_lidar_get_ring_id(l->handle_, QuorLidarMode(3), 1, 63, 3), 30000 + 1000 + 255);
}

TEST_F(LidarApiTest, VersionTexts) {
  EXPECT_STREQ(quor_api_version(), "3.102.10.20250219071443");
  EXPECT_STREQ(quor_api_build_tag(), "release-client-3.102.10");
  // The pattern allows a blank as the first character of the day, because days below 10 are padded
  // with a space.
  EXPECT_TRUE(std::regex_match(quor_api_build_time(),
                               std::regex(R"(\d\d:\d\d:\d\d [A-Z][a-z]{2} [ 123]\d \d{4})")))
      << quor_api_build_time();
  // Compares the first nine characters, "3.102.10.", so the header and the library must agree on
  // the three numbers. The closing dot counts too: without it 3.102.101 would pass as 3.102.10.
  // What follows may differ.
  EXPECT_EQ(strncmp(quor_api_version(), QUOR_API_HEADER_VERSION, 9), 0);
}

// Larger numbers are less severe, so a level 6 line is normally dropped at threshold 2. The change
// must be logged both when lowering the threshold to 2 and when leaving it. The old level is
// restored for the tests that follow.
TEST_F(LidarApiTest, LogLevelChangeIsLoggedWhateverTheThreshold) {
  const int32_t before = quor_log_level_g;
  quor_lidar_set_log_level(QUOR_LOG_ERROR);
  EXPECT_EQ(quor_log_level_g, 2);
  quor_lidar_set_log_level(QuorLogLevel(before));
  EXPECT_EQ(quor_log_level_g, before);
  EXPECT_TRUE(logged(6, "log level change from " + std::to_string(before) + " to 2"));
  EXPECT_TRUE(logged(6, "log level change from 2 to " + std::to_string(before)));
}

TEST_F(LidarApiTest, SetLogsAnnouncesTheVersions) {
  quor_lidar_set_logs(1, 2, nullptr, 0, 0, capture_log, nullptr, nullptr, 0, 0, 0);
  EXPECT_TRUE(logged(6, std::string("LIDAR SDK version is ") + quor_api_version()));
  EXPECT_TRUE(logged(6, std::string("LIDAR SDK build tag is ") + quor_api_build_tag()));
  EXPECT_TRUE(logged(6, std::string("LIDAR SDK build time is ") + quor_api_build_time()));
}

// The initial from_remote, level and code differ from what the test sends, so a callback that
// never ran cannot pass for one that did.
struct MessageRecord {
  int32_t handle = 0;
  void* ctx = nullptr;
  uint32_t from_remote = 9;
  int level = -1;
  int code = -1;
  std::string text;
};

// Finds its record through the context pointer given to quor_lidar_set_callbacks(), so it needs no
// global state.
void record_message(int32_t handle, void* ctx, uint32_t from_remote, QuorMessageLevel level,
                    QuorMessageCode code, const char* text) {
  MessageRecord* r = static_cast<MessageRecord*>(ctx);
  *r = {handle, ctx, from_remote, level, code, text};
}

TEST_F(LidarApiTest, LibraryMessagesAreLoggedAndPassedOn) {
  FakeLidar* l = open_fake("lidar-m");
  MessageRecord r;
  ASSERT_EQ(quor_lidar_set_callbacks(l->handle_, record_message, nullptr, nullptr, nullptr, &r), 0);

  l->do_message_callback_fmt(QuorMessageLevel(1), QuorMessageCode(3), "cannot read from lidar %s",
                             "x");
  EXPECT_EQ(r.handle, l->handle_);
  EXPECT_EQ(r.from_remote, 0u);
  EXPECT_EQ(r.level, 1);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.text, "cannot read from lidar x");
  EXPECT_TRUE(logged(1, "message_callback: name=lidar-m level=1, code=3, message=cannot read from lidar x"));

  // Code 10002 reaches the callback only; long texts are cut to 1023 characters.
  const std::string long_text(1100, 'a');
  // Counts the lines before the call and compares afterwards, since a line that must be absent
  // cannot be looked up by its text.
  const size_t lines_before = log_lines().size();
  l->do_message_callback_fmt(QuorMessageLevel(6), QuorMessageCode(10002), "%s", long_text.c_str());
  EXPECT_EQ(log_lines().size(), lines_before);
  EXPECT_EQ(r.code, 10002);
  EXPECT_EQ(r.text, long_text.substr(0, 1023));
}

// Unlike the refused values tested above, a null pointer or closing a lidar in the wrong state
// ends the process. The log then names the failed expression and a detail text, and the rows pin
// both.
TEST_F(LidarApiTest, BrokenInvariantsEndTheProcessWithTheirCheckText) {
  FakeLidar* l = open_fake("lidar-x");
  const int h = l->handle_;
  char buf[16];
  double d;
  QuorLidarMode mode;
  QuorLidarStatus status;
  uint64_t ms;
  QuorLidarState fw_state;
  struct Row {
    std::function<void()> call;
    std::string expression;
    std::string detail;
    bool detail_has_handle = false;
  };
  const std::vector<Row> rows = {
      {[&] { quor_lidar_set_parameters(h, nullptr, "y"); }, "lidar_model", "NULL pointer"},
      {[&] { quor_lidar_set_parameters(h, "m", nullptr); }, "yaml_filename", "yaml_filename"},
      {[&] { quor_lidar_set_config_name_value(h, nullptr, "1"); }, "name", "NULL pointer"},
      {[&] { quor_lidar_set_config_name_value(h, "a/b", nullptr); }, "value", "NULL pointer"},
      {[&] { quor_lidar_set_mode(h, QuorLidarMode(3), nullptr, &status); }, "mode_before_change", "NULL pointer"},
      {[&] { quor_lidar_get_mode_status(h, nullptr, &mode, &status, &ms); }, "mode", "NULL pointer"},
      {[&] { quor_lidar_get_mode_status(h, &mode, nullptr, &status, &ms); }, "pre_mode", "NULL pointer"},
      {[&] { quor_lidar_get_mode_status(h, &mode, &mode, nullptr, &ms); }, "status", "NULL pointer"},
      {[&] { quor_lidar_get_mode_status(h, &mode, &mode, &status, nullptr); }, "in_transition_mode_ms", "NULL pointer"},
      {[&] { quor_lidar_get_anglehv_table(h, nullptr); }, "anglehv_table", "NULL pointer"},
      {[&] { quor_lidar_get_attribute_string(h, nullptr, buf, 16); }, "attribute", "NULL pointer"},
      {[&] { quor_lidar_get_attribute_string(h, "a", nullptr, 16); }, "buf", "NULL pointer"},
      {[&] { quor_lidar_set_attribute_string(h, nullptr, "b"); }, "attribute", "NULL pointer"},
      {[&] { quor_lidar_set_attribute_string(h, "a", nullptr); }, "buf", "NULL pointer"},
      {[&] { quor_lidar_thread_setaffinity_np(h, 128, nullptr, 0); }, "cpuset", "NULL pointer"},
      {[&] { quor_lidar_get_fw_state(h, nullptr, nullptr); }, "state", "NULL pointer"},
      {[&] { quor_lidar_get_fw_version(h, nullptr, 16); }, "buffer", "NULL pointer"},
      {[&] { quor_lidar_get_sn(h, nullptr, 16); }, "buffer", "NULL pointer"},
      {[&] { quor_lidar_get_model(h, nullptr, 16); }, "buffer", "NULL pointer"},
      // Null checks come before the handle lookup.
      {[&] { quor_lidar_get_sn(-5, nullptr, 16); }, "buffer", "NULL pointer"},
      {[&] { QuorLidarBase::add_lidar(nullptr); }, "l", "lidar cannot be NULL"},
      {[&] {
         // This runs in the child process of the death test, so the changed state does not reach
         // the lidar of the parent.
         l->state = QuorLidarBase::STATE_READING;
         quor_lidar_close(h);
       },
       "s == STATE_INIT", "lidar-x stop lidar " + std::to_string(h) + " bad state = 1", true},
      {[&] {
         l->state = QuorLidarBase::STATE_STOPPED;
         quor_lidar_close_all();
       },
       "s == STATE_INIT", "lidar-x stop lidar " + std::to_string(h) + " bad state = 3", true},
  };
  (void)d;
  (void)fw_state;
  for (const Row& row : rows) {
    // A threadsafe death test runs this test again in a new process, where the lidar has
    // another handle.
    std::string detail = re(row.detail);
    // Swaps the handle for a number pattern: with handle 7, "stop lidar 7 bad state = 1" becomes
    // "stop lidar [0-9]+ bad state = 1". The spaces on both sides protect the state at the end of
    // the text, which must still match exactly even if the handle has the same digit.
    if (row.detail_has_handle)
      detail = std::regex_replace(detail, std::regex(" " + std::to_string(h) + " "), " [0-9]+ ");
    // The expression is matched with its parentheses, so "(mode)" is not satisfied by a failure of
    // "(pre_mode)".
    EXPECT_DEATH(row.call(), "condition check failed: " + re("(" + row.expression + ")") + ".*" + detail)
        << row.expression;
  }
  // Confirms that the rows which set a bad state left this process alone; TearDown() could not
  // close the lidar otherwise.
  EXPECT_EQ(l->state, QuorLidarBase::STATE_INIT);
}

TEST_F(LidarApiTest, ConcurrentOpensAndClosesKeepHandlesUnique) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // The outer vector gets its full size before the threads start, and each thread appends just to
  // its own element, so no lock is needed.
  std::vector<std::vector<int>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handles] {
      for (int i = 0; i < kPerThread; ++i) {
        FakeLidar* l = new FakeLidar("t");
        const int h = QuorLidarBase::add_lidar(l);
        handles[t].push_back(h);
        EXPECT_EQ(quor_lidar_start(h), 42);
        EXPECT_EQ(quor_lidar_stop(h), 0);
        // Closes the even rounds, 25 of 50 per thread, so that removals mix with the opens of
        // other threads while the remaining lidars stay registered.
        if (i % 2 == 0) {
          EXPECT_EQ(quor_lidar_close(h), 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> all;
  for (const auto& v : handles) {
    // Handles grow within a thread even though other threads draw from the same counter in between
    // and some lidars are already closed.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i], v[i - 1]);
    all.insert(all.end(), v.begin(), v.end());
  }
  // std::unique finds only neighbouring duplicates, hence the sort. If it returns the end, no
  // handle was given out twice across the threads.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  // The lidars of the odd rounds are left: 4 * 50 / 2 = 100. A lost or doubled registry entry
  // would change this count.
  EXPECT_EQ(quor_lidar_close_all(), kThreads * kPerThread / 2);
}

}  // namespace
