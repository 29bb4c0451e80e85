// Fuzzes the node's rebuild of frames from packet messages (the replay of recorded packet
// topics) on its ROS-free parts: the angle table a message carries (held only when it is a
// whole angle-table packet), the check and conversion of each packet's bytes into cloud
// points (range filter, axis order, the compact types through the held table), and at the
// end of a scan the mounting transform and the cloud's reset.
//
// Input: a settings byte (axis order, range filter, transform), then messages as records
// of a flags byte, a 16-bit little-endian data length, the data, and when flag bit 0 is set
// a 16-bit table length and the table. Flag bit 1: the message ends a scan; bit 2 (bit 3
// for the table): set the packet's size field to its length and reseal its checksum with
// the test kit's CRC first, so that the checks pass and the conversion is reached.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver_lidar.h"
#include "log.h"
#include "packet_builder.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

void reseal(std::vector<uint8_t>& p) {
  if (p.size() < 14) return;
  const uint32_t n = static_cast<uint32_t>(p.size());
  memcpy(p.data() + 10, &n, 4);
  const uint32_t crc = quortest::packet_checksum(p.data(), n);
  memcpy(p.data() + 6, &crc, 4);
}

vantor::DriverLidar& driver() {
  static vantor::DriverLidar* d = [] {
    quor_log_level_g = -1;
    vantor::LidarConfig c;
    c.lidar_name = "fuzz";
    c.max_range = 2000;
    return new vantor::DriverLidar(c);
  }();
  return *d;
}

// Takes `n` bytes (as many as there are) from the input.
std::vector<uint8_t> take(const uint8_t*& p, const uint8_t* end, size_t n) {
  if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
  std::vector<uint8_t> out(p, p + n);
  p += n;
  return out;
}

size_t take16(const uint8_t*& p, const uint8_t* end) {
  if (end - p < 2) {
    p = end;
    return 0;
  }
  const size_t v = (size_t)p[0] | (size_t)p[1] << 8;
  p += 2;
  return v;
}

void check_cloud(const vantor::DriverLidar& d) {
  const auto& cloud = *d.cloud_;
  if (cloud.points.empty()) return;
  require(cloud.width == cloud.points.size() && cloud.height == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantor::DriverLidar& d = driver();
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  d.coordinate_mode_ = settings % 5;
  d.min_range_ = (settings & 0x08) ? 1.0 : 0.0;
  d.max_range_ = (settings & 0x10) ? 10.0 : 2000.0;
  d.transform_enable_ = (settings & 0x20) != 0;
  d.transform_matrix_ = (settings & 0x40) ? "0,1,0,1,1,0,0,2,0,0,1,3,0,0,0,1" : "";
  d.yaw_ = (settings & 0x80) ? 90.0 : 0.5;
  d.init_transform_matrix();
  d.has_hv_table_.store(false);
  d.hv_table_.clear();
  d.cloud_->clear();
  d.cloud_->width = 0;
  d.cloud_->height = 0;

  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  while (p < end) {
    const uint8_t flags = *p++;
    std::vector<uint8_t> packet = take(p, end, take16(p, end));
    if (flags & 4) reseal(packet);
    if (flags & 1) {
      std::vector<uint8_t> table = take(p, end, take16(p, end));
      if (flags & 8) reseal(table);
      if (!d.has_hv_table_.load() && vantor::DriverLidar::is_hv_table_packet(table.data(), table.size())) {
        d.hv_table_.assign(table.begin(), table.end());
        d.has_hv_table_.store(true);
      }
    }
    // An exact-size copy: any read past the message's bytes is reported.
    std::vector<int8_t> bytes(packet.begin(), packet.end());
    d.convert_and_parse(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    check_cloud(d);
    if (flags & 2) {
      d.transform_pointcloud();
      check_cloud(d);
      d.cloud_->clear();
      d.cloud_->width = 0;
      d.cloud_->height = 0;
    }
  }
  return 0;
}
