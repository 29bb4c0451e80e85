// The serialised clouds of the node: read back by roscpp's own deserialisation, each must be
// the message PCL's conversion gives for the same cloud (the width and height rule of the
// node applied), and a buffer that someone still holds must never be written again.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <pcl_conversions/pcl_conversions.h>
#include <ros/serialization.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_message.h"
#include "point_types.h"

using vantor::CloudMessages;
using vantor::PointXYZIT;
using vantor::SerializedCloud;

namespace {

using Cloud = pcl::PointCloud<PointXYZIT>;

PointXYZIT point(int i) {
  PointXYZIT p{};
  p.x = 1.5f * i;
  p.y = -2.0f * i;
  p.z = 0.25f + i;
  p.timestamp = 1700000000.0 + i * 1e-5;
  p.intensity = static_cast<float>(i % 256);
  p.flags = static_cast<uint8_t>(i);
  p.elongation = static_cast<uint8_t>(i % 16);
  p.scan_id = static_cast<uint16_t>(i * 3);
  p.scan_idx = static_cast<uint16_t>(i * 7);
  p.is_2nd_return = static_cast<uint8_t>(i & 1);
  return p;
}

Cloud make_cloud(int points, uint32_t width, uint32_t height, bool dense = true) {
  Cloud c;
  for (int i = 0; i < points; ++i) c.points.push_back(point(i + 1));
  c.width = width;
  c.height = height;
  c.is_dense = dense;
  return c;
}

sensor_msgs::PointCloud2 read_back(const SerializedCloud& s) {
  uint32_t length = 0;
  memcpy(&length, s.buf.get(), sizeof length);
  EXPECT_EQ(length + 4u, s.num_bytes);
  ros::SerializedMessage m;
  m.buf = s.buf;
  m.num_bytes = s.num_bytes;
  m.message_start = s.buf.get() + 4;
  sensor_msgs::PointCloud2 msg;
  ros::serialization::deserializeMessage(m, msg);
  EXPECT_EQ(ros::serialization::serializationLength(msg) + 4, s.num_bytes);
  return msg;
}

// What the node published through PCL's conversion: PCL's message (for a copy of the cloud
// whose size fields account for its points, as the conversion requires), then width and
// height from the cloud when they account for its points, else its points x 1, and 0 x 0
// for no points.
sensor_msgs::PointCloud2 expected(const Cloud& cloud, const std::string& frame_id,
                                  const ros::Time& stamp) {
  Cloud copy = cloud;
  const size_t n = cloud.points.size();
  const bool sized = static_cast<size_t>(cloud.width) * cloud.height == n;
  if (!sized) {
    copy.width = static_cast<uint32_t>(n);
    copy.height = 1;
  }
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(copy, msg);
  msg.width = n == 0 ? 0 : copy.width;
  msg.height = n == 0 ? 0 : copy.height;
  msg.row_step = msg.point_step * msg.width;
  msg.header.frame_id = frame_id;
  msg.header.stamp = stamp;
  return msg;
}

void expect_same(const sensor_msgs::PointCloud2& got, const sensor_msgs::PointCloud2& want) {
  EXPECT_EQ(got.header.seq, want.header.seq);
  EXPECT_EQ(got.header.stamp, want.header.stamp);
  EXPECT_EQ(got.header.frame_id, want.header.frame_id);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.width, want.width);
  ASSERT_EQ(got.fields.size(), want.fields.size());
  for (size_t i = 0; i < want.fields.size(); ++i) {
    EXPECT_EQ(got.fields[i].name, want.fields[i].name);
    EXPECT_EQ(got.fields[i].offset, want.fields[i].offset) << want.fields[i].name;
    EXPECT_EQ(got.fields[i].datatype, want.fields[i].datatype) << want.fields[i].name;
    EXPECT_EQ(got.fields[i].count, want.fields[i].count) << want.fields[i].name;
  }
  EXPECT_EQ(got.is_bigendian, want.is_bigendian);
  EXPECT_EQ(got.point_step, want.point_step);
  EXPECT_EQ(got.row_step, want.row_step);
  EXPECT_TRUE(got.data == want.data) << got.data.size() << " vs " << want.data.size() << " bytes";
  EXPECT_EQ(got.is_dense, want.is_dense);
}

TEST(CloudMessagesTest, SameMessageAsPclConversion) {
  struct Case {
    const char* what;
    int points;
    uint32_t width, height;
    bool dense;
    uint32_t seq;
  };
  // Buffers for 4 points: the larger clouds grow a buffer.
  const Case cases[] = {
      {"no points", 0, 0, 0, true, 0},
      {"no points, stale size", 0, 7, 1, true, 0},
      {"unorganised", 3, 3, 1, true, 0},
      {"organised 2 x 2", 4, 2, 2, true, 0},
      {"size fields behind the points", 3, 0, 0, true, 0},
      {"size fields beyond the points", 3, 5, 1, true, 0},
      {"not dense", 2, 2, 1, false, 0},
      {"header seq", 1, 1, 1, true, 41},
      {"larger than the buffers made", 40, 40, 1, true, 0},
      {"larger again", 1000, 1000, 1, true, 0},
      {"back to a small one", 2, 2, 1, true, 0},
  };
  CloudMessages clouds("lidar_a", 4);
  // Consecutive clouds through the same object: a buffer reused for a smaller cloud must
  // not carry bytes of the larger one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cloud cloud = make_cloud(c.points, c.width, c.height, c.dense);
    cloud.header.seq = c.seq;
    const ros::Time stamp(1700000123, 456789000);
    const SerializedCloud s = clouds.build(cloud, stamp);
    expect_same(read_back(s), expected(cloud, "lidar_a", stamp));
  }
}

// A frame_id of another length moves everything after it.
TEST(CloudMessagesTest, FrameIdOfAnyLength) {
  for (const std::string& id : {std::string(), std::string("x"), std::string(300, 'f')}) {
    SCOPED_TRACE(id.size());
    CloudMessages clouds(id, 8);
    const Cloud cloud = make_cloud(5, 5, 1);
    const ros::Time stamp(12, 34);
    expect_same(read_back(clouds.build(cloud, stamp)), expected(cloud, id, stamp));
  }
}

// The published bytes stay as they were while roscpp (or a subscriber in this process)
// holds them; released buffers are built in again instead of new ones.
TEST(CloudMessagesTest, HeldBuffersAreNotWritten) {
  CloudMessages clouds("held", 16);
  std::vector<SerializedCloud> held;
  std::vector<std::vector<uint8_t>> bytes;
  const size_t n = CloudMessages::kBuffersKept + 3;
  for (size_t i = 0; i < n; ++i) {
    const Cloud cloud = make_cloud(static_cast<int>(i + 1), static_cast<uint32_t>(i + 1), 1);
    held.push_back(clouds.build(cloud, ros::Time(100 + static_cast<uint32_t>(i), 0)));
    bytes.emplace_back(held.back().buf.get(), held.back().buf.get() + held.back().num_bytes);
  }
  std::set<const uint8_t*> distinct;
  for (size_t i = 0; i < n; ++i) {
    distinct.insert(held[i].buf.get());
    EXPECT_TRUE(std::equal(bytes[i].begin(), bytes[i].end(), held[i].buf.get())) << i;
    EXPECT_EQ(read_back(held[i]).header.stamp.sec, 100 + i);
  }
  EXPECT_EQ(distinct.size(), n);

  // Let go of all but the first: the clouds that follow take only buffers let go of.
  const SerializedCloud first = held[0];
  held.clear();
  std::set<const uint8_t*> used;
  for (int i = 0; i < 20; ++i) {
    const SerializedCloud s = clouds.build(make_cloud(3, 3, 1), ros::Time(7, 0));
    EXPECT_NE(s.buf.get(), first.buf.get());
    used.insert(s.buf.get());
  }
  EXPECT_LE(used.size(), CloudMessages::kBuffersKept);
  EXPECT_TRUE(std::equal(bytes[0].begin(), bytes[0].end(), first.buf.get()));
}

}  // namespace
