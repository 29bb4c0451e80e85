// Frame assembly of the per-lidar driver against the library's own packet check and xyz
// conversion: point fields, range filter, axis order, frame sequence, packet mode, raw
// packets from outside, and the mounting transform. Packets come from the test kit's builder.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <Eigen/Geometry>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pcl_conversions/pcl_conversions.h>

#include "driver_lidar.h"
#include "driver_log_capture.h"
#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_packet.h"

using quortest::PacketBuilder;
using vantor::DriverLidar;
using vantor::LidarConfig;
using vantor::PointXYZIT;
using vantortest::LogCapture;
using vantortest::Record;

namespace {

LidarConfig base_config() {
  LidarConfig c;
  c.lidar_name = "L1";
  c.lidar_ip = "127.0.0.1";
  c.max_range = 2000.0;
  c.min_range = 0.4;
  return c;
}

const QuorDataPacket* as_packet(const PacketBuilder& b) { return &b.as<QuorDataPacket>(); }

quortest::XyzPoint xyz(float x, float y, float z, float radius) {
  quortest::XyzPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.radius = radius;
  return p;
}

quortest::EnXyzPoint en_xyz(float x, float y, float z, float radius) {
  quortest::EnXyzPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.radius = radius;
  return p;
}

// A type-4 packet of `n` points at radius `radius`, x = 1 .. n.
PacketBuilder xyz_packet(uint64_t idx, double ts_us, int n, float radius = 5.0f) {
  PacketBuilder b = PacketBuilder::data(4);
  b.idx(idx).ts_start_us(ts_us);
  for (int i = 0; i < n; ++i) b.add_xyz_point(xyz(static_cast<float>(i + 1), 0, 0, radius));
  b.seal();
  return b;
}

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = quor_log_level_g;
    quor_log_level_g = 6;
  }
  void TearDown() override { quor_log_level_g = saved_level_; }
  std::unique_ptr<DriverLidar> make(const LidarConfig& c) {
    return std::unique_ptr<DriverLidar>(new DriverLidar(c));
  }
  LogCapture log_{{"driver_lidar", "frame_assembly"}};
  int32_t saved_level_ = 6;
};

}  // namespace

// Both record kinds go through the same axis table: 3 gives (z, -y, x), modes outside 1..4
// leave the point as it is.
TEST_F(FrameTest, AxisOrderByCoordinateMode) {
  struct Case {
    int mode;
    float x, y, z;
  } cases[] = {{1, 2, 3, 1}, {2, 2, 1, 3}, {3, 3, -2, 1}, {4, 3, 1, 2},
               {0, 1, 2, 3}, {-1, 1, 2, 3}, {5, 1, 2, 3}, {7, 1, 2, 3}};
  for (const Case& c : cases) {
    for (uint8_t type : {4, 6}) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " type " + std::to_string(type));
      LidarConfig cfg = base_config();
      cfg.coordinate_mode = c.mode;
      auto d = make(cfg);
      PacketBuilder b = PacketBuilder::data(type);
      if (type == 4)
        b.add_xyz_point(xyz(1, 2, 3, 3.7f));
      else
        b.add_en_xyz_point(en_xyz(1, 2, 3, 3.7f));
      b.seal();
      d->convert_and_parse(as_packet(b));
      ASSERT_EQ(d->cloud_->size(), 1u);
      const PointXYZIT& p = d->cloud_->points[0];
      EXPECT_EQ(p.x, c.x);
      EXPECT_EQ(p.y, c.y);
      EXPECT_EQ(p.z, c.z);
    }
  }
}

// Both range ends pass; a radius outside them or not a number is dropped.
TEST_F(FrameTest, RangeFilterKeepsBothEndsAndDropsNaN) {
  LidarConfig cfg = base_config();
  cfg.min_range = 1.0;
  cfg.max_range = 10.0;
  const float radii[] = {0.999f, 1.0f, 5.0f, 10.0f, 10.001f,
                         std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::infinity()};
  const std::vector<float> kept = {1.0f, 5.0f, 10.0f};
  for (uint8_t type : {4, 6}) {
    SCOPED_TRACE("type " + std::to_string(type));
    auto d = make(cfg);
    PacketBuilder b = PacketBuilder::data(type);
    for (float r : radii) {
      if (type == 4)
        b.add_xyz_point(xyz(r, 0, 0, r));
      else
        b.add_en_xyz_point(en_xyz(r, 0, 0, r));
    }
    b.seal();
    d->convert_and_parse(as_packet(b));
    std::vector<float> got;
    for (const PointXYZIT& p : d->cloud_->points) got.push_back(p.x);
    EXPECT_EQ(got, kept);
    EXPECT_EQ(d->cloud_->width, 3u);
    EXPECT_EQ(d->cloud_->height, 1u);
  }
}

// The packed fields of the 26-byte record: flags get 4 only when both region bits are set;
// bit 39 sits above the 8-bit reflectance; the reflectance flag of the packet is not read.
TEST_F(FrameTest, PackedFieldsOfXyzRecords) {
  struct Case {
    uint32_t in_roi, facet, channel, refl, bit39, elongation, second;
    uint8_t flags;
    float intensity;
  } cases[] = {
      {0, 5, 2, 200, 0, 9, 1, (5 << 3) | 2, 200},
      {1, 5, 2, 200, 0, 9, 0, (5 << 3) | 2, 200},
      {2, 7, 3, 17, 0, 15, 1, (7 << 3) | 3, 17},
      {3, 7, 3, 255, 0, 0, 0, (7 << 3) | 3 | 4, 255},
      {3, 0, 0, 200, 1, 4, 1, 4, 456},
  };
  for (bool use_reflectance : {false, true}) {
    auto d = make(base_config());
    PacketBuilder b = PacketBuilder::data(4);
    b.use_reflectance(use_reflectance).ts_start_us(2e6);
    for (const Case& c : cases) {
      quortest::XyzPoint p = xyz(1, 1, 1, 5);
      p.scan_id = 300 + c.facet;
      p.scan_idx = 12000 + c.refl;
      p.in_roi = c.in_roi;
      p.facet = c.facet;
      p.channel = c.channel;
      p.refl = c.refl;
      p.elongation = c.elongation;
      p.is_2nd_return = c.second;
      p.return_idx = 1;
      p.flag = 1;
      p.point_type = 3;
      p.ts_10us = 65535;
      b.add_xyz_point(p);
      if (c.bit39) {
        uint8_t* rec = b.data() + b.size() - 26;
        quortest::put_bits(rec + 18, 39, 1, 1);
      }
    }
    b.seal();
    d->convert_and_parse(as_packet(b));
    ASSERT_EQ(d->cloud_->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const Case& c = cases[i];
      const PointXYZIT& p = d->cloud_->points[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(p.flags, c.flags);
      EXPECT_EQ(p.intensity, c.intensity);
      EXPECT_EQ(p.elongation, c.elongation);
      EXPECT_EQ(p.scan_id, 300 + c.facet);
      EXPECT_EQ(p.scan_idx, 12000 + c.refl);
      EXPECT_EQ(p.is_2nd_return, c.second);
      EXPECT_NEAR(p.timestamp, 2.0 + 0.65535, 1e-9);
    }
  }
}

// The 40-byte record: reflectance or intensity by the packet's flag, flags kept to 8 bits
// (channels 4 to 7 of compact blocks share bit 2 with the region bit), no elongation, and
// the time from the packet's start time, not from the record's own time field.
TEST_F(FrameTest, FieldsOfEnXyzRecords) {
  struct Case {
    uint8_t facet, channel, in_roi;
    uint8_t flags;
  } cases[] = {
      {7, 6, 3, (7 << 3) | 6 | 4}, {7, 5, 0, (7 << 3) | 5}, {2, 1, 1, (2 << 3) | 1},
      {2, 1, 2, (2 << 3) | 1},     {33, 0, 3, 8 | 4},
  };
  for (bool use_reflectance : {false, true}) {
    auto d = make(base_config());
    PacketBuilder b = PacketBuilder::data(6);
    b.use_reflectance(use_reflectance).ts_start_us(1700000000123456.0);
    for (const Case& c : cases) {
      quortest::EnXyzPoint p = en_xyz(1, 1, 1, 5);
      p.reflectance = 700;
      p.intensity = 300;
      p.facet = c.facet;
      p.channel = c.channel;
      p.in_roi = c.in_roi;
      p.scan_id = 1000;
      p.scan_idx = 2000 + c.channel;
      p.is_2nd_return = c.in_roi & 1;
      p.ts_10us = 250;
      p.ts_s = 99.0;
      b.add_en_xyz_point(p);
    }
    b.seal();
    d->convert_and_parse(as_packet(b));
    ASSERT_EQ(d->cloud_->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const PointXYZIT& p = d->cloud_->points[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(p.flags, cases[i].flags);
      EXPECT_EQ(p.intensity, use_reflectance ? 700.0f : 300.0f);
      EXPECT_EQ(p.elongation, 0);
      EXPECT_EQ(p.scan_id, 1000);
      EXPECT_EQ(p.scan_idx, 2000 + cases[i].channel);
      EXPECT_EQ(p.is_2nd_return, cases[i].in_roi & 1);
      EXPECT_NEAR(p.timestamp, 1700000000.125956, 1e-6);
    }
  }
}

// The published message has the ten named fields at their offsets, 48 bytes per point, and
// the bytes without a field are zero even where the storage held other points before.
TEST_F(FrameTest, MessageFieldsAndZeroPadding) {
  auto d = make(base_config());
  PointXYZIT junk;
  memset(static_cast<void*>(&junk), 0xFF, sizeof junk);
  for (int i = 0; i < 8; ++i) d->cloud_->points.push_back(junk);
  d->cloud_->clear();

  PacketBuilder b4 = PacketBuilder::data(4);
  b4.add_xyz_point(xyz(1, 2, 3, 4)).add_xyz_point(xyz(4, 5, 6, 7)).seal();
  PacketBuilder b6 = PacketBuilder::data(6);
  b6.add_en_xyz_point(en_xyz(1, 2, 3, 4)).seal();
  d->convert_and_parse(as_packet(b4));
  d->convert_and_parse(as_packet(b6));

  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(*d->cloud_, msg);
  EXPECT_EQ(msg.point_step, 48u);
  EXPECT_EQ(msg.width, 3u);
  EXPECT_EQ(msg.height, 1u);
  EXPECT_FALSE(msg.is_bigendian);
  struct Field {
    const char* name;
    uint32_t offset;
    uint8_t datatype;
  } fields[] = {{"x", 0, 7},          {"y", 4, 7},          {"z", 8, 7},
                {"timestamp", 16, 8}, {"intensity", 24, 7}, {"flags", 28, 2},
                {"elongation", 29, 2}, {"scan_id", 30, 4},  {"scan_idx", 32, 4},
                {"is_2nd_return", 34, 2}};
  ASSERT_EQ(msg.fields.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(msg.fields[i].name, fields[i].name);
    EXPECT_EQ(msg.fields[i].offset, fields[i].offset) << fields[i].name;
    EXPECT_EQ(msg.fields[i].datatype, fields[i].datatype) << fields[i].name;
    EXPECT_EQ(msg.fields[i].count, 1u) << fields[i].name;
  }
  ASSERT_EQ(msg.data.size(), 3u * 48);
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* rec = msg.data.data() + 48 * i;
    for (size_t k = 12; k < 16; ++k) EXPECT_EQ(rec[k], 0) << "point " << i << " byte " << k;
    for (size_t k = 35; k < 48; ++k) EXPECT_EQ(rec[k], 0) << "point " << i << " byte " << k;
  }
}

// The first packet only gives the frame index; a frame goes out when a packet of another
// frame (lower or higher) arrives, stamped with that packet's start time; a frame whose points
// were all filtered goes out empty; the storage keeps its capacity.
TEST_F(FrameTest, FrameSequence) {
  auto d = make(base_config());
  struct Frame {
    size_t size;
    uint32_t width, height;
    double ts;
    std::vector<float> xs;
  };
  std::vector<Frame> frames;
  d->frame_cb_ = [&](pcl::PointCloud<PointXYZIT>& cloud, double ts) {
    Frame f{cloud.size(), cloud.width, cloud.height, ts, {}};
    for (const PointXYZIT& p : cloud.points) f.xs.push_back(p.x);
    frames.push_back(f);
  };
  d->packet_cb_ = [&](const int8_t*, size_t, double, bool) { ADD_FAILURE() << "packet mode"; };

  d->lidar_data_callback(as_packet(xyz_packet(5, 100.0, 2)));
  EXPECT_TRUE(d->data_received_.load());
  EXPECT_TRUE(log_.has(6, "L1, get first frame id 5"));
  EXPECT_EQ(d->current_frame_id_, 5);
  EXPECT_EQ(d->cloud_->size(), 0u);

  d->lidar_data_callback(as_packet(xyz_packet(5, 110.0, 2)));
  d->lidar_data_callback(as_packet(xyz_packet(5, 120.0, 3)));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(d->cloud_->size(), 5u);

  d->lidar_data_callback(as_packet(xyz_packet(6, 200.0, 1)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size, 5u);
  EXPECT_EQ(frames[0].width, 5u);
  EXPECT_EQ(frames[0].height, 1u);
  EXPECT_EQ(frames[0].ts, 200.0);
  EXPECT_EQ(frames[0].xs, (std::vector<float>{1, 2, 1, 2, 3}));
  EXPECT_EQ(d->cloud_->size(), 1u);
  const size_t capacity = d->cloud_->points.capacity();

  // Lower frame index, points all outside the range.
  d->lidar_data_callback(as_packet(xyz_packet(3, 300.0, 4, 0.1f)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].size, 1u);
  EXPECT_EQ(frames[1].ts, 300.0);
  EXPECT_EQ(d->current_frame_id_, 3);
  EXPECT_EQ(d->cloud_->width, 0u);
  EXPECT_EQ(d->cloud_->height, 0u);

  d->lidar_data_callback(as_packet(xyz_packet(4, 400.0, 1)));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].size, 0u);
  EXPECT_EQ(frames[2].width, 0u);
  EXPECT_EQ(frames[2].height, 0u);
  EXPECT_EQ(frames[2].ts, 400.0);
  EXPECT_EQ(d->cloud_->points.capacity(), capacity);
}

// Packet mode hands every packet on with its header length and the frame-change flag, and
// builds no cloud.
TEST_F(FrameTest, PacketModeForwardsPackets) {
  LidarConfig cfg = base_config();
  cfg.packet_mode = true;
  auto d = make(cfg);
  struct Sent {
    const int8_t* packet;
    size_t length;
    double ts;
    bool new_frame;
  };
  std::vector<Sent> sent;
  d->packet_cb_ = [&](const int8_t* p, size_t len, double ts, bool nf) {
    sent.push_back({p, len, ts, nf});
  };
  d->frame_cb_ = [&](pcl::PointCloud<PointXYZIT>&, double) { ADD_FAILURE() << "frame"; };

  const PacketBuilder p1 = xyz_packet(7, 1.0, 100);
  const PacketBuilder p2 = xyz_packet(7, 2.0, 100);
  const PacketBuilder p3 = xyz_packet(8, 3.0, 1);
  d->lidar_data_callback(as_packet(p1));
  EXPECT_TRUE(sent.empty());
  d->lidar_data_callback(as_packet(p2));
  d->lidar_data_callback(as_packet(p3));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].packet, reinterpret_cast<const int8_t*>(p2.data()));
  EXPECT_EQ(sent[0].length, 2670u);
  EXPECT_EQ(sent[0].ts, 2.0);
  EXPECT_FALSE(sent[0].new_frame);
  EXPECT_EQ(sent[1].length, 96u);
  EXPECT_EQ(sent[1].ts, 3.0);
  EXPECT_TRUE(sent[1].new_frame);
  EXPECT_EQ(d->current_frame_id_, 8);
  EXPECT_EQ(d->cloud_->size(), 0u);
}

namespace {

// Three dual-return type-1 blocks, all eight channel slots of each with a point.
PacketBuilder type1_packet() {
  PacketBuilder b = PacketBuilder::data(1);
  b.return_mode(2).idx(9).ts_start_us(5e6);
  for (int k = 0; k < 3; ++k) {
    quortest::Block blk;
    blk.h_angle = static_cast<int16_t>(100 * k);
    blk.v_angle = static_cast<int16_t>(-50 * k);
    blk.ts_10us = static_cast<uint16_t>(10 + k);
    blk.scan_idx = 100 + k;
    blk.scan_id = 20 + k;
    blk.facet = 2;
    blk.in_roi = 3;
    for (int s = 0; s < 8; ++s) {
      quortest::ChannelPoint cp;
      cp.radius = 2000 + 10 * s;  // 10 m and a little more
      cp.refl = 30 + s;
      cp.is_2nd_return = s >= 4;
      cp.elongation = s;
      blk.points.push_back(cp);
    }
    b.add_block(blk);
  }
  b.seal();
  return b;
}

}  // namespace

// A type-1 packet goes through the library's conversion; the raw-bytes form gives the same
// points, and refuses bytes that fail the data-packet check.
TEST_F(FrameTest, Type1PacketThroughTheConversion) {
  const PacketBuilder pkt = type1_packet();
  auto d = make(base_config());
  d->convert_and_parse(as_packet(pkt));
  ASSERT_EQ(d->cloud_->size(), 24u);
  int second = 0;
  for (size_t i = 0; i < 24; ++i) {
    const PointXYZIT& p = d->cloud_->points[i];
    const int block = static_cast<int>(i / 8);
    SCOPED_TRACE(i);
    EXPECT_EQ(p.scan_id, 20 + block);
    EXPECT_EQ(p.scan_idx, 100 + block);
    EXPECT_EQ(p.flags & ~3, (2 << 3) | 4);
    EXPECT_NEAR(p.timestamp, 5.0 + (10 + block) * 1e-5, 1e-9);
    const float r = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
    EXPECT_GT(r, 9.5f);
    EXPECT_LT(r, 10.5f);
    second += p.is_2nd_return;
    EXPECT_EQ(p.intensity, 30 + (p.flags & 3) + 4 * p.is_2nd_return);
    EXPECT_EQ(p.elongation, (p.flags & 3) + 4 * p.is_2nd_return);
  }
  EXPECT_EQ(second, 12);

  auto raw = make(base_config());
  const auto* bytes = reinterpret_cast<const int8_t*>(pkt.data());
  raw->convert_and_parse(bytes, pkt.size());
  ASSERT_EQ(raw->cloud_->size(), 24u);
  for (size_t i = 0; i < 24; ++i)
    EXPECT_EQ(memcmp(&raw->cloud_->points[i], &d->cloud_->points[i], sizeof(PointXYZIT)), 0);

  // Bytes from outside that fail the check add nothing.
  PacketBuilder bad_crc = type1_packet();
  bad_crc.flip(100, 0x01);
  // Single-return blocks relabelled as dual-return: the item size no longer fits the mode.
  PacketBuilder relabelled = PacketBuilder::data(1);
  relabelled.add_blocks(3).seal();
  relabelled.put_u8(48, static_cast<uint8_t>((relabelled.data()[48] & ~0x1C) | (2 << 2)));
  relabelled.seal_crc();
  struct Case {
    const char* what;
    const uint8_t* data;
    size_t length;
  } cases[] = {
      {"one byte short", pkt.data(), pkt.size() - 1},
      {"header only", pkt.data(), 70},
      {"shorter than a header", pkt.data(), 69},
      {"no length", pkt.data(), 0},
      {"bad checksum", bad_crc.data(), bad_crc.size()},
      {"block size of another return mode", relabelled.data(), relabelled.size()},
  };
  for (const Case& c : cases) {
    auto r = make(base_config());
    r->convert_and_parse(reinterpret_cast<const int8_t*>(c.data), c.length);
    EXPECT_EQ(r->cloud_->size(), 0u) << c.what;
  }
  auto none = make(base_config());
  none->convert_and_parse(static_cast<const int8_t*>(nullptr), 100);
  EXPECT_EQ(none->cloud_->size(), 0u);
}

namespace {

// An angle table of 8 records, every angle 0 (inside the field of view).
PacketBuilder angle_table() {
  PacketBuilder t = PacketBuilder::anglehv_table(100);
  const quortest::AnglePair pairs[8] = {};
  for (int i = 0; i < 8; ++i) t.add_anglehv_record(pairs);
  t.seal();
  return t;
}

// One single-return compact block at the table's first bin, eight channels with a point.
PacketBuilder type13_packet(uint64_t idx) {
  PacketBuilder b = PacketBuilder::data(13);
  b.idx(idx).ts_start_us(1e6);
  quortest::CompactBlock blk;
  blk.h_angle = -8192;
  blk.scan_id = 0;
  blk.facet = 0;
  blk.in_roi = 3;
  for (int c = 0; c < 8; ++c) {
    quortest::CompactChannelPoint cp;
    cp.radius = 4000;  // 10 m
    cp.reflectance = 100 + c;
    blk.points.push_back(cp);
  }
  b.add_compact_block(blk).seal();
  return b;
}

}  // namespace

// Compact blocks need the angle table: without one (the fetch fails for a lidar that is not
// open, and is tried again at most once a second) they are skipped; with one they convert.
TEST_F(FrameTest, CompactBlocksWithAndWithoutTable) {
  auto d = make(base_config());
  d->lidar_data_callback(as_packet(type13_packet(1)));  // first packet: frame index only
  d->lidar_data_callback(as_packet(type13_packet(1)));
  d->lidar_data_callback(as_packet(type13_packet(1)));
  EXPECT_EQ(log_.count(2, "L1, Get Generic Compact Table failed"), 1);
  EXPECT_FALSE(d->has_hv_table_.load());
  EXPECT_EQ(d->cloud_->size(), 0u);
  EXPECT_EQ(d->hv_table_skips_.load(), 2u);

  const PacketBuilder table = angle_table();
  auto t = make(base_config());
  t->hv_table_.assign(table.bytes().begin(), table.bytes().end());
  t->has_hv_table_.store(true, std::memory_order_release);
  log_.clear();
  t->lidar_data_callback(as_packet(type13_packet(1)));
  t->lidar_data_callback(as_packet(type13_packet(1)));
  EXPECT_EQ(log_.count(2, "L1, Get Generic Compact Table failed"), 0);
  ASSERT_EQ(t->cloud_->size(), 8u);
  for (size_t c = 0; c < 8; ++c) {
    const PointXYZIT& p = t->cloud_->points[c];
    // 40-byte records: channel in the low bits, 4 also for the region.
    EXPECT_EQ(p.flags, static_cast<uint8_t>(c | 4)) << c;
    EXPECT_EQ(p.is_2nd_return, 0);
  }
}

TEST_F(FrameTest, UnsupportedTypesAreLogged) {
  auto d = make(base_config());
  for (int type : {0, 2, 3, 11, 12, 14, 17, 100, 255}) {
    PacketBuilder b = PacketBuilder::data(static_cast<uint8_t>(type));
    b.add_raw_item(std::vector<uint8_t>(26, 0x40)).seal();
    d->convert_and_parse(as_packet(b));
    EXPECT_TRUE(log_.has(2, "L1, pkt type " + std::to_string(type) + " is not supported"));
  }
  EXPECT_EQ(d->cloud_->size(), 0u);
}

namespace {

Eigen::Matrix4f matrix_of(std::initializer_list<float> v) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Zero();
  int k = 0;
  for (float f : v) {
    m(k / 4, k % 4) = f;
    ++k;
  }
  return m;
}

}  // namespace

// Matrix text: numbers row by row, each followed by one separator that is not blank; reading
// stops at the first number that cannot be read, and the rest stay 0.
TEST_F(FrameTest, TransformFromMatrixText) {
  struct Case {
    const char* text;
    Eigen::Matrix4f m;
  } cases[] = {
      {"1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1,", matrix_of({1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
      {" 1 , 0,0,5;0,1,0,0,0,0,1,0,0,0,0,1", matrix_of({1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
      {"1,0,0,5,0,1,0,0,0,0,1,0", matrix_of({1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0})},
      {"1,0,0,5,0,x,0,0,0,0,1,0,0,0,0,1", matrix_of({1, 0, 0, 5, 0})},
      {"1,2,,3", matrix_of({1, 2})},
      // A blank is no separator: the next character is taken as one.
      {"1 2 3 4", matrix_of({1, 3})},
      {"0.5,-2.25,1e1,7", matrix_of({0.5f, -2.25f, 10, 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LidarConfig cfg = base_config();
    cfg.transform_matrix = c.text;
    cfg.yaw = 90;  // not used with a matrix text
    auto d = make(cfg);
    EXPECT_EQ(d->transform_, c.m);
  }
  LidarConfig cfg = base_config();
  cfg.transform_matrix = "1,0,0,5,0,1,0,0,0,0,1,0,0,0,0,1,";
  log_.clear();
  auto d = make(cfg);
  EXPECT_TRUE(log_.has(6, "L1: transformation matrix:\n 1.000 0.000 0.000 5.000\n"
                          " 0.000 1.000 0.000 0.000\n 0.000 0.000 1.000 0.000\n"
                          " 0.000 0.000 0.000 1.000"));
}

// Angles beyond one turn (or not a number) make all three degrees; R = Rz(yaw) Ry(pitch)
// Rx(roll); the translation is x, y, z.
TEST_F(FrameTest, TransformFromPose) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double d2r = M_PI / 180;
  struct Case {
    double yaw, pitch, roll;
    bool degrees;
  } cases[] = {{90, 0, 0, true},   {1.5, 0, 0, false}, {1.5, 7, 0, true},
               {0.3, -0.2, 0.1, false}, {0, 0, -7, true}, {6.28, -6.28, 0, false},
               {1, nan, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.yaw) + " " + std::to_string(c.pitch) + " " +
                 std::to_string(c.roll));
    LidarConfig cfg = base_config();
    cfg.x = 1;
    cfg.y = -2;
    cfg.z = 3.5;
    cfg.yaw = c.yaw;
    cfg.pitch = c.pitch;
    cfg.roll = c.roll;
    log_.clear();
    auto d = make(cfg);
    EXPECT_EQ(log_.has(6, "L1: transformation: yaw, pitch, roll in degree"), c.degrees);
    const double k = c.degrees ? d2r : 1;
    const double pitch = c.pitch != c.pitch ? nan : c.pitch * k;
    Eigen::Matrix3d r = (Eigen::AngleAxisd(c.yaw * k, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(c.roll * k, Eigen::Vector3d::UnitX()))
                            .toRotationMatrix();
    const Eigen::Matrix4f& t = d->transform_;
    if (pitch == pitch) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(t(i, j), r(i, j), 1e-6) << i << "," << j;
    }
    EXPECT_EQ(t(0, 3), 1.0f);
    EXPECT_EQ(t(1, 3), -2.0f);
    EXPECT_EQ(t(2, 3), 3.5f);
    EXPECT_EQ(t.row(3), Eigen::RowVector4f(0, 0, 0, 1));
  }
  LidarConfig cfg = base_config();
  cfg.yaw = 90;
  cfg.pitch = 90;
  log_.clear();
  auto d = make(cfg);
  EXPECT_TRUE(log_.has(6, "L1: transformation: x, y, z, yaw, pitch, roll: 0.000 0.000 0.000 "
                          "90.000 90.000 0.000"));
  // Pitch about y first, then yaw about z: (1, 0, 0) -> (0, 0, -1) -> (0, 0, -1).
  const Eigen::Vector4f p = d->transform_ * Eigen::Vector4f(1, 0, 0, 1);
  EXPECT_NEAR(p.x(), 0, 1e-6);
  EXPECT_NEAR(p.y(), 0, 1e-6);
  EXPECT_NEAR(p.z(), -1, 1e-6);
}

// The transform moves x, y, z of every point and keeps the other fields; it applies only when
// enabled, and the frame handed on is the transformed one.
TEST_F(FrameTest, TransformAppliesToTheFrame) {
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    LidarConfig cfg = base_config();
    cfg.transform_enable = enable;
    cfg.yaw = 90;
    cfg.x = 5;
    auto d = make(cfg);
    std::vector<PointXYZIT> got;
    d->frame_cb_ = [&](pcl::PointCloud<PointXYZIT>& cloud, double) {
      got.assign(cloud.points.begin(), cloud.points.end());
    };
    PacketBuilder b = PacketBuilder::data(6);
    b.idx(1).ts_start_us(1e6);
    quortest::EnXyzPoint ep = en_xyz(1, 0, 0, 1);
    ep.scan_id = 77;
    ep.reflectance = 9;
    ep.intensity = 9;
    b.add_en_xyz_point(ep).seal();
    d->lidar_data_callback(as_packet(b));  // frame index only
    d->lidar_data_callback(as_packet(b));
    d->lidar_data_callback(as_packet(xyz_packet(2, 2e6, 1)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].x, enable ? 5 : 1, 1e-6);
    EXPECT_NEAR(got[0].y, enable ? 1 : 0, 1e-6);
    EXPECT_NEAR(got[0].z, 0, 1e-6);
    EXPECT_EQ(got[0].scan_id, 77);
    EXPECT_EQ(got[0].intensity, 9.0f);
    EXPECT_NEAR(got[0].timestamp, 1.0, 1e-9);

    // The adapter's replay calls the same transform on the current cloud.
    d->transform_pointcloud();
    ASSERT_EQ(d->cloud_->size(), 1u);
    EXPECT_NEAR(d->cloud_->points[0].x, enable ? 5 : 1, 1e-6);
    EXPECT_NEAR(d->cloud_->points[0].y, enable ? 1 : 0, 1e-6);
  }
}
