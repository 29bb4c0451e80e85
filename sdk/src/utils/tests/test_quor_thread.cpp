// test-labels: threaded
#include "quor_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>

#include "wait_util.h"

using quorvane::QuorThread;

namespace {

// Runs a QuorThread whose threads stay blocked until shutdown, and checks start, shutdown,
// restart, timed waits and the checks that abort the process. A test whose threads run loop sets
// Body::thread before start, because loop uses that pointer. The threads report through the
// atomics in Body, which the test polls with wait_for and reads again once shutdown has returned.
struct Body {
  QuorThread* thread = nullptr;
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<bool> affinity_ok{true};
  const cpu_set_t* expect_cpus = nullptr;

  // Polls the flag, sleeping through timed_wait between polls.
  static void* loop(void* ctx) {
    Body* b = static_cast<Body*>(ctx);
    if (b->expect_cpus) {
      cpu_set_t now;
      CPU_ZERO(&now);
      sched_getaffinity(0, sizeof now, &now);
      // The flag only ever goes from true to false, so one thread with the wrong CPU set is enough
      // to fail the test.
      if (!CPU_EQUAL(&now, b->expect_cpus)) b->affinity_ok = false;
    }
    // runs counts entries and never falls, while running falls again on exit. Raising runs first
    // means that running == 3 implies three counted entries.
    b->runs.fetch_add(1);
    b->running.fetch_add(1);
    while (!b->thread->is_shutdown()) b->thread->timed_wait(60u * 1000 * 1000);
    b->running.fetch_sub(1);
    return nullptr;
  }
};

}  // namespace

TEST(QuorThread, OneThreadLogsItsStartAndEndsOnShutdown) {
  Body body;
  QuorThread t("qt_one", 0, 1, &Body::loop, &body, 0, nullptr);
  body.thread = &t;
  // A thread object that has not been started counts as shut down.
  EXPECT_TRUE(t.is_shutdown());
  testing::internal::CaptureStdout();
  t.start();
  ASSERT_TRUE(quortest::wait_for([&] { return body.running.load() == 1; }));
  // The body sleeps for a minute per poll: shutdown must wake it, not wait it out.
  const auto t0 = std::chrono::steady_clock::now();
  t.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const std::string out = testing::internal::GetCapturedStdout();
  // Zero right after shutdown shows that it waited for the body, which lowers running as its last
  // step.
  EXPECT_EQ(0, body.running.load());
  EXPECT_EQ(1, body.runs.load());
  const size_t at = out.find("thread qt_one starts. pid=");
  ASSERT_NE(std::string::npos, at) << out;
  EXPECT_EQ(std::string::npos, out.find("thread qt_one starts.", at + 1));
  EXPECT_NE(std::string::npos, out.find("target_priority=0", at));
}

TEST(QuorThread, SeveralThreadsOnACpuSetAndRestart) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  Body body;
  body.expect_cpus = &cpus;
  QuorThread t("qt_many", 0, 3, &Body::loop, &body, sizeof cpus, &cpus);
  body.thread = &t;
  t.start();
  ASSERT_TRUE(quortest::wait_for([&] { return body.running.load() == 3; }));
  t.shutdown();
  EXPECT_EQ(0, body.running.load());
  t.start();  // a new set of threads after a completed shutdown
  ASSERT_TRUE(quortest::wait_for([&] { return body.running.load() == 3; }));
  t.shutdown();
  // Two starts of three threads each give 3 + 3 = 6 entries.
  EXPECT_EQ(6, body.runs.load());
  EXPECT_TRUE(body.affinity_ok.load());
}

TEST(QuorThread, TimedWaitTimesOutWhileRunning) {
  Body body;
  // With zero threads no body runs, so body.thread can stay null; the test thread itself is the
  // one that waits.
  QuorThread t("qt_wait", 0, 0, &Body::loop, &body, 0, nullptr);
  t.start();
  const auto t0 = std::chrono::steady_clock::now();
  t.timed_wait(2000);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(2000));
  t.shutdown();
  t.timed_wait(60u * 1000 * 1000);  // shut down: returns at once
}

TEST(QuorThreadDeath, ShutdownWithoutStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QuorThread t("qt_idle", 0, 1, &Body::loop, nullptr, 0, nullptr);
        t.shutdown();
      },
      "condition check failed: \\(!shutdown_\\.load\\(\\)\\).*\n.*qt_idle shutdown = 1");
}

TEST(QuorThreadDeath, DestroyedWhileRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // t is declared after body and so is destroyed first, at the end of the block and still running,
  // which trips the check.
  EXPECT_DEATH(
      {
        Body body;
        QuorThread t("qt_live", 0, 1, &Body::loop, &body, 0, nullptr);
        body.thread = &t;
        t.start();
      },
      "condition check failed: \\(shutdown_\\.load\\(\\)\\).*\n.*qt_live shutdown = 0");
}
