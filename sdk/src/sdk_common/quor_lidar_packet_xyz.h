// Per-channel pieces of the spherical-to-Cartesian conversion, shared by
// QuorDataPacketUtils::get_xyzr_meter and the packet conversion so that both compute
// every point with the same operations in the same order (same doubles, bit for bit).
// Internal to the library.
//
// A channel's angles give two factor pairs, A = (sin v, cos v) and B = (sin h, cos h);
// a point of radius r is then x = r A0, w = r A1, (y, z) = w B, and the channel's
// correction is added. The pairs are kept in SSE2 registers: two lanes of double, each
// lane computed exactly as the scalar formula would.
#pragma once

#include <smmintrin.h>
#include <stdint.h>
#include <string.h>

#include "math_tables.h"
#include "quor_lidar_packet_utils.h"

namespace quor_xyz {

// Table entry |a| with the sign of a restored (sin(-a) = -sin(a)); branch-free, since the
// signs of measured angles are not predictable.
inline double odd_entry(const float* table, int32_t a) {
  const int32_t m = a < 0 ? -a : a;
  uint32_t bits;
  memcpy(&bits, &table[m], sizeof bits);
  bits ^= static_cast<uint32_t>(a >> 31) & 0x80000000u;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// The factors of one channel and its correction.
struct Channel {
  __m128d a;    // sin v, cos |v|
  __m128d b;    // sin h, cos |h|
  __m128d cxy;  // correction of x, y (metres)
  __m128d cz;   // correction of z, 0
};

inline void set_angles(Channel& ch, int16_t h, int16_t v) {
  const float* s = quorvane::MathTables::sin_table_;
  const float* c = quorvane::MathTables::cos_table_;
  const int32_t av = v < 0 ? -static_cast<int32_t>(v) : v;
  const int32_t ah = h < 0 ? -static_cast<int32_t>(h) : h;
  ch.a = _mm_set_pd(c[av], odd_entry(s, v));
  ch.b = _mm_set_pd(c[ah], odd_entry(s, h));
}

// Tables derived once from the sine/cosine tables and the int8 correction tables, laid
// out for the packet conversion: a channel's factor pair is one 8-byte load, and the two
// bins of its correction are one 8-byte load already in the order of the interpolation.
// The values are the same as those of the tables they come from.
struct ConvertTables {
  float sin_cos[65536][2];  // [a + 32768]: sin a, cos |a|, for every int16 angle a
  // [line][g]: bins lo and hi of horizontal bin g (lo = g, hi = g + 1; 62, 63 for g = 63),
  // as lo x, hi x, lo y, hi y, lo z, hi z, 0, 0.
  int8_t pellanw[192][64][8];
  int8_t pellancrest[96][64][8];
  int8_t pin[8][8][64][8];  // [distance bin][pin line / 24], table line pin line + 10
};

// Built on first use (after the static initialisers of the tables), then read-only.
const ConvertTables& convert_tables();

// The factors of angle pair (h, v) from the derived table `sc` (ConvertTables::sin_cos
// + 32768, indexed by the signed angle); the same doubles as set_angles.
inline void set_angles(Channel& ch, const float (*sc)[2], int16_t h, int16_t v) {
  ch.a = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc[v]))));
  ch.b = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc[h]))));
}

inline void no_correction(Channel& ch) {
  ch.cxy = _mm_setzero_pd();
  ch.cz = _mm_setzero_pd();
}

// torvik models (types 1, 9): x and z from the table of bins of 512 angle units, y not
// corrected. The caller guarantees channel < 4.
inline void torvik_correction(Channel& ch, int16_t h, int16_t v, uint32_t channel) {
  const int vb = (v / 512 + 6) & 15;
  const int hb = (h / 512 + 22) & 63;
  const int8_t* e = QuorDataPacketUtils::nps_adjustment_[vb][hb][channel];
  ch.cxy = _mm_set_pd(0.0, e[0] * QuorDataPacketUtils::kAdjustmentUnitInMeter_);
  ch.cz = _mm_set_pd(0.0, e[1] * QuorDataPacketUtils::kAdjustmentUnitInMeter_);
}

// pellan models: linear interpolation between two horizontal bins of 512 angle units,
// ((T[hi] a + T[lo] (512 - a) + 256) >> 9) mm per axis, done for the three axes at once
// with one multiply-add of 16-bit pairs. The caller guarantees that `line` lies inside
// `table`.
inline void pellan_correction(Channel& ch, const int8_t (*table)[64][3], uint32_t line, int16_t h) {
  const int u = h + 13824;
  const int g = (u >> 9) & 63;
  const int a = u & 511;
  const int lo = g < 63 ? g : 62;
  // Bins lo and lo + 1 are six adjacent bytes: lo x, y, z, hi x, y, z.
  const int8_t* p = table[line][lo];
  int32_t b0, b1;
  memcpy(&b0, p, 4);      // bytes 0-3
  memcpy(&b1, p + 2, 4);  // bytes 2-5
  const __m128i bytes = _mm_insert_epi32(_mm_cvtsi32_si128(b0), b1, 1);  // p0 p1 p2 p3 p2 p3 p4 p5
  const __m128i pairs = _mm_cvtepi8_epi16(
      _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 3, 1, 6, 2, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i weights = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(a) << 16) | (512 - a)));
  const __m128i sum = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), _mm_set1_epi32(256)), 9);
  const __m128d unit = _mm_set1_pd(QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_);
  ch.cxy = _mm_mul_pd(_mm_cvtepi32_pd(sum), unit);
  ch.cz = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(sum, 8)), unit);
}

// The interpolation weights (512 - a, a) of every a in 0-511, as four 16-bit pairs.
struct PellanWeights {
  __m128i w[512];
  constexpr PellanWeights() : w() {
    for (int a = 0; a < 512; ++a) {
      const long long pair = static_cast<long long>((static_cast<uint32_t>(a) << 16) | static_cast<uint32_t>(512 - a));
      w[a] = __m128i{pair | (pair << 32), pair | (pair << 32)};
    }
  }
};
inline constexpr PellanWeights kPellanWeights{};

// The same correction from a derived table (ConvertTables::pellanw, pellancrest or pin):
// the bins of g are one 8-byte load. The interpolated correction in mm as the int32
// lanes x, y, z, 0.
inline __m128i pellan_sums(const int8_t (*table)[64][8], uint32_t line, int16_t h) {
  const int u = h + 13824;
  const int g = (u >> 9) & 63;
  const int a = u & 511;
  const __m128i pairs = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[line][g])));
  // a in the high half, 512 - a (1 to 512) in the low half of each pair.
  const __m128i weights = _mm_load_si128(&kPellanWeights.w[a]);
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, weights), _mm_set1_epi32(256)), 9);
}

inline void pellan_correction(Channel& ch, const int8_t (*table)[64][8], uint32_t line, int16_t h) {
  const __m128i sum = pellan_sums(table, line, h);
  const __m128d unit = _mm_set1_pd(QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_);
  ch.cxy = _mm_mul_pd(_mm_cvtepi32_pd(sum), unit);
  ch.cz = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(sum, 8)), unit);
}

// The corrections of two channels (sums s0, s1 of pellan_sums) per axis, channel 0 in
// the low lane: the same products as pellan_correction.
struct CorrectionPair {
  __m128d x, y, z;
};

inline CorrectionPair pellan_pair(__m128i s0, __m128i s1) {
  const __m128i xy = _mm_unpacklo_epi32(s0, s1);  // x0 x1 y0 y1
  const __m128d unit = _mm_set1_pd(QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_);
  CorrectionPair c;
  c.x = _mm_mul_pd(_mm_cvtepi32_pd(xy), unit);
  c.y = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(xy, 8)), unit);
  c.z = _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi32(s0, s1)), unit);
  return c;
}

// The torvik corrections of channels c0 and c1 (angles h0, v0 and h1, v1) as a pair: the
// entries of torvik_correction, converted and scaled two at a time.
inline CorrectionPair torvik_pair(int16_t h0, int16_t v0, uint32_t c0, int16_t h1, int16_t v1, uint32_t c1) {
  const int8_t* e0 = QuorDataPacketUtils::nps_adjustment_[(v0 / 512 + 6) & 15][(h0 / 512 + 22) & 63][c0];
  const int8_t* e1 = QuorDataPacketUtils::nps_adjustment_[(v1 / 512 + 6) & 15][(h1 / 512 + 22) & 63][c1];
  uint16_t x0z0, x1z1;
  memcpy(&x0z0, e0, 2);
  memcpy(&x1z1, e1, 2);
  // x0 z0 x1 z1 as int32, then x0 x1 z0 z1.
  const __m128i xz = _mm_cvtepi8_epi32(_mm_cvtsi32_si128(static_cast<int>(x0z0 | (static_cast<uint32_t>(x1z1) << 16))));
  const __m128i xxzz = _mm_shuffle_epi32(xz, _MM_SHUFFLE(3, 1, 2, 0));
  const __m128d unit = _mm_set1_pd(QuorDataPacketUtils::kAdjustmentUnitInMeter_);
  CorrectionPair c;
  c.x = _mm_mul_pd(_mm_cvtepi32_pd(xxzz), unit);
  c.y = _mm_setzero_pd();  // not corrected
  c.z = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(xxzz, 8)), unit);
  return c;
}

// The same pair from two channels' own corrections.
inline CorrectionPair correction_pair(const Channel& c0, const Channel& c1) {
  CorrectionPair c;
  c.x = _mm_unpacklo_pd(c0.cxy, c1.cxy);
  c.y = _mm_unpackhi_pd(c0.cxy, c1.cxy);
  c.z = _mm_unpacklo_pd(c0.cz, c1.cz);
  return c;
}

// Type-13 lines measured with the pin tables when the point's flag is 0.
inline bool is_pin_line(uint32_t line) { return line < 192 && line % 24 == 1; }

// Number of pin distance limits that the raw radius reaches (0-7).
inline int pin_distance_bin(uint32_t radius) {
  int d = 0;
  for (int i = 0; i < 7; ++i) d += radius >= static_cast<uint32_t>(QuorDataPacketUtils::kPellanDist_[i]);
  return d;
}

inline void pin_correction(Channel& ch, uint32_t line, uint32_t radius, int16_t h) {
  pellan_correction(ch, QuorDataPacketUtils::pellanw_nps_adjustment_pin_[pin_distance_bin(radius)], line + 10, h);
}

// The same from the derived pin table; `line` is a pin line.
inline void pin_correction(Channel& ch, const ConvertTables& t, uint32_t line, uint32_t radius, int16_t h) {
  pellan_correction(ch, t.pin[pin_distance_bin(radius)], line / 24, h);
}

// The point of radius r metres: (x, y) and (z, r) in double.
struct Xyzr {
  __m128d xy;
  __m128d zr;
};

// kYCorrected is false for the torvik models, whose y gets nothing added (not even 0.0,
// which would turn a -0.0 into +0.0).
template <bool kYCorrected>
inline Xyzr point(double r, const Channel& ch) {
  const __m128d rr = _mm_set1_pd(r);
  const __m128d xw = _mm_mul_pd(rr, ch.a);                 // x, w = r cos v
  const __m128d yz = _mm_mul_pd(_mm_unpackhi_pd(xw, xw), ch.b);  // w sin h, w cos h
  const __m128d xy = _mm_unpacklo_pd(xw, yz);
  const __m128d zr = _mm_unpackhi_pd(yz, rr);
  Xyzr p;
  p.xy = kYCorrected ? _mm_add_pd(xy, ch.cxy) : _mm_add_sd(xy, ch.cxy);
  p.zr = _mm_add_sd(zr, ch.cz);
  return p;
}

// The two returns of one channel at once: radii r0, r1 in the lanes of rr; the same
// operations as point() in each lane. Gives the floats x, y, z, radius of each point.
template <bool kYCorrected>
inline void point_pair(__m128d rr, const Channel& ch, __m128* p0, __m128* p1) {
  const __m128d x = _mm_add_pd(_mm_mul_pd(rr, _mm_unpacklo_pd(ch.a, ch.a)), _mm_unpacklo_pd(ch.cxy, ch.cxy));
  const __m128d w = _mm_mul_pd(rr, _mm_unpackhi_pd(ch.a, ch.a));
  __m128d y = _mm_mul_pd(w, _mm_unpacklo_pd(ch.b, ch.b));
  if (kYCorrected) y = _mm_add_pd(y, _mm_unpackhi_pd(ch.cxy, ch.cxy));
  const __m128d z = _mm_add_pd(_mm_mul_pd(w, _mm_unpackhi_pd(ch.b, ch.b)), _mm_unpacklo_pd(ch.cz, ch.cz));
  const __m128 xy = _mm_unpacklo_ps(_mm_cvtpd_ps(x), _mm_cvtpd_ps(y));   // x0 y0 x1 y1
  const __m128 zr = _mm_unpacklo_ps(_mm_cvtpd_ps(z), _mm_cvtpd_ps(rr));  // z0 r0 z1 r1
  *p0 = _mm_movelh_ps(xy, zr);
  *p1 = _mm_movehl_ps(zr, xy);
}

// One point each of two channels at once: channel c0's radius in the low lane of rr, c1's
// in the high lane; the same operations as point() in each lane. Gives the floats x, y, z,
// radius of each point.
// The factors are those of the channels, the corrections those of `corr`.
template <bool kYCorrected>
inline void point_pair(__m128d rr, const Channel& c0, const Channel& c1, const CorrectionPair& corr, __m128* p0,
                       __m128* p1) {
  const __m128d x = _mm_add_pd(_mm_mul_pd(rr, _mm_unpacklo_pd(c0.a, c1.a)), corr.x);
  const __m128d w = _mm_mul_pd(rr, _mm_unpackhi_pd(c0.a, c1.a));
  __m128d y = _mm_mul_pd(w, _mm_unpacklo_pd(c0.b, c1.b));
  if (kYCorrected) y = _mm_add_pd(y, corr.y);
  const __m128d z = _mm_add_pd(_mm_mul_pd(w, _mm_unpackhi_pd(c0.b, c1.b)), corr.z);
  const __m128 xy = _mm_unpacklo_ps(_mm_cvtpd_ps(x), _mm_cvtpd_ps(y));   // x0 y0 x1 y1
  const __m128 zr = _mm_unpacklo_ps(_mm_cvtpd_ps(z), _mm_cvtpd_ps(rr));  // z0 r0 z1 r1
  *p0 = _mm_movelh_ps(xy, zr);
  *p1 = _mm_movehl_ps(zr, xy);
}

// Vehicle order of a point's floats: z, -y, x, radius.
inline __m128 vehicle_order(__m128 f) {
  const __m128 swapped = _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 0, 1, 2));  // z, y, x, r
  return _mm_xor_ps(swapped, _mm_castsi128_ps(_mm_setr_epi32(0, static_cast<int32_t>(0x80000000u), 0, 0)));
}

// The four floats x, y, z, radius; in vehicle order z, -y, x, radius.
inline __m128 to_floats(const Xyzr& p, bool vehicle) {
  const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(p.xy), _mm_cvtpd_ps(p.zr));
  return vehicle ? vehicle_order(f) : f;
}

}  // namespace quor_xyz
