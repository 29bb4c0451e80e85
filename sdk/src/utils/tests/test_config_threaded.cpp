// test-labels: threaded
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "config.h"
#include "config_test_blocks.h"
#include "log.h"

using quorvane::ConfigManager;
using quorvane::testing_blocks::ProbeBlock;

namespace {

class ConfigThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = quor_log_level_g;
    quor_log_level_g = 2;  // keep the per-set info lines out of the way
  }
  void TearDown() override { quor_log_level_g = saved_level_; }
  int32_t saved_level_ = 0;
};

// One thread sets pairs through the manager while another refreshes a working copy and a
// third registers and removes a second block of the same module.
TEST_F(ConfigThreadTest, SetRegisterAndCopyRunConcurrently) {
  constexpr int kSets = 2000;
  ConfigManager manager("LidarClient_");
  ProbeBlock registered, working;
  manager.add_config(&registered);

  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 1; i <= kSets; ++i) {
      EXPECT_EQ(manager.set_config_key_value("LidarClient_Probe/rate", std::to_string(i), true),
                0);
    }
    done.store(true);
  });
  std::thread churn([&] {
    while (!done.load()) {
      ProbeBlock extra;
      manager.add_config(&extra);
      manager.remove_config(&extra);
    }
  });

  double last = 0.0;
  size_t last_version = 0;
  while (!done.load()) {
    if (working.copy_from_src(&registered)) {
      // Values and versions only move forward.
      EXPECT_GE(working.rate, last);
      EXPECT_GT(working.get_version(), last_version);
      last = working.rate;
      last_version = working.get_version();
    }
  }
  setter.join();
  churn.join();
  working.copy_from_src(&registered);
  EXPECT_EQ(working.rate, kSets);
  EXPECT_EQ(working.get_version(), static_cast<size_t>(kSets));
  EXPECT_FALSE(working.copy_from_src(&registered));
}

// copy_from_src locks the source before the destination: with the destination held by
// someone else, a copier must be found holding the source.
TEST_F(ConfigThreadTest, CopyLocksTheSourceBeforeTheDestination) {
  ProbeBlock src, dst;
  src.set_key_value("enable", "1");

  std::unique_lock<std::mutex> dst_hold(dst.block_mutex());
  std::atomic<bool> copied{false};
  std::thread copier([&] {
    EXPECT_TRUE(dst.copy_from_src(&src));
    copied.store(true);
  });

  bool source_held = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!src.block_mutex().try_lock()) {
      source_held = true;
      break;
    }
    src.block_mutex().unlock();
    std::this_thread::yield();
  }
  EXPECT_TRUE(source_held) << "the copier never held the source while waiting for the destination";
  EXPECT_FALSE(copied.load());
  dst_hold.unlock();
  copier.join();
  EXPECT_TRUE(copied.load());
  EXPECT_EQ(dst.enable, 1);
}

}  // namespace
