// Serialised frame clouds in reused buffers.
#include "cloud_message.h"

#include <string.h>

#include <algorithm>

#include <pcl/conversions.h>
#include <pcl_conversions/pcl_conversions.h>

namespace vantor {

namespace {

namespace ser = ros::serialization;

constexpr uint32_t kPointStep = sizeof(PointXYZIT);

// The numbers the ROS rules write little-endian at `at`.
inline void put_u32(uint8_t* at, uint32_t v) { memcpy(at, &v, sizeof v); }

// Byte offsets from a buffer's start (its 4-byte length comes first) of the header's seq
// and stamp; the header's frame_id follows, then height, width, the field list,
// is_bigendian, point_step, row_step, the data's length, the data and is_dense.
constexpr size_t kSeqAt = 4;
constexpr size_t kStampAt = 8;

}  // namespace

CloudMessages::CloudMessages(const std::string& frame_id, size_t points) : frame_id_(frame_id) {
  // The field list PCL's conversion gives this point type, taken once.
  pcl::PCLPointCloud2 layout;
  pcl::toPCLPointCloud2(pcl::PointCloud<PointXYZIT>(), layout);
  pcl_conversions::fromPCL(layout.fields, fields_);
  sensor_msgs::PointCloud2 head;
  head.header.frame_id = frame_id_;
  head.fields = fields_;
  head_bytes_ = 4 + ser::serializationLength(head);
  buffers_.reserve(kBuffersKept);
  for (size_t i = 0; i < kBuffersMade; ++i)
    buffers_.push_back(make_buffer_(head_bytes_ + points * kPointStep));
}

// Written whole when made (the page faults of its first touch are taken here), with the
// parts that are the same for every cloud: the header's frame_id, the field list,
// is_bigendian and point_step.
CloudMessages::Buffer CloudMessages::make_buffer_(size_t bytes) const {
  Buffer b;
  b.bytes.reset(new uint8_t[bytes]);
  b.capacity = bytes;
  memset(b.bytes.get(), 0, bytes);
  sensor_msgs::PointCloud2 head;
  head.header.frame_id = frame_id_;
  head.fields = fields_;
  head.is_bigendian = false;
  head.point_step = kPointStep;
  ser::OStream s(b.bytes.get() + 4, static_cast<uint32_t>(head_bytes_ - 4));
  ser::serialize(s, head);
  return b;
}

CloudMessages::Buffer& CloudMessages::free_buffer_(size_t bytes) {
  // The first one let go of: in the steady state the same buffer, warm in the caches.
  for (Buffer& b : buffers_) {
    // Only this object hands the buffers out, so a count of 1 stays 1 until the next build.
    if (b.bytes.use_count() != 1) continue;
    // A frame larger than any before: this buffer grows, with room for some more.
    if (b.capacity < bytes) b = make_buffer_(bytes + bytes / 8);
    return b;
  }
  // Every kept buffer is still held: a new one, kept in place of the next in turn (whose
  // holders keep theirs alive until they let go).
  Buffer fresh = make_buffer_(std::max(bytes, buffers_.empty() ? bytes : buffers_[0].capacity));
  if (buffers_.size() < kBuffersKept) {
    buffers_.push_back(fresh);
    return buffers_.back();
  }
  Buffer& b = buffers_[next_];
  b = fresh;
  next_ = (next_ + 1) % buffers_.size();
  return b;
}

SerializedCloud CloudMessages::build(const pcl::PointCloud<PointXYZIT>& cloud,
                                     const ros::Time& stamp) {
  const size_t n = cloud.points.size();
  uint32_t width, height;
  if (n == 0) {
    width = 0;
    height = 0;
  } else if (static_cast<size_t>(cloud.width) * cloud.height == n) {
    width = cloud.width;
    height = cloud.height;
  } else {
    width = static_cast<uint32_t>(n);
    height = 1;
  }
  const size_t data_bytes = n * kPointStep;
  const size_t total = head_bytes_ + data_bytes;
  Buffer& b = free_buffer_(total);
  uint8_t* p = b.bytes.get();
  // The 4-byte length, the header's seq and stamp (the frame_id after them is in place).
  put_u32(p, static_cast<uint32_t>(total - 4));
  put_u32(p + kSeqAt, cloud.header.seq);
  put_u32(p + kStampAt, stamp.sec);
  put_u32(p + kStampAt + 4, stamp.nsec);
  // height and width right after the frame_id; row_step and the data's length are the last
  // 8 of the head's bytes before is_dense.
  const size_t dims_at = kStampAt + 8 + 4 + frame_id_.size();
  put_u32(p + dims_at, height);
  put_u32(p + dims_at + 4, width);
  uint8_t* tail = p + head_bytes_ - 9;
  put_u32(tail, kPointStep * width);
  put_u32(tail + 4, static_cast<uint32_t>(data_bytes));
  if (data_bytes) memcpy(tail + 8, cloud.points.data(), data_bytes);
  p[total - 1] = cloud.is_dense ? 1 : 0;
  SerializedCloud out;
  out.buf = b.bytes;
  out.num_bytes = total;
  return out;
}

}  // namespace vantor
