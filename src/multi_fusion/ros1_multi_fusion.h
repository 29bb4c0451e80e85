// Fusion of the frames of two to five lidars into one cloud: the per-lidar frame topics are
// paired by time stamp and each matched set is published as one cloud on the fusion topic.
#pragma once

#include <memory>
#include <vector>

#include <message_filters/subscriber.h>
#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "yaml_tools.h"

namespace vantor {

class MultiFusion {
 public:
  using Cloud = sensor_msgs::PointCloud2;
  using CloudSubscriber = message_filters::Subscriber<Cloud>;
  template <typename... Inputs>
  using Approximate = message_filters::sync_policies::ApproximateTime<Inputs...>;
  using Policy2 = Approximate<Cloud, Cloud>;
  using Policy3 = Approximate<Cloud, Cloud, Cloud>;
  using Policy4 = Approximate<Cloud, Cloud, Cloud, Cloud>;
  using Policy5 = Approximate<Cloud, Cloud, Cloud, Cloud, Cloud>;
  using Sync2 = message_filters::Synchronizer<Policy2>;
  using Sync3 = message_filters::Synchronizer<Policy3>;
  using Sync4 = message_filters::Synchronizer<Policy4>;
  using Sync5 = message_filters::Synchronizer<Policy5>;

  // Advertises `common.fusion_topic` on `nh` and, for two to five configurations, subscribes
  // to their `frame_topic`s in order and pairs them; any other count logs
  // "Invalid lidar_num: %d" and leaves the fusion silent.
  MultiFusion(std::shared_ptr<ros::NodeHandle> nh, std::vector<LidarConfig> configs,
              CommonConfig common);
  ~MultiFusion();

  MultiFusion(const MultiFusion&) = delete;
  MultiFusion& operator=(const MultiFusion&) = delete;

  // One matched set, in configuration order (m1 from the first lidar): publishes the points
  // of m1, m2, ... in that order as one cloud with m1's header.
  void callback_2(const sensor_msgs::PointCloud2ConstPtr& m1,
                  const sensor_msgs::PointCloud2ConstPtr& m2);
  void callback_3(const sensor_msgs::PointCloud2ConstPtr& m1,
                  const sensor_msgs::PointCloud2ConstPtr& m2,
                  const sensor_msgs::PointCloud2ConstPtr& m3);
  void callback_4(const sensor_msgs::PointCloud2ConstPtr& m1,
                  const sensor_msgs::PointCloud2ConstPtr& m2,
                  const sensor_msgs::PointCloud2ConstPtr& m3,
                  const sensor_msgs::PointCloud2ConstPtr& m4);
  void callback_5(const sensor_msgs::PointCloud2ConstPtr& m1,
                  const sensor_msgs::PointCloud2ConstPtr& m2,
                  const sensor_msgs::PointCloud2ConstPtr& m3,
                  const sensor_msgs::PointCloud2ConstPtr& m4,
                  const sensor_msgs::PointCloud2ConstPtr& m5);

 private:
  void fuse(const sensor_msgs::PointCloud2ConstPtr* msgs, int n);

  std::shared_ptr<ros::NodeHandle> nh_;
  ros::Publisher pub_;
  int lidar_num_ = 0;
  std::vector<std::shared_ptr<CloudSubscriber>> subs_;
  std::shared_ptr<Sync2> sync2_;
  std::shared_ptr<Sync3> sync3_;
  std::shared_ptr<Sync4> sync4_;
  std::shared_ptr<Sync5> sync5_;
};

}  // namespace vantor
