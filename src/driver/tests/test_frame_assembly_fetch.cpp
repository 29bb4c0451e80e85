// The angle-table fetch of the driver's data path, against the recording stand-in of the
// library interface (fake_lidar_api.cpp): compact-block packets fetch the table until one is
// held, and the conversion then gets it.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_lidar.h"
#include "driver_log_capture.h"
#include "fake_lidar_api.h"
#include "log.h"
#include "packet_builder.h"

using quortest::PacketBuilder;
using vantor::DriverLidar;
using vantor::LidarConfig;
using Calls = std::vector<std::string>;
using vantortest::LogCapture;

namespace {

// The lidar name L1 is the prefix that the tests look for in the log messages, so a change here
// must be made in the expected texts too.
LidarConfig config() {
  LidarConfig c;
  c.lidar_name = "L1";
  c.lidar_ip = "127.0.0.1";
  c.max_range = 2000.0;
  c.min_range = 0.4;
  return c;
}

// Every packet carries index 1, whatever its type. The builder is returned by value: in the tests
// the temporary lives to the end of the full expression, so the pointer passed to the callback is
// good for that one call only.
PacketBuilder block_packet(uint8_t type) {
  PacketBuilder b = PacketBuilder::data(type);
  b.idx(1).add_blocks(1).seal();
  return b;
}

// The calls of the data path, in order.
Calls data_calls() {
  Calls out;
  // rfind with position 0 is a prefix test. The prefix "convert" also lets "convert2 type 13"
  // through, so both kinds of conversion stay in the list, while other calls recorded by the fake
  // are left out.
  for (const std::string& c : fake_api::calls())
    if (c.rfind("get_anglehv_table", 0) == 0 || c.rfind("convert", 0) == 0) out.push_back(c);
  return out;
}

// A table of one record.
PacketBuilder one_record_table() {
  PacketBuilder table = PacketBuilder::anglehv_table(100);
  const quortest::AnglePair pairs[8] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  table.add_anglehv_record(pairs).seal();
  return table;
}

// The stand-in's table fetch succeeds from now on and hands out `table`.
void serve_table(const PacketBuilder& table) {
  std::lock_guard<std::mutex> lock(fake_api::state().m);
  fake_api::state().anglehv_result = 0;
  fake_api::state().anglehv_table = table.bytes();
}

// The log capture is a member, so it exists before SetUp runs and until after TearDown, and the
// messages of the whole test body are seen.
class TableFetchTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_api::reset();
    // The log level is a global that outlives the test, so the old value is kept for TearDown to
    // put back.
    saved_level_ = quor_log_level_g;
    quor_log_level_g = 6;
  }
  void TearDown() override { quor_log_level_g = saved_level_; }
  LogCapture log_{{"driver_lidar", "frame_assembly"}};
  int32_t saved_level_ = 6;
};

}  // namespace

TEST_F(TableFetchTest, FetchedOnceForCompactBlocksThenUsed) {
  const PacketBuilder table = one_record_table();
  serve_table(table);
  DriverLidar d(config());
  d.lidar_handle_ = 7;
  d.lidar_data_callback(&block_packet(1).as<QuorDataPacket>());  // frame index only
  d.lidar_data_callback(&block_packet(1).as<QuorDataPacket>());
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());
  d.lidar_data_callback(&block_packet(16).as<QuorDataPacket>());
  EXPECT_EQ(data_calls(), (Calls{"convert type 1", "get_anglehv_table 7", "convert2 type 13",
                                 "convert2 type 16"}));
  EXPECT_TRUE(d.has_hv_table_.load());
  ASSERT_EQ(d.hv_table_.size(), DriverLidar::kMaxHvTableSize);
  EXPECT_TRUE(std::equal(table.bytes().begin(), table.bytes().end(),
                         reinterpret_cast<const uint8_t*>(d.hv_table_.data())));
  EXPECT_EQ(log_.count("L1, Get Generic Compact Table"), 1);
}

// A failed fetch is tried again once a second has passed since the last try, not on every
// packet (each try is a blocking request on the deliver thread); the packets in between are
// skipped and counted. The test moves the time of the last try back instead of waiting.
TEST_F(TableFetchTest, FailedFetchIsRetriedOnceASecondAndPacketsWithoutATableAreSkipped) {
  DriverLidar d(config());
  d.lidar_handle_ = 3;
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());  // frame index only
  for (int i = 0; i < 5; ++i) d.lidar_data_callback(&block_packet(i % 2 ? 16 : 13).as<QuorDataPacket>());
  EXPECT_EQ(data_calls(), (Calls{"get_anglehv_table 3"}));
  EXPECT_EQ(log_.count("L1, Get Generic Compact Table failed"), 1);
  EXPECT_EQ(d.hv_table_skips_.load(), 5u);
  EXPECT_EQ(log_.count("L1, no angle table, pkt type 13 skipped (1 skipped)"), 1);
  int skip_lines = 0;
  for (const vantortest::Record& r : log_.records())
    skip_lines += r.text.find("no angle table") != std::string::npos;
  EXPECT_EQ(skip_lines, 1);

  // A second later the table comes: the packets convert with it from then on.
  const PacketBuilder table = one_record_table();
  serve_table(table);
  d.hv_table_last_try_ -= DriverLidar::kHvTableRetryInterval;
  d.lidar_data_callback(&block_packet(16).as<QuorDataPacket>());
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());
  EXPECT_EQ(data_calls(), (Calls{"get_anglehv_table 3", "get_anglehv_table 3", "convert2 type 16",
                                 "convert2 type 13"}));
  EXPECT_TRUE(d.has_hv_table_.load());
  EXPECT_EQ(log_.count("L1, Get Generic Compact Table failed"), 1);
  EXPECT_EQ(d.hv_table_skips_.load(), 5u);
}

// Other packet types neither fetch nor wait for a table.
TEST_F(TableFetchTest, OtherTypesDoNotFetch) {
  DriverLidar d(config());
  d.lidar_handle_ = 4;
  d.lidar_data_callback(&block_packet(1).as<QuorDataPacket>());  // frame index only
  d.lidar_data_callback(&block_packet(1).as<QuorDataPacket>());
  d.lidar_data_callback(&block_packet(5).as<QuorDataPacket>());
  EXPECT_EQ(data_calls(), (Calls{"convert type 1", "convert type 5"}));
  EXPECT_EQ(d.hv_table_skips_.load(), 0u);
}

// A fetched table whose size field claims more than the table cache holds is not used.
TEST_F(TableFetchTest, OversizedTableIsNotUsed) {
  PacketBuilder table = PacketBuilder::anglehv_table(100);
  const quortest::AnglePair pairs[8] = {};
  table.add_anglehv_record(pairs).size_field(DriverLidar::kMaxHvTableSize + 1).seal();
  serve_table(table);
  DriverLidar d(config());
  d.lidar_handle_ = 2;
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());  // frame index only
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());
  d.hv_table_last_try_ -= DriverLidar::kHvTableRetryInterval;
  d.lidar_data_callback(&block_packet(13).as<QuorDataPacket>());
  EXPECT_EQ(data_calls(), (Calls{"get_anglehv_table 2", "get_anglehv_table 2"}));
  EXPECT_FALSE(d.has_hv_table_.load());
  EXPECT_EQ(log_.count("L1, Get Generic Compact Table failed"), 2);
  EXPECT_EQ(d.hv_table_skips_.load(), 2u);
}
