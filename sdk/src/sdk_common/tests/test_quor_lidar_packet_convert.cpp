// Conversion of spherical and compact-block packets to xyz packets, checked point by point
// against the reference model in xyz_reference.h, on packets made by the test kit.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"
#include "xyz_reference.h"

namespace {

using quortest::AnglePair;
using quortest::PacketBuilder;
using U = QuorDataPacketUtils;

// Size of the packet header. Converted items start right after it, so point i of a packet lies at
// kHdr + i * item size.
constexpr size_t kHdr = 70;

// ---- Bytes in an allocation of exactly their size (so ASan sees any read past them) -----

struct Exact {
  explicit Exact(const std::vector<uint8_t>& b) : n(b.size()), p(new uint8_t[b.size()]) {
    memcpy(p.get(), b.data(), n);
  }
  // The fill byte is a known pattern rather than zero. Tests take a copy() before a refused
  // conversion and compare afterwards, and two fresh buffers of the same size compare equal, so a
  // stray write shows up.
  explicit Exact(size_t size, uint8_t fill = 0xA5) : n(size), p(new uint8_t[size]) { memset(p.get(), fill, n); }
  size_t n;
  std::unique_ptr<uint8_t[]> p;
  // Both views alias the bytes owned by p, so they are valid only as long as this object lives.
  const QuorDataPacket& pkt() const { return *reinterpret_cast<const QuorDataPacket*>(p.get()); }
  QuorDataPacket* out() { return reinterpret_cast<QuorDataPacket*>(p.get()); }
  std::vector<uint8_t> copy() const { return std::vector<uint8_t>(p.get(), p.get() + n); }
};

// The readers below go through memcpy because packet fields are not aligned: the double of a
// 40-byte item, for instance, sits at offset 22. Values are taken in host byte order.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t u16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
float f32(const uint8_t* p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}
double f64(const uint8_t* p) {
  double v;
  memcpy(&v, p, 8);
  return v;
}
// A 24-bit little-endian count in header bytes 39 to 41, put together bytewise since no integer
// type has that width. Bytes FF 01 00 give 511.
uint32_t item_number(const uint8_t* pkt) { return pkt[39] | (pkt[40] << 8) | (pkt[41] << 16); }

// ---- Expected points ----------------------------------------------------------------------

struct Point {
  // Coordinates are kept in double and the fields below in 32 bits, wider than the packet's own
  // fields, so a value that the conversion cuts short does not compare equal by accident.
  double x = 0, y = 0, z = 0, r = 0;
  uint32_t ts = 0, scan_id = 0, scan_idx = 0, in_roi = 0, facet = 0, channel = 0, flag = 0;
  uint32_t is_2nd = 0, return_idx = 0;
  // type 4 only
  uint32_t refl = 0, point_type = 0, elongation = 0, ring = 0;
  // En points only
  double ts_s = 0;
  uint32_t reflectance = 0, intensity = 0;
};

// Settings under which the expected points are computed. They have to mirror the header and the
// arguments given to the converter, because the expect_ functions see just the blocks and not the
// packet.
struct Opts {
  // Added to ts_10us modulo 2^16. It stays 0 except when a packet is appended to one with another
  // start time.
  uint16_t ts_offset = 0;
  bool vehicle = false;
  bool long_distance = false;
  // Goes into ts_s of the 40-byte points and has to equal the start time written to the input
  // packet.
  double ts_start_us = 0;
  uint32_t mode = 0, half = 0;
  bool ring = false;  // a converter answering ring_of()
};

// Gives a different number for each scan and channel within one mode and half: the channel is
// below 4, and scan_id * 4 + channel is at most 2047, below the 3000 between the halves. Mode 5,
// half 1, scan 2, channel 3 gives 1000 + 35 + 3000 + 8 + 3 = 4046.
uint16_t ring_of(uint32_t mode, uint32_t half, uint32_t scan_id, uint32_t channel) {
  return static_cast<uint16_t>(1000 + mode * 7 + half * 3000 + scan_id * 4 + channel);
}

class FakeRing : public RingIdConverterInterface {
 public:
  uint16_t get_ring_id(QuorLidarMode mode, uint32_t half, uint32_t scan_id, uint32_t channel) override {
    // Counted so that a test can check that a ring id is looked up once per channel and not once
    // per return.
    ++calls;
    return ring_of(static_cast<uint32_t>(mode), half, scan_id, channel);
  }
  int calls = 0;
};

// Stores the model's point, with the axes reordered first in vehicle order: (x, y, z) becomes (z,
// -y, x), so (1, 2, 3) turns into (3, -2, 1). The radius is the same in both orders. The reorder
// comes after the lens corrections of the callers, which work in the sensor's own axes.
void finish(Point& p, xyzref::Xyzr q, bool vehicle) {
  if (vehicle) q = xyzref::Xyzr{q.z, -q.y, q.x, q.r};
  p.x = q.x;
  p.y = q.y;
  p.z = q.z;
  p.r = q.r;
}

// Builds the expected points in output order: block by block, within a block channel by channel,
// and within a channel return by return. Channel 0 takes the block's angles, channels 1 to 3 add
// their differences. expect_points compares by position, so this loop order is part of what is
// tested.
std::vector<Point> expect_type1(const std::vector<quortest::Block>& blocks, int returns, const Opts& o) {
  std::vector<Point> out;
  for (const auto& b : blocks) {
    int16_t h[4], v[4];
    h[0] = b.h_angle;
    v[0] = b.v_angle;
    for (int k = 1; k < 4; ++k) {
      // The sum is wrapped to 16 bits rather than clamped. The generators draw angles from the
      // whole int16 range, so sums past 32767 do occur and have to come out negative.
      h[k] = xyzref::wrap16(b.h_angle + b.h_angle_diff[k - 1]);
      v[k] = xyzref::wrap16(b.v_angle + b.v_angle_diff[k - 1] + xyzref::v_offset(1, k));
    }
    for (unsigned c = 0; c < 4; ++c)
      for (int r = 0; r < returns; ++r) {
        // Points are stored as the first returns of the four channels, then the second returns:
        // channel 2, return 1 is entry 6.
        const size_t i = c + 4 * r;
        // A radius of 0 means no echo. Such an entry yields no output item at all, so the output
        // index runs apart from the entry index.
        if (i >= b.points.size() || b.points[i].radius == 0) continue;
        const auto& cp = b.points[i];
        // One radius unit is 0.005 m and counts double in long-distance packets: a radius of 2000
        // is 10 m, or 20 m there.
        xyzref::Xyzr q = xyzref::sphere(h[c], v[c], (o.long_distance ? cp.radius * 2.0 : cp.radius) * 0.005);
        xyzref::add_torvik(q, h[c], v[c], c);
        Point p;
        finish(p, q, o.vehicle);
        // The cast wraps like the 16-bit field of the packet: 65535 with an offset of 123 gives
        // 122.
        p.ts = static_cast<uint16_t>(b.ts_10us + o.ts_offset);
        p.scan_id = b.scan_id;
        p.scan_idx = b.scan_idx;
        p.in_roi = b.in_roi;
        p.facet = b.facet;
        p.channel = c;
        p.flag = b.flag;
        p.is_2nd = cp.is_2nd_return;
        p.return_idx = r;
        p.refl = cp.refl;
        p.point_type = cp.point_type;
        p.elongation = cp.elongation;
        // Without a converter the ring id of the point is expected to be 0.
        p.ring = o.ring ? ring_of(o.mode, o.half, b.scan_id, c) : 0;
        out.push_back(p);
      }
  }
  return out;
}

// Laser line of an En or compact point, or -1 when it lies outside the maps or tables.
long line_of(int type, uint32_t scan_id, uint32_t facet, unsigned c) {
  if (type == 5 || type == 7) {
    // En blocks have 4 channels, so scan ids 0 to 11 fill the 48 map entries and scan 12 is the
    // first one outside.
    const unsigned i = scan_id * 4 + c;
    if (i >= 48) return -1;
    const long l = type == 5 ? xyzref::pellane_line(i) + 32 * facet : xyzref::pellanw_line(i) + 48 * facet;
    return l < 192 ? l : -1;
  }
  // Compact blocks have 8 channels, so type 13 fills its 48 entries with scan ids 0 to 5 and type
  // 16 its 96 entries with 0 to 11.
  const unsigned i = scan_id * 8 + c;
  if (type == 13) {
    if (i >= 48) return -1;
    const long l = xyzref::pellanw_line(i) + 48 * facet;
    return l < 192 ? l : -1;
  }
  // For type 16 the facet does not enter the line. It matters there only for choosing the record
  // of the angle table.
  return i < 96 ? static_cast<long>(xyzref::pellancrest_line(i)) : -1;
}

// The counterpart of expect_type1 for types 5, 7 and 9, with the same output order. The types
// differ in the line they report and in the correction that is added: type 9 uses the one of type
// 1, types 5 and 7 use the pellan tables.
std::vector<Point> expect_en(int type, const std::vector<quortest::EnBlock>& blocks, int returns, const Opts& o) {
  std::vector<Point> out;
  for (const auto& b : blocks) {
    int16_t h[4], v[4];
    h[0] = b.h_angle;
    v[0] = b.v_angle;
    for (int k = 1; k < 4; ++k) {
      h[k] = xyzref::wrap16(b.h_angle + b.h_angle_diff[k - 1]);
      v[k] = xyzref::wrap16(b.v_angle + b.v_angle_diff[k - 1] + xyzref::v_offset(type, k));
    }
    for (unsigned c = 0; c < 4; ++c) {
      // Type 9 has no line map, so its scan id is reported as it stands and no value of it is left
      // out.
      const long line = type == 9 ? static_cast<long>(b.scan_id) : line_of(type, b.scan_id, b.facet, c);
      // The line depends on the channel and not on the return, so an outside line drops both
      // returns together.
      if (line < 0) continue;
      for (int r = 0; r < returns; ++r) {
        const size_t i = c + 4 * r;
        if (i >= b.points.size() || b.points[i].radius == 0) continue;
        const auto& cp = b.points[i];
        // En and compact radii count in steps of 0.0025 m, half the step of type 1: a radius of
        // 4000 is 10 m.
        xyzref::Xyzr q = xyzref::sphere(h[c], v[c], cp.radius * 0.0025);
        if (type == 9) {
          xyzref::add_torvik(q, h[c], v[c], c);
        } else {
          // The flag argument is a constant 1 here, unlike in expect_compact. The flag of an En
          // point is passed on to the output but has no effect on its coordinates.
          xyzref::add_pellan(q, type, h[c], static_cast<unsigned>(line), cp.radius, 1);
        }
        Point p;
        finish(p, q, false);  // the vehicle order never applies to En blocks
        p.ts = static_cast<uint16_t>(b.ts_10us + o.ts_offset);
        // The scan_id field of a 40-byte point carries the line worked out above, not the scan id
        // of the input block.
        p.scan_id = static_cast<uint32_t>(line);
        p.scan_idx = b.scan_idx;
        // Start time in microseconds plus block time in units of 10 us, both in seconds: 60000
        // adds 0.6 s. The offset of append mode is left out on purpose, since this time is
        // absolute and already uses the packet's own start.
        p.ts_s = o.ts_start_us / 1e6 + b.ts_10us / 1e5;
        p.reflectance = cp.reflectance;
        p.intensity = cp.intensity;
        p.facet = b.facet;
        p.channel = c;
        p.flag = cp.flag;
        p.in_roi = b.in_roi;
        p.is_2nd = cp.is_2nd_return;
        p.return_idx = r;
        out.push_back(p);
      }
    }
  }
  return out;
}

using Table = std::vector<std::array<AnglePair, 8>>;

// Models the compact types, whose blocks carry one horizontal angle. The angles of the 8 channels
// come from the table: the block angle picks a bin, and the records of that bin and the next are
// interpolated with frac / 256 as weight. Points outside the field of view, the maps or the table
// are left out, which does not count as a failure.
std::vector<Point> expect_compact(int type, const std::vector<quortest::CompactBlock>& blocks, int returns,
                                  const Table& table, const Opts& o) {
  // Number of scan ids, and therefore of records, per angle bin.
  const long S = type == 13 ? 6 : 12;
  std::vector<Point> out;
  for (const auto& b : blocks) {
    // Shifts the block angle so that -8192 becomes 0. Lower angles are raised to 0, while at the
    // upper end only the bin is limited: 9000 gives u = 17192, which is bin 63, yet frac stays
    // 17192 % 256 = 40.
    long u = b.h_angle + 8192;
    if (u < 0) u = 0;
    const long bin = u > 16383 ? 63 : u / 256;
    const long frac = u % 256;
    // Records are ordered by scan id, then bin, then facet, with 65 bins per facet because bin 63
    // still needs a right neighbour. For type 13, scan 2, bin 10, facet 1 the record is 2 + 60 +
    // 390 = 452.
    const long R = b.scan_id + S * bin + 65 * S * b.facet;
    // Both records have to exist, even when frac is 0 and the second has no weight. With scan 5 in
    // bin 0 of type 13 records 5 and 11 are needed, so a table of 11 records drops the block and
    // one of 12 keeps it.
    if (R + S >= static_cast<long>(table.size())) continue;
    for (unsigned c = 0; c < 8; ++c) {
      const AnglePair& a0 = table[R][c];
      const AnglePair& a1 = table[R + S][c];
      // The division rounds down, not towards zero, which matters for negative sums: -296000 / 256
      // is -1156.25 and has to give -1157.
      const int16_t v = static_cast<int16_t>(xyzref::floor_div(a0.v_angle * (256 - frac) + a1.v_angle * frac, 256));
      const int16_t h = static_cast<int16_t>(xyzref::floor_div(a0.h_angle * (256 - frac) + a1.h_angle * frac, 256));
      // The limits are tested on the interpolated angles and belong to the field of view
      // themselves. A channel outside loses both returns.
      if (h < -10922 || h > 10922 || v < -10012 || v > 2730) continue;
      const long line = line_of(type, b.scan_id, b.facet, c);
      if (line < 0) continue;
      for (int r = 0; r < returns; ++r) {
        const size_t i = c + 8 * r;
        if (i >= b.points.size() || b.points[i].radius == 0) continue;
        const auto& cp = b.points[i];
        xyzref::Xyzr q = xyzref::sphere(h, v, cp.radius * 0.0025);
        // Here the point's own flag is passed on. For type 13 it decides whether a pin line gets
        // its correction from the distance tables.
        xyzref::add_pellan(q, type, h, static_cast<unsigned>(line), cp.radius, cp.flag);
        Point p;
        finish(p, q, o.vehicle);
        p.ts = static_cast<uint16_t>(b.ts_10us + o.ts_offset);
        p.scan_id = static_cast<uint32_t>(line);
        p.scan_idx = b.scan_idx;
        p.ts_s = o.ts_start_us / 1e6 + b.ts_10us / 1e5;
        p.reflectance = cp.reflectance;
        // A compact point has a single reflectance value, which fills both the reflectance and the
        // intensity field of the output.
        p.intensity = cp.reflectance;
        p.facet = b.facet;
        p.channel = c;
        p.flag = cp.flag;
        p.in_roi = b.in_roi;
        p.is_2nd = cp.is_2nd_return;
        p.return_idx = r;
        out.push_back(p);
      }
    }
  }
  return out;
}

// ---- Output checks ------------------------------------------------------------------------

void expect_float(float got, double want, const char* what, size_t i) {
  const double tol = 2e-6 * std::max(1.0, fabs(want));
  EXPECT_NEAR(got, static_cast<float>(want), tol) << what << " of point " << i;
}

// Compares the payload of `out` (items from index `first`) with the expected points.
void expect_points(const uint8_t* out, uint32_t first, const std::vector<Point>& want, bool xyz4) {
  const size_t isz = xyz4 ? 26 : 40;
  for (size_t i = 0; i < want.size(); ++i) {
    const uint8_t* q = out + kHdr + (first + i) * isz;
    const Point& w = want[i];
    expect_float(f32(q), w.x, "x", i);
    expect_float(f32(q + 4), w.y, "y", i);
    expect_float(f32(q + 8), w.z, "z", i);
    expect_float(f32(q + 12), w.r, "radius", i);
    EXPECT_EQ(u16(q + 16), w.ts) << i;
    // The 26-byte item packs its small fields into the 48 bits of bytes 18 to 23, lowest bit
    // first, followed by the 16-bit ring id at byte 24. The 40-byte item gives each field whole
    // bytes.
    if (xyz4) {
      const uint8_t* b = q + 18;
      EXPECT_EQ(quortest::get_bits(b, 0, 9), w.scan_id) << i;
      EXPECT_EQ(quortest::get_bits(b, 9, 2), w.in_roi) << i;
      EXPECT_EQ(quortest::get_bits(b, 11, 3), w.facet) << i;
      EXPECT_EQ(quortest::get_bits(b, 14, 1), w.return_idx) << i;
      EXPECT_EQ(quortest::get_bits(b, 15, 1), w.flag) << i;
      EXPECT_EQ(quortest::get_bits(b, 16, 1), w.is_2nd) << i;
      EXPECT_EQ(quortest::get_bits(b, 17, 14), w.scan_idx) << i;
      EXPECT_EQ(quortest::get_bits(b, 31, 8), w.refl) << i;
      // The one bit between reflectance and point type belongs to no field and has to be 0.
      EXPECT_EQ(quortest::get_bits(b, 39, 1), 0u) << i;
      EXPECT_EQ(quortest::get_bits(b, 40, 2), w.point_type) << i;
      EXPECT_EQ(quortest::get_bits(b, 42, 4), w.elongation) << i;
      EXPECT_EQ(quortest::get_bits(b, 46, 2), w.channel) << i;
      EXPECT_EQ(u16(q + 24), w.ring) << i;
    } else {
      EXPECT_EQ(u16(q + 18), w.scan_id) << i;
      EXPECT_EQ(u16(q + 20), w.scan_idx) << i;
      // NaN compares unequal to itself, so it needs a branch of its own. It occurs when an
      // appended packet has NaN as its start time.
      if (isnan(w.ts_s)) {
        EXPECT_TRUE(isnan(f64(q + 22))) << i;
      } else {
        EXPECT_DOUBLE_EQ(f64(q + 22), w.ts_s) << i;
      }
      EXPECT_EQ(u16(q + 30), w.reflectance) << i;
      EXPECT_EQ(u16(q + 32), w.intensity) << i;
      EXPECT_EQ(q[34], w.facet) << i;
      EXPECT_EQ(q[35], w.channel) << i;
      EXPECT_EQ(q[36], w.flag) << i;
      EXPECT_EQ(q[37], w.in_roi) << i;
      EXPECT_EQ(q[38], w.is_2nd) << i;
      EXPECT_EQ(q[39], w.return_idx) << i;
    }
    // HasFailure looks at the whole running test, not at this loop alone. If something failed
    // before the call, the loop ends after its first point.
    if (testing::Test::HasFailure()) return;  // one broken point is enough to read
  }
}

// The output header: the input's header with the xyz type, size and count; sealed.
void expect_header(const uint8_t* out, const uint8_t* in, uint8_t type, uint16_t isz, uint32_t n) {
  EXPECT_EQ(out[38], type);
  EXPECT_EQ(u16(out + 42), isz);
  EXPECT_EQ(item_number(out), n);
  EXPECT_EQ(u32(out + 10), kHdr + n * isz);
  EXPECT_EQ(u32(out + 6), quortest::packet_checksum(out, kHdr + n * isz));
  // Everything else of the 70 header bytes comes from the input.
  for (size_t i = 0; i < kHdr; ++i) {
    // Skips what a conversion rewrites: checksum and size in bytes 6 to 13, and type, item count
    // and item size in bytes 38 to 43.
    if ((i >= 6 && i < 14) || (i >= 38 && i < 44)) continue;
    EXPECT_EQ(out[i], in[i]) << "header byte " << i;
  }
}

// ---- Input generators ---------------------------------------------------------------------

struct Gen {
  explicit Gen(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  // Both bounds are included.
  long in(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); }
  // About one radius in ten is 0, so that empty entries turn up between real ones. The others run
  // from 1 to the largest value of the given width, for 17 bits 131071.
  uint32_t radius(uint32_t bits) { return in(0, 9) == 0 ? 0 : static_cast<uint32_t>(in(1, (1L << bits) - 1)); }
};

// Draws the fields over their full widths, such as 14 bits for scan_idx and 9 for scan_id, so that
// a field spilling into its neighbour is noticed. A value beyond these ranges would not fit the
// packed block.
std::vector<quortest::Block> gen_blocks1(Gen& g, int n, int returns) {
  std::vector<quortest::Block> v;
  for (int i = 0; i < n; ++i) {
    quortest::Block b;
    b.h_angle = static_cast<int16_t>(g.in(-32768, 32767));
    b.v_angle = static_cast<int16_t>(g.in(-32768, 32767));
    b.ts_10us = static_cast<uint16_t>(g.in(0, 65535));
    b.scan_idx = g.in(0, 16383);
    b.scan_id = g.in(0, 511);
    // The differences are signed and not equally wide: 9, 10 and 11 bits for the horizontal angles
    // of channels 1 to 3, and 8, 9 and 9 bits for the vertical ones.
    b.h_angle_diff[0] = g.in(-256, 255);
    b.h_angle_diff[1] = g.in(-512, 511);
    b.h_angle_diff[2] = g.in(-1024, 1023);
    b.v_angle_diff[0] = g.in(-128, 127);
    b.v_angle_diff[1] = g.in(-256, 255);
    b.v_angle_diff[2] = g.in(-256, 255);
    b.in_roi = g.in(0, 3);
    b.facet = g.in(0, 7);
    b.flag = g.in(0, 1);
    for (int k = 0; k < 4 * returns; ++k) {
      quortest::ChannelPoint p;
      p.radius = g.radius(17);
      p.refl = g.in(0, 255);
      p.is_2nd_return = g.in(0, 1);
      p.point_type = g.in(0, 3);
      p.elongation = g.in(0, 15);
      b.points.push_back(p);
    }
    v.push_back(b);
  }
  return v;
}

std::vector<quortest::EnBlock> gen_en_blocks(Gen& g, int type, int n, int returns) {
  std::vector<quortest::EnBlock> v;
  for (int i = 0; i < n; ++i) {
    quortest::EnBlock b;
    b.h_angle = static_cast<int16_t>(g.in(-32768, 32767));
    b.v_angle = static_cast<int16_t>(g.in(-32768, 32767));
    b.ts_10us = static_cast<uint16_t>(g.in(0, 65535));
    b.h_angle_diff[0] = g.in(-1024, 1023);
    b.h_angle_diff[1] = g.in(-1024, 1023);
    b.h_angle_diff[2] = g.in(-2048, 2047);
    for (int k = 0; k < 3; ++k) b.v_angle_diff[k] = g.in(-512, 511);
    b.scan_idx = static_cast<uint16_t>(g.in(0, 65535));
    // Inside the line maps and tables: types 5 and 7 use scan ids 0-11.
    b.scan_id = type == 9 ? g.in(0, 511) : g.in(0, 11);
    b.in_roi = g.in(0, 3);
    b.facet = type == 5 ? g.in(0, 4) : type == 7 ? g.in(0, 3) : g.in(0, 7);
    for (int k = 0; k < 4 * returns; ++k) {
      quortest::EnChannelPoint p;
      p.reflectance = static_cast<uint16_t>(g.in(0, 65535));
      p.intensity = static_cast<uint16_t>(g.in(0, 65535));
      p.is_2nd_return = g.in(0, 1);
      p.radius = g.radius(19);
      p.flag = g.in(0, 1);
      b.points.push_back(p);
    }
    v.push_back(b);
  }
  return v;
}

std::vector<quortest::CompactBlock> gen_compact_blocks(Gen& g, int type, int n, int returns, int facets) {
  std::vector<quortest::CompactBlock> v;
  for (int i = 0; i < n; ++i) {
    quortest::CompactBlock b;
    // Goes beyond -8192 and 8191 so that both ends of the bin calculation are reached: -10000 is
    // raised to u = 0, and 10000 gives u = 18192, which is bin 63 with frac 16.
    b.h_angle = static_cast<int16_t>(g.in(-10000, 10000));
    b.ts_10us = static_cast<uint16_t>(g.in(0, 65535));
    b.scan_idx = static_cast<uint16_t>(g.in(0, 65535));
    b.scan_id = type == 13 ? g.in(0, 5) : g.in(0, 11);
    b.in_roi = g.in(0, 3);
    // Has to stay below the number of facets in the table made by gen_table, or the block would be
    // left out for lack of records.
    b.facet = g.in(0, facets - 1);
    for (int k = 0; k < 8 * returns; ++k) {
      quortest::CompactChannelPoint p;
      p.reflectance = g.in(0, 4095);
      // Small radii now and then, for the pin distance bins.
      p.radius = g.in(0, 3) == 0 ? g.in(0, 200) : g.radius(18);
      p.is_2nd_return = g.in(0, 1);
      p.flag = g.in(0, 1);
      b.points.push_back(p);
    }
    v.push_back(b);
  }
  return v;
}

// Angle-table records of S x 65 x facets entries, mostly inside the field of view.
Table gen_table(Gen& g, int type, int facets) {
  const int S = type == 13 ? 6 : 12;
  // 65 bins rather than 64, as bin 63 is interpolated with the one after it.
  Table t(S * 65 * facets);
  for (auto& rec : t)
    for (auto& p : rec) {
      // Reaches a little past the limits of -10012 to 2730 and of 10922 either way, so some
      // channels fall outside the field of view and most stay inside.
      p.v_angle = static_cast<int16_t>(g.in(-10500, 3200));
      p.h_angle = static_cast<int16_t>(g.in(-11500, 11500));
    }
  return t;
}

// Wraps the records in a sealed packet. The converter is not given this packet but a pointer 80
// bytes into it, which the tests work out themselves.
std::vector<uint8_t> table_packet(const Table& t, uint8_t type = 100) {
  PacketBuilder b = PacketBuilder::anglehv_table(type);
  for (const auto& rec : t) {
    AnglePair pairs[8];
    for (int k = 0; k < 8; ++k) pairs[k] = rec[k];
    b.add_anglehv_record(pairs);
  }
  return b.seal().bytes();
}

// Common header of the input packets. The fields are given distinct values so that expect_header
// can tell whether they were copied. Callers may set them again before sealing. The start time is
// exact in a double, whose steps at this size are 0.25, and has to match Opts::ts_start_us.
PacketBuilder packet(uint8_t type, int returns) {
  PacketBuilder b = PacketBuilder::data(type);
  b.return_mode(returns == 1 ? 1 : 2)
      .ts_start_us(1.7e15 + 123.25)
      .lidar_mode(3)
      .lidar_status(2)
      .idx(77)
      .sub_idx(5)
      .sub_seq(999);
  return b;
}

// out_size is separate from out.n so that a test can state a limit of its own. It must not exceed
// the buffer's real size, because the converter knows no other bound.
bool convert(const Exact& in, Exact& out, size_t out_size, const char* table = nullptr, bool append = false,
             RingIdConverterInterface* ring = nullptr, bool crc_disable = false) {
  return U::convert_to_xyz_pointcloud(in.pkt(), out.out(), out_size, crc_disable, ring, table, append);
}

// Turns the vehicle order on for one scope. The setting is shared by the whole process, and the
// destructor resets it even when an ASSERT leaves the test early, so later tests start from 0. It
// does not restore an earlier value, so two of these should not be nested.
struct VehicleFlag {
  explicit VehicleFlag(uint8_t v) { U::vehicle_coordinate_.store(v); }
  ~VehicleFlag() { U::vehicle_coordinate_.store(0); }
};

// ---- Every input type, one and two returns ------------------------------------------------

struct TypeCase {
  int type;
  int returns;
};

class ConvertEveryType : public testing::TestWithParam<TypeCase> {};

// Runs one input type from generated blocks through the converter, and the same blocks through the
// model, then compares header and points. The final part checks that the allocating form produces
// the same bytes.
TEST_P(ConvertEveryType, PointsMatchTheReferenceModel) {
  const int type = GetParam().type, returns = GetParam().returns;
  // Type and return count together give each case its own seed, such as 131 and 132 for type 13.
  Gen g(static_cast<uint32_t>(type * 10 + returns));
  PacketBuilder b = packet(static_cast<uint8_t>(type), returns);
  std::vector<Point> want;
  std::vector<uint8_t> tbl;
  Opts o;
  o.ts_start_us = 1.7e15 + 123.25;
  if (type == 1) {
    const auto blocks = gen_blocks1(g, 40, returns);
    for (const auto& blk : blocks) b.add_block(blk);
    want = expect_type1(blocks, returns, o);
  } else if (type == 5 || type == 7 || type == 9) {
    const auto blocks = gen_en_blocks(g, type, 40, returns);
    for (const auto& blk : blocks) b.add_en_block(blk);
    want = expect_en(type, blocks, returns, o);
  } else {
    const Table t = gen_table(g, type, 2);
    tbl = table_packet(t);
    const auto blocks = gen_compact_blocks(g, type, 40, returns, 2);
    for (const auto& blk : blocks) b.add_compact_block(blk);
    want = expect_compact(type, blocks, returns, t, o);
  }
  // Guards against a generator change that leaves hardly any points, with which the comparison
  // below would pass without testing much.
  ASSERT_GT(want.size(), 100u);
  const Exact in(b.seal().bytes());
  ASSERT_TRUE(U::check_data_packet(in.pkt(), in.n));
  // Types without a table get a one-byte dummy so that the object can be built, and tp stays null
  // for them. The object has to outlive both conversions, because tp points into it.
  const Exact table(tbl.empty() ? std::vector<uint8_t>(1) : tbl);
  const char* tp = tbl.empty() ? nullptr : reinterpret_cast<const char*>(table.p.get()) + 80;

  Exact out(65536);
  ASSERT_TRUE(convert(in, out, out.n, tp));
  const bool xyz4 = type == 1;
  // The output types are 4 for 1, 6 for 5, 8 for 7 and 13, 10 for 9, and 15 for 16. Types 7 and 13
  // share one output type.
  const uint8_t out_type = type == 1 ? 4 : type == 13 ? 8 : type == 16 ? 15 : static_cast<uint8_t>(type + 1);
  expect_header(out.p.get(), in.p.get(), out_type, xyz4 ? 26 : 40, static_cast<uint32_t>(want.size()));
  expect_points(out.p.get(), 0, want, xyz4);
  EXPECT_TRUE(U::check_data_packet(out.pkt(), out.n));

  // The allocating form gives the same packet.
  QuorDataPacket* m = U::convert_to_xyz_pointcloud_malloced(in.pkt(), nullptr, tp);
  ASSERT_NE(m, nullptr);
  // Compares the bytes in use and no further, since out is far larger than the packet in it.
  EXPECT_EQ(memcmp(m, out.p.get(), kHdr + want.size() * (xyz4 ? 26 : 40)), 0);
  // The result of the allocating form belongs to the caller and is released with free, not delete.
  free(m);
}

INSTANTIATE_TEST_SUITE_P(All, ConvertEveryType,
                         testing::Values(TypeCase{1, 1}, TypeCase{1, 2}, TypeCase{5, 1}, TypeCase{5, 2},
                                         TypeCase{7, 1}, TypeCase{7, 2}, TypeCase{9, 1}, TypeCase{9, 2},
                                         TypeCase{13, 1}, TypeCase{13, 2}, TypeCase{16, 1}, TypeCase{16, 2}),
                         [](const testing::TestParamInfo<TypeCase>& i) {
                           return "type" + std::to_string(i.param.type) + "_returns" + std::to_string(i.param.returns);
                         });

// ---- Header, sizes and failures -------------------------------------------------------------

TEST(Convert, RefusesOtherTypesAndSmallBuffersWithoutTouchingOut) {
  // The list includes the output types 4, 6, 8, 10 and 15, so a packet that has already been
  // converted is refused as well.
  for (int type : {0, 2, 3, 4, 6, 8, 10, 11, 15, 17, 100, 101, 102, 255}) {
    const Exact in(PacketBuilder::data(static_cast<uint8_t>(type)).add_raw_item(std::vector<uint8_t>(26, 1)).seal().bytes());
    Exact out(4096);
    const auto before = out.copy();
    EXPECT_FALSE(convert(in, out, out.n)) << type;
    EXPECT_EQ(out.copy(), before) << type;
    EXPECT_EQ(U::convert_to_xyz_pointcloud_malloced(in.pkt(), nullptr, nullptr), nullptr) << type;
  }
  Gen g(1);
  PacketBuilder b = packet(1, 1);
  for (const auto& blk : gen_blocks1(g, 2, 1)) b.add_block(blk);
  const Exact in(b.seal().bytes());
  // One byte less than a header.
  Exact out(69);
  EXPECT_FALSE(convert(in, out, 69));
  EXPECT_EQ(out.copy(), Exact(69).copy());
  // A message packet through the allocating form: null, not an abort in the size rule.
  const Exact msg(PacketBuilder::message(4, 3, "hello").seal().bytes());
  EXPECT_EQ(U::convert_to_xyz_pointcloud_malloced(msg.pkt(), nullptr, nullptr), nullptr);
}

TEST(Convert, ThreeDualReturnBlocksGive24Points) {
  PacketBuilder b = packet(1, 2);
  for (int i = 0; i < 3; ++i) {
    quortest::Block blk;
    blk.h_angle = static_cast<int16_t>(1000 * i);
    for (int k = 0; k < 8; ++k) {
      quortest::ChannelPoint p;
      // Radii of 100 to 107, none of them 0, so that all 8 entries of a block count.
      p.radius = 100 + k;
      blk.points.push_back(p);
    }
    b.add_block(blk);
  }
  const Exact in(b.seal().bytes());
  // 3 blocks x 4 channels x 2 returns are 24 points, and 70 + 24 * 26 = 694 bytes hold them
  // exactly.
  Exact out(694);
  ASSERT_TRUE(convert(in, out, 694));
  EXPECT_EQ(item_number(out.p.get()), 24u);
  EXPECT_EQ(u32(out.p.get() + 10), 694u);
  // One byte less does not hold the last point.
  Exact small(693);
  EXPECT_FALSE(convert(in, small, 693));
  // The failed call is not rolled back: the 23 points that fit are written and counted.
  EXPECT_EQ(item_number(small.p.get()), 23u);
}

TEST(Convert, PointsThatDoNotFitStopTheConversion) {
  // Room for 7 points ends inside a block, whatever the block's point count.
  const std::pair<int, int> cases[] = {{5, 2}, {5, 1}, {7, 1}, {9, 1}, {9, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.first << " returns " << c.second);
    Gen g(3);
    PacketBuilder b = packet(static_cast<uint8_t>(c.first), c.second);
    const auto blocks = gen_en_blocks(g, c.first, 10, c.second);
    for (const auto& blk : blocks) b.add_en_block(blk);
    const Exact in(b.seal().bytes());
    Opts o;
    o.ts_start_us = 1.7e15 + 123.25;
    const auto want = expect_en(c.first, blocks, c.second, o);
    // More points than fit have to exist, or the conversion would succeed and the test would show
    // nothing.
    ASSERT_GT(want.size(), 8u);
    // 389 bytes: seven whole points and 39 of the 40 bytes of an eighth, so a size check that is
    // off by one byte would let it through.
    const size_t out_size = kHdr + 7 * 40 + 39;
    Exact out(out_size);
    EXPECT_FALSE(convert(in, out, out_size));
    // The points written so far are counted; the size and checksum are not updated.
    EXPECT_EQ(item_number(out.p.get()), 7u);
    EXPECT_EQ(u32(out.p.get() + 10), u32(in.p.get() + 10));
    EXPECT_EQ(u32(out.p.get() + 6), u32(in.p.get() + 6));
    expect_points(out.p.get(), 0, std::vector<Point>(want.begin(), want.begin() + 7), false);
  }
}

// The same check for the compact types, whose blocks hold 8 or 16 entries. Room for 11 points ends
// inside a block there too, as empty entries and angles outside the field of view shift the
// position.
TEST(Convert, CompactPointsThatDoNotFitStopTheConversion) {
  const std::pair<int, int> cases[] = {{13, 1}, {13, 2}, {16, 1}, {16, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.first << " returns " << c.second);
    Gen g(5);
    const Table t = gen_table(g, c.first, 2);
    const Exact table(table_packet(t));
    const char* tp = reinterpret_cast<const char*>(table.p.get()) + 80;
    PacketBuilder b = packet(static_cast<uint8_t>(c.first), c.second);
    const auto blocks = gen_compact_blocks(g, c.first, 10, c.second, 2);
    for (const auto& blk : blocks) b.add_compact_block(blk);
    const Exact in(b.seal().bytes());
    Opts o;
    o.ts_start_us = 1.7e15 + 123.25;
    const auto want = expect_compact(c.first, blocks, c.second, t, o);
    ASSERT_GT(want.size(), 12u);
    const size_t out_size = kHdr + 11 * 40 + 39;
    Exact out(out_size);
    EXPECT_FALSE(convert(in, out, out_size, tp));
    EXPECT_EQ(item_number(out.p.get()), 11u);
    expect_points(out.p.get(), 0, std::vector<Point>(want.begin(), want.begin() + 11), false);
  }
}

TEST(Convert, ChecksumIsLeftAloneOnRequest) {
  Gen g(4);
  PacketBuilder b = packet(9, 1);
  for (const auto& blk : gen_en_blocks(g, 9, 3, 1)) b.add_en_block(blk);
  const Exact in(b.seal().bytes());
  Exact out(8192);
  ASSERT_TRUE(convert(in, out, out.n, nullptr, false, nullptr, /*crc_disable=*/true));
  EXPECT_EQ(u32(out.p.get() + 6), u32(in.p.get() + 6));
  // The checksum copied from the input cannot fit the new content. The length is read from the
  // size field, which is updated even when the checksum is not.
  EXPECT_NE(u32(out.p.get() + 6), quortest::packet_checksum(out.p.get(), u32(out.p.get() + 10)));
}

TEST(Convert, EmptyInputGivesAHeaderOnlyPacket) {
  const Exact in(packet(7, 1).seal().bytes());
  Exact out(100);
  // No blocks is a valid input: the call succeeds and leaves type 8, item size 40, count 0 and a
  // size of 70.
  ASSERT_TRUE(convert(in, out, 100));
  expect_header(out.p.get(), in.p.get(), 8, 40, 0);
}

TEST(Convert, InputShorterThanItsBlocksIsRefused) {
  Gen g(5);
  PacketBuilder b = packet(1, 1);
  for (const auto& blk : gen_blocks1(g, 4, 1)) b.add_block(blk);
  b.seal();
  // Sealing again makes the checksum match the altered count, so the refusal has to come from the
  // count and not from the checksum.
  b.put_u24(39, 5).seal_crc();  // one block more than the packet holds
  const Exact in(b.bytes());
  Exact out(4096);
  const auto before = out.copy();
  EXPECT_FALSE(convert(in, out, out.n));
  EXPECT_EQ(out.copy(), before);
  EXPECT_EQ(U::convert_to_xyz_pointcloud_malloced(in.pkt(), nullptr, nullptr), nullptr);
  // A count of 2^24 - 1 blocks in a small packet does not size an allocation either.
  PacketBuilder huge = packet(5, 2);
  huge.add_en_block(quortest::EnBlock{}).seal();
  huge.put_u24(39, 0xFFFFFF).seal_crc();
  const Exact big(huge.bytes());
  EXPECT_EQ(U::convert_to_xyz_pointcloud_malloced(big.pkt(), nullptr, nullptr), nullptr);
}

// ---- Append mode --------------------------------------------------------------------------

std::vector<uint8_t> en_packet_with_points(int type, int points, double ts_start_us, std::vector<quortest::EnBlock>* blocks) {
  // Each block yields two points, from channels 0 and 1, so the number of points is rounded down
  // to an even one. The blocks are also handed out on request, for building the expected points.
  PacketBuilder b = packet(static_cast<uint8_t>(type), 1);
  // Replaces the start time set by packet(), as the append tests depend on the difference between
  // two starts.
  b.ts_start_us(ts_start_us);
  for (int i = 0; i < points / 2; ++i) {
    quortest::EnBlock blk;
    blk.h_angle = static_cast<int16_t>(100 * i);
    blk.v_angle = static_cast<int16_t>(-50 * i);
    blk.ts_10us = static_cast<uint16_t>(60000 + 10 * i);
    // Stays within the 12 scan ids of the line maps, so no point is left out and the counts hold.
    blk.scan_id = i % 12;
    for (int k = 0; k < 4; ++k) {
      quortest::EnChannelPoint p;
      p.radius = k < 2 ? 1000 + k : 0;  // two points per block
      blk.points.push_back(p);
    }
    b.add_en_block(blk);
    if (blocks) blocks->push_back(blk);
  }
  return b.seal().bytes();
}

TEST(Convert, AppendAddsPointsAfterThoseInOut) {
  const size_t out_size = kHdr + 110 * 40;
  Exact out(out_size);
  const double t0 = 1.6e15;
  for (int i = 0; i < 10; ++i) {
    const Exact in(en_packet_with_points(5, 10, t0, nullptr));
    // The first packet is converted without append, because out holds no valid header yet. The
    // other nine add 10 points each.
    ASSERT_TRUE(convert(in, out, out_size, nullptr, /*append=*/i > 0)) << i;
  }
  ASSERT_EQ(item_number(out.p.get()), 100u);
  // The next packet starts 1234.5 us later: +123 on every ts_10us, own start time in ts_s.
  std::vector<quortest::EnBlock> blocks;
  const Exact in(en_packet_with_points(5, 10, t0 + 1234.5, &blocks));
  Exact exact_fit(out_size);
  // The 100 points are copied so that the exact fit and the short one below start from the same
  // state.
  memcpy(exact_fit.p.get(), out.p.get(), out_size);
  ASSERT_TRUE(convert(in, exact_fit, out_size, nullptr, true));
  EXPECT_EQ(u32(exact_fit.p.get() + 10), 4470u);
  EXPECT_EQ(item_number(exact_fit.p.get()), 110u);
  EXPECT_EQ(exact_fit.p.get()[38], 6);
  EXPECT_EQ(u32(exact_fit.p.get() + 6), quortest::packet_checksum(exact_fit.p.get(), 4470));
  // Since out keeps the first start time, the 16-bit times of added points have to be shifted to
  // stay relative to it.
  EXPECT_EQ(f64(exact_fit.p.get() + 16), t0);  // out keeps its header
  Opts o;
  // 1234.5 us are 123.45 units of 10 us, and the fraction is cut off.
  o.ts_offset = 123;
  o.ts_start_us = t0 + 1234.5;
  expect_points(exact_fit.p.get(), 100, expect_en(5, blocks, 1, o), false);
  EXPECT_EQ(memcmp(exact_fit.p.get() + kHdr, out.p.get() + kHdr, 100 * 40), 0);

  // One byte short: nine of the ten fit.
  Exact short_fit(out_size - 1);
  memcpy(short_fit.p.get(), out.p.get(), out_size - 1);
  EXPECT_FALSE(convert(in, short_fit, out_size - 1, nullptr, true));
  EXPECT_EQ(item_number(short_fit.p.get()), 109u);
}

// The offset is the difference of the start times in units of 10 us, cut towards zero and reduced
// to 16 bits: -1234.5 gives -123, stored as 65413. Differences that are not finite or far too
// large for an integer give 0.
TEST(Convert, AppendTimeOffsets) {
  const struct {
    double delta_us;
    uint16_t offset;
  } cases[] = {{1234.5, 123},       {-1234.5, static_cast<uint16_t>(-123)},
               {9.99, 0},           {655360.0 + 70.0, 7},  // low 16 bits of 65543
               {NAN, 0},            {INFINITY, 0},
               {-INFINITY, 0},      {1e300, 0},
               {-1e300, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta_us);
    Exact out(4096);
    const Exact first(en_packet_with_points(7, 2, 5e9, nullptr));
    ASSERT_TRUE(convert(first, out, out.n));
    std::vector<quortest::EnBlock> blocks;
    // The extreme cases are used as the start time itself. Their ts_s is then NaN, infinite or
    // huge, which expect_points has to cope with.
    const double start = isfinite(c.delta_us) && fabs(c.delta_us) < 1e20 ? 5e9 + c.delta_us : c.delta_us;
    const Exact in(en_packet_with_points(7, 2, start, &blocks));
    ASSERT_TRUE(convert(in, out, out.n, nullptr, true));
    Opts o;
    o.ts_offset = c.offset;
    o.ts_start_us = start;
    expect_points(out.p.get(), 2, expect_en(7, blocks, 1, o), false);
  }
}

TEST(Convert, AppendRefusesAnOutOfAnotherKindOrSize) {
  // out holds 5 type-4 points; a type-5 input must not re-stride them.
  Gen g(6);
  PacketBuilder b1 = packet(1, 1);
  quortest::Block blk;
  for (int k = 0; k < 4; ++k) {
    quortest::ChannelPoint p;
    p.radius = 500;
    blk.points.push_back(p);
  }
  // The same block goes in twice, so out begins with 2 x 4 = 8 points.
  b1.add_block(blk).add_block(blk);
  const Exact in1(b1.seal().bytes());
  Exact out(4096);
  ASSERT_TRUE(convert(in1, out, out.n));
  ASSERT_EQ(item_number(out.p.get()), 8u);
  const Exact in5(en_packet_with_points(5, 4, 0, nullptr));
  auto before = out.copy();
  EXPECT_FALSE(convert(in5, out, out.n, nullptr, true));
  EXPECT_EQ(out.copy(), before);

  // A header claiming more points than the buffer holds.
  out.p.get()[39] = 0xFF;
  out.p.get()[40] = 0x01;  // 511 points of 26 bytes > 4096
  before = out.copy();
  // in1 has the type that out already holds, so the claimed count is the one thing left to refuse.
  EXPECT_FALSE(convert(in1, out, out.n, nullptr, true));
  EXPECT_EQ(out.copy(), before);

  // An empty out of another type is simply taken over.
  out.p.get()[39] = out.p.get()[40] = out.p.get()[41] = 0;
  ASSERT_TRUE(convert(in5, out, out.n, nullptr, true));
  EXPECT_EQ(out.p.get()[38], 6);
  EXPECT_EQ(item_number(out.p.get()), 4u);
}

// The 24-bit item_number stops at 0xFFFFFF instead of wrapping to 0.
TEST(Convert, AppendStopsAtTheLargestItemNumber) {
  const size_t isz = 26;
  // Room for 2^24 points, one more than the count can express, so that the count is the limit and
  // not the buffer.
  const size_t out_size = kHdr + (size_t{1} << 24) * isz;
  // About 436 MB are mapped, but without reserving memory, and only the pages that are touched
  // become resident: the header and the few points at the end.
  void* mem = mmap(nullptr, out_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  uint8_t* out = static_cast<uint8_t*>(mem);
  PacketBuilder b = packet(1, 1);
  quortest::Block blk;
  for (int k = 0; k < 4; ++k) {
    quortest::ChannelPoint p;
    p.radius = 700;
    blk.points.push_back(p);
  }
  const Exact in(b.add_block(blk).seal().bytes());
  // Builds the header of a nearly full output by hand: the input's header with type 4, 26-byte
  // items and the count below. The points it claims are left as the zero pages of the mapping.
  memcpy(out, in.p.get(), kHdr);
  out[38] = 4;
  out[42] = 26;
  out[43] = 0;
  // Two below the largest count. The input offers four points, so two are added, the third is
  // refused and the call returns false.
  const uint32_t start = 0xFFFFFD;
  out[39] = start & 0xFF;
  out[40] = (start >> 8) & 0xFF;
  out[41] = start >> 16;
  EXPECT_FALSE(U::convert_to_xyz_pointcloud(in.pkt(), reinterpret_cast<QuorDataPacket*>(out), out_size, false,
                                            nullptr, nullptr, true));
  EXPECT_EQ(item_number(out), 0xFFFFFFu);
  munmap(mem, out_size);
}

// ---- Process-wide axis order --------------------------------------------------------------

TEST(Convert, VehicleOrderAppliesToTypes1_13And16Only) {
  for (int type : {1, 5, 7, 9, 13, 16}) {
    SCOPED_TRACE(type);
    Gen g(static_cast<uint32_t>(100 + type));
    PacketBuilder b = packet(static_cast<uint8_t>(type), 1);
    std::vector<uint8_t> tbl;
    if (type == 1) {
      for (const auto& blk : gen_blocks1(g, 5, 1)) b.add_block(blk);
    } else if (type == 13 || type == 16) {
      tbl = table_packet(gen_table(g, type, 1));
      for (const auto& blk : gen_compact_blocks(g, type, 5, 1, 1)) b.add_compact_block(blk);
    } else {
      for (const auto& blk : gen_en_blocks(g, type, 5, 1)) b.add_en_block(blk);
    }
    const Exact in(b.seal().bytes());
    // The table packet lives in tbl, which must not change between the two conversions.
    const char* tp = tbl.empty() ? nullptr : reinterpret_cast<const char*>(tbl.data()) + 80;
    Exact plain(65536), vehicle(65536);
    ASSERT_TRUE(convert(in, plain, plain.n, tp));
    {
      // In force for the second conversion only. Both runs use the same input, so any difference
      // comes from this setting.
      VehicleFlag on(1);
      ASSERT_TRUE(convert(in, vehicle, vehicle.n, tp));
    }
    const uint32_t n = item_number(plain.p.get());
    ASSERT_GT(n, 0u);
    ASSERT_EQ(item_number(vehicle.p.get()), n);
    const size_t isz = type == 1 ? 26 : 40;
    const bool swapped = type == 1 || type == 13 || type == 16;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = plain.p.get() + kHdr + i * isz;
      const uint8_t* v = vehicle.p.get() + kHdr + i * isz;
      if (swapped) {
        // Exact comparison is right here, because the reorder moves and negates finished floats
        // without computing them anew.
        EXPECT_EQ(f32(v), f32(p + 8));
        EXPECT_EQ(f32(v + 4), -f32(p + 4));
        EXPECT_EQ(f32(v + 8), f32(p));
      } else {
        EXPECT_EQ(memcmp(v, p, 12), 0);
      }
      // From the radius on, items have to agree byte for byte in both orders.
      EXPECT_EQ(memcmp(v + 12, p + 12, isz - 12), 0);
    }
  }
}

// ---- Compact blocks: angle table, field of view, pin lines --------------------------------

// A one-block type-13 packet with channel points given as (radius, flag) for channels 0-7.
std::vector<uint8_t> compact_packet(int type, int16_t h_angle, uint32_t scan_id, uint32_t facet,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& pts) {
  // The type is a parameter, and callers use 13 as well as 16. One return is set, so pts needs 8
  // entries. An entry with radius 0 leaves its channel without a point.
  PacketBuilder b = packet(static_cast<uint8_t>(type), 1);
  quortest::CompactBlock blk;
  blk.h_angle = h_angle;
  blk.scan_id = scan_id;
  blk.facet = facet;
  for (const auto& p : pts) {
    quortest::CompactChannelPoint cp;
    cp.radius = p.first;
    cp.flag = p.second;
    blk.points.push_back(cp);
  }
  return b.add_compact_block(blk).seal().bytes();
}

TEST(Convert, CompactBinsAndInterpolation) {
  // Records of type 13: bin 0 and bin 63/64 hold known angles for scan 0, facet 0.
  Table t(6 * 65);
  for (auto& rec : t)
    for (auto& p : rec) p = AnglePair{0, 0};
  for (int c = 0; c < 8; ++c) {
    // AnglePair holds the vertical angle first and the horizontal one second. Record 0 is scan 0
    // in bin 0, and as a bin has 6 records, 6, 6 * 63 and 6 * 64 are the same scan in bins 1, 63
    // and 64.
    t[0][c] = AnglePair{static_cast<int16_t>(-100 * c), static_cast<int16_t>(10 * c)};
    t[6][c] = AnglePair{5000, 5000};  // bin 1: weight 0 at frac 0
    t[6 * 63][c] = AnglePair{static_cast<int16_t>(-1000), 1000};
    t[6 * 64][c] = AnglePair{static_cast<int16_t>(-2000), 2000};
  }
  const auto tbl = table_packet(t);
  const Exact table(tbl);
  const char* tp = reinterpret_cast<const char*>(table.p.get()) + 80;
  const struct {
    int16_t h_angle;
    bool last_bin;
  } cases[] = {{-9000, false}, {9000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h_angle);
    std::vector<std::pair<uint32_t, uint32_t>> pts(8, {4000, 1});
    const Exact in(compact_packet(13, c.h_angle, 0, 0, pts));
    Exact out(4096);
    ASSERT_TRUE(convert(in, out, out.n, tp));
    ASSERT_EQ(item_number(out.p.get()), 8u);
    for (unsigned ch = 0; ch < 8; ++ch) {
      // -9000: u raised to 0, bin 0, frac 0. 9000: u = 17192, bin 63, frac 40.
      const int16_t v = c.last_bin ? static_cast<int16_t>(xyzref::floor_div(-1000 * 216 + -2000 * 40, 256))
                                   : static_cast<int16_t>(-100 * ch);
      // The sum is positive, 296000 / 256 = 1156.25, so plain division gives 1156. The vertical
      // angle has the same size with a minus sign and goes through floor_div to give -1157.
      const int16_t h = c.last_bin ? static_cast<int16_t>((1000 * 216 + 2000 * 40) / 256) : static_cast<int16_t>(10 * ch);
      xyzref::Xyzr q = xyzref::sphere(h, v, 10.0);
      xyzref::add_pellan(q, 13, h, xyzref::pellanw_line(ch), 4000, 1);
      const uint8_t* p = out.p.get() + kHdr + ch * 40;
      expect_float(f32(p), q.x, "x", ch);
      expect_float(f32(p + 4), q.y, "y", ch);
      expect_float(f32(p + 8), q.z, "z", ch);
    }
  }
}

TEST(Convert, CompactFieldOfViewEdges) {
  const struct {
    int16_t v, h;
    bool inside;
  } cases[] = {{0, 10922, true},      {0, 10923, false},  {0, -10922, true},   {0, -10923, false},
               {-10012, 0, true},     {-10013, 0, false}, {2730, 0, true},     {2731, 0, false},
               {2730, -10922, true},  {-10012, 10922, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " " << c.h);
    Table t(6 * 65);
    for (auto& rec : t)
      for (auto& p : rec) p = AnglePair{c.v, c.h};
    const Exact table(table_packet(t));
    // Two returns per channel: an outside channel yields neither.
    PacketBuilder b = packet(13, 2);
    quortest::CompactBlock blk;
    blk.h_angle = -8192;  // u = 0, frac 0: the record's angles exactly
    for (int k = 0; k < 16; ++k) {
      quortest::CompactChannelPoint cp;
      cp.radius = 3000 + k;
      cp.flag = 1;
      blk.points.push_back(cp);
    }
    const Exact in(b.add_compact_block(blk).seal().bytes());
    Exact out(4096);
    ASSERT_TRUE(convert(in, out, out.n, reinterpret_cast<const char*>(table.p.get()) + 80));
    EXPECT_EQ(item_number(out.p.get()), c.inside ? 16u : 0u);
  }
}

TEST(Convert, PinLinesOfType13UseTheDistanceTables) {
  Table t(6 * 65);
  for (auto& rec : t)
    for (auto& p : rec) p = AnglePair{-700, 2500};
  const Exact table(table_packet(t));
  const char* tp = reinterpret_cast<const char*>(table.p.get()) + 80;
  // scan 2, channel 2: map entry 18 = line 25, a pin line. Radius 34 is distance bin 2.
  std::vector<std::pair<uint32_t, uint32_t>> pts(8, {0, 0});
  // The other channels have radius 0, so the output holds this one point.
  pts[2] = {34, 0};
  const Exact in0(compact_packet(13, -8192, 2, 0, pts));
  pts[2] = {34, 1};
  const Exact in1(compact_packet(13, -8192, 2, 0, pts));
  Exact out0(4096), out1(4096);
  ASSERT_TRUE(convert(in0, out0, out0.n, tp));
  ASSERT_TRUE(convert(in1, out1, out1.n, tp));
  ASSERT_EQ(item_number(out0.p.get()), 1u);
  ASSERT_EQ(item_number(out1.p.get()), 1u);
  EXPECT_EQ(u16(out0.p.get() + kHdr + 18), 25u);  // the line reported stays 25
  const int16_t h = 2500, v = -700;
  // Interpolation position in the correction tables, in steps of 512 angle units: u = 2500 + 13824
  // = 16324 gives entry 31 and a = 452, so entry 32 weighs 452 and entry 31 weighs 60 of 512.
  const int u = h + 13824, g = u >> 9, a = u & 511;
  auto corrected = [&](const int8_t (*tab)[64][3], int line) {
    xyzref::Xyzr q = xyzref::sphere(h, v, 34 * 0.0025);
    double* axis[3] = {&q.x, &q.y, &q.z};
    // Adding 256 before the division and taking the floor rounds to the nearest whole table unit,
    // which is 0.001 m. The model is written out here again so that table and line can be chosen
    // by hand.
    for (int k = 0; k < 3; ++k) *axis[k] += floor((tab[line][g + 1][k] * a + tab[line][g][k] * (512 - a) + 256) / 512.0) * 0.001;
    return q;
  };
  const xyzref::Xyzr pin = corrected(U::pellanw_nps_adjustment_pin_[2], 35);
  const xyzref::Xyzr plain = corrected(U::pellanw_nps_adjustment_, 25);
  const uint8_t* p0 = out0.p.get() + kHdr;
  const uint8_t* p1 = out1.p.get() + kHdr;
  expect_float(f32(p0), pin.x, "x", 0);
  expect_float(f32(p0 + 4), pin.y, "y", 0);
  expect_float(f32(p0 + 8), pin.z, "z", 0);
  expect_float(f32(p1), plain.x, "x", 1);
  expect_float(f32(p1 + 4), plain.y, "y", 1);
  expect_float(f32(p1 + 8), plain.z, "z", 1);
}

// Unlike a table that is too short, a missing table refuses the whole packet and leaves out
// untouched.
TEST(Convert, CompactBlocksWithoutTableAreRefused) {
  for (int type : {13, 16}) {
    std::vector<std::pair<uint32_t, uint32_t>> pts(8, {1000, 1});
    const Exact in(compact_packet(type, 0, 0, 0, pts));
    Exact out(4096);
    const auto before = out.copy();
    EXPECT_FALSE(convert(in, out, out.n, nullptr)) << type;
    EXPECT_EQ(out.copy(), before) << type;
    EXPECT_EQ(U::convert_to_xyz_pointcloud_malloced(in.pkt(), nullptr, nullptr), nullptr) << type;
  }
}

// ---- Indices from the packet outside the maps and tables ----------------------------------

TEST(Convert, PointsOutsideTheLineMapsAreSkipped) {
  struct Case {
    int type;
    uint32_t scan_id, facet;
    unsigned kept;  // channels of the block that convert
  } cases[] = {
      {5, 12, 0, 0},   {5, 511, 7, 0},  {5, 11, 4, 4},  {5, 11, 5, 0},  {5, 0, 5, 4},  // 160 + 0..3
      {5, 10, 5, 0},   {7, 11, 3, 4},   {7, 0, 4, 0},   {7, 12, 0, 0},  {9, 511, 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " scan " << c.scan_id << " facet " << c.facet);
    PacketBuilder b = packet(static_cast<uint8_t>(c.type), 1);
    quortest::EnBlock blk;
    blk.scan_id = c.scan_id;
    blk.facet = c.facet;
    for (int k = 0; k < 4; ++k) {
      quortest::EnChannelPoint p;
      p.radius = 2000;
      blk.points.push_back(p);
    }
    std::vector<quortest::EnBlock> blocks{blk};
    // A normal block after it still converts.
    quortest::EnBlock ok = blk;
    // Scan 1 of facet 0 lies inside the maps of types 5 and 7, so this block adds 4 points in each
    // case and shows that skipping does not end the conversion.
    ok.scan_id = 1;
    ok.facet = 0;
    blocks.push_back(ok);
    for (const auto& x : blocks) b.add_en_block(x);
    const Exact in(b.seal().bytes());
    Exact out(4096);
    ASSERT_TRUE(convert(in, out, out.n));
    EXPECT_EQ(item_number(out.p.get()), c.kept + 4);
    Opts o;
    o.ts_start_us = 1.7e15 + 123.25;
    const auto want = expect_en(c.type, blocks, 1, o);
    // Checks the model against the counts written by hand, so that converter and model cannot be
    // wrong in the same way unnoticed.
    ASSERT_EQ(want.size(), c.kept + 4);
    expect_points(out.p.get(), 0, want, false);
  }
}

TEST(Convert, CompactPointsOutsideTheMapsOrTableAreSkipped) {
  struct Case {
    int type;
    uint32_t scan_id, facet;
    // May be less than full facets, to put the end of the table right at the records a block
    // needs.
    size_t table_records;
    unsigned kept;  // of the first block's 8 channels
  } cases[] = {
      {13, 6, 0, 6 * 65, 0},          // scan_id x 8 + c >= 48
      {13, 5, 0, 6 * 65, 8},          //
      {13, 0, 4, 6 * 65 * 5, 0},      // line 192 and above
      {13, 0, 3, 6 * 65 * 4, 8},      // lines 144-191
      {13, 0, 1, 6 * 65, 0},          // facet 1 beyond a one-facet table
      {13, 5, 0, 6 + 5 + 1, 8},       // R' = record 11 is the last one
      {13, 5, 0, 6 + 5, 0},           // R' just past the end
      {16, 12, 0, 12 * 65, 0},        // scan_id x 8 + c >= 96
      {16, 11, 0, 12 * 65, 8},        //
      {16, 0, 7, 12 * 65 * 8, 8},     // facet only moves the record
      {16, 511, 7, 12 * 65 * 8, 0},   //
      {16, 0, 0, 0, 0},               // a table without records
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " scan " << c.scan_id << " facet " << c.facet << " records "
                                    << c.table_records);
    Table t(c.table_records);
    for (auto& rec : t)
      for (auto& p : rec) p = AnglePair{-500, 1500};
    const Exact table(table_packet(t));  // exactly as long as its size field says
    PacketBuilder b = packet(static_cast<uint8_t>(c.type), 1);
    quortest::CompactBlock blk;
    // Gives bin 0 and frac 0, so the first record is scan_id + 65 * S * facet. The second, S
    // further on, is still required.
    blk.h_angle = -8192;
    blk.scan_id = c.scan_id;
    blk.facet = c.facet;
    for (int k = 0; k < 8; ++k) {
      quortest::CompactChannelPoint cp;
      cp.radius = 1000;
      blk.points.push_back(cp);
    }
    b.add_compact_block(blk);
    const Exact in(b.seal().bytes());
    Exact out(4096);
    // True even in the cases that keep no point: leaving points out is not a failure.
    ASSERT_TRUE(convert(in, out, out.n, reinterpret_cast<const char*>(table.p.get()) + 80));
    EXPECT_EQ(item_number(out.p.get()), c.kept);
    Opts o;
    o.ts_start_us = 1.7e15 + 123.25;
    expect_points(out.p.get(), 0, expect_compact(c.type, {blk}, 1, t, o), false);
  }
}

// ---- Ring ids -----------------------------------------------------------------------------

TEST(Convert, RingIdsComeFromTheConverter) {
  Gen g(9);
  for (uint32_t half : {0u, 1u}) {
    PacketBuilder b = packet(1, 2);
    // Replaces the mode 3 set by packet(). Mode and half have to agree with the Opts below, since
    // both go into ring_of().
    b.ring_id_half(half).lidar_mode(5);
    const auto blocks = gen_blocks1(g, 6, 2);
    for (const auto& blk : blocks) b.add_block(blk);
    const Exact in(b.seal().bytes());
    FakeRing ring;
    Exact out(8192);
    ASSERT_TRUE(convert(in, out, out.n, nullptr, false, &ring));
    Opts o;
    o.ring = true;
    o.mode = 5;
    o.half = half;
    const auto want = expect_type1(blocks, 2, o);
    ASSERT_EQ(item_number(out.p.get()), want.size());
    expect_points(out.p.get(), 0, want, true);
    EXPECT_GT(ring.calls, 0);
    // 6 blocks x 4 channels allow at most 24 calls, though up to 48 points come out. Channels
    // without a point may do without a call.
    EXPECT_LE(ring.calls, 6 * 4);  // once per channel, shared by both returns
  }
}

// ---- Long-distance radii and the vehicle order through the reference model ----------------

TEST(Convert, LongDistanceRadiiAndVehicleOrderOfType1) {
  Gen g(10);
  PacketBuilder b = packet(1, 1);
  b.long_distance(true);
  const auto blocks = gen_blocks1(g, 10, 1);
  for (const auto& blk : blocks) b.add_block(blk);
  const Exact in(b.seal().bytes());
  Exact out(8192);
  // Stays on until the end of the test and is combined with the doubled radii, so both settings
  // are checked together.
  VehicleFlag on(1);
  ASSERT_TRUE(convert(in, out, out.n));
  Opts o;
  o.long_distance = true;
  o.vehicle = true;
  expect_points(out.p.get(), 0, expect_type1(blocks, 1, o), true);
}

}  // namespace

// ---- Bit for bit against the single-point conversion ----------------------------------------

// The packet conversion reads the sine/cosine factors and the pellan bins from tables of
// its own; every int16 angle, as h and as v, must give exactly the floats of
// get_xyzr_meter (which reads the original tables), on every line of types 5 and 7.
TEST(Convert, EveryAngleGivesTheFloatsOfTheSinglePointConversion) {
  for (int type : {5, 7, 9}) {
    // One pass runs the horizontal angle through the full range while the vertical one moves
    // between -2000 and 2999. The other pass swaps the roles, with horizontal angles from 1000 to
    // 7999.
    for (int sweep_h = 0; sweep_h < 2; ++sweep_h) {
      PacketBuilder b = packet(static_cast<uint8_t>(type), 1);
      std::vector<quortest::EnBlock> blocks;
      // Steps of 4 give 16384 blocks. Channel 0 takes angle a and the other three a + 1 to a + 3,
      // so together they reach each of the 65536 values.
      for (int32_t a = -32768; a < 32768; a += 4) {
        quortest::EnBlock blk;
        const uint32_t n = static_cast<uint32_t>(a + 32768) / 4;
        blk.scan_id = n % 12;
        // The facet moves on after each 12 scan ids, so the lines are gone through facet by facet.
        // Type 5 goes up to facet 5, where part of the lines lie past 191 and are skipped.
        blk.facet = (n / 12) % (type == 5 ? 6 : 4);
        blk.h_angle = static_cast<int16_t>(sweep_h ? a : 1000 + static_cast<int>(n % 7000));
        blk.v_angle = static_cast<int16_t>(sweep_h ? -2000 + static_cast<int>(n % 5000) : a);
        // Channels 1-3 step by one angle unit (v also by the type's channel offsets).
        for (int k = 0; k < 3; ++k) {
          (sweep_h ? blk.h_angle_diff : blk.v_angle_diff)[k] = k + 1;
        }
        for (int k = 0; k < 4; ++k) {
          quortest::EnChannelPoint p;
          // Spreads the radii over 1 to 524287, the 19-bit range, without a random generator.
          // Adding 1 after the remainder rules out 0, so no entry drops out for its radius.
          p.radius = 1 + (n * 7919u + static_cast<uint32_t>(k) * 104729u) % 524287u;
          blk.points.push_back(p);
        }
        b.add_en_block(blk);
        blocks.push_back(blk);
      }
      const Exact in(b.seal().bytes());
      // Room for a point from each channel, an upper bound as skipped lines yield none.
      Exact out(kHdr + blocks.size() * 4 * 40);
      ASSERT_TRUE(convert(in, out, out.n));
      const uint8_t* q = out.p.get() + kHdr;
      uint32_t mismatches = 0;
      for (const auto& blk : blocks) {
        for (int c = 0; c < 4; ++c) {
          QuorBlockAngles angles;
          // Angles are built as the conversion has to build them, with wrapping to int16. Channel
          // 0 has no difference, and the test on c keeps the index from becoming -1.
          angles.h_angle = static_cast<int16_t>(blk.h_angle + (c ? blk.h_angle_diff[c - 1] : 0));
          angles.v_angle = static_cast<int16_t>(blk.v_angle + (c ? blk.v_angle_diff[c - 1] : 0) +
                                                static_cast<int16_t>(U::v_angle_offset_[type][c]));
          // Type 9 passes the channel here, not the scan id, since its correction goes by channel.
          const uint32_t line = type == 9   ? static_cast<uint32_t>(c)
                                : type == 5 ? U::pellane_channel_mapping[blk.scan_id * 4 + c] + 32 * blk.facet
                                            : U::pellanw_channel_mapping[blk.scan_id * 4 + c] + 48 * blk.facet;
          QuorXyzrD want;
          U::get_xyzr_meter(angles, blk.points[c].radius, line, &want, static_cast<QuorItemType>(type), 1, false);
          // Continues without moving q, which steps only over items that were really written.
          // Moving it here would shift all later comparisons by one point.
          if (line >= 192) continue;  // skipped by the conversion
          const float w[4] = {static_cast<float>(want.x), static_cast<float>(want.y), static_cast<float>(want.z),
                              static_cast<float>(want.radius)};
          // Compares bits, so even a zero of the other sign counts as a difference. All mismatches
          // are counted but only the first five are reported, as a broken table could produce tens
          // of thousands.
          if (memcmp(q, w, sizeof w) != 0 && ++mismatches <= 5) {
            ADD_FAILURE() << "type " << type << " h " << angles.h_angle << " v " << angles.v_angle << " line "
                          << line;
          }
          q += 40;
        }
      }
      EXPECT_EQ(mismatches, 0u);
      // q has to end exactly at the size stated in the header, which shows that the conversion
      // wrote no more and no fewer points than were compared.
      EXPECT_EQ(q, out.p.get() + u32(out.p.get() + 10));
    }
  }
}
