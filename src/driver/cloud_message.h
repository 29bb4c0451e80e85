// The frame clouds in the form roscpp sends them: a sensor_msgs/PointCloud2 serialised
// straight from the driver's points into buffers that are made (and written) once and then
// reused, so that a publication neither allocates nor converts nor serialises a second time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_array.hpp>
#include <pcl/point_cloud.h>
#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <ros/time.h>
#include <sensor_msgs/PointCloud2.h>

#include "point_types.h"

namespace vantor {

// One PointCloud2 in its serialised form: the 4-byte length and the message, `num_bytes`
// in all. Published through a publisher of sensor_msgs/PointCloud2, it goes out as these
// bytes; a subscriber in this process that takes sensor_msgs/PointCloud2 gets it
// deserialised.
struct SerializedCloud {
  boost::shared_array<uint8_t> buf;
  size_t num_bytes = 0;
};

// Builds the serialised clouds of one topic. Not thread-safe: one thread builds.
class CloudMessages {
 public:
  // Buffers are kept for reuse up to this many; more are made when all of them are still
  // held (queued for a slow subscriber, for example) and left to their holders.
  static constexpr size_t kBuffersKept = 4;
  // Buffers made at the start: one for the cloud being built and one for the cloud before
  // it, which roscpp may still be sending to a subscriber in another process.
  static constexpr size_t kBuffersMade = 2;

  // Clouds with `frame_id`; the first buffers, for `points` points, are made and written now.
  CloudMessages(const std::string& frame_id, size_t points);

  // The cloud as a PointCloud2 stamped `stamp`, with the content PCL's conversion gives
  // (field list, point_step 48, row_step, the points' 48-byte records, is_dense), width x
  // height taken from the cloud when they account for its points, else its points x 1 (0 x
  // 0 without points). The buffer is one that nobody else holds: the points are written
  // into it with one copy.
  SerializedCloud build(const pcl::PointCloud<PointXYZIT>& cloud, const ros::Time& stamp);

 private:
  struct Buffer {
    boost::shared_array<uint8_t> bytes;
    size_t capacity = 0;
  };
  Buffer make_buffer_(size_t bytes) const;
  Buffer& free_buffer_(size_t bytes);

  std::string frame_id_;
  std::vector<sensor_msgs::PointField> fields_;
  // Bytes of the message without its point data.
  size_t head_bytes_ = 0;
  std::vector<Buffer> buffers_;
  // The kept buffer that a new one replaces next when all of them are held.
  size_t next_ = 0;
};

}  // namespace vantor

namespace ros {
namespace message_traits {

template <>
struct MD5Sum<vantor::SerializedCloud> {
  static const char* value() { return MD5Sum<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const vantor::SerializedCloud&) { return value(); }
};
template <>
struct DataType<vantor::SerializedCloud> {
  static const char* value() { return DataType<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const vantor::SerializedCloud&) { return value(); }
};
template <>
struct Definition<vantor::SerializedCloud> {
  static const char* value() { return Definition<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const vantor::SerializedCloud&) { return value(); }
};

}  // namespace message_traits

namespace serialization {

// The bytes are already the message: roscpp sends them as they are (and writes the
// header's sequence number into them, as it does for every message with a header).
template <>
inline SerializedMessage serializeMessage<vantor::SerializedCloud>(
    const vantor::SerializedCloud& cloud) {
  SerializedMessage m;
  m.buf = cloud.buf;
  m.num_bytes = cloud.num_bytes;
  m.message_start = cloud.buf.get() + 4;
  return m;
}

}  // namespace serialization
}  // namespace ros
