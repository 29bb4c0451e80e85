// The point of the published clouds: 48 bytes, the record of the PointCloud2 data.
#pragma once

#include <stdint.h>

#include <pcl/point_types.h>
#include <pcl/register_point_struct.h>

namespace vantor {

struct EIGEN_ALIGN16 PointXYZIT {
  PCL_ADD_POINT4D;         // x, y, z in metres (bytes 12-15 without a field)
  double timestamp;        // absolute time of the point, seconds
  float intensity;         // reflectance or intensity value
  uint8_t flags;           // facet, region and channel bits
  uint8_t elongation;      // pulse elongation, 0..15
  uint16_t scan_id;        // scan line
  uint16_t scan_idx;       // index of the point within its scan line
  uint8_t is_2nd_return;   // 1 for a second return
  PCL_MAKE_ALIGNED_OPERATOR_NEW
};

static_assert(sizeof(PointXYZIT) == 48, "PointXYZIT is the 48-byte cloud record");
static_assert(offsetof(PointXYZIT, timestamp) == 16, "timestamp at 16");
static_assert(offsetof(PointXYZIT, intensity) == 24, "intensity at 24");
static_assert(offsetof(PointXYZIT, flags) == 28, "flags at 28");
static_assert(offsetof(PointXYZIT, elongation) == 29, "elongation at 29");
static_assert(offsetof(PointXYZIT, scan_id) == 30, "scan_id at 30");
static_assert(offsetof(PointXYZIT, scan_idx) == 32, "scan_idx at 32");
static_assert(offsetof(PointXYZIT, is_2nd_return) == 34, "is_2nd_return at 34");

}  // namespace vantor

POINT_CLOUD_REGISTER_POINT_STRUCT(vantor::PointXYZIT,
    (float, x, x)(float, y, y)(float, z, z)(double, timestamp, timestamp)
    (float, intensity, intensity)(uint8_t, flags, flags)(uint8_t, elongation, elongation)
    (uint16_t, scan_id, scan_id)(uint16_t, scan_idx, scan_idx)
    (uint8_t, is_2nd_return, is_2nd_return))
