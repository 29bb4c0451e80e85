// Multi-lidar fusion against a real master (run by rostest): frame clouds are published on the
// lidars' frame topics and the fused clouds are read back from the fusion topic. Every case
// has topics of its own.
#include <gtest/gtest.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Log.h>
#include <sensor_msgs/PointCloud2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "point_types.h"
#include "ros1_multi_fusion.h"

namespace {

using Clock = std::chrono::steady_clock;
using CloudPtr = sensor_msgs::PointCloud2ConstPtr;

const ros::Time kStamp(1700000000, 123456789);  // not a whole number of microseconds

// Messages of one topic, kept in order of receipt.
template <typename Msg>
class Sink {
 public:
  Sink(ros::NodeHandle& nh, const std::string& topic)
      : sub_(nh.subscribe(topic, 200, &Sink::onMessage, this)) {}

  // Waits up to `seconds` until `pred` holds for the received messages.
  bool waitFor(const std::function<bool(const std::vector<typename Msg::ConstPtr>&)>& pred,
               double seconds = 10.0) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    return cv_.wait_until(lock, deadline, [&] { return pred(msgs_); });
  }
  bool waitCount(size_t n, double seconds = 10.0) {
    return waitFor([n](const std::vector<typename Msg::ConstPtr>& m) { return m.size() >= n; },
                   seconds);
  }
  std::vector<typename Msg::ConstPtr> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return msgs_;
  }

 private:
  void onMessage(const typename Msg::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.push_back(msg);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<typename Msg::ConstPtr> msgs_;
  ros::Subscriber sub_;
};

bool rosoutHas(const std::vector<rosgraph_msgs::Log::ConstPtr>& logs, const std::string& text,
               uint8_t level) {
  return std::any_of(logs.begin(), logs.end(), [&](const rosgraph_msgs::Log::ConstPtr& l) {
    return l->level == level && l->msg.find(text) != std::string::npos;
  });
}

// The point j of lidar l (1-based) in set k.
vantor::PointXYZIT expectedPoint(int l, int k, int j) {
  vantor::PointXYZIT p{};
  p.x = float(l * 1000 + j);
  p.y = float(k);
  p.z = -float(j);
  p.timestamp = 1.7e9 + k * 0.1 + j * 1e-6;
  p.intensity = float(j % 256) + 0.5f;
  p.flags = uint8_t(l);
  p.elongation = uint8_t(j % 16);
  p.scan_id = uint16_t(j % 128);
  p.scan_idx = uint16_t(j);
  p.is_2nd_return = uint8_t(j & 1);
  return p;
}

enum class Layout {
  kPoint,  // the adapters' layout (vantor::PointXYZIT as PCL writes it)
  kOther,  // other field order and point size, two rows with padding after each
};

template <typename T>
void put(std::vector<uint8_t>& data, size_t at, T v) {
  std::memcpy(&data[at], &v, sizeof v);
}

sensor_msgs::PointCloud2Ptr makeCloud(Layout layout, int l, int k, int n,
                                      const std::string& frame_id, ros::Time stamp,
                                      bool dense = true) {
  auto msg = boost::make_shared<sensor_msgs::PointCloud2>();
  if (layout == Layout::kPoint) {
    pcl::PointCloud<vantor::PointXYZIT> cloud;
    for (int j = 0; j < n; ++j) cloud.push_back(expectedPoint(l, k, j));
    pcl::toROSMsg(cloud, *msg);
  } else {
    auto field = [](const char* name, uint32_t offset, uint8_t type) {
      sensor_msgs::PointField f;
      f.name = name;
      f.offset = offset;
      f.datatype = type;
      f.count = 1;
      return f;
    };
    using PF = sensor_msgs::PointField;
    msg->fields = {field("intensity", 0, PF::FLOAT32), field("x", 4, PF::FLOAT32),
                   field("y", 8, PF::FLOAT32),         field("z", 12, PF::FLOAT32),
                   field("timestamp", 16, PF::FLOAT64), field("scan_idx", 24, PF::UINT16),
                   field("scan_id", 26, PF::UINT16),   field("flags", 28, PF::UINT8),
                   field("elongation", 29, PF::UINT8), field("is_2nd_return", 30, PF::UINT8)};
    msg->point_step = 32;
    msg->height = 2;
    msg->width = uint32_t(n / 2);
    msg->row_step = msg->width * msg->point_step + 16;
    msg->data.assign(size_t(msg->row_step) * msg->height, 0xee);
    for (int j = 0; j < n; ++j) {
      const size_t at = size_t(j / msg->width) * msg->row_step + (j % msg->width) * 32;
      const vantor::PointXYZIT p = expectedPoint(l, k, j);
      put(msg->data, at + 0, p.intensity);
      put(msg->data, at + 4, p.x);
      put(msg->data, at + 8, p.y);
      put(msg->data, at + 12, p.z);
      put(msg->data, at + 16, p.timestamp);
      put(msg->data, at + 24, p.scan_idx);
      put(msg->data, at + 26, p.scan_id);
      put(msg->data, at + 28, p.flags);
      put(msg->data, at + 29, p.elongation);
      put(msg->data, at + 30, p.is_2nd_return);
    }
  }
  msg->is_dense = dense;
  msg->header.frame_id = frame_id;
  msg->header.stamp = stamp;
  return msg;
}

// Checks that `fused` holds the points of set k of lidars 1..sizes.size() in that order, in
// the adapters' layout, as one row.
void expectFused(const sensor_msgs::PointCloud2& fused, const std::vector<int>& sizes, int k) {
  int total = 0;
  for (int n : sizes) total += n;
  sensor_msgs::PointCloud2 layout;
  pcl::toROSMsg(pcl::PointCloud<vantor::PointXYZIT>(), layout);
  EXPECT_EQ(fused.width, uint32_t(total));
  EXPECT_EQ(fused.height, 1u);
  EXPECT_EQ(fused.point_step, 48u);
  EXPECT_EQ(fused.row_step, uint32_t(total) * 48u);
  ASSERT_EQ(fused.data.size(), size_t(total) * 48u);
  ASSERT_EQ(fused.fields.size(), layout.fields.size());
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    EXPECT_EQ(fused.fields[i].name, layout.fields[i].name);
    EXPECT_EQ(fused.fields[i].offset, layout.fields[i].offset);
    EXPECT_EQ(fused.fields[i].datatype, layout.fields[i].datatype);
  }
  pcl::PointCloud<vantor::PointXYZIT> cloud;
  pcl::fromROSMsg(fused, cloud);
  ASSERT_EQ(cloud.size(), size_t(total));
  size_t at = 0;
  for (size_t l = 0; l < sizes.size(); ++l) {
    for (int j = 0; j < sizes[l]; ++j, ++at) {
      const vantor::PointXYZIT e = expectedPoint(int(l) + 1, k, j);
      const vantor::PointXYZIT& p = cloud[at];
      const bool same = p.x == e.x && p.y == e.y && p.z == e.z && p.timestamp == e.timestamp &&
                        p.intensity == e.intensity && p.flags == e.flags &&
                        p.elongation == e.elongation && p.scan_id == e.scan_id &&
                        p.scan_idx == e.scan_idx && p.is_2nd_return == e.is_2nd_return;
      ASSERT_TRUE(same) << "point " << at << " (lidar " << l + 1 << ", index " << j << ")";
    }
  }
}

// Waits until `pub` has a subscriber.
bool connected(const ros::Publisher& pub) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (pub.getNumSubscribers() == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fusion under test with publishers on its lidars' frame topics.
struct Rig {
  Rig(const std::string& ns, int lidars, ros::NodeHandle& nh) : nh_(nh) {
    vantor::CommonConfig common;
    common.fusion_enable = true;
    common.fusion_topic = ns + "/fused";
    std::vector<vantor::LidarConfig> configs(lidars);
    for (int i = 0; i < lidars; ++i) {
      configs[i].index = i;
      configs[i].frame_topic = ns + "/lidar" + std::to_string(i + 1);
      pubs.push_back(nh.advertise<sensor_msgs::PointCloud2>(configs[i].frame_topic, 20));
    }
    sink = std::make_unique<Sink<sensor_msgs::PointCloud2>>(nh, common.fusion_topic);
    fusion = std::make_unique<vantor::MultiFusion>(std::make_shared<ros::NodeHandle>(nh),
                                                   configs, common);
  }
  bool connected() {
    return std::all_of(pubs.begin(), pubs.end(), [](const ros::Publisher& p) { return ::connected(p); });
  }

  ros::NodeHandle& nh_;
  std::vector<ros::Publisher> pubs;
  std::unique_ptr<Sink<sensor_msgs::PointCloud2>> sink;
  std::unique_ptr<vantor::MultiFusion> fusion;
};

class MultiFusionTest : public ::testing::Test {
 protected:
  ros::NodeHandle nh_;
};

TEST_F(MultiFusionTest, ThreeLidarsGiveOneCloudInLidarOrderWithFirstHeader) {
  struct Case {
    const char* name;
    std::vector<Layout> layouts;
    std::vector<ros::Duration> offsets;  // stamp of each lidar after kStamp
    std::vector<bool> dense;
  };
  const ros::Duration none(0.0), later(0.004), latest(0.009);
  const std::vector<Case> cases = {
      {"adapter_layout", {Layout::kPoint, Layout::kPoint, Layout::kPoint}, {none, none, none},
       {true, true, true}},
      {"other_layout", {Layout::kOther, Layout::kOther, Layout::kOther}, {none, none, none},
       {true, true, true}},
      {"mixed_layouts_newer_stamps", {Layout::kPoint, Layout::kOther, Layout::kPoint},
       {none, latest, later}, {true, true, true}},
      {"adapter_layout_newer_stamps_not_dense", {Layout::kPoint, Layout::kPoint, Layout::kPoint},
       {none, later, latest}, {true, false, true}},
  };
  const std::vector<int> sizes = {100, 200, 300};
  const char* frames[] = {"lidar_front", "lidar_left", "lidar_right"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("/three_") + c.name, 3, nh_);
    ASSERT_TRUE(rig.connected());
    // A second set follows the first: with unequal stamps the synchroniser settles a set only
    // once a later message shows that no better match can come.
    for (int k = 0; k < 2; ++k) {
      for (int l = 0; l < 3; ++l) {
        const ros::Time stamp = kStamp + ros::Duration(0.1 * k) + c.offsets[l];
        rig.pubs[l].publish(makeCloud(c.layouts[l], l + 1, k, sizes[l], frames[l], stamp,
                                      c.dense[l]));
      }
    }
    ASSERT_TRUE(rig.sink->waitCount(1));
    const sensor_msgs::PointCloud2& fused = *rig.sink->messages()[0];
    EXPECT_EQ(fused.header.frame_id, "lidar_front");
    EXPECT_EQ(fused.header.stamp, kStamp);
    EXPECT_EQ(fused.is_dense, c.dense[1]);
    expectFused(fused, sizes, 0);
  }
}

TEST_F(MultiFusionTest, OneOrSixLidarsLogAnErrorAndPublishNothing) {
  Sink<rosgraph_msgs::Log> rosout(nh_, "/rosout");
  for (int lidars : {1, 6}) {
    SCOPED_TRACE(lidars);
    const std::string ns = "/invalid" + std::to_string(lidars);
    Rig rig(ns, lidars, nh_);
    const std::string text = "Invalid lidar_num: " + std::to_string(lidars);
    EXPECT_TRUE(rosout.waitFor([&](const std::vector<rosgraph_msgs::Log::ConstPtr>& logs) {
      return rosoutHas(logs, text, rosgraph_msgs::Log::ERROR);
    }));
    // The fusion topic is advertised, but nobody listens to the frame topics.
    ros::master::V_TopicInfo topics;
    ASSERT_TRUE(ros::master::getTopics(topics));
    EXPECT_TRUE(std::any_of(topics.begin(), topics.end(), [&](const ros::master::TopicInfo& t) {
      return t.name == ns + "/fused";
    }));
    for (ros::Publisher& p : rig.pubs) EXPECT_EQ(p.getNumSubscribers(), 0u);

    // A working fusion on the first frame topic and one more: once its cloud is back, the
    // sets published on the frame topics have been handled.
    vantor::CommonConfig common;
    common.fusion_topic = ns + "/sentinel_fused";
    std::vector<vantor::LidarConfig> configs(2);
    configs[0].frame_topic = ns + "/lidar1";
    configs[1].frame_topic = ns + "/sentinel";
    Sink<sensor_msgs::PointCloud2> sentinel_out(nh_, common.fusion_topic);
    vantor::MultiFusion sentinel(std::make_shared<ros::NodeHandle>(nh_), configs, common);
    ros::Publisher extra = nh_.advertise<sensor_msgs::PointCloud2>(ns + "/sentinel", 20);
    EXPECT_EQ(rig.pubs[0].getNumSubscribers(), 1u);  // the sentinel only
    ASSERT_TRUE(connected(extra));
    for (int l = 0; l < lidars; ++l) {
      rig.pubs[l].publish(makeCloud(Layout::kPoint, l + 1, 0, 10, "f", kStamp));
    }
    extra.publish(makeCloud(Layout::kPoint, 2, 0, 10, "f", kStamp));
    ASSERT_TRUE(sentinel_out.waitCount(1));
    EXPECT_TRUE(rig.sink->messages().empty());
  }
}

TEST_F(MultiFusionTest, MalformedCloudDropsItsSetAndTheNextSetIsFused) {
  struct Case {
    const char* name;
    std::function<void(sensor_msgs::PointCloud2&)> spoil;
  };
  const std::vector<Case> cases = {
      {"data_shorter_than_declared", [](sensor_msgs::PointCloud2& m) { m.data.resize(m.data.size() - 1); }},
      {"rows_shorter_than_points", [](sensor_msgs::PointCloud2& m) { m.row_step = m.width * m.point_step - 1; }},
      {"height_beyond_data", [](sensor_msgs::PointCloud2& m) { m.height = 5; }},
      {"field_past_point_end", [](sensor_msgs::PointCloud2& m) { m.fields.back().offset = m.point_step; }},
  };
  Sink<rosgraph_msgs::Log> rosout(nh_, "/rosout");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("/malformed_") + c.name, 2, nh_);
    ASSERT_TRUE(rig.connected());
    int k = 0;
    for (Layout layout : {Layout::kPoint, Layout::kOther}) {
      const ros::Time stamp = kStamp - ros::Duration(0.2) + ros::Duration(0.1 * k++);
      auto bad = makeCloud(layout, 2, 0, 50, "b", stamp);
      c.spoil(*bad);
      rig.pubs[0].publish(makeCloud(layout, 1, 0, 40, "a", stamp));
      rig.pubs[1].publish(bad);
    }
    const ros::Time next = kStamp + ros::Duration(0.1);
    rig.pubs[0].publish(makeCloud(Layout::kPoint, 1, 1, 40, "a", next));
    rig.pubs[1].publish(makeCloud(Layout::kPoint, 2, 1, 50, "b", next));
    ASSERT_TRUE(rig.sink->waitCount(1));
    const std::vector<CloudPtr> out = rig.sink->messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->header.stamp, next);
    expectFused(*out[0], {40, 50}, 1);
  }
  // Repeats are throttled: at least the first drop is on /rosout.
  EXPECT_TRUE(rosout.waitFor([](const std::vector<rosgraph_msgs::Log::ConstPtr>& logs) {
    return rosoutHas(logs, "fusion set dropped", rosgraph_msgs::Log::ERROR);
  }));
}

// Five lidars at 10 Hz with a few milliseconds between their stamps: every set is fused, in
// order. The run is 5 s (50 sets) rather than the half minute of a field check: each set goes
// through the same pairing, so a longer run adds test time, not coverage.
TEST_F(MultiFusionTest, FiveLidarsAtTenHertzFuseEverySet) {
  constexpr int kSets = 50;
  Rig rig("/five", 5, nh_);
  ASSERT_TRUE(rig.connected());
  const std::vector<int> sizes = {30, 40, 50, 60, 70};
  ros::WallRate rate(10.0);
  // One set more than counted: the last set is settled by the one after it.
  for (int k = 0; k <= kSets; ++k) {
    const ros::Time base = kStamp + ros::Duration(0.1 * k);
    for (int l = 0; l < 5; ++l) {
      rig.pubs[l].publish(makeCloud(Layout::kPoint, l + 1, k, sizes[l],
                                    "lidar" + std::to_string(l + 1),
                                    base + ros::Duration(0.002 * ((l * 3 + k) % 5))));
    }
    rate.sleep();
  }
  ASSERT_TRUE(rig.sink->waitCount(kSets));
  const std::vector<CloudPtr> out = rig.sink->messages();
  ASSERT_GE(out.size(), size_t(kSets));
  for (int k = 0; k < kSets; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k]->header.frame_id, "lidar1");
    EXPECT_EQ(out[k]->header.stamp,
              kStamp + ros::Duration(0.1 * k) + ros::Duration(0.002 * (k % 5)));
    expectFused(*out[k], sizes, k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "multi_fusion_test");
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
