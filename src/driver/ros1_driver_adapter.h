// The node object: reads the node's configuration from its private parameters or from a
// YAML file.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include <ros/ros.h>

#include "yaml_tools.h"

class ROSNode {
 public:
  // The single-lidar configuration from the private parameters (through `private_nh_`):
  // sets the common log level, turns the fusion off and appends one LidarConfig. A
  // parameter that is missing or does not read as the field's type takes its default.
  void parseParams();

  int32_t lidar_num_ = 0;
  std::shared_ptr<ros::NodeHandle> nh_;
  std::shared_ptr<ros::NodeHandle> private_nh_;
  vantor::CommonConfig common_;
  std::vector<vantor::LidarConfig> lidar_configs_;
};
