// The lidar configuration that a reader gives when none of its keys is set, checked field
// by field against the values written out here (not against the struct's own defaults).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "yaml_tools.h"

namespace vantortest {

// `topic_prefix` starts both topics: "/" from the YAML reader, "" from the node's
// parameters. The index is set by the node, so it is left to the caller.
inline void expect_default_lidar_config(const vantor::LidarConfig& c,
                                        const std::string& topic_prefix) {
  EXPECT_FALSE(c.replay_rosbag);
  EXPECT_FALSE(c.packet_mode);
  EXPECT_EQ(c.aggregate_num, 20);
  EXPECT_EQ(c.frame_id, "vantor");
  EXPECT_EQ(c.packet_topic, topic_prefix + "qr_packets");
  EXPECT_EQ(c.frame_topic, topic_prefix + "qr_points");
  EXPECT_EQ(c.lidar_name, "vantor");
  EXPECT_EQ(c.lidar_ip, vantor::kDefaultLidarIp);
  EXPECT_EQ(c.port, 8010);
  EXPECT_EQ(c.udp_port, 8010);
  EXPECT_TRUE(c.reflectance_mode);
  EXPECT_EQ(c.multiple_return, 1);
  EXPECT_FALSE(c.continue_live);
  EXPECT_EQ(c.pcap_file, "");
  EXPECT_EQ(c.hv_table_file, "");
  EXPECT_EQ(c.packet_rate, 10000);
  EXPECT_EQ(c.file_rewind, 0);
  EXPECT_EQ(c.max_range, 2000.0);
  EXPECT_EQ(c.min_range, 0.4);
  EXPECT_EQ(c.name_value_pairs, "");
  EXPECT_EQ(c.coordinate_mode, 3);
  EXPECT_FALSE(c.transform_enable);
  EXPECT_EQ(c.x, 0.0);
  EXPECT_EQ(c.y, 0.0);
  EXPECT_EQ(c.z, 0.0);
  EXPECT_EQ(c.pitch, 0.0);
  EXPECT_EQ(c.yaw, 0.0);
  EXPECT_EQ(c.roll, 0.0);
  EXPECT_EQ(c.transform_matrix, "");
}

}  // namespace vantortest
