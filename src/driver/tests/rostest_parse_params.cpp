// The single-lidar configuration from the node's private parameters, against a real master
// (run by rostest). Each case keeps its parameters under a namespace of its own.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "driver_log_capture.h"
#include "lidar_config_defaults.h"
#include "ros1_driver_adapter.h"

namespace {

// One row of the table: set stores parameters, check looks at the node parsed from them. A row
// that leaves out lines expects the reader to log nothing, so a new warning or error fails it.
struct Case {
  // Must differ between rows: nothing removes the parameters after a row, so a row sharing a name
  // would also read the earlier row's values.
  const char* ns;
  std::function<void(ros::NodeHandle&)> set;
  std::function<void(const ROSNode&)> check;
  // The reader's log records (level, text) in order: parameters replaced by their default
  // (WARN) and the lidar refused (ERROR).
  std::vector<std::pair<int, std::string>> lines = {};
};

// Check for rows whose settings must yield no lidar at all; the reason is compared separately,
// through the row's lines.
const auto refused = [](const ROSNode& n) { EXPECT_TRUE(n.lidar_configs_.empty()); };

// Reads the parameters below ~ns, the same namespace that the test's own handle writes to. The
// node comes back by value, so a check sees its finished state.
ROSNode parse(const std::string& ns) {
  ROSNode node;
  node.private_nh_ = std::make_shared<ros::NodeHandle>("~" + ns);
  // Gives the topic a known value before the parse, for the first row to compare with afterwards.
  node.common_.fusion_topic = "";
  node.parseParams();
  return node;
}

}  // namespace

TEST(ParseParamsTest, Table) {
  // Expected records stand in the order in which the reader looks at the parameters, not the order
  // in which a row sets them: the pose row sets yaw before x, yet the record for x comes first.
  const std::vector<Case> cases = {
      {"none", [](ros::NodeHandle&) {},
       [](const ROSNode& n) {
         EXPECT_EQ(n.common_.log_level, "info");
         EXPECT_FALSE(n.common_.fusion_enable);
         EXPECT_EQ(n.common_.fusion_topic, "");
         // Guards the access to element 0. A failed ASSERT leaves only this lambda, so the loop
         // still compares the log lines and goes on to the next row.
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         const vantor::LidarConfig& c = n.lidar_configs_[0];
         // Relative topics, unlike the YAML defaults.
         vantortest::expect_default_lidar_config(c, "");
       }},
      {"all",
       [](ros::NodeHandle& nh) {
         nh.setParam("log_level", std::string("warn"));
         nh.setParam("fusion_enable", true);  // no fusion without a YAML file
         nh.setParam("replay_rosbag", true);
         nh.setParam("packet_mode", true);
         nh.setParam("aggregate_num", 5);
         nh.setParam("frame_id", std::string("f"));
         nh.setParam("packet_topic", std::string("/p"));
         nh.setParam("frame_topic", std::string("/q"));
         nh.setParam("lidar_name", std::string("n"));
         nh.setParam("lidar_ip", std::string("127.0.0.1"));
         nh.setParam("port", 9000);
         nh.setParam("udp_port", -1);
         nh.setParam("reflectance_mode", false);
         nh.setParam("multiple_return", 2);
         nh.setParam("continue_live", true);
         nh.setParam("pcap_file", std::string("/a.pcap"));
         nh.setParam("hv_table_file", std::string("/t"));
         nh.setParam("packet_rate", 7);
         nh.setParam("file_rewind", 2);
         // The fractions in this row (100.5, 1.5, 0.5, 0.25, 0.125) are exact in binary, so the
         // checks can compare with EXPECT_EQ and need no tolerance.
         nh.setParam("max_range", 100.5);
         nh.setParam("min_range", 1.5);
         nh.setParam("name_value_pairs", std::string("a/b=1"));
         nh.setParam("coordinate_mode", 4);
         nh.setParam("transform_enable", true);
         nh.setParam("x", 1.0);
         nh.setParam("y", 2.0);
         nh.setParam("z", 3.0);
         nh.setParam("pitch", 0.5);
         nh.setParam("yaw", 0.25);
         nh.setParam("roll", 0.125);
         nh.setParam("transform_matrix", std::string("1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1"));
       },
       [](const ROSNode& n) {
         EXPECT_EQ(n.common_.log_level, "warn");
         EXPECT_FALSE(n.common_.fusion_enable);
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         const vantor::LidarConfig& c = n.lidar_configs_[0];
         EXPECT_TRUE(c.replay_rosbag);
         EXPECT_TRUE(c.packet_mode);
         EXPECT_EQ(c.aggregate_num, 5);
         EXPECT_EQ(c.frame_id, "f");
         EXPECT_EQ(c.packet_topic, "/p");
         EXPECT_EQ(c.frame_topic, "/q");
         EXPECT_EQ(c.lidar_name, "n");
         EXPECT_EQ(c.lidar_ip, "127.0.0.1");
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.udp_port, -1);
         EXPECT_FALSE(c.reflectance_mode);
         EXPECT_EQ(c.multiple_return, 2);
         EXPECT_TRUE(c.continue_live);
         EXPECT_EQ(c.pcap_file, "/a.pcap");
         EXPECT_EQ(c.hv_table_file, "/t");
         EXPECT_EQ(c.packet_rate, 7);
         EXPECT_EQ(c.file_rewind, 2);
         EXPECT_EQ(c.max_range, 100.5);
         EXPECT_EQ(c.min_range, 1.5);
         EXPECT_EQ(c.name_value_pairs, "a/b=1");
         EXPECT_EQ(c.coordinate_mode, 4);
         EXPECT_TRUE(c.transform_enable);
         EXPECT_EQ(c.x, 1.0);
         EXPECT_EQ(c.y, 2.0);
         EXPECT_EQ(c.z, 3.0);
         EXPECT_EQ(c.pitch, 0.5);
         EXPECT_EQ(c.yaw, 0.25);
         EXPECT_EQ(c.roll, 0.125);
         EXPECT_EQ(c.transform_matrix, "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1");
       }},
      // A parameter that does not read as the field's type counts as absent.
      {"wrong_types",
       [](ros::NodeHandle& nh) {
         nh.setParam("log_level", 3);
         // Text here falls back to 8010 with a warning and the lidar is kept, while a number out
         // of range, as in udp_port_high, refuses the lidar.
         nh.setParam("udp_port", std::string("abc"));
         nh.setParam("reflectance_mode", 0);
         nh.setParam("max_range", std::string("far"));
         nh.setParam("frame_id", 5);
         nh.setParam("continue_live", std::string("true"));
       },
       [](const ROSNode& n) {
         EXPECT_EQ(n.common_.log_level, "info");
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         const vantor::LidarConfig& c = n.lidar_configs_[0];
         EXPECT_EQ(c.udp_port, 8010);
         // The default is true, so a 0 read as false would show here; likewise the text "true"
         // would turn continue_live on, whose default is false.
         EXPECT_TRUE(c.reflectance_mode);
         EXPECT_EQ(c.max_range, 2000.0);
         EXPECT_EQ(c.frame_id, "vantor");
         EXPECT_FALSE(c.continue_live);
       },
       {{4, "parameter ~log_level: '3' is not a text, using 'info'"},
        {4, "parameter ~frame_id: '5' is not a text, using 'vantor'"},
        {4, "parameter ~udp_port: 'abc' is not an integer, using 8010"},
        {4, "parameter ~reflectance_mode: '0' is not true or false, using true"},
        {4, "parameter ~continue_live: 'true' is not true or false, using false"},
        {4, "parameter ~max_range: 'far' is not a number, using 2000"}}},
      // roscpp rounds a floating-point value for an integer, but not one that does not fit.
      {"too_big",
       [](ros::NodeHandle& nh) {
         // Above 2147483647, the largest 32-bit integer, so it is passed as a double; the field
         // keeps its default of 20. The next value tests the negative side.
         nh.setParam("aggregate_num", 99999999999.0);
         nh.setParam("file_rewind", -1e300);
         // Fits after rounding: 2.5 becomes 3, and the row expects no record for it.
         nh.setParam("packet_rate", 2.5);
       },
       [](const ROSNode& n) {
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         EXPECT_EQ(n.lidar_configs_[0].aggregate_num, 20);
         EXPECT_EQ(n.lidar_configs_[0].file_rewind, 0);
         EXPECT_EQ(n.lidar_configs_[0].packet_rate, 3);
       },
       {{4, "parameter ~aggregate_num: '99999999999' does not fit a 32-bit integer, using 20"},
        {4, "parameter ~file_rewind: '-1e+300' does not fit a 32-bit integer, using 0"}}},
      // A port out of range, a mounting pose or matrix that does not parse: no lidar.
      {"port_negative", [](ros::NodeHandle& nh) { nh.setParam("port", -1); }, refused,
       {{2, "parameter ~port: '-1' is not a port (0 to 65535), the lidar is not started"}}},
      {"udp_port_high", [](ros::NodeHandle& nh) { nh.setParam("udp_port", 70000); }, refused,
       {{2, "parameter ~udp_port: '70000' is not a port (0 to 65535, or negative for TCP), the "
            "lidar is not started"}}},
      {"port_beyond_int",
       [](ros::NodeHandle& nh) { nh.setParam("port", 99999999999.0); }, refused,
       {{2, "parameter ~port: '99999999999' is not a port (0 to 65535), the lidar is not started"}}},
      {"tcp", [](ros::NodeHandle& nh) { nh.setParam("udp_port", -1); },
       [](const ROSNode& n) {
         // A negative udp_port is valid and selects TCP, whereas the same -1 for port refuses the
         // lidar in port_negative.
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         EXPECT_EQ(n.lidar_configs_[0].udp_port, -1);
       }},
      {"pose",
       [](ros::NodeHandle& nh) {
         // NaN and infinity do read as doubles, so a type check alone would let them through; they
         // are refused for not being finite. All three faults are expected in the log, so the
         // reader must not stop at the first.
         nh.setParam("yaw", std::numeric_limits<double>::quiet_NaN());
         nh.setParam("x", std::string("left"));
         nh.setParam("roll", std::numeric_limits<double>::infinity());
       },
       refused,
       {{2, "parameter ~x: 'left' is not a number, the lidar is not started"},
        {2, "parameter ~yaw: 'nan' is not a finite number, the lidar is not started"},
        {2, "parameter ~roll: 'inf' is not a finite number, the lidar is not started"}}},
      {"matrix", [](ros::NodeHandle& nh) { nh.setParam("transform_matrix", std::string("1,0")); },
       refused,
       {{2, "parameter ~transform_matrix: '1,0' does not parse as a mounting matrix (12 or 16 "
            "finite numbers row by row, each followed by a separator such as a comma), the lidar "
            "is not started"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    ros::NodeHandle nh(std::string("~") + c.ns);
    c.set(nh);
    // Declared outside the block so that the records outlive the capture, which gives up the
    // logger's callback at the closing brace.
    std::vector<std::pair<int, std::string>> lines;
    {
      // Must exist before the parse, or its records are lost. The filter matches the source file
      // name, so records from other sources do not disturb the comparison.
      vantortest::LogCapture capture({"yaml_tools"});
      c.check(parse(c.ns));
      for (const vantortest::Record& r : capture.records()) lines.emplace_back(r.level, r.text);
    }
    // Compares level, text, order and number of records, so an extra or missing one fails too.
    EXPECT_EQ(lines, c.lines);
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Has to come before the tests, since they create node handles. No spinner is needed: parameters
  // are set and read by direct calls to the master, not through callbacks.
  ros::init(argc, argv, "parse_params_test");
  return RUN_ALL_TESTS();
}
