// Conversion of data packets of spherical or compact blocks (types 1, 5, 7, 9, 13, 16)
// into packets of Cartesian points (types 4, 6, 8, 10, 15).
//
// One pass over the input, no allocation, no lock: the item type is dispatched once per
// packet, the angles and the correction of a channel are computed once and shared by its
// returns, and the points go straight into the output payload.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "quor_lidar_packet_utils.h"
#include "quor_lidar_packet_xyz.h"

std::atomic<uint8_t> QuorDataPacketUtils::vehicle_coordinate_{0};

const uint8_t QuorDataPacketUtils::pellane_channel_mapping[48] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47};

const uint8_t QuorDataPacketUtils::pellanw_channel_mapping[48] = {
    0, 4, 8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 1, 5, 9,  13, 17, 21, 25, 29, 33, 37, 41, 45,
    2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47};

const uint8_t QuorDataPacketUtils::pellancrest_channel_mapping[96] = {
    1,  17, 33, 48, 64, 80, 3,  19, 35, 50, 66, 82, 5,  21, 37, 52, 68, 84, 7,  23, 39, 54, 70, 86,
    9,  25, 41, 56, 72, 88, 11, 27, 43, 58, 74, 90, 13, 29, 45, 60, 76, 92, 15, 31, 47, 62, 78, 94,
    0,  2,  4,  49, 51, 53, 6,  8,  10, 55, 57, 59, 12, 14, 16, 61, 63, 65, 18, 20, 22, 67, 69, 71,
    24, 26, 28, 73, 75, 77, 30, 32, 34, 79, 81, 83, 36, 38, 40, 85, 87, 89, 42, 44, 46, 91, 93, 95};

namespace {

// Field of view of the compact blocks, inclusive bounds in angle units (32768 = 180 degrees).
constexpr int16_t kFovHMin = -10922;
constexpr int16_t kFovHMax = 10922;
constexpr int16_t kFovVMin = -10012;
constexpr int16_t kFovVMax = 2730;

}  // namespace

bool QuorDataPacketUtils::is_pellanw_inside_fov_point(int32_t h_angle, int32_t v_angle) {
  return h_angle >= kFovHMin && h_angle <= kFovHMax && v_angle >= kFovVMin && v_angle <= kFovVMax;
}

namespace quor_xyz {
namespace {

ConvertTables tables_;

// Bins lo, hi of every horizontal bin g of one line, interleaved per axis.
void fill_bins(int8_t (*dst)[8], const int8_t (*src)[3]) {
  for (int g = 0; g < 64; ++g) {
    const int lo = g < 63 ? g : 62;
    const int hi = lo + 1;
    for (int k = 0; k < 3; ++k) {
      dst[g][2 * k] = src[lo][k];
      dst[g][2 * k + 1] = src[hi][k];
    }
    dst[g][6] = 0;
    dst[g][7] = 0;
  }
}

bool fill_tables(ConvertTables& t) {
  const float* s = quorvane::MathTables::sin_table_;
  const float* c = quorvane::MathTables::cos_table_;
  for (int32_t a = -32768; a < 32768; ++a) {
    const int32_t m = a < 0 ? -a : a;
    t.sin_cos[a + 32768][0] = a < 0 ? -s[m] : s[m];
    t.sin_cos[a + 32768][1] = c[m];
  }
  for (int line = 0; line < 192; ++line) fill_bins(t.pellanw[line], QuorDataPacketUtils::pellanw_nps_adjustment_[line]);
  for (int line = 0; line < 96; ++line)
    fill_bins(t.pellancrest[line], QuorDataPacketUtils::pellancrest_nps_adjustment_[line]);
  for (int d = 0; d < 8; ++d)
    for (int k = 0; k < 8; ++k)
      fill_bins(t.pin[d][k], QuorDataPacketUtils::pellanw_nps_adjustment_pin_[d][24 * k + 1 + 10]);
  return true;
}

}  // namespace

const ConvertTables& convert_tables() {
  static const bool built = fill_tables(tables_);
  (void)built;
  return tables_;
}

}  // namespace quor_xyz

namespace {

constexpr size_t kHeaderSize = kQuorDataPacketHeaderSize;
constexpr uint32_t kMaxItemNumber = 0xFFFFFF;  // the 24-bit item_number

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Two's complement field of `width` bits at the bottom of v, sign-extended.
inline int32_t sext(uint64_t v, unsigned width) {
  const uint32_t m = 1u << (width - 1);
  const uint32_t x = static_cast<uint32_t>(v) & ((m << 1) - 1);
  return static_cast<int32_t>(x ^ m) - static_cast<int32_t>(m);
}

// Two int16 values as the 32-bit lane (first, second) of a vector.
constexpr int32_t pair16(int16_t first, int16_t second) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16) |
                              static_cast<uint16_t>(first));
}

inline int16_t add16(int32_t a, int32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a + b)); }

// Output cursor: the payload, the points it holds and how many more fit.
struct Sink {
  uint8_t* items;
  uint32_t count;
  uint32_t capacity;  // count never exceeds it; at most kMaxItemNumber
  uint32_t skipped;   // points outside the line maps or tables
};

// State shared by every block of one packet.
struct PacketCtx {
  const uint8_t* blocks;
  uint32_t block_count;
  uint16_t ts_offset;
  bool vehicle;
  double ts_start_s;  // input start time in seconds
  QuorLidarMode mode;
  uint32_t ring_half;
  RingIdConverterInterface* ring;
  bool long_distance;
  const uint8_t* table;    // first angle-table record
  uint32_t table_records;  // records readable at table
};

// The factor pairs of every int16 angle (quor_xyz::convert_tables() is called once per
// packet before any conversion reads them).
const float (*const kSinCos)[2] = quor_xyz::tables_.sin_cos + 32768;

// The helpers of one conversion are parts of its loop, split out for reading: always
// inlined, so that they cost no call and their values stay in registers.
#define QUOR_CONVERT_INLINE inline __attribute__((always_inline))

// The vertical offsets of channels 1-3 of an item type (channel 0 has none).
struct VOffsets {
  int32_t v1, v2, v3;
};

inline VOffsets v_offsets(int type) {
  return {static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[type][1]),
          static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[type][2]),
          static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[type][3])};
}

// Two distances as the lanes of a vector, in metres of `unit` each.
QUOR_CONVERT_INLINE __m128d radii(uint32_t r0, uint32_t r1, double unit) {
  return _mm_mul_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(r1), static_cast<int32_t>(r0))),
                    _mm_set1_pd(unit));
}

// ---- Type 1: QuorBlock1 / QuorBlock2 -> QuorXyzPoint -------------------------------------

// The fields of type-1 channel point p in record bytes 16-23: bit 25 (is_2nd_return) to
// bit 32; reflectance (bits 17-24), point_type (26-27) and elongation (28-31) to bits 47-54
// and 56-61, all by the same shift.
inline uint64_t point_bits(uint32_t p) {
  // Of bits 17-31 alone, the copies shifted by 7 (bits 24-38) and by 30 (bits 47-61) do not
  // overlap, so one multiply makes both.
  const uint64_t q = p & 0xFFFE0000u;
  return (q * ((uint64_t{1} << 7) + (uint64_t{1} << 30))) &
         ((uint64_t{1} << 32) | (uint64_t{0xFF} << 47) | (uint64_t{0x3F} << 56));
}

// What every channel of a type-1 block shares: its four channels' angles, its scan_id and
// the record bytes 16-23 without the channel and the point's own fields.
struct Type1Block {
  int16_t hs[4];
  int16_t vs[4];
  uint32_t scan_id;
  uint64_t block_word;
};

QUOR_CONVERT_INLINE Type1Block type1_block(const uint8_t* blk, uint16_t ts_offset, const VOffsets& voff) {
  const int32_t h0 = static_cast<int16_t>(load16(blk));
  const int32_t v0 = static_cast<int16_t>(load16(blk + 2));
  const uint16_t ts = static_cast<uint16_t>(load16(blk + 4) + ts_offset);
  const uint32_t scan_idx = load16(blk + 6) & 0x3FFF;
  const uint64_t w = load64(blk + 8);
  const uint32_t b16 = blk[16];
  Type1Block tb;
  tb.scan_id = static_cast<uint32_t>(w & 0x1FF);
  tb.hs[0] = static_cast<int16_t>(h0);
  tb.hs[1] = add16(h0, sext(w >> 9, 9));
  tb.hs[2] = add16(h0, sext(w >> 18, 10));
  tb.hs[3] = add16(h0, sext(w >> 28, 11));
  tb.vs[0] = static_cast<int16_t>(v0);
  tb.vs[1] = add16(v0, sext(w >> 39, 8) + voff.v1);
  tb.vs[2] = add16(v0, sext(w >> 47, 9) + voff.v2);
  tb.vs[3] = add16(v0, sext((w >> 56) | (static_cast<uint64_t>(b16 & 1) << 8), 9) + voff.v3);
  const uint32_t in_roi = (b16 >> 1) & 3;
  const uint32_t facet = (b16 >> 3) & 7;
  const uint32_t flag = (b16 >> 6) & 1;
  // Bytes 16-23 of the record: ts_10us, then the 48 packed fields.
  tb.block_word = ts | (static_cast<uint64_t>(tb.scan_id | (in_roi << 9) | (facet << 11) | (flag << 15) |
                                              (static_cast<uint64_t>(scan_idx) << 17))
                        << 16);
  return tb;
}

// One type-1 record: the point's floats, record bytes 16-23 and the ring.
QUOR_CONVERT_INLINE void store_type1_point(uint8_t* dst, __m128 f, uint64_t bits, uint16_t ring) {
  _mm_storeu_ps(reinterpret_cast<float*>(dst), f);
  memcpy(dst + 16, &bits, 8);
  memcpy(dst + 24, &ring, 2);
}

// The usual block, one return, with room for all its points: the channels two at a time,
// one per lane. Returns the new point count.
QUOR_CONVERT_INLINE uint32_t type1_usual_one(uint8_t* items, uint32_t count, const uint8_t* pts, const Type1Block& tb,
                                             const PacketCtx& pc, unsigned ld, bool vehicle) {
#pragma GCC unroll 2
  for (uint32_t c = 0; c < 4; c += 2) {
    quor_xyz::Channel chan[2];
    uint32_t p[2];
#pragma GCC unroll 2
    for (uint32_t k = 0; k < 2; ++k) {
      quor_xyz::set_angles(chan[k], kSinCos, tb.hs[c + k], tb.vs[c + k]);
      p[k] = load32(pts + 4 * (c + k));
    }
    const quor_xyz::CorrectionPair corr =
        quor_xyz::torvik_pair(tb.hs[c], tb.vs[c], c, tb.hs[c + 1], tb.vs[c + 1], c + 1);
    const uint32_t r0 = p[0] & 0x1FFFF;
    const uint32_t r1 = p[1] & 0x1FFFF;
    __m128 f[2];
    quor_xyz::point_pair<false>(radii(r0 << ld, r1 << ld, 0.005), chan[0], chan[1], corr, &f[0], &f[1]);
#pragma GCC unroll 2
    for (uint32_t k = 0; k < 2; ++k) {
      if ((p[k] & 0x1FFFF) == 0) continue;
      const uint16_t ring = pc.ring ? pc.ring->get_ring_id(pc.mode, pc.ring_half, tb.scan_id, c + k) : 0;
      const uint64_t bits = tb.block_word | (static_cast<uint64_t>(c + k) << (16 + 46)) | point_bits(p[k]);
      store_type1_point(items + static_cast<size_t>(count) * sizeof(QuorXyzPoint),
                        vehicle ? quor_xyz::vehicle_order(f[k]) : f[k], bits, ring);
      ++count;
    }
  }
  return count;
}

template <int kReturns>
__attribute__((noinline)) bool convert_type1(const PacketCtx& packet, Sink& sink) {
  // A copy the output stores cannot alias, so that its fields stay in registers.
  const PacketCtx pc = packet;
  constexpr size_t kBlock = kReturns == 1 ? sizeof(QuorBlock1) : sizeof(QuorBlock2);
  const VOffsets voff = v_offsets(1);
  const unsigned ld = pc.long_distance ? 1 : 0;
  const bool vehicle = pc.vehicle;
  uint32_t count = sink.count;
  const uint32_t capacity = sink.capacity;
  uint8_t* const items = sink.items;

  for (uint32_t b = 0; b < pc.block_count; ++b) {
    const uint8_t* blk = pc.blocks + b * kBlock;
    const Type1Block tb = type1_block(blk, pc.ts_offset, voff);
    const uint8_t* pts = blk + sizeof(QuorBlockHeader);
    if (kReturns == 1 && capacity - count >= 4) {
      count = type1_usual_one(items, count, pts, tb, pc, ld, vehicle);
      continue;
    }
    // Channels unrolled, so that the channel numbers are constants.
#pragma GCC unroll 4
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t p0 = load32(pts + 4 * c);
      const uint32_t p1 = kReturns == 2 ? load32(pts + 4 * (c + 4)) : 0;
      const uint32_t r0 = p0 & 0x1FFFF;
      const uint32_t r1 = p1 & 0x1FFFF;
      if ((r0 | r1) == 0) continue;
      quor_xyz::Channel chan;
      quor_xyz::set_angles(chan, kSinCos, tb.hs[c], tb.vs[c]);
      quor_xyz::torvik_correction(chan, tb.hs[c], tb.vs[c], c);
      const uint64_t word = tb.block_word | (static_cast<uint64_t>(c) << (16 + 46));
      const uint16_t ring = pc.ring ? pc.ring->get_ring_id(pc.mode, pc.ring_half, tb.scan_id, c) : 0;
      __m128 f[2];
      if (kReturns == 1) {
        f[0] = quor_xyz::to_floats(quor_xyz::point<false>(static_cast<double>(r0 << ld) * 0.005, chan), vehicle);
      } else {
        quor_xyz::point_pair<false>(radii(r0 << ld, r1 << ld, 0.005), chan, &f[0], &f[1]);
        if (vehicle) {
          f[0] = quor_xyz::vehicle_order(f[0]);
          f[1] = quor_xyz::vehicle_order(f[1]);
        }
      }
      for (int r = 0; r < kReturns; ++r) {
        const uint32_t p = r == 0 ? p0 : p1;
        if ((p & 0x1FFFF) == 0) continue;
        if (count >= capacity) {
          sink.count = count;
          return false;
        }
        const uint64_t bits = word | (static_cast<uint64_t>(r) << (16 + 14)) | point_bits(p);
        store_type1_point(items + static_cast<size_t>(count) * sizeof(QuorXyzPoint), f[r], bits, ring);
        ++count;
      }
    }
  }
  sink.count = count;
  return true;
}

// ---- Types 5, 7, 9 and 13, 16 -> QuorEnXyzPoint --------------------------------------------

// Bytes 16-39 of a QuorEnXyzPoint as three little-endian words: the parts fixed per
// channel are set up once, the point's own fields are or-ed in.
struct EnTail {
  uint64_t w16;  // ts_10us, scan_id, scan_idx, ts_s bytes 0-1
  uint64_t w24;  // ts_s bytes 2-7, reflectance (per point)
  uint64_t w32;  // intensity (per point), facet, channel, flag (per point), in_roi,
                 // is_2nd_return (per point), return_idx (per point)
};

inline EnTail en_tail(uint16_t ts, uint32_t line, uint16_t scan_idx, double ts_s, uint32_t facet,
                      uint32_t channel, uint32_t in_roi) {
  uint64_t t;
  memcpy(&t, &ts_s, sizeof t);
  EnTail k;
  k.w16 = ts | (static_cast<uint64_t>(line & 0xFFFF) << 16) | (static_cast<uint64_t>(scan_idx) << 32) | (t << 48);
  k.w24 = t >> 16;
  k.w32 = (static_cast<uint64_t>(facet) << 16) | (static_cast<uint64_t>(channel) << 24) |
          (static_cast<uint64_t>(in_roi) << 40);
  return k;
}

// reflectance and intensity as the 32-bit word at record byte 30; flag, is_2nd_return and
// return_idx are 0 or 1.
inline void store_en(uint8_t* dst, __m128 xyzr, const EnTail& k, uint32_t refl_int, uint64_t flag, uint64_t second,
                     uint64_t ret) {
  _mm_storeu_ps(reinterpret_cast<float*>(dst), xyzr);
  const uint64_t w24 = k.w24 | (static_cast<uint64_t>(refl_int & 0xFFFF) << 48);
  const uint64_t w32 = k.w32 | (refl_int >> 16) | (flag << 32) | (second << 48) | (ret << 56);
  memcpy(dst + 16, &k.w16, 8);
  memcpy(dst + 24, &w24, 8);
  memcpy(dst + 32, &w32, 8);
}

// Bytes 30-39 of an En record from the point's own fields: reflectance and intensity
// are the first four bytes of the En channel point, flag its bit 61, is_2nd_return its
// bit 39.
// `base` holds the parts of record bytes 24-39 that are not the point's own.
inline void store_en_point(uint8_t* dst, __m128 xyzr, uint64_t w16, __m128i base, uint64_t p) {
  // Bytes 24-39 in one vector: point bytes 0-3 go to record bytes 30-33; point byte 7
  // (flag in bit 5) and byte 4 (is_2nd_return in bit 7) go to the low bytes of the 16-bit
  // lanes of record bytes 36 and 38, where one high multiply shifts each bit to bit 0.
  const __m128i s = _mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<long long>(p)),
                                     _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, 2, 3, -1, -1, 7, -1, 4, -1));
  const __m128i bits = _mm_and_si128(_mm_mulhi_epu16(s, _mm_setr_epi16(0, 0, 0, 0, 0, 0, 1 << 11, 1 << 9)),
                                     _mm_setr_epi16(0, 0, 0, 0, 0, 0, 1, 1));
  const __m128i fields = _mm_and_si128(s, _mm_setr_epi16(0, 0, 0, -1, -1, 0, 0, 0));
  const __m128i tail = _mm_or_si128(_mm_or_si128(fields, bits), base);
  _mm_storeu_ps(reinterpret_cast<float*>(dst), xyzr);
  memcpy(dst + 16, &w16, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), tail);
}

inline void store_en_point(uint8_t* dst, __m128 xyzr, uint64_t w16, uint64_t w24, uint64_t w32, uint64_t p) {
  store_en_point(dst, xyzr, w16, _mm_set_epi64x(static_cast<long long>(w32), static_cast<long long>(w24)), p);
}

constexpr size_t kEnItem = sizeof(QuorEnXyzPoint);

// The channel map of types 5 and 7 (type 9 has none: its line is the scan_id).
template <int kType>
constexpr const uint8_t* en_line_map() {
  return kType == 5 ? QuorDataPacketUtils::pellane_channel_mapping : QuorDataPacketUtils::pellanw_channel_mapping;
}

// The lines of one facet of types 5 and 7.
template <int kType>
constexpr uint32_t en_facet_lines() {
  return kType == 5 ? 32 : 48;
}

// What every channel of an En block shares: its four channels' angles, scan_id, facet and
// the parts of the record that are the same for the whole block.
struct EnBlock {
  int32_t hs[4];
  int32_t vs[4];
  uint32_t scan_id;
  uint32_t facet;
  uint64_t block_w16;  // record bytes 16-23 without the line
  uint64_t block_w24;  // record bytes 24-31 without the point's own fields
  uint64_t block_w32;  // record bytes 32-39 without the channel and the point's own fields
};

QUOR_CONVERT_INLINE EnBlock en_block(const uint8_t* blk, const PacketCtx& pc, const VOffsets& voff) {
  const int32_t h0 = static_cast<int16_t>(load16(blk));
  const int32_t v0 = static_cast<int16_t>(load16(blk + 2));
  const uint16_t ts_raw = load16(blk + 4);
  const uint64_t w = load64(blk + 6);
  const uint32_t w16 = load16(blk + 16);
  EnBlock eb;
  eb.scan_id = w16 & 0x1FF;
  eb.facet = (w16 >> 11) & 7;
  eb.hs[0] = h0;
  eb.hs[1] = h0 + sext(w, 11);
  eb.hs[2] = h0 + sext(w >> 11, 11);
  eb.hs[3] = h0 + sext(w >> 22, 12);
  eb.vs[0] = v0;
  eb.vs[1] = v0 + sext(w >> 34, 10) + voff.v1;
  eb.vs[2] = v0 + sext(w >> 44, 10) + voff.v2;
  eb.vs[3] = v0 + sext(w >> 54, 10) + voff.v3;
  const double ts_s = pc.ts_start_s + ts_raw / 1e5;
  uint64_t ts_bits;
  memcpy(&ts_bits, &ts_s, sizeof ts_bits);
  eb.block_w16 = static_cast<uint16_t>(ts_raw + pc.ts_offset) | (static_cast<uint64_t>(load16(blk + 14)) << 32) |
                 (ts_bits << 48);
  eb.block_w24 = ts_bits >> 16;
  eb.block_w32 = (static_cast<uint64_t>(eb.facet) << 16) | (static_cast<uint64_t>((w16 >> 9) & 3) << 40);
  return eb;
}

// The line of channel c of a usual block.
template <int kType>
QUOR_CONVERT_INLINE uint32_t en_usual_line(const EnBlock& eb, uint32_t c) {
  if (kType == 9) return eb.scan_id;
  return (kType == 5 ? eb.scan_id * 4 + c : en_line_map<kType>()[eb.scan_id * 4 + c]) +
         en_facet_lines<kType>() * eb.facet;
}

// The usual block, one return: the channels two at a time, one per lane. Returns the next
// record.
template <int kType>
QUOR_CONVERT_INLINE uint8_t* en_usual_one(uint8_t* dst, const uint8_t* pts, const EnBlock& eb, __m128i tail_base) {
  constexpr bool kTorvik = kType == 9;
#pragma GCC unroll 2
  for (uint32_t c = 0; c < 4; c += 2) {
    uint32_t lines[2];
    quor_xyz::Channel chan[2];
    __m128i sums[2];
#pragma GCC unroll 2
    for (uint32_t k = 0; k < 2; ++k) {
      const int16_t h = static_cast<int16_t>(eb.hs[c + k]);
      const int16_t v = static_cast<int16_t>(eb.vs[c + k]);
      lines[k] = en_usual_line<kType>(eb, c + k);
      if (!kTorvik) sums[k] = quor_xyz::pellan_sums(quor_xyz::tables_.pellanw, lines[k], h);
      quor_xyz::set_angles(chan[k], kSinCos, h, v);
    }
    const quor_xyz::CorrectionPair corr =
        kTorvik ? quor_xyz::torvik_pair(static_cast<int16_t>(eb.hs[c]), static_cast<int16_t>(eb.vs[c]), c,
                                        static_cast<int16_t>(eb.hs[c + 1]), static_cast<int16_t>(eb.vs[c + 1]), c + 1)
                : quor_xyz::pellan_pair(sums[0], sums[1]);
    const uint64_t p0 = load64(pts + 8 * c);
    const uint64_t p1 = load64(pts + 8 * (c + 1));
    const uint32_t r0 = static_cast<uint32_t>(p0 >> 40) & 0x7FFFF;
    const uint32_t r1 = static_cast<uint32_t>(p1 >> 40) & 0x7FFFF;
    __m128 f0, f1;
    quor_xyz::point_pair<!kTorvik>(radii(r0, r1, 0.0025), chan[0], chan[1], corr, &f0, &f1);
    // A point without a return (radius 0) is the exception.
    if (__builtin_expect(r0 != 0, 1)) {
      store_en_point(dst, f0, eb.block_w16 | (static_cast<uint64_t>(lines[0] & 0xFFFF) << 16),
                     _mm_or_si128(tail_base, _mm_set_epi64x(static_cast<long long>(c) << 24, 0)), p0);
      dst += kEnItem;
    }
    if (__builtin_expect(r1 != 0, 1)) {
      store_en_point(dst, f1, eb.block_w16 | (static_cast<uint64_t>(lines[1] & 0xFFFF) << 16),
                     _mm_or_si128(tail_base, _mm_set_epi64x(static_cast<long long>(c + 1) << 24, 0)), p1);
      dst += kEnItem;
    }
  }
  return dst;
}

template <int kType, int kReturns>
__attribute__((noinline)) bool convert_en(const PacketCtx& packet, Sink& sink) {
  // A copy the output stores cannot alias, so that its fields stay in registers.
  const PacketCtx pc = packet;
  constexpr size_t kBlock = kReturns == 1 ? sizeof(QuorEnBlock1) : sizeof(QuorEnBlock2);
  constexpr bool kTorvik = kType == 9;
  const int32_t voff1 = static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[kType][1]);
  const int32_t voff2 = static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[kType][2]);
  const int32_t voff3 = static_cast<int16_t>(QuorDataPacketUtils::v_angle_offset_[kType][3]);
  const uint8_t* const line_map =
      kType == 5 ? QuorDataPacketUtils::pellane_channel_mapping : QuorDataPacketUtils::pellanw_channel_mapping;
  constexpr uint32_t kFacetLines = kType == 5 ? 32 : 48;
  constexpr size_t kItem = sizeof(QuorEnXyzPoint);
  uint8_t* const items = sink.items;
  uint8_t* dst = items + static_cast<size_t>(sink.count) * kItem;  // next record
  uint8_t* const limit = items + static_cast<size_t>(sink.capacity) * kItem;
  uint32_t skipped = 0;
  bool ok = true;

  for (uint32_t b = 0; b < pc.block_count; ++b) {
    const uint8_t* blk = pc.blocks + b * kBlock;
    const EnBlock eb = en_block(blk, pc, VOffsets{voff1, voff2, voff3});
    // Names for the loops below.
    const uint32_t scan_id = eb.scan_id;
    const uint32_t facet = eb.facet;
    const int32_t* const hs = eb.hs;
    const int32_t* const vs = eb.vs;
    const uint64_t block_w16 = eb.block_w16;
    const uint64_t block_w24 = eb.block_w24;
    const uint64_t block_w32 = eb.block_w32;
    const uint8_t* pts = blk + sizeof(QuorEnBlockHeader);

    {
      // The usual block: every channel's line inside the tables and room for all its
      // points. Two returns: one channel at a time, both returns in the two lanes. (This
      // loop and the one of any other block below stay here: as helpers of their own, even
      // always inlined, they cost 0.5-2.6 % more instructions per packet.)
      bool inside = static_cast<size_t>(limit - dst) >= 4 * kReturns * kItem;
      if (kType == 5) {
        inside = inside && scan_id < 12 && scan_id * 4 + 3 + kFacetLines * facet < 192;  // the last line
      } else if (kType == 7) {
        inside = inside && scan_id < 12 && facet < 4;  // map entries are below 48
      }
      const __m128i tail_base = _mm_set_epi64x(static_cast<long long>(block_w32), static_cast<long long>(block_w24));
      if (inside && kReturns == 2) {
#pragma GCC unroll 4
        for (uint32_t c = 0; c < 4; ++c) {
          const uint64_t p0 = load64(pts + 8 * c);
          const uint64_t p1 = load64(pts + 8 * (c + 4));
          const uint32_t r0 = static_cast<uint32_t>(p0 >> 40) & 0x7FFFF;
          const uint32_t r1 = static_cast<uint32_t>(p1 >> 40) & 0x7FFFF;
          if ((r0 | r1) == 0) continue;
          const int16_t h = static_cast<int16_t>(hs[c]);
          const int16_t v = static_cast<int16_t>(vs[c]);
          uint32_t line;
          quor_xyz::Channel chan;
          if (kTorvik) {
            line = scan_id;
            quor_xyz::torvik_correction(chan, h, v, c);
          } else {
            line = (kType == 5 ? scan_id * 4 + c : line_map[scan_id * 4 + c]) + kFacetLines * facet;
            quor_xyz::pellan_correction(chan, quor_xyz::tables_.pellanw, line, h);
          }
          quor_xyz::set_angles(chan, kSinCos, h, v);
          const uint64_t cw16 = block_w16 | (static_cast<uint64_t>(line & 0xFFFF) << 16);
          const __m128d rr = _mm_mul_pd(
              _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(r1), static_cast<int32_t>(r0))),
              _mm_set1_pd(0.0025));
          __m128 f0, f1;
          quor_xyz::point_pair<!kTorvik>(rr, chan, &f0, &f1);
          if (r0 != 0) {
            store_en_point(dst, f0, cw16, _mm_or_si128(tail_base, _mm_set_epi64x(static_cast<long long>(c) << 24, 0)),
                           p0);
            dst += kItem;
          }
          if (r1 != 0) {
            // return_idx 1
            store_en_point(dst, f1, cw16,
                           _mm_or_si128(tail_base, _mm_set_epi64x((static_cast<long long>(c) << 24) | (1ll << 56), 0)),
                           p1);
            dst += kItem;
          }
        }
        continue;
      }
      if (inside && kReturns == 1) {
        dst = en_usual_one<kType>(dst, pts, eb, tail_base);
        continue;
      }
    }

    // Channels unrolled, so that the channel numbers are constants.
#pragma GCC unroll 4
    for (uint32_t c = 0; c < 4; ++c) {
      const uint64_t p0 = load64(pts + 8 * c);
      const uint64_t p1 = kReturns == 2 ? load64(pts + 8 * (c + 4)) : 0;
      const uint32_t r0 = static_cast<uint32_t>(p0 >> 40) & 0x7FFFF;
      const uint32_t r1 = static_cast<uint32_t>(p1 >> 40) & 0x7FFFF;
      if ((r0 | r1) == 0) continue;
      const int16_t h = static_cast<int16_t>(hs[c]);
      const int16_t v = static_cast<int16_t>(vs[c]);
      uint32_t line;
      quor_xyz::Channel chan;
      if (kTorvik) {
        line = scan_id;
        quor_xyz::torvik_correction(chan, h, v, c);
      } else {
        const uint32_t map_idx = scan_id * 4 + c;
        // The type-5 map is the identity.
        line = map_idx < 48 ? (kType == 5 ? map_idx : line_map[map_idx]) + kFacetLines * facet : 192u;
        if (line >= 192) {
          skipped += (r0 != 0) + (r1 != 0);
          continue;
        }
        quor_xyz::pellan_correction(chan, quor_xyz::tables_.pellanw, line, h);
      }
      quor_xyz::set_angles(chan, kSinCos, h, v);
      const uint64_t cw16 = block_w16 | (static_cast<uint64_t>(line & 0xFFFF) << 16);
      const uint64_t cw32 = block_w32 | (static_cast<uint64_t>(c) << 24);
      if (kReturns == 1) {
        if (dst == limit) goto full;
        const double rm = static_cast<double>(r0) * 0.0025;
        const __m128 f = quor_xyz::to_floats(quor_xyz::point<!kTorvik>(rm, chan), false);
        store_en_point(dst, f, cw16, block_w24, cw32, p0);
        dst += kItem;
      } else {
        const __m128d rr = _mm_mul_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(r1), static_cast<int32_t>(r0))),
                                      _mm_set1_pd(0.0025));
        __m128 f0, f1;
        quor_xyz::point_pair<!kTorvik>(rr, chan, &f0, &f1);
        if (r0 != 0) {
          if (dst == limit) goto full;
          store_en_point(dst, f0, cw16, block_w24, cw32, p0);
          dst += kItem;
        }
        if (r1 != 0) {
          if (dst == limit) goto full;
          store_en_point(dst, f1, cw16, block_w24, cw32 | (uint64_t{1} << 56), p1);
          dst += kItem;
        }
      }
    }
  }
  if (false) {
  full:
    ok = false;
  }
  sink.count = static_cast<uint32_t>(static_cast<size_t>(dst - items) / kItem);
  sink.skipped += skipped;
  return ok;
}

// A compact-block record: bytes 24-39 from `base` (the parts that are not the point's
// own) and the channel point p, whose reflectance (bits 0-11) is also the intensity, flag
// its bit 31, is_2nd_return its bit 30.
inline void store_compact_point(uint8_t* dst, __m128 xyzr, uint64_t w16, __m128i base, uint32_t p) {
  // Point bytes 0-1 go to record bytes 30-31 and 32-33; byte 3 to the low bytes of the
  // 16-bit lanes of record bytes 36 and 38, where one high multiply shifts bit 7 (flag) and
  // bit 6 (is_2nd_return) to bit 0.
  const __m128i s = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(p)),
                                     _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, 0, 1, -1, -1, 3, -1, 3, -1));
  const __m128i bits = _mm_and_si128(_mm_mulhi_epu16(s, _mm_setr_epi16(0, 0, 0, 0, 0, 0, 1 << 9, 1 << 10)),
                                     _mm_setr_epi16(0, 0, 0, 0, 0, 0, 1, 1));
  const __m128i fields = _mm_and_si128(s, _mm_setr_epi16(0, 0, 0, 0xFFF, 0xFFF, 0, 0, 0));
  const __m128i tail = _mm_or_si128(_mm_or_si128(fields, bits), base);
  _mm_storeu_ps(reinterpret_cast<float*>(dst), xyzr);
  memcpy(dst + 16, &w16, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), tail);
}

// The channel map of a compact type: its entries are below 48 (type 13) or 96 (type 16).
template <int kType>
constexpr const uint8_t* compact_line_map() {
  return kType == 13 ? QuorDataPacketUtils::pellanw_channel_mapping : QuorDataPacketUtils::pellancrest_channel_mapping;
}

// The map entries (below 48) of pin lines: a line entry + 48 facet is one when the entry %
// 24 is 1.
constexpr uint64_t kPinEntries = (uint64_t{1} << 1) | (uint64_t{1} << 25);

// The eight channels' pairs (v, h) of records R (r0) and R' (r1) interpolated at once into
// vh: per 16-bit pair (R, R') one multiply-add with (256 - frac, frac), the same integer
// sums as the scalar formula; the results lie between the two entries, so packing them to
// int16 is exact. Returns two bits per channel, set when the pair lies outside the field of
// view.
QUOR_CONVERT_INLINE uint32_t compact_angles(const uint8_t* r0, const uint8_t* r1, int32_t frac, int16_t* vh) {
  const __m128i weights = _mm_set1_epi32((frac << 16) | (256 - frac));
  const __m128i ra0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
  const __m128i ra1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 16));
  const __m128i rb0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
  const __m128i rb1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 16));
  const __m128i vh0 = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(ra0, rb0), weights), 8),
                                      _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(ra0, rb0), weights), 8));
  const __m128i vh1 = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(ra1, rb1), weights), 8),
                                      _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(ra1, rb1), weights), 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(vh), vh0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(vh + 8), vh1);
  // The bounds of is_pellanw_inside_fov_point, v then h.
  const __m128i lo = _mm_set1_epi32(pair16(kFovVMin, kFovHMin));
  const __m128i hi = _mm_set1_epi32(pair16(kFovVMax, kFovHMax));
  const __m128i out0 = _mm_or_si128(_mm_cmpgt_epi16(lo, vh0), _mm_cmpgt_epi16(vh0, hi));
  const __m128i out1 = _mm_or_si128(_mm_cmpgt_epi16(lo, vh1), _mm_cmpgt_epi16(vh1, hi));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(out0, out1)));
}

// The usual block, one return: every channel's line inside the maps and tables and room
// for all its points; the channels are converted two at a time, one per lane. `vh` and
// `outside` are compact_angles' results; `block_w16` and `tail_base` the record parts that
// are the same for the whole block. Returns the next record.
template <int kType>
QUOR_CONVERT_INLINE uint8_t* compact_usual_one(uint8_t* dst, const uint8_t* pts, const int16_t* vh, uint32_t outside,
                                               uint32_t scan_id, uint32_t facet, uint64_t block_w16,
                                               __m128i tail_base, bool vehicle) {
  constexpr size_t kItem = sizeof(QuorEnXyzPoint);
  const int8_t(*const table)[64][8] = kType == 13 ? quor_xyz::tables_.pellanw : quor_xyz::tables_.pellancrest;
  const uint8_t* const line_map = compact_line_map<kType>();
#pragma GCC unroll 4
  for (uint32_t c = 0; c < 8; c += 2) {
    quor_xyz::Channel chan2[2];
    __m128i sums[2];
    uint32_t l2[2], p2[2], radius2[2];
#pragma GCC unroll 2
    for (uint32_t k = 0; k < 2; ++k) {
      const int16_t v = vh[2 * (c + k)];
      const int16_t h = vh[2 * (c + k) + 1];
      const uint32_t entry = line_map[scan_id * 8 + c + k];
      l2[k] = entry + (kType == 13 ? 48u * facet : 0u);
      quor_xyz::set_angles(chan2[k], kSinCos, h, v);
      p2[k] = load32(pts + 4 * (c + k));
      radius2[k] = (p2[k] >> 12) & 0x3FFFF;
      if (kType == 13 && ((kPinEntries >> entry) & 1) != 0 && (p2[k] >> 31) == 0) {
        // The distance table of the pin line (as pin_correction).
        sums[k] = quor_xyz::pellan_sums(quor_xyz::tables_.pin[quor_xyz::pin_distance_bin(radius2[k])],
                                        l2[k] / 24, h);
      } else {
        sums[k] = quor_xyz::pellan_sums(table, l2[k], h);
      }
    }
    const __m128d rr = _mm_mul_pd(
        _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(radius2[1]), static_cast<int32_t>(radius2[0]))),
        _mm_set1_pd(0.0025));
    __m128 f[2];
    quor_xyz::point_pair<true>(rr, chan2[0], chan2[1], quor_xyz::pellan_pair(sums[0], sums[1]), &f[0], &f[1]);
#pragma GCC unroll 2
    for (uint32_t k = 0; k < 2; ++k) {
      // Outside the field of view, or no radius: no point.
      if (((outside >> (2 * (c + k))) & 3) != 0 || radius2[k] == 0) continue;
      store_compact_point(dst, vehicle ? quor_xyz::vehicle_order(f[k]) : f[k], block_w16 | (l2[k] << 16),
                          _mm_or_si128(tail_base, _mm_set_epi64x(static_cast<long long>(c + k) << 24, 0)),
                          p2[k]);
      dst += kItem;
    }
  }
  return dst;
}

template <int kType, int kReturns>
__attribute__((noinline)) bool convert_compact(const PacketCtx& packet, Sink& sink) {
  // A copy the output stores cannot alias, so that its fields stay in registers.
  const PacketCtx pc = packet;
  constexpr size_t kBlock = kReturns == 1 ? sizeof(QuorCompactBlock1) : sizeof(QuorCompactBlock2);
  constexpr uint32_t kS = kType == 13 ? 6 : 12;  // records per bin
  const bool vehicle = pc.vehicle;
  constexpr size_t kItem = sizeof(QuorEnXyzPoint);
  uint8_t* const items = sink.items;
  uint8_t* dst = items + static_cast<size_t>(sink.count) * kItem;  // next record
  uint8_t* const limit = items + static_cast<size_t>(sink.capacity) * kItem;
  uint32_t skipped = 0;

  for (uint32_t b = 0; b < pc.block_count; ++b) {
    const uint8_t* blk = pc.blocks + b * kBlock;
    const uint8_t* pts = blk + sizeof(QuorCompactBlockHeader);
    const int32_t h_angle = static_cast<int16_t>(load16(blk));
    const uint16_t ts_raw = load16(blk + 4);
    const uint16_t ts = static_cast<uint16_t>(ts_raw + pc.ts_offset);
    const uint16_t scan_idx = load16(blk + 6);
    const uint32_t id_word = load16(blk + 8);  // scan_id, in_roi, facet
    const uint32_t scan_id = id_word & 0x1FF;
    const uint32_t in_roi = (id_word >> 9) & 3;
    const uint32_t facet = (id_word >> 11) & 7;

    int32_t u = h_angle + 8192;
    if (u < 0) u = 0;
    const uint32_t bin = u > 16383 ? 63 : static_cast<uint32_t>(u) >> 8;
    const int32_t frac = u & 255;
    const uint32_t rec = scan_id + kS * bin + 65 * kS * facet;
    if (rec + kS >= pc.table_records) {
      // Both records R and R' must lie inside the table.
      for (int i = 0; i < 8 * kReturns; ++i) skipped += ((load32(pts + 4 * i) >> 12) & 0x3FFFF) != 0;
      continue;
    }
    const uint8_t* r0 = pc.table + static_cast<size_t>(rec) * sizeof(QuorAnglehvRecord);
    const uint8_t* r1 = r0 + kS * sizeof(QuorAnglehvRecord);
    const double ts_s = pc.ts_start_s + ts_raw / 1e5;
    int16_t vh[16];  // v, h of channels 0-7
    const uint32_t outside = compact_angles(r0, r1, frac, vh);
    // The usual block: every channel's line inside the maps and tables, and room for all
    // its points. Two returns: one channel at a time. (Kept in the loop: as a helper of its
    // own it costs more instructions per packet.)
    if (static_cast<size_t>(limit - dst) >= 8 * kReturns * kItem &&
        (kType == 13 ? scan_id < 6 && facet < 4 : scan_id < 12)) {
      uint64_t ts_bits;
      memcpy(&ts_bits, &ts_s, sizeof ts_bits);
      const uint64_t block_w16 = ts | (static_cast<uint64_t>(scan_idx) << 32) | (ts_bits << 48);
      const __m128i tail_base = _mm_set_epi64x(
          static_cast<long long>((static_cast<uint64_t>(facet) << 16) | (static_cast<uint64_t>(in_roi) << 40)),
          static_cast<long long>(ts_bits >> 16));
      if (kReturns == 1) {
        dst = compact_usual_one<kType>(dst, pts, vh, outside, scan_id, facet, block_w16, tail_base, vehicle);
      } else {
        const int8_t(*const table)[64][8] = kType == 13 ? quor_xyz::tables_.pellanw : quor_xyz::tables_.pellancrest;
        const uint8_t* const line_map = compact_line_map<kType>();
#pragma GCC unroll 8
        for (uint32_t c = 0; c < 8; ++c) {
          if ((outside >> (2 * c)) & 3) continue;  // no point for either return
          const uint32_t p0 = load32(pts + 4 * c);
          const uint32_t p1 = load32(pts + 4 * (c + 8));
          const uint32_t radius0 = (p0 >> 12) & 0x3FFFF;
          const uint32_t radius1 = (p1 >> 12) & 0x3FFFF;
          if ((radius0 | radius1) == 0) continue;
          const int16_t v = vh[2 * c];
          const int16_t h = vh[2 * c + 1];
          const uint32_t entry = line_map[scan_id * 8 + c];
          const uint32_t l = entry + (kType == 13 ? 48u * facet : 0u);
          quor_xyz::Channel chan1;
          quor_xyz::set_angles(chan1, kSinCos, h, v);
          quor_xyz::pellan_correction(chan1, table, l, h);
          const uint64_t w16 = block_w16 | (static_cast<uint64_t>(l) << 16);
          const __m128i base0 = _mm_or_si128(tail_base, _mm_set_epi64x(static_cast<long long>(c) << 24, 0));
          const __m128i base1 = _mm_or_si128(base0, _mm_set_epi64x(1ll << 56, 0));  // return_idx 1
          __m128 f0, f1;
          if (kType == 13 && ((kPinEntries >> entry) & 1) != 0) {
            // Each return with its own distance table when its flag is 0.
            quor_xyz::Channel pin0 = chan1, pin1 = chan1;
            if ((p0 >> 31) == 0) quor_xyz::pin_correction(pin0, quor_xyz::tables_, l, radius0, h);
            if ((p1 >> 31) == 0) quor_xyz::pin_correction(pin1, quor_xyz::tables_, l, radius1, h);
            f0 = quor_xyz::to_floats(quor_xyz::point<true>(static_cast<double>(radius0) * 0.0025, pin0), vehicle);
            f1 = quor_xyz::to_floats(quor_xyz::point<true>(static_cast<double>(radius1) * 0.0025, pin1), vehicle);
          } else {
            const __m128d rr = _mm_mul_pd(
                _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(radius1), static_cast<int32_t>(radius0))),
                _mm_set1_pd(0.0025));
            quor_xyz::point_pair<true>(rr, chan1, &f0, &f1);
            if (vehicle) {
              f0 = quor_xyz::vehicle_order(f0);
              f1 = quor_xyz::vehicle_order(f1);
            }
          }
          if (radius0 != 0) {
            store_compact_point(dst, f0, w16, base0, p0);
            dst += kItem;
          }
          if (radius1 != 0) {
            store_compact_point(dst, f1, w16, base1, p1);
            dst += kItem;
          }
        }
      }
      continue;
    }
    // Any other block: each channel's line checked against the maps, each point against the
    // room left.
    const int8_t(*const table)[64][8] = kType == 13 ? quor_xyz::tables_.pellanw : quor_xyz::tables_.pellancrest;
    quor_xyz::Channel chan[8];
    EnTail tail[8];
    uint32_t line[8];
    int16_t hs[8];
    uint8_t state[8];  // 0 no points, 1 converts, 2 skipped (outside the maps), 3 converts, pin line
    for (uint32_t c = 0; c < 8; ++c) {
      const int16_t v = vh[2 * c];
      const int16_t h = vh[2 * c + 1];
      hs[c] = h;
      if ((outside >> (2 * c)) & 3) {
        state[c] = 0;
        continue;
      }
      const uint32_t map_idx = scan_id * 8 + c;
      uint32_t l;
      if (kType == 13) {
        l = map_idx < 48 ? QuorDataPacketUtils::pellanw_channel_mapping[map_idx] + 48u * facet : 192u;
        state[c] = l >= 192 ? 2 : quor_xyz::is_pin_line(l) ? 3 : 1;
      } else {
        l = map_idx < 96 ? QuorDataPacketUtils::pellancrest_channel_mapping[map_idx] : 96u;
        state[c] = l < 96 ? 1 : 2;
      }
      if (state[c] == 2) continue;
      line[c] = l;
      quor_xyz::set_angles(chan[c], kSinCos, h, v);
      quor_xyz::pellan_correction(chan[c], table, l, h);
      tail[c] = en_tail(ts, l, scan_idx, ts_s, facet, c, in_roi);
    }

    for (uint32_t c = 0; c < 8; ++c) {
      if (state[c] == 0) continue;  // outside the field of view: no point for either return
      const bool pin = kType == 13 && state[c] == 3;
      for (int r = 0; r < kReturns; ++r) {
        const uint32_t p = load32(pts + 4 * (c + 8 * r));
        const uint32_t radius = (p >> 12) & 0x3FFFF;
        if (radius == 0) continue;
        if (state[c] == 2) {
          ++skipped;
          continue;
        }
        if (dst == limit) {
          sink.count = static_cast<uint32_t>(static_cast<size_t>(dst - items) / kItem);
          sink.skipped += skipped;
          return false;
        }
        const uint32_t flag = p >> 31;
        const double rm = static_cast<double>(radius) * 0.0025;
        quor_xyz::Xyzr xyzr;
        if (pin && flag == 0) {
          quor_xyz::Channel pc_chan = chan[c];
          quor_xyz::pin_correction(pc_chan, quor_xyz::tables_, line[c], radius, hs[c]);
          xyzr = quor_xyz::point<true>(rm, pc_chan);
        } else {
          xyzr = quor_xyz::point<true>(rm, chan[c]);
        }
        const uint32_t refl = p & 0xFFF;
        store_en(dst, quor_xyz::to_floats(xyzr, vehicle), tail[c], refl | (refl << 16), flag, (p >> 30) & 1,
                 static_cast<uint64_t>(r));
        dst += kItem;
      }
    }
  }
  sink.count = static_cast<uint32_t>(static_cast<size_t>(dst - items) / kItem);
  sink.skipped += skipped;
  return true;
}

bool convert_blocks(uint32_t type, bool two_returns, const PacketCtx& pc, Sink& sink) {
  switch (type) {
    case 1:
      return two_returns ? convert_type1<2>(pc, sink) : convert_type1<1>(pc, sink);
    case 5:
      return two_returns ? convert_en<5, 2>(pc, sink) : convert_en<5, 1>(pc, sink);
    case 7:
      return two_returns ? convert_en<7, 2>(pc, sink) : convert_en<7, 1>(pc, sink);
    case 9:
      return two_returns ? convert_en<9, 2>(pc, sink) : convert_en<9, 1>(pc, sink);
    case 13:
      return two_returns ? convert_compact<13, 2>(pc, sink) : convert_compact<13, 1>(pc, sink);
    default:
      return two_returns ? convert_compact<16, 2>(pc, sink) : convert_compact<16, 1>(pc, sink);
  }
}

// Bytes from the start of the packet to the end of its last block, for a spherical type;
// 0 when the packet's size field does not cover them.
size_t blocks_end(const QuorDataPacket& in) {
  const uint32_t type = in.type;
  const bool two = in.return_mode() >= 2;
  const size_t block = type == 1 ? (two ? sizeof(QuorBlock2) : sizeof(QuorBlock1))
                       : type == 13 || type == 16 ? (two ? sizeof(QuorCompactBlock2) : sizeof(QuorCompactBlock1))
                                                  : (two ? sizeof(QuorEnBlock2) : sizeof(QuorEnBlock1));
  const size_t end = kHeaderSize + static_cast<size_t>(in.item_number()) * block;
  if (in.common.size < end) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", end, in.common.size);
    return 0;
  }
  return end;
}

// Offset of the input's start time from the output's, in 10 us units, for append mode:
// truncated toward zero, taken modulo 2^16; 0 when the difference is not a finite value
// inside the int64 range.
uint16_t append_ts_offset(double in_ts_us, double out_ts_us) {
  const double d = (in_ts_us - out_ts_us) / 10;
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;  // also NaN
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

// The output's item type and size for input type `type` (a spherical type).
struct OutFormat {
  uint8_t type;
  uint16_t item_size;
};

OutFormat output_format(uint32_t type) {
  switch (type) {
    case 1:
      return {4, sizeof(QuorXyzPoint)};
    case 5:
    case 7:
    case 9:
      return {static_cast<uint8_t>(type + 1), sizeof(QuorEnXyzPoint)};
    default:
      return {static_cast<uint8_t>(type == 13 ? 8 : 15), sizeof(QuorEnXyzPoint)};
  }
}

// The conversion's view of input packet `in`; ts_offset 0. `anglehv_table` (or nullptr)
// points at the first record of an angle-table packet.
PacketCtx packet_ctx(const QuorDataPacket& in, bool vehicle, RingIdConverterInterface* ring,
                     const char* anglehv_table) {
  PacketCtx pc;
  pc.blocks = reinterpret_cast<const uint8_t*>(in.payload());
  pc.block_count = in.item_number();
  pc.ts_offset = 0;
  pc.vehicle = vehicle;
  pc.ts_start_s = in.common.ts_start_us / 1e6;
  pc.mode = static_cast<QuorLidarMode>(in.common.lidar_mode);
  pc.ring_half = in.ring_id_table_half();
  pc.ring = ring;
  pc.long_distance = in.long_distance_mode() != 0;
  pc.table = nullptr;
  pc.table_records = 0;
  if (anglehv_table != nullptr) {
    // The records start 80 bytes into the table packet, whose size says how many there are.
    const uint8_t* table_packet = reinterpret_cast<const uint8_t*>(anglehv_table) - kQuorAnglehvTableOffset;
    const uint32_t table_size = load32(table_packet + offsetof(QuorCommonHeader, size));
    pc.table = reinterpret_cast<const uint8_t*>(anglehv_table);
    pc.table_records = table_size > kQuorAnglehvTableOffset
                           ? static_cast<uint32_t>((table_size - kQuorAnglehvTableOffset) / sizeof(QuorAnglehvRecord))
                           : 0;
  }
  return pc;
}

// Sets up the output packet: a copy of the input's header without items, or in append mode
// the packet as it is, whose items must be of `format` (or none) and fit in out_size; then
// in `start_items` the points it holds and, in append mode, the input's time offset from
// the output's in `ts_offset`. False (logged) when the output cannot take the points.
bool start_output(const QuorDataPacket& in, QuorDataPacket* out, size_t out_size, bool append, OutFormat format,
                  uint32_t* start_items, uint16_t* ts_offset) {
  *start_items = 0;
  if (append) {
    *start_items = out->item_number();
    if (*start_items != 0 && (out->type != format.type || out->item_size != format.item_size)) {
      QUOR_LOG(QUOR_LOG_WARN, "invalid type %u", static_cast<uint32_t>(out->type));
      return false;
    }
    const size_t start_size = kHeaderSize + static_cast<size_t>(*start_items) * format.item_size;
    if (start_size > out_size) {
      QUOR_LOG(QUOR_LOG_WARN, "not enough size %lu %lu", start_size, out_size);
      return false;
    }
    *ts_offset = append_ts_offset(in.common.ts_start_us, out->common.ts_start_us);
  } else {
    memcpy(static_cast<void*>(out), &in, kHeaderSize);
    out->set_item_number(0);
  }
  out->type = format.type;
  out->item_size = format.item_size;
  return true;
}

// One warning for every 100 packets with points outside the line maps or angle table.
void report_skipped(uint32_t skipped, uint32_t type) {
  if (skipped == 0) return;
  static std::atomic<uint32_t> skip_reports{0};
  if (skip_reports.fetch_add(1, std::memory_order_relaxed) % 100 == 0) {
    QUOR_LOG(QUOR_LOG_WARN, "skipped %u points of type %u outside the line maps or angle table", skipped, type);
  }
}

}  // namespace

bool QuorDataPacketUtils::convert_to_xyz_pointcloud(const QuorDataPacket& in, QuorDataPacket* out,
                                                    size_t out_size, bool crc_disable,
                                                    RingIdConverterInterface* ring_id_converter,
                                                    const char* anglehv_table, bool append) {
  const uint32_t type = in.type;
  if (!quor_item_type_in(type, kQuorSphereItemTypeMask)) {
    QUOR_LOG(QUOR_LOG_WARN, "invalid type %u", type);
    return false;
  }
  if (out_size < kHeaderSize) {
    QUOR_LOG(QUOR_LOG_WARN, "not enough size %lu %lu", kHeaderSize, out_size);
    return false;
  }
  const bool compact = type == 13 || type == 16;
  if (compact && anglehv_table == nullptr) {
    QUOR_LOG(QUOR_LOG_WARN, "no anglehv table to convert type %u", type);
    return false;
  }
  if (blocks_end(in) == 0) return false;
  const OutFormat format = output_format(type);
  PacketCtx pc = packet_ctx(in, vehicle_coordinate_.load(std::memory_order_relaxed) != 0, ring_id_converter,
                            anglehv_table);
  quor_xyz::convert_tables();
  uint32_t start_items;
  if (!start_output(in, out, out_size, append, format, &start_items, &pc.ts_offset)) return false;

  Sink sink;
  sink.items = reinterpret_cast<uint8_t*>(out->payload());
  sink.count = start_items;
  const size_t fit = (out_size - kHeaderSize) / format.item_size;
  sink.capacity = fit < kMaxItemNumber ? static_cast<uint32_t>(fit) : kMaxItemNumber;
  sink.skipped = 0;

  const bool ok = convert_blocks(type, in.return_mode() >= 2, pc, sink);
  out->set_item_number(sink.count);
  report_skipped(sink.skipped, type);
  const size_t used = kHeaderSize + static_cast<size_t>(sink.count) * format.item_size;
  if (!ok) {
    QUOR_LOG(QUOR_LOG_WARN, "not enough size %lu %lu", used + format.item_size, out_size);
    return false;
  }
  out->common.size = static_cast<uint32_t>(used);
  if (!crc_disable) QuorPacketReader::set_packet_crc32(&out->common);
  return true;
}

QuorDataPacket* QuorDataPacketUtils::convert_to_xyz_pointcloud_malloced(
    const QuorDataPacket& in, RingIdConverterInterface* ring_id_converter, const char* anglehv_table) {
  const uint32_t type = in.type;
  if (!quor_item_type_in(type, kQuorSphereItemTypeMask)) {
    QUOR_LOG(QUOR_LOG_WARN, "invalid type %u", type);
    return nullptr;
  }
  // A count that the packet's own size does not cover must not size the allocation.
  if (blocks_end(in) == 0) return nullptr;
  const size_t size =
      kHeaderSize + static_cast<size_t>(get_max_points_count(in)) * output_format(type).item_size;
  QuorDataPacket* out = static_cast<QuorDataPacket*>(malloc(size));
  if (out == nullptr) return nullptr;
  if (!convert_to_xyz_pointcloud(in, out, size, false, ring_id_converter, anglehv_table, false)) {
    free(out);
    return nullptr;
  }
  return out;
}
