// Multi-lidar fusion.
#include "ros1_multi_fusion.h"

#include <stdint.h>

#include <utility>

#include <boost/make_shared.hpp>
#include <pcl/point_cloud.h>
#include <pcl_conversions/pcl_conversions.h>

#include "point_types.h"

namespace vantor {

namespace {

constexpr uint32_t kQueueSize = 20;

// The fields of a cloud of vantor::PointXYZIT as PCL writes them: the layout of the adapters'
// clouds and of the fused cloud.
const sensor_msgs::PointCloud2& pointLayout() {
  static const sensor_msgs::PointCloud2 layout = [] {
    sensor_msgs::PointCloud2 msg;
    pcl::toROSMsg(pcl::PointCloud<PointXYZIT>(), msg);
    return msg;
  }();
  return layout;
}

uint32_t fieldSize(uint8_t datatype) {
  switch (datatype) {
    case sensor_msgs::PointField::INT8:
    case sensor_msgs::PointField::UINT8:
      return 1;
    case sensor_msgs::PointField::INT16:
    case sensor_msgs::PointField::UINT16:
      return 2;
    case sensor_msgs::PointField::INT32:
    case sensor_msgs::PointField::UINT32:
    case sensor_msgs::PointField::FLOAT32:
      return 4;
    case sensor_msgs::PointField::FLOAT64:
      return 8;
    default:
      return 0;  // never matched by name by the conversion, so never read
  }
}

// Whether the data of `msg` holds every point that its shape declares, and each field lies
// inside its point: a cloud from another process is read only within its own bytes.
bool wellFormed(const sensor_msgs::PointCloud2& msg) {
  const uint64_t points = uint64_t(msg.width) * msg.height;
  if (points == 0) return true;
  if (uint64_t(msg.row_step) < uint64_t(msg.width) * msg.point_step) return false;
  if (msg.data.size() < uint64_t(msg.row_step) * msg.height) return false;
  for (const sensor_msgs::PointField& f : msg.fields) {
    const uint64_t count = f.count == 0 ? 1 : f.count;
    if (uint64_t(f.offset) + fieldSize(f.datatype) * count > msg.point_step) return false;
  }
  return true;
}

bool sameFields(const std::vector<sensor_msgs::PointField>& a,
                const std::vector<sensor_msgs::PointField>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].offset != b[i].offset ||
        a[i].datatype != b[i].datatype || a[i].count != b[i].count) {
      return false;
    }
  }
  return true;
}

// Whether `msg` has exactly the fused cloud's layout with its points back to back, so that
// its data can be appended as it stands.
bool inPointLayout(const sensor_msgs::PointCloud2& msg) {
  const sensor_msgs::PointCloud2& layout = pointLayout();
  return msg.point_step == layout.point_step && !msg.is_bigendian &&
         uint64_t(msg.row_step) == uint64_t(msg.width) * msg.point_step &&
         sameFields(msg.fields, layout.fields);
}

}  // namespace

MultiFusion::MultiFusion(std::shared_ptr<ros::NodeHandle> nh, std::vector<LidarConfig> configs,
                         CommonConfig common)
    : nh_(std::move(nh)), lidar_num_(static_cast<int>(configs.size())) {
  pub_ = nh_->advertise<sensor_msgs::PointCloud2>(common.fusion_topic, kQueueSize, false);
  if (lidar_num_ < 2 || lidar_num_ > 5) {
    ROS_ERROR("Invalid lidar_num: %d", lidar_num_);
    return;
  }
  pointLayout();  // built here, not in the first fusion callback
  subs_.resize(lidar_num_);
  for (int i = 0; i < lidar_num_; ++i) {
    subs_[i] = std::make_shared<CloudSubscriber>(*nh_, configs[i].frame_topic, kQueueSize);
  }
  switch (lidar_num_) {
    case 2:
      sync2_ = std::make_shared<Sync2>(Policy2(kQueueSize), *subs_[0], *subs_[1]);
      sync2_->registerCallback(&MultiFusion::callback_2, this);
      break;
    case 3:
      sync3_ = std::make_shared<Sync3>(Policy3(kQueueSize), *subs_[0], *subs_[1],
                                       *subs_[2]);
      sync3_->registerCallback(&MultiFusion::callback_3, this);
      break;
    case 4:
      sync4_ = std::make_shared<Sync4>(Policy4(kQueueSize), *subs_[0], *subs_[1],
                                       *subs_[2], *subs_[3]);
      sync4_->registerCallback(&MultiFusion::callback_4, this);
      break;
    default:
      sync5_ = std::make_shared<Sync5>(Policy5(kQueueSize), *subs_[0], *subs_[1],
                                       *subs_[2], *subs_[3], *subs_[4]);
      sync5_->registerCallback(&MultiFusion::callback_5, this);
      break;
  }
}

MultiFusion::~MultiFusion() {
  sync5_.reset();
  sync4_.reset();
  sync3_.reset();
  sync2_.reset();
  subs_.clear();
  pub_ = ros::Publisher();
  nh_.reset();
}

void MultiFusion::callback_2(const sensor_msgs::PointCloud2ConstPtr& m1,
                             const sensor_msgs::PointCloud2ConstPtr& m2) {
  const sensor_msgs::PointCloud2ConstPtr msgs[] = {m1, m2};
  fuse(msgs, 2);
}

void MultiFusion::callback_3(const sensor_msgs::PointCloud2ConstPtr& m1,
                             const sensor_msgs::PointCloud2ConstPtr& m2,
                             const sensor_msgs::PointCloud2ConstPtr& m3) {
  const sensor_msgs::PointCloud2ConstPtr msgs[] = {m1, m2, m3};
  fuse(msgs, 3);
}

void MultiFusion::callback_4(const sensor_msgs::PointCloud2ConstPtr& m1,
                             const sensor_msgs::PointCloud2ConstPtr& m2,
                             const sensor_msgs::PointCloud2ConstPtr& m3,
                             const sensor_msgs::PointCloud2ConstPtr& m4) {
  const sensor_msgs::PointCloud2ConstPtr msgs[] = {m1, m2, m3, m4};
  fuse(msgs, 4);
}

void MultiFusion::callback_5(const sensor_msgs::PointCloud2ConstPtr& m1,
                             const sensor_msgs::PointCloud2ConstPtr& m2,
                             const sensor_msgs::PointCloud2ConstPtr& m3,
                             const sensor_msgs::PointCloud2ConstPtr& m4,
                             const sensor_msgs::PointCloud2ConstPtr& m5) {
  const sensor_msgs::PointCloud2ConstPtr msgs[] = {m1, m2, m3, m4, m5};
  fuse(msgs, 5);
}

void MultiFusion::fuse(const sensor_msgs::PointCloud2ConstPtr* msgs, int n) {
  bool shared_layout = true;
  uint64_t total_points = 0;
  for (int i = 0; i < n; ++i) {
    const sensor_msgs::PointCloud2& m = *msgs[i];
    if (!wellFormed(m)) {
      ROS_ERROR_THROTTLE(1.0,
                         "fusion set dropped: cloud of lidar %d (frame_id %s) holds %zu data "
                         "bytes for %u x %u points of %u bytes (row_step %u)",
                         i + 1, m.header.frame_id.c_str(), m.data.size(), m.width, m.height,
                         m.point_step, m.row_step);
      return;
    }
    shared_layout = shared_layout && inPointLayout(m);
    total_points += uint64_t(m.width) * m.height;
  }
  if (total_points > UINT32_MAX) {
    ROS_ERROR_THROTTLE(1.0, "fusion set dropped: %llu points do not fit one cloud",
                       static_cast<unsigned long long>(total_points));
    return;
  }

  boost::shared_ptr<sensor_msgs::PointCloud2> out = boost::make_shared<sensor_msgs::PointCloud2>();
  if (shared_layout) {
    // Every input already has the fused layout with its points back to back: the output's
    // data is built once and each input's points are copied in, in order.
    const sensor_msgs::PointCloud2& layout = pointLayout();
    out->fields = layout.fields;
    out->is_bigendian = false;
    out->point_step = layout.point_step;
    out->height = 1;
    out->width = static_cast<uint32_t>(total_points);
    out->row_step = out->width * out->point_step;
    out->is_dense = true;
    out->data.reserve(size_t(out->row_step));
    for (int i = 0; i < n; ++i) {
      const sensor_msgs::PointCloud2& m = *msgs[i];
      const size_t bytes = size_t(m.row_step) * m.height;
      out->data.insert(out->data.end(), m.data.begin(), m.data.begin() + bytes);
      out->is_dense = out->is_dense && m.is_dense;
    }
  } else {
    pcl::PointCloud<PointXYZIT> fused;
    pcl::PointCloud<PointXYZIT> cloud;
    for (int i = 0; i < n; ++i) {
      pcl::fromROSMsg(*msgs[i], cloud);
      fused += cloud;
    }
    pcl::toROSMsg(fused, *out);
  }
  // The header is set on the message itself: through the PCL cloud the stamp would be cut
  // to microseconds.
  out->header = msgs[0]->header;
  pub_.publish(out);
}

}  // namespace vantor
