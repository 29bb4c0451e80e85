// Reference model of the point conversion for the tests: the documented formulas written
// out plainly in double precision (floor divisions instead of shifts, libm instead of the
// library's lookup tables), reading only the library's built correction tables.
#pragma once

#include <math.h>
#include <stdint.h>

#include "quor_lidar_packet_utils.h"

namespace xyzref {

constexpr double kStep = 2.0 * M_PI / 65536.0;

// The sine/cosine of an angle in 180/32768-degree units as the float tables hold them.
inline double table_sin(int a) {
  const double s = static_cast<float>(sin(fabs(static_cast<double>(a)) * kStep));
  return a < 0 ? -s : s;
}
inline double table_cos(int a) { return static_cast<float>(cos(fabs(static_cast<double>(a)) * kStep)); }

inline int16_t wrap16(long v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

inline long floor_div(long a, long b) {
  long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline long pos_mod(long a, long m) { return ((a % m) + m) % m; }

struct Xyzr {
  double x, y, z, r;
};

inline Xyzr sphere(int16_t h, int16_t v, double r) {
  Xyzr p;
  p.r = r;
  p.x = r * table_sin(v);
  const double t = r * table_cos(v);
  p.y = t * table_sin(h);
  p.z = t * table_cos(h);
  return p;
}

// torvik correction (types 1, 9), channel 0-3.
inline void add_torvik(Xyzr& p, int16_t h, int16_t v, unsigned channel) {
  const long vb = pos_mod(v / 512 + 6, 16);  // C++ division truncates toward zero
  const long hb = pos_mod(h / 512 + 22, 64);
  p.x += QuorDataPacketUtils::nps_adjustment_[vb][hb][channel][0] * 0.0025;
  p.z += QuorDataPacketUtils::nps_adjustment_[vb][hb][channel][1] * 0.0025;
}

inline int pin_bin(uint32_t raw_radius) {
  static const uint32_t limits[7] = {30, 34, 38, 50, 70, 100, 160};
  int d = 0;
  while (d < 7 && raw_radius >= limits[d]) ++d;
  return d;
}

inline bool is_pin_line(unsigned line) {
  static const unsigned pins[8] = {1, 25, 49, 73, 97, 121, 145, 169};
  for (unsigned p : pins)
    if (p == line) return true;
  return false;
}

// pellan correction (types 5, 7, 13, 16) for laser line `line`.
inline void add_pellan(Xyzr& p, int type, int16_t h, unsigned line, uint32_t raw_radius, unsigned flag) {
  const int8_t(*t)[64][3] = type == 16 ? QuorDataPacketUtils::pellancrest_nps_adjustment_
                                       : QuorDataPacketUtils::pellanw_nps_adjustment_;
  if (type == 13 && flag == 0 && is_pin_line(line)) {
    t = QuorDataPacketUtils::pellanw_nps_adjustment_pin_[pin_bin(raw_radius)];
    line += 10;
  }
  const long u = h + 13824;
  const long g = pos_mod(floor_div(u, 512), 64);
  const long a = u - 512 * floor_div(u, 512);
  const long lo = g == 63 ? 62 : g;
  const long hi = lo + 1;
  double* axis[3] = {&p.x, &p.y, &p.z};
  for (int k = 0; k < 3; ++k) {
    const long num = t[line][hi][k] * a + t[line][lo][k] * (512 - a) + 256;
    *axis[k] += floor_div(num, 512) * 0.001;
  }
}

// Laser-line maps as documented.
inline unsigned pellane_line(unsigned i) { return i; }
inline unsigned pellanw_line(unsigned i) { return (i % 12) * 4 + i / 12; }
inline unsigned pellancrest_line(unsigned i) {
  static const unsigned m[96] = {
      1,  17, 33, 48, 64, 80, 3,  19, 35, 50, 66, 82, 5,  21, 37, 52, 68, 84, 7,  23, 39, 54, 70, 86,
      9,  25, 41, 56, 72, 88, 11, 27, 43, 58, 74, 90, 13, 29, 45, 60, 76, 92, 15, 31, 47, 62, 78, 94,
      0,  2,  4,  49, 51, 53, 6,  8,  10, 55, 57, 59, 12, 14, 16, 61, 63, 65, 18, 20, 22, 67, 69, 71,
      24, 26, 28, 73, 75, 77, 30, 32, 34, 79, 81, 83, 36, 38, 40, 85, 87, 89, 42, 44, 46, 91, 93, 95};
  return m[i];
}

// Vertical offsets of channels 0-3 by item type.
inline int v_offset(int type, unsigned channel) {
  static const int torvik[4] = {0, 196, 392, 588};
  static const int pellanw[4] = {0, 240, 480, 720};
  if (type == 1 || type == 9) return torvik[channel];
  if (type == 7) return pellanw[channel];
  return 0;
}

}  // namespace xyzref
