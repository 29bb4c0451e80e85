// Per-channel pieces of the spherical-to-Cartesian conversion, shared by
// QuorDataPacketUtils::get_xyzr_meter and the packet conversion so that both compute
// every point with the same operations in the same order. Internal to the library.
#pragma once

#include <stdint.h>

#include "math_tables.h"
#include "quor_lidar_packet_utils.h"

namespace quor_xyz {

// Sine and cosine factors of one angle pair (table lookups by magnitude, sign restored).
struct Trig {
  double sv;  // sin(v)
  double cv;  // cos(|v|)
  double sh;  // sin(h)
  double ch;  // cos(|h|)
};

inline Trig angle_trig(int16_t h, int16_t v) {
  const float* s = quorvane::MathTables::sin_table_;
  const float* c = quorvane::MathTables::cos_table_;
  const int av = v < 0 ? -static_cast<int>(v) : v;
  const int ah = h < 0 ? -static_cast<int>(h) : h;
  Trig t;
  t.sv = v < 0 ? -static_cast<double>(s[av]) : static_cast<double>(s[av]);
  t.cv = c[av];
  t.sh = h < 0 ? -static_cast<double>(s[ah]) : static_cast<double>(s[ah]);
  t.ch = c[ah];
  return t;
}

// Position correction in metres added to the computed point.
struct Corr {
  double x;
  double y;
  double z;
};

// torvik models (types 1, 9): x and z from the table of bins of 512 angle units.
// The caller guarantees channel < 4.
inline Corr torvik_correction(int16_t h, int16_t v, uint32_t channel) {
  const int vb = (v / 512 + 6) & 15;
  const int hb = (h / 512 + 22) & 63;
  const int8_t* e = QuorDataPacketUtils::nps_adjustment_[vb][hb][channel];
  Corr c;
  c.x = e[0] * QuorDataPacketUtils::kAdjustmentUnitInMeter_;
  c.y = 0.0;
  c.z = e[1] * QuorDataPacketUtils::kAdjustmentUnitInMeter_;
  return c;
}

// pellan models: linear interpolation between two horizontal bins of 512 angle units.
// The caller guarantees that `line` lies inside `table`.
inline Corr pellan_correction(const int8_t (*table)[64][3], uint32_t line, int16_t h) {
  const int u = h + 13824;
  const int g = (u >> 9) & 63;
  const int a = u & 511;
  const int lo = g < 63 ? g : 62;
  const int8_t* tl = table[line][lo];
  const int8_t* th = table[line][lo + 1];
  Corr c;
  c.x = ((th[0] * a + tl[0] * (512 - a) + 256) >> 9) * QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_;
  c.y = ((th[1] * a + tl[1] * (512 - a) + 256) >> 9) * QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_;
  c.z = ((th[2] * a + tl[2] * (512 - a) + 256) >> 9) * QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_;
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

inline Corr pin_correction(uint32_t line, uint32_t radius, int16_t h) {
  return pellan_correction(QuorDataPacketUtils::pellanw_nps_adjustment_pin_[pin_distance_bin(radius)],
                           line + 10, h);
}

// The uncorrected point in metres from its radius in metres and the channel's factors:
// x = r sin(v), y = r cos(v) sin(h), z = r cos(v) cos(h).
struct Xyz {
  double x;
  double y;
  double z;
};

inline Xyz raw_point(double r, const Trig& t) {
  Xyz p;
  p.x = r * t.sv;
  const double w = r * t.cv;
  p.y = w * t.sh;
  p.z = w * t.ch;
  return p;
}

// torvik corrections touch x and z only.
inline void add_xz(Xyz& p, const Corr& c) {
  p.x += c.x;
  p.z += c.z;
}

inline void add_xyz(Xyz& p, const Corr& c) {
  p.x += c.x;
  p.y += c.y;
  p.z += c.z;
}

}  // namespace quor_xyz
