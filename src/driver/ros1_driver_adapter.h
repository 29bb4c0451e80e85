// The node object and the ROS adapter of one lidar: reads the node's configuration from its
// private parameters or from a YAML file, builds one adapter (with its driver) per lidar and
// routes the library's log records into rosconsole. The adapter publishes the driver's frames
// as PointCloud2 and, in packet or replay mode, its packets as VantorScan messages, which it
// also subscribes to and turns back into frames.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pcl/point_cloud.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_message.h"
#include "driver_lidar.h"
#include "point_types.h"
#include "ros1_multi_fusion.h"
#include "vantor/VantorScan.h"
#include "yaml_tools.h"

class ROSAdapter {
 public:
  ROSAdapter(const vantor::LidarConfig& config, std::shared_ptr<ros::NodeHandle> nh,
             std::shared_ptr<ros::NodeHandle> private_nh);
  // The packet subscriber and then the driver go first, so neither a spinner thread nor the
  // deliver thread can reach what goes after them.
  ~ROSAdapter();
  ROSAdapter(const ROSAdapter&) = delete;
  ROSAdapter& operator=(const ROSAdapter&) = delete;

  // Advertises and subscribes the lidar's topics and binds the driver's sinks; false when a
  // topic name is refused (logged), in which case nothing is bound.
  bool init();
  void publishFrame(const pcl::PointCloud<vantor::PointXYZIT>& cloud, double ts_start_us);
  void publishPacket(const int8_t* data, size_t length, double ts_start_us, bool new_frame);
  void subscribePacket(const boost::shared_ptr<const vantor::VantorScan>& message);

  vantor::DriverLidar& driver() { return *driver_; }
  // Packets and tables of received messages that were refused, and publications skipped for
  // a stamp out of range.
  uint64_t bad_packets() const { return bad_packets_.load(); }
  uint64_t bad_stamps() const { return bad_stamps_.load(); }

 private:
  // The cloud as a PointCloud2 stamped `ts_s` on frame_pub_; false (throttled WARN) when the
  // stamp is not a ROS time.
  bool publish_cloud_(const pcl::PointCloud<vantor::PointXYZIT>& cloud, double ts_s);
  bool stamp_ok_(double ts_s);

  vantor::LidarConfig config_;
  std::shared_ptr<ros::NodeHandle> nh_;
  std::shared_ptr<ros::NodeHandle> private_nh_;
  std::unique_ptr<vantor::DriverLidar> driver_;
  ros::Publisher frame_pub_;
  ros::Publisher packet_pub_;
  ros::Subscriber packet_sub_;
  boost::shared_ptr<vantor::VantorScan> scan_;
  // The published clouds, built in reused buffers by one thread: the deliver thread in
  // point mode, the spin thread in packet and replay mode.
  vantor::CloudMessages clouds_;
  uint32_t frame_count_ = 0;
  int32_t table_interval_ = 20;
  int32_t packets_in_scan_ = 0;
  std::atomic<uint64_t> bad_packets_{0};
  std::atomic<uint64_t> bad_stamps_{0};
  // Frame index of the packets rebuilt since the last closing scan (-1: none), and frames
  // dropped because they were never closed (spin thread only).
  int64_t rebuild_idx_ = -1;
  uint64_t unclosed_frames_ = 0;
};

class ROSNode {
 public:
  // Builds the node: handles, configuration, log bridge, one adapter per lidar, fusion.
  // 0, or 1 when the configuration cannot be read or a topic is refused (logged; the
  // caller ends the process with that status). A configuration without lidars (also when
  // every lidar was refused) is logged at WARN; the node then runs without lidars.
  int init();
  // The single-lidar configuration from the private parameters (through `private_nh_`):
  // sets the common log level, turns the fusion off and appends one LidarConfig. A
  // parameter that is missing takes its default, as does one that does not read as the
  // field's type (with a WARN line); a port out of range or a mounting pose or matrix that
  // does not parse refuses the lidar (ERROR line), and none is appended.
  void parseParams();
  // The rosconsole end of the log bridge (logger "ros.vantor").
  static void rosLogCallback(int32_t level, const char* header, const char* message);
  // From here on the bridge writes to standard error: rosconsole prints nothing once roscpp
  // has shut down, and the teardown's records would be lost.
  static void closeConsoleBridge();

  int32_t lidar_num_ = 0;
  std::shared_ptr<ros::NodeHandle> nh_;
  std::shared_ptr<ros::NodeHandle> private_nh_;
  vantor::CommonConfig common_;
  std::vector<vantor::LidarConfig> lidar_configs_;
  std::vector<std::unique_ptr<ROSAdapter>> adapters_;
  std::unique_ptr<vantor::MultiFusion> fusion_;
};
