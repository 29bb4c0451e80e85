// The single-lidar configuration from the node's private parameters, against a real master
// (run by rostest). Each case keeps its parameters under a namespace of its own.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <functional>
#include <string>

#include "lidar_config_defaults.h"
#include "ros1_driver_adapter.h"

namespace {

// One row of the table: `set` writes parameters, `check` inspects the node that parsed them. Since
// `check` returns void, a failing ASSERT in it leaves only that row and the loop goes on to the
// next.
struct Case {
  // Has to be unique in the table: nothing here deletes parameters, so a row that reused a name
  // would also read the keys an earlier row left on the master.
  const char* ns;
  std::function<void(ros::NodeHandle&)> set;
  std::function<void(const ROSNode&)> check;
};

// Runs only the parameter reading: the handle that parseParams() needs is set by hand, to the same
// "~" + ns that the test loop writes to.
ROSNode parse(const std::string& ns) {
  ROSNode node;
  node.private_nh_ = std::make_shared<ros::NodeHandle>("~" + ns);
  // Assigned before parseParams() runs, so the "none" row's check of this field starts from a
  // value fixed here.
  node.common_.fusion_topic = "";
  node.parseParams();
  return node;
}

}  // namespace

TEST(ParseParamsTest, Table) {
  const std::vector<Case> cases = {
      {"none", [](ros::NodeHandle&) {},
       [](const ROSNode& n) {
         EXPECT_EQ(n.common_.log_level, "info");
         EXPECT_FALSE(n.common_.fusion_enable);
         EXPECT_EQ(n.common_.fusion_topic, "");
         // ASSERT rather than EXPECT, because the next line indexes element 0.
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         const vantor::LidarConfig& c = n.lidar_configs_[0];
         // Relative topics, unlike the YAML defaults.
         vantortest::expect_default_lidar_config(c, "");
       }},
      {"all",
       [](ros::NodeHandle& nh) {
         // The values are chosen to stand out from the defaults (aggregate_num 5 against 20, port
         // 9000 against 8010), so a key that is not read fails its check. x, y, z and the three
         // angles also differ among themselves, which shows up a swap.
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
         nh.setParam("transform_matrix", std::string("1,0"));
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
         // A negative port has to come through as given, neither clamped nor replaced by the
         // default 8010.
         EXPECT_EQ(c.udp_port, -1);
         EXPECT_FALSE(c.reflectance_mode);
         EXPECT_EQ(c.multiple_return, 2);
         EXPECT_TRUE(c.continue_live);
         EXPECT_EQ(c.pcap_file, "/a.pcap");
         EXPECT_EQ(c.hv_table_file, "/t");
         EXPECT_EQ(c.packet_rate, 7);
         EXPECT_EQ(c.file_rewind, 2);
         // 100.5, like the other fractions in this row, is exact in binary, so EXPECT_EQ needs no
         // tolerance.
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
         EXPECT_EQ(c.transform_matrix, "1,0");
       }},
      // A parameter that does not read as the field's type counts as absent.
      {"wrong_types",
       [](ros::NodeHandle& nh) {
         nh.setParam("log_level", 3);
         nh.setParam("udp_port", std::string("abc"));
         // Converted to bool, 0 would give false; the check expects the default true, so a silent
         // conversion is noticed.
         nh.setParam("reflectance_mode", 0);
         // Text, not an integer: roscpp reads an integer parameter into a double, so a whole
         // number would not count as a wrong type.
         nh.setParam("max_range", std::string("far"));
         nh.setParam("frame_id", 5);
         nh.setParam("continue_live", std::string("true"));
       },
       [](const ROSNode& n) {
         EXPECT_EQ(n.common_.log_level, "info");
         // Unreadable values cost only their own fields; the lidar itself is still configured.
         ASSERT_EQ(n.lidar_configs_.size(), 1u);
         const vantor::LidarConfig& c = n.lidar_configs_[0];
         EXPECT_EQ(c.udp_port, 8010);
         EXPECT_TRUE(c.reflectance_mode);
         EXPECT_EQ(c.max_range, 2000.0);
         EXPECT_EQ(c.frame_id, "vantor");
         EXPECT_FALSE(c.continue_live);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    ros::NodeHandle nh(std::string("~") + c.ns);
    // Must come before parse(), which reads the parameters once.
    c.set(nh);
    c.check(parse(c.ns));
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Has to precede the first NodeHandle. Unless remapped, the name given here is what "~" resolves
  // to, as in /parse_params_test/all.
  ros::init(argc, argv, "parse_params_test");
  return RUN_ALL_TESTS();
}
