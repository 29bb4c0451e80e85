// The example's block conversion on packets and angle tables made by the test kit: type-1
// blocks, compact blocks with their table interpolation and field of view, frame grouping,
// blocks outside the table or the line maps, and the data callback's packet dispatch and
// angle-table fetch.
#include <string.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lidar_base.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"
#include "sdk_common/tests/lidar_double.h"
#include "xyz_example.h"

namespace {

using quortest::AnglePair;
using quortest::Block;
using quortest::ChannelPoint;
using quortest::CompactBlock;
using quortest::CompactChannelPoint;
using quortest::PacketBuilder;
using U = QuorDataPacketUtils;

// ---- Log lines, through the logger's callback -------------------------------------------

struct LogLine {
  int level;
  std::string text;
};

// Collects log lines for as long as it lives. The constructor registers the object's own address
// as the callback context, so the destructor has to unregister before the members go away.
class LogCapture {
 public:
  LogCapture() { quor_lidar_log_callback(&LogCapture::on_log, this); }
  ~LogCapture() { quor_lidar_log_callback(nullptr, nullptr); }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> r;
    // lines() returns a copy and has released the lock by then, so the filtering runs without
    // holding up on_log. Taking mutex_ here as well would deadlock, as it is not recursive.
    for (const auto& l : lines())
      if (l.text.compare(0, prefix.size(), prefix) == 0) r.push_back(l.text);
    return r;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void on_log(void* ctx, QuorLogLevel level, const char*, const char*, const char* msg) {
    // The callback is a static function, so the object comes back through ctx. The message is
    // copied into a string and does not depend on the caller's buffer afterwards.
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({(int)level, msg});
  }
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// ---- Bytes in an allocation of exactly their size, so ASan sees any read past them ------

struct Exact {
  // A vector may own more memory than its size, which would hide a short over-read; this array
  // ends right at the last byte. The views from pkt() and table() point into it and are valid only
  // while the Exact lives.
  explicit Exact(const std::vector<uint8_t>& b) : n(b.size()), p(new uint8_t[b.size()]) {
    memcpy(p.get(), b.data(), n);
  }
  size_t n;
  std::unique_ptr<uint8_t[]> p;
  const QuorDataPacket& pkt() const { return *reinterpret_cast<const QuorDataPacket*>(p.get()); }
  const QuorDataPacket* table() const { return reinterpret_cast<const QuorDataPacket*>(p.get()); }
};

// In microseconds; the expected timestamps divide it by 1e6 to get seconds.
constexpr double kTsStartUs = 1.7e15 + 250.0;

// ---- Angle tables -------------------------------------------------------------------------

// records[r][k]: angle pair of channel k in record r.
using Records = std::vector<std::array<AnglePair, 8>>;

// Builds angles that differ between neighbouring records and channels, so that a wrong index shows
// up in the coordinates. The pair's first value stays within -3000 to 999 and its second within
// -9000 to 8999. Record 0 starts at -3000 and -9000, record 1 at -2963 and -8947.
Records filled_records(size_t count) {
  Records t(count);
  for (size_t r = 0; r < count; ++r)
    for (int k = 0; k < 8; ++k)
      t[r][k] = AnglePair{static_cast<int16_t>(-3000 + (int)((r * 37 + k * 11) % 4000)),
                          static_cast<int16_t>(-9000 + (int)((r * 53 + k * 29) % 18000))};
  return t;
}

std::vector<uint8_t> table_packet(const Records& t, uint8_t type = 100) {
  PacketBuilder b = PacketBuilder::anglehv_table(type);
  for (const auto& rec : t) {
    AnglePair pairs[8];
    for (int k = 0; k < 8; ++k) pairs[k] = rec[k];
    b.add_anglehv_record(pairs);
  }
  return b.seal().bytes();
}

// Records for every bin of `facets` facets of a type.
size_t records_for(uint8_t type, uint32_t facets) { return (type == 16 ? 12 : 6) * 65 * facets; }

// ---- Expected points -------------------------------------------------------------------------

void expect_xyz(const PcdPoint& p, int16_t h, int16_t v, uint32_t radius, uint32_t channel,
                uint8_t type, uint32_t flag, bool long_distance) {
  // The reference comes from the library's own formula, so this checks which angles, radius,
  // channel and flags the conversion passes on, not the trigonometry. Both sides round the same
  // double to float, so exact equality is expected.
  QuorXyzrD ref;
  U::get_xyzr_meter(QuorBlockAngles{h, v}, radius, channel, &ref, static_cast<QuorItemType>(type),
                    flag, long_distance);
  EXPECT_EQ(p.x, static_cast<float>(ref.x));
  EXPECT_EQ(p.y, static_cast<float>(ref.y));
  EXPECT_EQ(p.z, static_cast<float>(ref.z));
}

// Starts a data packet with the header values the expectations rely on. Flag byte 0x40 has bit 6
// set and bit 5 clear, which reads as point flags 2, the packet_flags value the tests look for.
// Return mode 1 stands for one return and 3 for two.
PacketBuilder data_packet(uint8_t type, int returns, uint64_t idx = 7) {
  PacketBuilder b = PacketBuilder::data(type);
  // Bits 5 and 6 of the flag byte are the point flags; the return mode is set after them.
  b.flags(0x40).return_mode(returns == 1 ? 1 : 3).ts_start_us(kTsStartUs).idx(idx);
  return b;
}

// ---- Type 1 -------------------------------------------------------------------------------

TEST(BlockConversion, Type1DualReturnFieldsAndOrder) {
  for (bool long_distance : {false, true}) {
    SCOPED_TRACE(long_distance);
    Block b;
    // Adding the 511 of the second difference gives 33271, which wraps to 33271 - 65536 = -32265,
    // the value expected in h[2].
    b.h_angle = 32760;  // channel 3 wraps past +180 degrees in 16-bit arithmetic
    b.v_angle = -1200;
    b.ts_10us = 4321;
    b.scan_id = 0x1A5;  // bit 8 lies in the next byte
    // Each difference is relative to the block's own angle, not to the previous channel. Mixed
    // signs catch a field that is read without sign extension.
    b.h_angle_diff[0] = -200;
    b.h_angle_diff[1] = 511;
    b.h_angle_diff[2] = -1024;
    b.v_angle_diff[0] = -128;
    b.v_angle_diff[1] = 255;
    b.v_angle_diff[2] = -256;
    b.facet = 5;
    b.points.resize(8);
    // The first four points are the first return of channels 0-3 and the next four the second
    // return. Radii near 0x1FFFF need 17 bits, so a 16-bit read would lose the top one.
    for (int k = 0; k < 4; ++k) {
      b.points[k] = ChannelPoint{static_cast<uint32_t>(1000 + k), static_cast<uint32_t>(10 + k), 0};
      b.points[k + 4] = ChannelPoint{static_cast<uint32_t>(0x1FFFF - k), static_cast<uint32_t>(200 + k), 1};
    }
    PacketBuilder pb = data_packet(1, 2);
    pb.long_distance(long_distance).add_block(b).seal();
    pb.put_u16(70 + 6, 0xC123);  // the whole word at offset 6, beyond the 14-bit scan_idx
    Exact pkt(pb.bytes());

    CallbackProcessor proc;
    std::vector<PcdPoint> points;
    // The third argument goes with the return count: these tests pass 33 for one return and 49 for
    // two.
    proc.block_to_xyz_point(pkt.pkt(), points, 49, 2);
    ASSERT_EQ(points.size(), 8u);

    const int16_t h[4] = {32760, (int16_t)(32760 - 200), (int16_t)(32760 + 511),
                          (int16_t)(32760 - 1024)};
    // Channels 1-3 get a fixed offset from the library's table on top of their difference, while
    // channel 0 uses the block angle as it is.
    const int16_t v[4] = {-1200, (int16_t)(-1200 - 128 + U::v_angle_offset_[1][1]),
                          (int16_t)(-1200 + 255 + U::v_angle_offset_[1][2]),
                          (int16_t)(-1200 - 256 + U::v_angle_offset_[1][3])};
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(testing::Message() << "channel " << k << " return " << j);
        // Output is ordered by channel and then by return, but the block stores one whole return
        // after the other. Channel 2, return 1 is therefore points[5] and comes from b.points[6].
        const PcdPoint& p = points[k * 2 + j];
        const ChannelPoint& cp = b.points[k + 4 * j];
        expect_xyz(p, h[k], v[k], cp.radius, k, 1, 1, long_distance);
        EXPECT_EQ(p.reflectance, (int16_t)cp.refl);
        EXPECT_EQ(p.is_2nd_return, (int16_t)cp.is_2nd_return);
        EXPECT_EQ(p.return_index, j);
        EXPECT_EQ(p.facet, 5);
        EXPECT_EQ(p.packet_flags, 2);
        EXPECT_EQ(p.scan_id, 0x1A5);
        // The stored field is signed, so 0xC123 is expected as -16093.
        EXPECT_EQ(p.scan_idx, (int16_t)0xC123);
        // Block time counts 10 µs steps from the packet's start, so 4321 adds 0.04321 s.
        EXPECT_DOUBLE_EQ(p.timestamp, kTsStartUs / 1e6 + 4321 / 1e5);
      }
    }
  }
}

TEST(BlockConversion, Type1ZeroRadiiAreSkipped) {
  Block empty;  // every radius 0
  empty.h_angle = 100;
  Block partial;
  partial.points.resize(4);
  partial.points[2].radius = 500;
  partial.points[2].refl = 77;
  PacketBuilder pb = data_packet(1, 1);
  // The block with one usable point sits between two empty ones, so the test also shows that
  // skipped blocks do not shift the reading position.
  pb.add_block(empty).add_block(partial).add_block(empty).seal();
  Exact pkt(pb.bytes());

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  proc.block_to_xyz_point(pkt.pkt(), points, 33, 1);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].reflectance, 77);
  EXPECT_EQ(points[0].return_index, 0);
  // The surviving point must keep channel number 2 and that channel's vertical offset, although it
  // is the first point written.
  expect_xyz(points[0], 0, (int16_t)U::v_angle_offset_[1][2], 500, 2, 1, 1, false);
}

TEST(BlockConversion, FramesAreGroupedByPacketIndex) {
  LogCapture log;
  Block b;
  b.points.resize(4);
  for (auto& p : b.points) p.radius = 300;
  PacketBuilder first = data_packet(1, 1, 40);
  first.add_block(b).seal();
  PacketBuilder same = data_packet(1, 1, 40);
  same.add_block(b).add_block(b).seal();
  PacketBuilder next = data_packet(1, 1, 41);
  next.add_block(b).seal();
  PacketBuilder none = data_packet(1, 1, 42);  // no items: only closes frame 41
  none.seal();

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  // The caller's vector collects the open frame. A packet with a new idx logs the count so far,
  // empties the vector and then adds its own points, so 4 + 8 points make up frame 40. The very
  // first packet closes a placeholder frame with idx -1.
  proc.block_to_xyz_point(first.as<QuorDataPacket>(), points, 33, 1);
  proc.block_to_xyz_point(same.as<QuorDataPacket>(), points, 33, 1);
  EXPECT_EQ(points.size(), 12u);
  proc.block_to_xyz_point(next.as<QuorDataPacket>(), points, 33, 1);
  EXPECT_EQ(points.size(), 4u);  // the opening packet's points belong to the new frame
  proc.block_to_xyz_point(none.as<QuorDataPacket>(), points, 33, 1);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(log.matching("frame idx:"),
            (std::vector<std::string>{"frame idx: -1, total point: 0",
                                      "frame idx: 40, total point: 12",
                                      "frame idx: 41, total point: 4"}));
}

// ---- Compact blocks ---------------------------------------------------------------------------

// A compact block on scan id / facet with the same radius on every channel and return.
CompactBlock compact(int16_t h, uint32_t scan_id, uint32_t facet, int returns,
                     uint32_t radius = 4000) {
  CompactBlock b;
  b.h_angle = h;
  b.scan_id = scan_id;
  b.facet = facet;
  b.ts_10us = 99;
  // Has the top bit set, so a scan index that is cut short or masked would not match.
  b.scan_idx = 0x8001;
  b.points.resize(8 * returns);
  // Reflectance and radius both grow with i, so swapped channels or returns give a mismatch.
  // Points from index 8 on form the second return, and the flag alternates between neighbours.
  for (int i = 0; i < 8 * returns; ++i)
    b.points[i] = CompactChannelPoint{static_cast<uint32_t>(0x800 + i), radius + i,
                                      static_cast<uint32_t>(i >= 8), static_cast<uint32_t>(i & 1)};
  return b;
}

struct Interp {
  int16_t h[8];
  int16_t v[8];
};

// Recomputes the expected angles by blending record r with the record one bin further on, which
// lies stride records later. The weights add up to 256, and the shift rounds towards minus
// infinity. With frac 64, the values 0 and -256 give (0 * 192 - 256 * 64) >> 8 = -64.
Interp interpolate(const Records& t, size_t r, int frac, int stride) {
  Interp a;
  for (int k = 0; k < 8; ++k) {
    a.h[k] = (int16_t)((t[r][k].h_angle * (256 - frac) + t[r + stride][k].h_angle * frac) >> 8);
    a.v[k] = (int16_t)((t[r][k].v_angle * (256 - frac) + t[r + stride][k].v_angle * frac) >> 8);
  }
  return a;
}

// Gives the output line of channel k. Type 16 looks it up from scan id and channel alone; type 13
// adds 48 lines per facet, so scan id 5, channel 7 on facet 1 takes map entry 47 plus 48.
uint32_t line_of(uint8_t type, uint32_t scan_id, uint32_t facet, int k) {
  if (type == 16) return U::pellancrest_channel_mapping[scan_id * 8 + k];
  return U::pellanw_channel_mapping[scan_id * 8 + k] + facet * 48;
}

// Checks the points of one compact block whose channels all lie inside the field of view.
void expect_block(const std::vector<PcdPoint>& points, size_t first, const CompactBlock& b,
                  uint8_t type, int returns, const Interp& a) {
  // A failed ASSERT leaves this helper but not the calling test. It still protects the indexing
  // below from running past the vector.
  ASSERT_GE(points.size(), first + 8 * returns);
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < returns; ++j) {
      SCOPED_TRACE(testing::Message() << "channel " << k << " return " << j);
      const PcdPoint& p = points[first + k * returns + j];
      const CompactChannelPoint& cp = b.points[k + 8 * j];
      const uint32_t line = line_of(type, b.scan_id, b.facet, k);
      // The mapped line serves twice: as the channel number in the geometry and as the point's
      // scan_id.
      expect_xyz(p, a.h[k], a.v[k], cp.radius, line, type, cp.flag, false);
      EXPECT_EQ(p.scan_id, (int16_t)line);
      EXPECT_EQ(p.reflectance, (int16_t)cp.reflectance);
      EXPECT_EQ(p.facet, (int16_t)b.facet);
      EXPECT_EQ(p.packet_flags, 2);
      EXPECT_EQ(p.scan_idx, (int16_t)b.scan_idx);
      EXPECT_EQ(p.return_index, j);
      EXPECT_EQ(p.is_2nd_return, (int16_t)cp.is_2nd_return);
      EXPECT_DOUBLE_EQ(p.timestamp, kTsStartUs / 1e6 + 99 / 1e5);
    }
  }
}

// Records whose angles all lie well inside the field of view.
Records inside_records(size_t count) {
  // The ranges of filled_records already fit: FieldOfViewEdges puts the limits at ±10922
  // horizontally and -10012 to 2730 vertically.
  Records t = filled_records(count);
  return t;
}

TEST(CompactConversion, HorizontalBinsAndInterpolation) {
  struct Case {
    int16_t h;
    int bin;
    int frac;
  };
  // The expected rule adds 8192 to the angle, takes the bin from the bits above the low byte and
  // the fraction from the low byte. For 100 that is 8292 = 32 * 256 + 100. For 8300 the bin would
  // be 64 and is held at 63, while the fraction stays 108. Angles below -8192 use bin 0 with
  // fraction 0.
  const Case cases[] = {
      {-32768, 0, 0}, {-8193, 0, 0}, {-8192, 0, 0},     // at or below -8192: record r exactly
      {-8191, 0, 1},  {0, 32, 0},    {100, 32, 100},    // inside
      {8191, 63, 255}, {8192, 63, 0}, {8300, 63, 108},  // 8192 and above: bin 63, low byte
      {32767, 63, (32767 + 8192) & 255},
  };
  for (uint8_t type : {13, 16}) {
    for (int returns : {1, 2}) {
      const int stride = type == 16 ? 12 : 6;
      const Records t = inside_records(records_for(type, 2));
      Exact table(table_packet(t));
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)type << " returns " << returns
                                        << " h " << c.h);
        // The highest scan id on the second facet makes both the stride and the facet offset count
        // in the record index.
        const uint32_t scan_id = stride - 1, facet = 1;
        const CompactBlock b = compact(c.h, scan_id, facet, returns);
        PacketBuilder pb = data_packet(type, returns);
        pb.add_compact_block(b).seal();
        Exact pkt(pb.bytes());

        CallbackProcessor proc;
        std::vector<PcdPoint> points;
        proc.co_block_to_xyz_point(pkt.pkt(), points, returns == 1 ? 42 : 74, returns,
                                   table.table());
        // For type 13 in bin 63 this is 5 + 6 * 63 + 390 = 773, and its partner 779 is the last of
        // the 780 records. That is why a facet holds 65 bins although blocks fall into bins 0-63.
        const size_t r = scan_id + stride * c.bin + 65 * stride * facet;
        const Interp a = interpolate(t, r, c.frac, stride);
        ASSERT_EQ(points.size(), 8u * returns);
        expect_block(points, 0, b, type, returns, a);
      }
    }
  }
}

TEST(CompactConversion, Type16Facet1UsesRecords780And792) {
  Records t(records_for(16, 2));
  for (auto& rec : t)
    for (auto& p : rec) p = AnglePair{-5000, -5000};  // a wrong record would show
  // Facet 1 starts at 12 * 65 = 780, and the next bin for scan id 0 is 12 records later. The two
  // records differ by -256 and 512, so a quarter of the way adds -64 and 128.
  for (int k = 0; k < 8; ++k) {
    t[780][k] = AnglePair{static_cast<int16_t>(-100 * k), static_cast<int16_t>(400 * k)};
    t[792][k] = AnglePair{static_cast<int16_t>(-100 * k - 256), static_cast<int16_t>(400 * k + 512)};
  }
  Exact table(table_packet(t));
  const CompactBlock b = compact(-8192 + 64, 0, 1, 1);  // bin 0, frac 64
  PacketBuilder pb = data_packet(16, 1);
  pb.add_compact_block(b).seal();
  Exact pkt(pb.bytes());

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  proc.co_block_to_xyz_point(pkt.pkt(), points, 42, 1, table.table());
  Interp a;
  for (int k = 0; k < 8; ++k) {
    // Horizontal angles come from the second value of each pair and vertical ones from the first,
    // since AnglePair takes the vertical angle first.
    a.h[k] = (int16_t)(400 * k + 128);
    a.v[k] = (int16_t)(-100 * k - 64);
  }
  ASSERT_EQ(points.size(), 8u);
  expect_block(points, 0, b, 16, 1, a);
  // Type 16 adds no facet offset to the line, so facet 1 gives the plain map entries.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(points[k].scan_id, U::pellancrest_channel_mapping[k]);
}

TEST(CompactConversion, FieldOfViewEdges) {
  // Channel angles (frac 0, so record r gives them exactly) on and just past each limit.
  struct Edge {
    int16_t h, v;
    bool kept;
  };
  // The limits themselves are kept and one step beyond is dropped. Channel 4 sits on both lower
  // limits at once, so channels 0, 2, 4 and 7 remain.
  const Edge edges[8] = {
      {10922, 0, true},  {10923, 0, false}, {0, 2730, true},       {0, 2731, false},
      {-10922, -10012, true}, {-10923, 0, false}, {0, -10013, false}, {0, 0, true},
  };
  Records t(records_for(13, 1));
  for (int k = 0; k < 8; ++k) t[0][k] = AnglePair{edges[k].v, edges[k].h};
  Exact table(table_packet(t));
  // An angle below -8192 selects bin 0 with fraction 0, so the angles of record 0 reach the check
  // unblended.
  const CompactBlock b = compact(-9000, 0, 0, 2);
  PacketBuilder pb = data_packet(13, 2);
  pb.add_compact_block(b).seal();
  Exact pkt(pb.bytes());

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  proc.co_block_to_xyz_point(pkt.pkt(), points, 74, 2, table.table());
  std::vector<int16_t> lines;
  for (const auto& p : points) lines.push_back(p.scan_id);
  std::vector<int16_t> expected;
  // A channel in view gives one point per return and a channel out of view gives none. Comparing
  // whole lists of lines checks the order and the count together.
  for (int k = 0; k < 8; ++k)
    if (edges[k].kept)
      for (int j = 0; j < 2; ++j) expected.push_back((int16_t)line_of(13, 0, 0, k));
  EXPECT_EQ(lines, expected);
}

TEST(CompactConversion, ZeroRadiiAreSkipped) {
  Exact table(table_packet(inside_records(records_for(13, 1))));
  CompactBlock b = compact(0, 1, 0, 2);
  // Index 3 is channel 3 in the first return, and index 12 is channel 12 - 8 = 4 in the second.
  for (int i = 0; i < 16; ++i)
    if (i != 3 && i != 12) b.points[i].radius = 0;
  PacketBuilder pb = data_packet(13, 2);
  pb.add_compact_block(b).seal();
  Exact pkt(pb.bytes());

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  proc.co_block_to_xyz_point(pkt.pkt(), points, 74, 2, table.table());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].scan_id, (int16_t)line_of(13, 1, 0, 3));  // channel 3, first return
  EXPECT_EQ(points[0].return_index, 0);
  EXPECT_EQ(points[1].scan_id, (int16_t)line_of(13, 1, 0, 4));  // channel 4, second return
  // The index names the return's place in the block, so it stays 1 even though this channel's
  // first return was dropped.
  EXPECT_EQ(points[1].return_index, 1);
}

// Blocks whose scan id or facet leads outside the line map or the table are skipped, and
// nothing outside the packet or the table is read (ASan would report it).
TEST(CompactConversion, BlocksOutsideTableOrMapAreSkipped) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t scan_id;
    uint32_t facet;
    int16_t h;
  };
  // Scan ids 6 and 12 are the first past maps of 6 * 8 = 48 and 12 * 8 = 96 entries. The facet 1
  // cases start at record 390 or 780, exactly one past a one-facet table.
  const Case cases[] = {
      {"type 13 scan id 6: map index 48", 13, 6, 0, 0},
      {"type 13 scan id 511", 13, 511, 0, 0},
      {"type 16 scan id 12: map index 96", 16, 12, 0, 0},
      {"type 16 scan id 511", 16, 511, 7, 30000},
      {"type 13 facet 1 beyond a one-facet table", 13, 0, 1, -9000},
      {"type 16 facet 1 beyond a one-facet table", 16, 0, 1, -9000},
      {"type 13 bin 63 of the last facet: R' is the table's last record", 13, 5, 0, 20000},
      {"type 13 facet 7", 13, 0, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One facet only, and one record short for the last case to become R' exactly.
    Records t = inside_records(records_for(c.type, 1));
    const bool last_record_case = c.h == 20000;
    // Record R = 5 + 6 * 63 = 383 is still in the table and only its interpolation partner is
    // missing, so this case fails if just the first record is checked.
    if (last_record_case) t.resize(t.size() - 1);  // R' = 5 + 6*64 = 389: now missing
    Exact table(table_packet(t));
    const CompactBlock bad = compact(c.h, c.scan_id, c.facet, 1);
    const CompactBlock good = compact(-8192, 1, 0, 1);
    PacketBuilder pb = data_packet(c.type, 1);
    // Bad blocks on both sides of the good one show that a skipped block neither ends the packet
    // nor disturbs its neighbour.
    pb.add_compact_block(bad).add_compact_block(good).add_compact_block(bad).seal();
    Exact pkt(pb.bytes());

    CallbackProcessor proc;
    std::vector<PcdPoint> points;
    proc.co_block_to_xyz_point(pkt.pkt(), points, 42, 1, table.table());
    ASSERT_EQ(points.size(), 8u);  // only the good block
    expect_block(points, 0, good, c.type, 1, interpolate(t, 1, 0, c.type == 16 ? 12 : 6));
  }
}

TEST(CompactConversion, TableSizeFieldIsBoundedByTheBuffer) {
  // A full 120000-byte buffer whose size field claims more: records beyond the buffer are
  // never read, those inside are used.
  const size_t in_buffer = (kXyzExampleAnglehvTableSize - 80) / 32;  // 3747 records
  Records t = inside_records(in_buffer);
  std::vector<uint8_t> bytes = table_packet(t);
  // The records end at 80 + 3747 * 32 = 119984, so 16 zero bytes fill up the buffer, which is half
  // a record and must not count as one.
  bytes.resize(kXyzExampleAnglehvTableSize, 0);
  const uint32_t huge = 0xFFFFFFFFu;
  memcpy(bytes.data() + 10, &huge, 4);
  Exact table(bytes);

  // Type 16, bin 63: facet 4 gives R = 756 + 3120 = 3876 and R' = 3888, beyond; facet 3
  // gives R = 3096 and R' = 3108, inside.
  const CompactBlock beyond = compact(9000, 0, 4, 1);
  const CompactBlock inside = compact(9000, 0, 3, 1);
  PacketBuilder pb = data_packet(16, 1);
  pb.add_compact_block(beyond).add_compact_block(inside).seal();
  Exact pkt(pb.bytes());

  CallbackProcessor proc;
  std::vector<PcdPoint> points;
  proc.co_block_to_xyz_point(pkt.pkt(), points, 42, 1, table.table());
  // The sum is 17192 = 67 * 256 + 40, so the fraction is 40, and the bin is held at 63 as in the
  // horizontal bin test.
  const int frac = (9000 + 8192) & 255;
  ASSERT_EQ(points.size(), 8u);
  expect_block(points, 0, inside, 16, 1, interpolate(t, 12 * 63 + 780 * 3, frac, 12));
}

// ---- The data callback ------------------------------------------------------------------------

// A registered lidar whose angle-table fetch the test controls.
class TableLidar : public LidarDouble {
 public:
  TableLidar() : LidarDouble("table") {
    // The handle counter is shared by all lidars of the process, so it is raised under the
    // class-wide lock.
    std::lock_guard<std::mutex> lock(static_mutex_s);
    handle_ = ++max_handle_s;
  }
  // Fails until set_table has supplied bytes, and counts failed attempts too, which lets the tests
  // see how often the callback asks. The caller's buffer must have room for the whole table.
  int get_anglehv_table(QuorDataPacket* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++fetches_;
    if (table_.empty()) return -1;
    memcpy(out, table_.data(), table_.size());
    return 0;
  }
  void set_table(const std::vector<uint8_t>& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = t;
  }
  int fetches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> table_;
  int fetches_ = 0;
};

class DataCallback : public testing::Test {
 protected:
  DataCallback() : lidar_(new TableLidar()) {
    // log_ is already capturing when this body runs, so whatever registration logs is cleared and
    // each test starts with an empty list.
    handle_ = quorvane::QuorLidarBase::add_lidar(lidar_);
    log_.clear();
  }
  // The fixture does not delete lidar_ itself; closing the handle is its only cleanup. log_ is
  // destroyed after this body, so lines logged during the close still have a live target.
  ~DataCallback() override { quor_lidar_close(handle_); }

  // A compact packet of frame `idx` with one in-view block on scan id 0, facet 0.
  static std::vector<uint8_t> compact_packet(uint8_t type, uint64_t idx) {
    // Angle -8192 means bin 0 with fraction 0, so the block needs records 0 and 6 of the table and
    // gives 8 points.
    PacketBuilder pb = data_packet(type, 1, idx);
    pb.add_compact_block(compact(-8192, 0, 0, 1)).seal();
    return pb.bytes();
  }
  int process(CallbackProcessor& proc, const std::vector<uint8_t>& bytes) {
    Exact pkt(bytes);
    return proc.process_data(handle_, pkt.pkt());
  }

  TableLidar* lidar_;
  int handle_ = 0;
  LogCapture log_;
};

TEST_F(DataCallback, OnlyBlockTypesAreConvertedOthersAreReportedAndDropped) {
  CallbackProcessor proc;
  // Types 5, 7 and 9: nothing, not even a frame line.
  for (uint8_t type : {5, 7, 9}) {
    PacketBuilder pb = data_packet(type, 1);
    pb.add_blocks(3).seal();
    // These packets return 0 like converted ones, so the empty log below is what shows that they
    // were dropped before the frame handling.
    EXPECT_EQ(process(proc, pb.bytes()), 0);
  }
  EXPECT_TRUE(log_.lines().empty());

  // Cartesian points: the two condition-check lines, no abort, no frame line.
  PacketBuilder xyz = data_packet(4, 1);
  xyz.add_items(2).seal();
  EXPECT_EQ(process(proc, xyz.bytes()), 0);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].text,
            "@@@@@@@!!!!@@@@@@@ condition check failed: (CHECK_SPHERE_POINTCLOUD_DATA(pkt.type))");
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].text, "invalid pkt type 4");

  // Type 1 of both return modes is converted.
  log_.clear();
  Block b;
  b.points.resize(8);
  for (auto& p : b.points) p.radius = 10;
  // Mode 1 converts the four first-return points, modes 2 and 3 all eight. Each mode has its own
  // frame index, so a frame's count is logged when the next packet arrives.
  for (int rm : {1, 2, 3}) {
    PacketBuilder pb = PacketBuilder::data(1);
    pb.return_mode(rm).idx(100 + rm).add_block(b).seal();
    process(proc, pb.bytes());
  }
  // Carries no blocks; its new index closes frame 103 so that its line is printed.
  PacketBuilder last = PacketBuilder::data(1);
  last.idx(200).seal();
  process(proc, last.bytes());
  EXPECT_EQ(log_.matching("frame idx:"),
            (std::vector<std::string>{"frame idx: -1, total point: 0",
                                      "frame idx: 101, total point: 4",
                                      "frame idx: 102, total point: 8",
                                      "frame idx: 103, total point: 8"}));
}

TEST_F(DataCallback, InvalidReturnModeIsFatal) {
  PacketBuilder pb = PacketBuilder::data(1);
  pb.return_mode(4).seal();
  CallbackProcessor proc;
  // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
  // error, so the abort does not end the test program.
  EXPECT_DEATH(process(proc, pb.bytes()), "invalid return mode 4");
}

TEST_F(DataCallback, CompactPacketsWaitForAValidTable) {
  CallbackProcessor proc;
  // No table yet: the fetch fails, the packets are skipped (no frame starts), and the
  // fetch is not repeated at once.
  for (uint64_t idx = 1; idx <= 5; ++idx) process(proc, compact_packet(13, idx));
  // Five packets cause a single fetch, so a failed attempt must also hold back the next ones. No
  // frame line appears, which means that skipped packets do not even close the placeholder frame.
  EXPECT_EQ(lidar_->fetches(), 1);
  EXPECT_TRUE(log_.matching("frame idx:").empty());
  EXPECT_EQ(log_.matching("cannot get anglehv table").size(), 1u);

  // Later packets try again, at most once a second; once the lidar has a table, they are
  // converted with it.
  lidar_->set_table(table_packet(inside_records(records_for(13, 1))));
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + std::chrono::seconds(20);
  uint64_t idx = 10;
  // The loop ends at the first frame line, which can appear only after a successful fetch. The
  // deadline keeps a converter that never retries from hanging the test.
  while (log_.matching("frame idx:").empty() && std::chrono::steady_clock::now() < deadline) {
    process(proc, compact_packet(13, idx++));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(lidar_->fetches(), 2);
  // The retry interval began before this clock was started, so the bound is set well below the
  // full second.
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  // A further index closes the converted frame. The loop raised idx after its last packet, so that
  // frame's number is idx - 1.
  process(proc, compact_packet(13, idx + 1));
  EXPECT_EQ(lidar_->fetches(), 2);  // a valid table is not fetched again
  const auto frames = log_.matching("frame idx:");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "frame idx: -1, total point: 0");
  EXPECT_EQ(frames[1], "frame idx: " + std::to_string(idx - 1) + ", total point: 8");
}

}  // namespace

namespace {

// The status callback's counter is shared by every processor of the process, so this is
// the only test that feeds it.
TEST(StatusCallback, EveryHundredthValidPacketFromTheSecondIsPrinted) {
  LogCapture log;
  CallbackProcessor proc;
  PacketBuilder valid = PacketBuilder::status();
  // The checksum is made by seal(), so the index goes in before it, and the other packet is
  // damaged after it.
  valid.put_u64(quortest::status_offset::kIdx, 77).seal();
  PacketBuilder corrupted = PacketBuilder::status();
  corrupted.put_u64(quortest::status_offset::kIdx, 1234).seal().flip(300);  // checksum no longer matches
  Exact good(valid.bytes()), bad(corrupted.bytes());
  const auto& good_pkt = *reinterpret_cast<const QuorStatusPacket*>(good.p.get());
  const auto& bad_pkt = *reinterpret_cast<const QuorStatusPacket*>(bad.p.get());

  // A corrupted packet also returns 0. Coming first, it shows that it does not move the counter:
  // the first line printed must still be #2.
  EXPECT_EQ(proc.process_status(bad_pkt), 0);
  for (int i = 1; i <= 202; ++i) {
    EXPECT_EQ(proc.process_status(good_pkt), 0);
    if (i % 50 == 0) proc.process_status(bad_pkt);  // not counted
  }
  std::vector<std::string> printed;
  for (const auto& l : log.lines()) {
    if (l.text.rfind("Received status packet #", 0) != 0) continue;
    EXPECT_EQ(l.level, 6);
    // The text is cut at the first colon to compare just the counter. The size check below then
    // makes sure that something follows the colon and the character after it.
    printed.push_back(l.text.substr(0, l.text.find(':')));
    EXPECT_GT(l.text.size(), printed.back().size() + 2) << "the packet's text follows";
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"Received status packet #2",
                                               "Received status packet #102",
                                               "Received status packet #202"}));
  // One corrupted packet came before the loop and four at i = 50, 100, 150 and 200.
  EXPECT_EQ(log.matching("corrupted pkt->idx = 1234").size(), 5u);
}

}  // namespace

namespace {

TEST(MessageCallback, EndOfInputAndUnreadableLidarEndTheRun) {
  struct Case {
    int level, code;
    bool done, failed;
    int content_level;  // level of the "content = " record
  };
  // Level and code have to match together: 6 with 7 ends the run normally, 1 with 3 ends it as
  // failed, and 6 with 3 or 1 with 7 does neither. For the content line, level 1 is logged as 0,
  // levels 0, 2 and 4 keep their number, and the others here become 6.
  const Case cases[] = {
      {6, 7, true, false, 6},  {1, 3, true, true, 0},   {6, 1, false, false, 6},
      {6, 3, false, false, 6}, {1, 7, false, false, 0}, {0, 3, false, false, 0},
      {2, 7, false, false, 2}, {3, 0, false, false, 6}, {4, 5, false, false, 4},
      {5, 0, false, false, 6}, {7, 7, false, false, 6}, {9, 7, false, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " code " << c.code);
    LogCapture log;
    // A new processor for each case, so that done() or failed() from an earlier message cannot
    // carry over.
    CallbackProcessor proc;
    proc.process_message(static_cast<QuorMessageLevel>(c.level), static_cast<QuorMessageCode>(c.code),
                         "some text");
    EXPECT_EQ(proc.done(), c.done);
    EXPECT_EQ(proc.failed(), c.failed);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The line with the numbers is logged at 6 whatever the message's level; only the content line
    // follows the message.
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[0].text,
              "level = " + std::to_string(c.level) + " code = " + std::to_string(c.code));
    EXPECT_EQ(lines[1].level, c.content_level);
    EXPECT_EQ(lines[1].text, "content = some text");  // the callback gets no final newline
  }
}

}  // namespace
