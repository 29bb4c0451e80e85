// Per-lidar driver, data path: frame tracking, conversion of data packets into cloud points
// (range filter, axis order, point fields) and the mounting transform.
#include <math.h>
#include <string.h>

#include <chrono>

#include <Eigen/Geometry>
#include <pcl/common/transforms.h>

#include "driver_lidar.h"
#include "log.h"
#include "quor_lidar_packet.h"

namespace vantor {

namespace {

constexpr uint8_t kTypeCompact = 13;
constexpr uint8_t kTypeCompact2 = 16;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegToRad = 0.017453292519943295;

bool is_block_type(uint32_t t) {
  return t == 1 || t == 5 || t == 7 || t == 9 || t == 13 || t == 16;
}
bool is_xyz_type(uint32_t t) { return t == 4 || t == 6 || t == 8 || t == 10 || t == 15; }
bool is_en_xyz_type(uint32_t t) { return t == 6 || t == 8 || t == 10 || t == 15; }

// Length of a data packet by its header fields.
size_t packet_length(const QuorDataPacket& p) {
  return kQuorDataPacketHeaderSize + static_cast<size_t>(p.item_size) * p.item_number();
}

// Axis order of the published points.
inline void map_axes(int32_t mode, float x, float y, float z, PointXYZIT& out) {
  switch (mode) {
    case 1: out.x = y; out.y = z; out.z = x; break;
    case 2: out.x = y; out.y = x; out.z = z; break;
    case 3: out.x = z; out.y = -y; out.z = x; break;
    case 4: out.x = z; out.y = x; out.z = y; break;
    default: out.x = x; out.y = y; out.z = z; break;
  }
}

// The fields that differ between the two record kinds.
inline void fill_fields(const QuorEnXyzPoint& r, bool use_reflectance, PointXYZIT& p) {
  p.intensity = use_reflectance ? r.reflectance : r.intensity;
  p.flags = static_cast<uint8_t>((r.facet << 3) | r.channel | (r.in_roi == 3 ? 4 : 0));
  p.elongation = 0;
  p.scan_id = r.scan_id;
  p.scan_idx = r.scan_idx;
  p.is_2nd_return = r.is_2nd_return;
}

// The 48 packed bits of the 26-byte record start at its byte 18; bit k is bit k % 8 of byte
// 18 + k / 8.
inline void fill_fields(const QuorXyzPoint& r, bool, PointXYZIT& p) {
  const uint8_t* b = r.bits_18;
  const uint64_t bits = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                        static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24 |
                        static_cast<uint64_t>(b[4]) << 32 | static_cast<uint64_t>(b[5]) << 40;
  const uint32_t in_roi = (bits >> 9) & 0x3;
  const uint32_t facet = (bits >> 11) & 0x7;
  const uint32_t channel = (bits >> 46) & 0x3;
  p.scan_id = static_cast<uint16_t>(bits & 0x1FF);
  p.flags = static_cast<uint8_t>((facet << 3) | channel | (in_roi == 3 ? 4 : 0));
  p.is_2nd_return = static_cast<uint8_t>((bits >> 16) & 0x1);
  p.scan_idx = static_cast<uint16_t>((bits >> 17) & 0x3FFF);
  // refl (bits 31-38) with bit 39 above it, read as one number.
  p.intensity = static_cast<float>((bits >> 31) & 0x1FF);
  p.elongation = static_cast<uint8_t>((bits >> 42) & 0xF);
}

}  // namespace

int32_t DriverLidar::lidar_data_callback(const QuorDataPacket* packet) {
  data_received_.store(true);
  const char* name = lidar_name_.c_str();
  if (current_frame_id_ == -1) {
    current_frame_id_ = static_cast<int64_t>(packet->idx);
    QUOR_LOG(QUOR_LOG_INFO, "%s, get first frame id %lu", name, static_cast<unsigned long>(packet->idx));
    // After a reconnect the cloud still holds the points of the last frame of the previous
    // connection, which no packet closed: they do not belong to the frame that starts now.
    // (In packet mode the cloud belongs to the spin thread, which checks this itself.)
    if (!packet_mode_ && !cloud_->points.empty()) {
      QUOR_LOG(QUOR_LOG_WARN, "%s, %zu points of a frame left open by the previous start dropped", name,
                cloud_->points.size());
      cloud_->clear();
      cloud_->width = 0;
      cloud_->height = 0;
    }
    return 0;
  }

  const uint32_t type = packet->type;
  if ((type == kTypeCompact || type == kTypeCompact2) &&
      !has_hv_table_.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (!hv_table_tried_ || now - hv_table_last_try_ >= kHvTableRetryInterval) {
      hv_table_tried_ = true;
      hv_table_last_try_ = now;
      hv_table_.resize(kMaxHvTableSize);
      auto* table = reinterpret_cast<QuorDataPacket*>(hv_table_.data());
      const int r = quor_lidar_get_anglehv_table(lidar_handle_, table);
      // The conversion takes the number of angle records from the table's size field: a
      // table that claims more than the bytes held is not used.
      if (r == 0 && table->common.size <= kMaxHvTableSize) {
        has_hv_table_.store(true, std::memory_order_release);
        QUOR_LOG(QUOR_LOG_INFO, "%s, Get Generic Compact Table", name);
      } else {
        QUOR_LOG(QUOR_LOG_ERROR, "%s, Get Generic Compact Table failed", name);
      }
    }
  }

  const double ts_start_us = packet->common.ts_start_us;
  const bool new_frame = static_cast<int64_t>(packet->idx) != current_frame_id_;
  if (new_frame) current_frame_id_ = static_cast<int64_t>(packet->idx);
  if (packet_mode_) {
    if (packet_cb_)
      packet_cb_(reinterpret_cast<const int8_t*>(packet), packet_length(*packet), ts_start_us,
                 new_frame);
    return 0;
  }
  if (new_frame) {
    transform_pointcloud();
    if (frame_cb_) frame_cb_(*cloud_, ts_start_us);
    // Keeps the point storage for the next frame.
    cloud_->clear();
  }
  convert_and_parse(packet);
  return 0;
}

void DriverLidar::convert_and_parse(const QuorDataPacket* packet) {
  const uint32_t type = packet->type;
  if ((type == kTypeCompact || type == kTypeCompact2) &&
      !has_hv_table_.load(std::memory_order_acquire)) {
    // Compact blocks have no angles of their own: without a table the packet adds nothing.
    // Counted, and logged with the count the first time and then at most once a second.
    const uint64_t skips = hv_table_skips_.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = std::chrono::steady_clock::now();
    if (skips == 1 || now - hv_table_skip_logged_ >= kHvTableRetryInterval) {
      hv_table_skip_logged_ = now;
      QUOR_LOG(QUOR_LOG_WARN, "%s, no angle table, pkt type %u skipped (%lu skipped)", lidar_name_.c_str(),
                static_cast<unsigned>(type), static_cast<unsigned long>(skips));
    }
    return;
  }
  if (is_block_type(type)) {
    auto* out = reinterpret_cast<QuorDataPacket*>(convert_buf_.data());
    bool ok;
    if (has_hv_table_.load(std::memory_order_acquire)) {
      ok = quor_lidar_convert_to_xyz_pointcloud2(
          packet, out, convert_buf_.size(), false,
          reinterpret_cast<const QuorDataPacket*>(hv_table_.data()));
    } else {
      ok = quor_lidar_convert_to_xyz_pointcloud(packet, out, convert_buf_.size(), false);
    }
    if (ok) data_packet_parse(out);
  } else if (is_xyz_type(type)) {
    data_packet_parse(packet);
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, pkt type %d is not supported", lidar_name_.c_str(), static_cast<int>(type));
  }
}

void DriverLidar::convert_and_parse(const int8_t* packet, size_t length) {
  // The check bounds every count and size the conversion and the parse read; it logs its
  // own reason.
  if (!packet || length < kQuorDataPacketHeaderSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, data packet of %zu bytes is too short", lidar_name_.c_str(), length);
    return;
  }
  const auto* p = reinterpret_cast<const QuorDataPacket*>(packet);
  if (!quor_lidar_check_data_packet(p, length)) return;
  convert_and_parse(p);
}

void DriverLidar::data_packet_parse(const QuorDataPacket* packet) {
  current_ts_s_ = packet->common.ts_start_us * 1e-6;
  const uint32_t count = packet->item_number();
  const bool use_reflectance = packet->use_reflectance() != 0;
  if (is_en_xyz_type(packet->type)) {
    point_xyz_data_parse(use_reflectance, count,
                         reinterpret_cast<const QuorEnXyzPoint*>(packet->payload()));
  } else {
    point_xyz_data_parse(use_reflectance, count,
                         reinterpret_cast<const QuorXyzPoint*>(packet->payload()));
  }
}

template <typename Record>
void DriverLidar::point_xyz_data_parse(bool use_reflectance, uint32_t count,
                                       const Record* items) {
  auto& points = cloud_->points;
  const size_t before = points.size();
  const double min_range = min_range_;
  const double max_range = max_range_;
  const int32_t mode = coordinate_mode_;
  const double ts_s = current_ts_s_;
  for (uint32_t i = 0; i < count; ++i) {
    const Record& r = items[i];
    const float radius = r.radius;
    // A radius that is not a number fails both comparisons.
    if (!(radius >= min_range && radius <= max_range)) continue;
    // Value-initialised in place: the bytes without a field are zero.
    PointXYZIT& p = points.emplace_back();
    map_axes(mode, r.x, r.y, r.z, p);
    p.timestamp = ts_s + r.ts_10us * 1e-5;
    fill_fields(r, use_reflectance, p);
  }
  if (points.size() != before) {
    cloud_->width = static_cast<uint32_t>(points.size());
    cloud_->height = 1;
  }
}

template void DriverLidar::point_xyz_data_parse<QuorXyzPoint>(bool, uint32_t,
                                                              const QuorXyzPoint*);
template void DriverLidar::point_xyz_data_parse<QuorEnXyzPoint>(bool, uint32_t,
                                                                const QuorEnXyzPoint*);

void DriverLidar::init_transform_matrix() {
  const char* name = lidar_name_.c_str();
  if (!transform_matrix_.empty()) {
    // 16 numbers row by row, each followed by one separator that is not blank (optional
    // after the last one); reading stops at the first number that cannot be read. The
    // node's readers refuse a text that does not parse whole.
    float m[16];
    bool rest_blank = false;
    readTransformMatrix(transform_matrix_, m, &rest_blank);
    for (int k = 0; k < 16; ++k) transform_(k / 4, k % 4) = m[k];
    QUOR_LOG(QUOR_LOG_INFO, "%s: transformation matrix:\n %.3f %.3f %.3f %.3f\n %.3f %.3f %.3f %.3f\n"
              " %.3f %.3f %.3f %.3f\n %.3f %.3f %.3f %.3f",
              name, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11],
              m[12], m[13], m[14], m[15]);
    return;
  }

  double yaw = yaw_, pitch = pitch_, roll = roll_;
  auto out_of_radians = [](double a) { return !(a >= -kTwoPi && a <= kTwoPi); };
  if (out_of_radians(yaw) || out_of_radians(pitch) || out_of_radians(roll)) {
    yaw *= kDegToRad;
    pitch *= kDegToRad;
    roll *= kDegToRad;
    QUOR_LOG(QUOR_LOG_INFO, "%s: transformation: yaw, pitch, roll in degree", name);
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s: transformation: x, y, z, yaw, pitch, roll: %.3f %.3f %.3f %.3f %.3f %.3f", name,
            x_, y_, z_, yaw_, pitch_, roll_);
  const Eigen::Quaternionf q =
      Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(yaw), Eigen::Vector3f::UnitZ())) *
      Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(pitch), Eigen::Vector3f::UnitY())) *
      Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(roll), Eigen::Vector3f::UnitX()));
  transform_.setIdentity();
  transform_.topLeftCorner<3, 3>() = q.toRotationMatrix();
  transform_(0, 3) = static_cast<float>(x_);
  transform_(1, 3) = static_cast<float>(y_);
  transform_(2, 3) = static_cast<float>(z_);
}

void DriverLidar::transform_pointcloud() {
  if (!transform_enable_) return;
  pcl::transformPointCloud(*cloud_, *cloud_, transform_, true);
}

}  // namespace vantor
