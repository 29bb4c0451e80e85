/*
 * Checks the built correction tables cell by cell against the factory tables, then checks the
 * points computed with them. The table tests redo the rounding from factory doubles to int8 cells.
 * The point tests go through xyzr() into get_xyzr_meter and compare the result with the xyzref
 * model, which starts from a plain sphere point and adds the correction separately. Some of them
 * also subtract the plain point and compare the remainder with a table cell, which ties the model
 * to the tables themselves.
 */
#include <math.h>

#include <gtest/gtest.h>

#include "calibration_tables.h"
#include "quor_lidar_packet_utils.h"
#include "xyz_reference.h"

namespace {

using U = QuorDataPacketUtils;

// The index order differs: factory data is [axis][channel][v][h], the built table
// [v][h][channel][axis]. In units of 0.0025, -0.019061 is -7.62 and becomes -8, while 0.030269 is
// 12.1 and becomes 12. The pellan tables keep whole units, so 83.833672 becomes 84.
TEST(CorrectionTables, ReferenceRowsOfTheFactoryData) {
  EXPECT_EQ(kQuorPs2Nps[0][0][6][22], -0.019061);
  EXPECT_EQ(kQuorPs2Nps[1][0][6][22], 0.030269);
  EXPECT_EQ(kQuorPs2Nps[0][0][0][0], -0.028944);
  EXPECT_EQ(kQuorPs2Nps[1][0][0][0], 0.030798);
  EXPECT_EQ(pellanW_kQuorPs2Nps[0][0][0], 1.011);
  EXPECT_EQ(pellanW_kQuorPs2Nps[1][0][0], 31.316);
  EXPECT_EQ(pellanW_kQuorPs2Nps[2][0][0], 18.24);
  EXPECT_EQ(pellanCrest_kQuorPs2Nps[0][0][0], -0.608576);
  EXPECT_EQ(pellanCrest_kQuorPs2Nps[1][0][0], 83.833672);
  EXPECT_EQ(pellanCrest_kQuorPs2Nps[2][0][0], -3.023763);

  EXPECT_EQ(U::nps_adjustment_[6][22][0][0], -8);
  EXPECT_EQ(U::nps_adjustment_[6][22][0][1], 12);
  EXPECT_EQ(U::nps_adjustment_[0][0][0][0], -12);
  EXPECT_EQ(U::nps_adjustment_[0][0][0][1], 12);
  const int8_t w[3] = {U::pellanw_nps_adjustment_[0][0][0], U::pellanw_nps_adjustment_[0][0][1],
                       U::pellanw_nps_adjustment_[0][0][2]};
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 31);
  EXPECT_EQ(w[2], 18);
  const int8_t c[3] = {U::pellancrest_nps_adjustment_[0][0][0], U::pellancrest_nps_adjustment_[0][0][1],
                       U::pellancrest_nps_adjustment_[0][0][2]};
  EXPECT_EQ(c[0], -1);
  EXPECT_EQ(c[1], 84);
  EXPECT_EQ(c[2], -3);
}

// Every built cell is the factory value rounded half up to the table's unit, the bins
// beyond the factory data are zero, and the values lie in each model's range.
TEST(CorrectionTables, BuiltTablesFollowTheFactoryTables) {
  int lo = 127, hi = -128;
  for (int v = 0; v < 16; ++v)
    for (int h = 0; h < 64; ++h)
      for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k) {
          // floor(x + 0.5) rounds halves upward for negative values too: -2.5 gives -2, where
          // round() would give -3. The index test comes first, because the factory table has only
          // 13 by 45 cells per channel.
          const int want = v < 13 && h < 45 ? static_cast<int>(floor(kQuorPs2Nps[k][c][v][h] / 0.0025 + 0.5)) : 0;
          ASSERT_EQ(U::nps_adjustment_[v][h][c][k], want) << v << " " << h << " " << c << " " << k;
          if (v < 13 && h < 45) {
            lo = std::min(lo, want);
            hi = std::max(hi, want);
          }
        }
  EXPECT_GE(lo, -12);
  EXPECT_LE(hi, 15);

  struct Pellan {
    // The two factory tables differ in their number of lines, so a captureless lambda, converted
    // to a plain function pointer, hides the array type and lets one loop serve both models.
    const char* name;
    const int8_t (*built)[64][3];
    int lines;
    int range_lo, range_hi;
    double (*factory)(int axis, int line, int h);
  };
  const Pellan tables[] = {
      {"pellanW", U::pellanw_nps_adjustment_, 192, -69, 62,
       [](int a, int l, int h) { return pellanW_kQuorPs2Nps[a][l][h]; }},
      {"pellanCrest", U::pellancrest_nps_adjustment_, 96, -81, 85,
       [](int a, int l, int h) { return pellanCrest_kQuorPs2Nps[a][l][h]; }},
  };
  for (const Pellan& t : tables) {
    lo = 127;
    hi = -128;
    for (int l = 0; l < t.lines; ++l)
      for (int h = 0; h < 64; ++h)
        for (int a = 0; a < 3; ++a) {
          const int want = h < 55 ? static_cast<int>(floor(t.factory(a, l, h) + 0.5)) : 0;
          ASSERT_EQ(t.built[l][h][a], want) << t.name << " " << l << " " << h << " " << a;
          if (h < 55) {
            lo = std::min(lo, want);
            hi = std::max(hi, want);
          }
        }
    EXPECT_GE(lo, t.range_lo) << t.name;
    EXPECT_LE(hi, t.range_hi) << t.name;
  }

  lo = 127;
  hi = -128;
  for (int d = 0; d < 8; ++d)
    for (int l = 0; l < 192; ++l)
      for (int h = 0; h < 64; ++h)
        for (int a = 0; a < 3; ++a) {
          // The pin tables add a leading distance bin, so the factory order [d][axis][line][h]
          // becomes [d][line][h][axis] in the built table.
          const int want = h < 55 ? static_cast<int>(floor(pellanW_kQuorPs2Nps_PIN[d][a][l][h] + 0.5)) : 0;
          ASSERT_EQ(U::pellanw_nps_adjustment_pin_[d][l][h][a], want) << d << " " << l << " " << h << " " << a;
          if (h < 55) {
            lo = std::min(lo, want);
            hi = std::max(hi, want);
          }
        }
  EXPECT_GE(lo, -64);
  EXPECT_LE(hi, 30);
}

TEST(CorrectionTables, VerticalAngleOffsets) {
  // Rows are item types and columns are channels. Types 1 and 9 step by 196 per channel and type 7
  // by 240; the other rows are zero.
  const int32_t want[10][4] = {{0, 0, 0, 0}, {0, 196, 392, 588}, {0, 0, 0, 0}, {0, 0, 0, 0},
                               {0, 0, 0, 0}, {0, 0, 0, 0},       {0, 0, 0, 0}, {0, 240, 480, 720},
                               {0, 0, 0, 0}, {0, 196, 392, 588}};
  for (int t = 0; t < 10; ++t)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(U::v_angle_offset_[t][c], want[t][c]) << t << " " << c;
  EXPECT_EQ(U::init_, 0);
}

QuorXyzrD xyzr(int16_t h, int16_t v, uint32_t radius, uint32_t channel, int type, uint32_t flag = 1,
               bool long_distance = false) {
  QuorXyzrD out{};
  QuorBlockAngles a;
  a.h_angle = h;
  a.v_angle = v;
  U::get_xyzr_meter(a, radius, channel, &out, static_cast<QuorItemType>(type), flag, long_distance);
  return out;
}

void expect_point(const QuorXyzrD& got, const xyzref::Xyzr& want) {
  EXPECT_DOUBLE_EQ(got.x, want.x);
  EXPECT_DOUBLE_EQ(got.y, want.y);
  EXPECT_DOUBLE_EQ(got.z, want.z);
  EXPECT_DOUBLE_EQ(got.radius, want.r);
}

TEST(GetXyzrMeter, RadiusUnits) {
  // The same raw radius of 1000 shows the three units: 0.01 for type 1 in long-distance mode,
  // 0.005 for type 1 otherwise, and 0.0025 for the other types tested here.
  EXPECT_DOUBLE_EQ(xyzr(0, 0, 1000, 0, 1, 1, true).radius, 10.0);
  EXPECT_DOUBLE_EQ(xyzr(0, 0, 1000, 0, 1, 1, false).radius, 5.0);
  EXPECT_DOUBLE_EQ(xyzr(0, 0, 1000, 0, 5).radius, 2.5);
  EXPECT_DOUBLE_EQ(xyzr(0, 0, 1000, 0, 9, 1, true).radius, 2.5);  // long distance is type 1 only
}

// Torvik points against the reference model, including the bin edges of the table and the
// half-turn angles at index 32768.
TEST(GetXyzrMeter, TorvikCorrectionBins) {
  struct Case {
    int16_t h, v;
    unsigned channel;
    int type;
  } cases[] = {{511, 0, 0, 1},    {-511, 0, 1, 1},      {-512, 0, 2, 9},      {512, 511, 3, 9},
               {0, -512, 0, 1},   {-32768, -32768, 1, 1}, {32767, 32767, 2, 9}, {5000, -3000, 3, 1},
               {-20000, 3072, 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " " << c.v << " ch " << c.channel << " type " << c.type);
    // A raw radius of 800 is 2.0 at 0.0025 per unit and doubles to 4.0 for type 1, which is also
    // the radius of the plain points below.
    xyzref::Xyzr want = xyzref::sphere(c.h, c.v, 800 * 0.0025 * (c.type == 1 ? 2 : 1));
    xyzref::add_torvik(want, c.h, c.v, c.channel);
    expect_point(xyzr(c.h, c.v, 800, c.channel, c.type), want);
  }
  // h = 511 and -511 share bin 22, h = -512 is in bin 21.
  const xyzref::Xyzr plain = xyzref::sphere(511, 0, 4.0);
  const QuorXyzrD p = xyzr(511, 0, 800, 0, 1);
  // Subtracting the uncorrected point leaves the x correction alone. v = 0 selects row 6, whose
  // cell for bin 22 is -8, so the shift is -0.02.
  EXPECT_NEAR(p.x - plain.x, U::nps_adjustment_[6][22][0][0] * 0.0025, 1e-9);
  const xyzref::Xyzr plain2 = xyzref::sphere(-512, 0, 4.0);
  const QuorXyzrD p2 = xyzr(-512, 0, 800, 0, 1);
  EXPECT_NEAR(p2.x - plain2.x, U::nps_adjustment_[6][21][0][0] * 0.0025, 1e-9);
}

// The table position is u = h + 13824, with the bin in u >> 9 and the weight in u & 511. For h =
// 18944, u is 32768 and the bin is 64, which the mask wraps to 0.
TEST(GetXyzrMeter, PellanCorrectionInterpolation) {
  struct Case {
    int16_t h, v;
    unsigned line;
    int type;
    uint32_t radius, flag;
  } cases[] = {
      {18944, 100, 7, 5, 500, 1},     // u = 32768: bin 0 after masking
      {18943, 100, 7, 7, 500, 1},     // g = 63: bins 62 and 63
      {-13824, -200, 191, 7, 500, 1}, // u = 0
      {-18000, 0, 0, 5, 500, 1},      // negative u
      {300, 2000, 95, 16, 700, 0},    // crest ignores the flag
      {-7000, -9000, 50, 16, 700, 1},
      {1234, 321, 24, 13, 34, 0},     // not a pin line
      {1234, 321, 25, 13, 34, 0},     // pin line 25, distance bin 2 -> pin table line 35
      {1234, 321, 25, 13, 34, 1},     // flag 1: the plain table, line 25
      {1234, 321, 25, 7, 34, 0},      // pin tables are for type 13 only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " line " << c.line << " type " << c.type << " flag " << c.flag);
    xyzref::Xyzr want = xyzref::sphere(c.h, c.v, c.radius * 0.0025);
    xyzref::add_pellan(want, c.type, c.h, c.line, c.radius, c.flag);
    expect_point(xyzr(c.h, c.v, c.radius, c.line, c.type, c.flag), want);
  }
  // The g = 63 case weights bin 63 by a / 512 and bin 62 by the rest.
  const int16_t h = 18943;  // u = 32767, a = 511
  const xyzref::Xyzr plain = xyzref::sphere(h, 0, 1.0);
  const QuorXyzrD p = xyzr(h, 0, 400, 3, 5);
  const int8_t* b62 = U::pellanw_nps_adjustment_[3][62];
  const int8_t* b63 = U::pellanw_nps_adjustment_[3][63];
  // Adding 256 before dividing by 512 rounds the weighted sum half up to a whole table unit of
  // 0.001. Columns from 55 on are zero in the built table, so the expected shift at bins 62 and 63
  // is 0.
  EXPECT_NEAR(p.y - plain.y, floor((b63[1] * 511 + b62[1] * 1 + 256) / 512.0) * 0.001, 1e-9);
}

// The bins start at raw radii 0, 30, 34, 38, 50, 70, 100 and 160, and the cases take the values on
// both sides of each edge.
TEST(GetXyzrMeter, PinDistanceBins) {
  const struct {
    uint32_t radius;
    int bin;
  } cases[] = {{0, 0}, {29, 0}, {30, 1}, {33, 1}, {34, 2}, {37, 2}, {38, 3}, {49, 3},
               {50, 4}, {69, 4}, {70, 5}, {99, 5}, {100, 6}, {159, 6}, {160, 7}, {100000, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(xyzref::pin_bin(c.radius), c.bin);
    xyzref::Xyzr want = xyzref::sphere(-4000, 1500, c.radius * 0.0025);
    const xyzref::Xyzr plain = want;
    xyzref::add_pellan(want, 13, -4000, 169, c.radius, 0);
    const QuorXyzrD got = xyzr(-4000, 1500, c.radius, 169, 13, 0);
    expect_point(got, want);
    // The pin table of the bin, line 179, is what was added.
    const int8_t* lo = U::pellanw_nps_adjustment_pin_[c.bin][179][(-4000 + 13824) >> 9];
    // Here u is 9824, which gives bin 19 and a = 96, so bin 20 weighs 96/512 and bin 19 the
    // remaining 416/512.
    const int8_t* hi = U::pellanw_nps_adjustment_pin_[c.bin][179][((-4000 + 13824) >> 9) + 1];
    const int a = (-4000 + 13824) & 511;
    EXPECT_NEAR(got.z - plain.z, floor((hi[2] * a + lo[2] * (512 - a) + 256) / 512.0) * 0.001, 1e-9) << c.radius;
  }
}

// A channel or line outside the tables gets no correction (and nothing is read outside).
TEST(GetXyzrMeter, OutOfRangeChannelGetsNoCorrection) {
  // The first invalid index is 4 for types 1 and 9, 192 for the pellanW types and 96 for type 16.
  // 0xFFFFFFFF would slip past a signed comparison as -1. Types 4 and 2 get no correction even for
  // small channels.
  const struct {
    int type;
    uint32_t channel;
  } cases[] = {{1, 4}, {9, 1000}, {5, 192}, {7, 0xFFFFFFFF}, {13, 200}, {16, 96}, {4, 0}, {2, 3}};
  for (const auto& c : cases) {
    const xyzref::Xyzr want = xyzref::sphere(1000, 500, 640 * 0.0025 * (c.type == 1 ? 2 : 1));
    expect_point(xyzr(1000, 500, 640, c.channel, c.type), want);
  }
}

}  // namespace
