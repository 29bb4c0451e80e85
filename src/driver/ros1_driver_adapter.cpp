// The node object.
#include "ros1_driver_adapter.h"

#include <string>

namespace {

// `out` = the private parameter `key` when it exists and reads as T, else `fallback`.
template <typename T>
void read_param(ros::NodeHandle& nh, const char* key, T& out, const T& fallback) {
  T value;
  if (nh.hasParam(key) && nh.getParam(key, value)) {
    out = value;
  } else {
    out = fallback;
  }
}

void read_param(ros::NodeHandle& nh, const char* key, std::string& out, const char* fallback) {
  read_param<std::string>(nh, key, out, std::string(fallback));
}

}  // namespace

void ROSNode::parseParams() {
  ros::NodeHandle& nh = *private_nh_;
  read_param(nh, "log_level", common_.log_level, "info");
  common_.fusion_enable = false;

  vantor::LidarConfig c;
  read_param(nh, "replay_rosbag", c.replay_rosbag, false);
  read_param(nh, "packet_mode", c.packet_mode, false);
  read_param(nh, "aggregate_num", c.aggregate_num, 20);
  read_param(nh, "frame_id", c.frame_id, "vantor");
  read_param(nh, "packet_topic", c.packet_topic, "qr_packets");
  read_param(nh, "frame_topic", c.frame_topic, "qr_points");
  read_param(nh, "lidar_name", c.lidar_name, "vantor");
  read_param(nh, "lidar_ip", c.lidar_ip, vantor::kDefaultLidarIp);
  read_param(nh, "port", c.port, 8010);
  read_param(nh, "udp_port", c.udp_port, 8010);
  read_param(nh, "reflectance_mode", c.reflectance_mode, true);
  read_param(nh, "multiple_return", c.multiple_return, 1);
  read_param(nh, "continue_live", c.continue_live, false);
  read_param(nh, "pcap_file", c.pcap_file, "");
  read_param(nh, "hv_table_file", c.hv_table_file, "");
  read_param(nh, "packet_rate", c.packet_rate, 10000);
  read_param(nh, "file_rewind", c.file_rewind, 0);
  read_param(nh, "max_range", c.max_range, 2000.0);
  read_param(nh, "min_range", c.min_range, 0.4);
  read_param(nh, "name_value_pairs", c.name_value_pairs, "");
  read_param(nh, "coordinate_mode", c.coordinate_mode, 3);
  read_param(nh, "transform_enable", c.transform_enable, false);
  read_param(nh, "x", c.x, 0.0);
  read_param(nh, "y", c.y, 0.0);
  read_param(nh, "z", c.z, 0.0);
  read_param(nh, "pitch", c.pitch, 0.0);
  read_param(nh, "yaw", c.yaw, 0.0);
  read_param(nh, "roll", c.roll, 0.0);
  read_param(nh, "transform_matrix", c.transform_matrix, "");
  lidar_configs_.push_back(c);
}
