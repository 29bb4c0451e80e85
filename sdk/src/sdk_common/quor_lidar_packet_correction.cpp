// Near-range correction tables of the torvik and pellan models and the single-point
// conversion QuorDataPacketUtils::get_xyzr_meter. The int8 tables are built from the
// factory tables by the static initialiser of this source, before main runs.
#include <math.h>
#include <string.h>

#include "calibration_tables.h"
#include "log.h"
#include "quor_lidar_packet_utils.h"
#include "quor_lidar_packet_xyz.h"

constexpr double QuorDataPacketUtils::kAdjustmentUnitInMeter_;
constexpr double QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_;
// Seven ascending limits split the raw radius into eight ranges, matching the first dimension of
// pellanw_nps_adjustment_pin_; a change to one needs a change to the other.
const int32_t QuorDataPacketUtils::kPellanDist_[7] = {30, 34, 38, 50, 70, 100, 160};

int32_t QuorDataPacketUtils::v_angle_offset_[10][4];
int8_t QuorDataPacketUtils::nps_adjustment_[16][64][4][2];
int8_t QuorDataPacketUtils::pellanw_nps_adjustment_[192][64][3];
int8_t QuorDataPacketUtils::pellanw_nps_adjustment_pin_[8][192][64][3];
int8_t QuorDataPacketUtils::pellancrest_nps_adjustment_[96][64][3];

namespace {

// One pellan table cell: the millimetre value rounded half up to whole millimetres.
int8_t pellan_cell(double millimetres) {
  // The factor 0.001 turns millimetres into metres and the division by the unit turns them into
  // table steps: 2.6 gives floor(3.1) = 3, and -2.6 gives floor(-2.1) = -3.
  const double q = floor(millimetres * 0.001 / QuorDataPacketUtils::kAdjustmentUnitInMeterPellan_ + 0.5);
  // The range is tested while the value is still a double, because converting an out-of-range
  // double to int8_t is undefined. A NaN fails both comparisons and is stopped here too.
  QUOR_CHECK(q <= 127 && q >= -128, "q %f out of range", q);
  return static_cast<int8_t>(q);
}

}  // namespace

void QuorDataPacketUtils::init_f_torvik() {
  static const int32_t kOffsets[4] = {0, 196, 392, 588};
  memcpy(v_angle_offset_[1], kOffsets, sizeof kOffsets);
  memcpy(v_angle_offset_[9], kOffsets, sizeof kOffsets);
  // The factory table fills 13 of the 16 v bins and 45 of the 64 h bins; the cells beyond them
  // keep the zero written here.
  memset(nps_adjustment_, 0, sizeof nps_adjustment_);
  // The indices are reordered from [axis][channel][v][h] to [v][h][channel][axis], so one lookup
  // finds both offsets of a cell side by side. Cells count 2.5 mm steps: 0.006 m gives 2.4 steps
  // and is stored as 2.
  for (int v = 0; v < 13; ++v)
    for (int h = 0; h < 45; ++h)
      for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k)
          nps_adjustment_[v][h][c][k] = static_cast<int8_t>(
              static_cast<int>(floor(kQuorPs2Nps[k][c][v][h] / kAdjustmentUnitInMeter_ + 0.5)));
}

void QuorDataPacketUtils::init_pellanw_nps_adjustment_() {
  memset(pellanw_nps_adjustment_, 0, sizeof pellanw_nps_adjustment_);
  // Only h bins 0-54 have factory values; bins 55-63 stay at zero.
  for (int line = 0; line < 192; ++line)
    for (int h = 0; h < 55; ++h)
      for (int a = 0; a < 3; ++a)
        pellanw_nps_adjustment_[line][h][a] = pellan_cell(pellanW_kQuorPs2Nps[a][line][h]);
}

void QuorDataPacketUtils::init_pellanw_nps_adjustment_pin_() {
  memset(pellanw_nps_adjustment_pin_, 0, sizeof pellanw_nps_adjustment_pin_);
  for (int d = 0; d < 8; ++d)
    for (int line = 0; line < 192; ++line)
      for (int h = 0; h < 55; ++h)
        for (int a = 0; a < 3; ++a)
          pellanw_nps_adjustment_pin_[d][line][h][a] = pellan_cell(pellanW_kQuorPs2Nps_PIN[d][a][line][h]);
}

void QuorDataPacketUtils::init_pellancrest_nps_adjustment_() {
  memset(pellancrest_nps_adjustment_, 0, sizeof pellancrest_nps_adjustment_);
  for (int line = 0; line < 96; ++line)
    for (int h = 0; h < 55; ++h)
      for (int a = 0; a < 3; ++a)
        pellancrest_nps_adjustment_[line][h][a] = pellan_cell(pellanCrest_kQuorPs2Nps[a][line][h]);
}

void QuorDataPacketUtils::init_f_pellan() {
  static const int32_t kOffsets5[4] = {0, 0, 0, 0};
  static const int32_t kOffsets7[4] = {0, 240, 480, 720};
  memcpy(v_angle_offset_[5], kOffsets5, sizeof kOffsets5);
  memcpy(v_angle_offset_[7], kOffsets7, sizeof kOffsets7);
  init_pellanw_nps_adjustment_();
  init_pellanw_nps_adjustment_pin_();
  init_pellancrest_nps_adjustment_();
}

int QuorDataPacketUtils::init_f() {
  init_f_torvik();
  init_f_pellan();
  return 0;
}

// Initialising this member is what runs init_f; the stored 0 has no further use here. Static
// initialisers in other sources have no guaranteed order relative to this one, so a conversion
// made from one of them may still find zeroed tables.
int QuorDataPacketUtils::init_ = QuorDataPacketUtils::init_f();

void QuorDataPacketUtils::get_xyzr_meter(QuorBlockAngles angles, uint32_t radius, uint32_t channel,
                                         QuorXyzrD* out, QuorItemType type, uint32_t flag,
                                         bool long_distance) {
  const int16_t h = angles.h_angle;
  const int16_t v = angles.v_angle;
  // Type 1 counts in 5 mm steps, doubled for long distance: radius 1000 is 5 m, or 10 m with the
  // flag set. The other types count in 2.5 mm steps, so 1000 is 2.5 m, and they ignore
  // long_distance.
  const double r = type == 1 ? static_cast<double>(long_distance ? radius << 1 : radius) * 0.005
                             : static_cast<double>(radius) * 0.0025;
  out->radius = r;
  quor_xyz::Channel ch;
  quor_xyz::set_angles(ch, h, v);
  // Selects the point variant below. It stays true only where a three-axis pellan table was
  // applied; the torvik table holds just x and z offsets.
  bool y_corrected = true;
  switch (static_cast<int>(type)) {
    case 1:
    case 9:
      y_corrected = false;
      // The bound is the channel dimension of nps_adjustment_, so a larger channel must not reach
      // the lookup.
      if (channel < 4) {
        quor_xyz::torvik_correction(ch, h, v, channel);
      } else {
        quor_xyz::no_correction(ch);
      }
      break;
    case 5:
    case 7:
    case 13:
      // The pin case is tested first because its lines would otherwise take the general table. The
      // raw radius is passed rather than metres, since the distance limits are in raw units.
      if (type == 13 && flag == 0 && quor_xyz::is_pin_line(channel)) {
        quor_xyz::pin_correction(ch, channel, radius, h);
      } else if (channel < 192) {
        quor_xyz::pellan_correction(ch, pellanw_nps_adjustment_, channel, h);
      } else {
        y_corrected = false;
        quor_xyz::no_correction(ch);
      }
      break;
    case 16:
      if (channel < 96) {
        quor_xyz::pellan_correction(ch, pellancrest_nps_adjustment_, channel, h);
      } else {
        y_corrected = false;
        quor_xyz::no_correction(ch);
      }
      break;
    default:
      y_corrected = false;
      quor_xyz::no_correction(ch);
      break;
  }
  const quor_xyz::Xyzr p = y_corrected ? quor_xyz::point<true>(r, ch) : quor_xyz::point<false>(r, ch);
  double xy[2], zr[2];
  // Unaligned stores are used because a local double array need not lie on a 16-byte boundary. The
  // low half lands in element 0, so x and z come from index 0 and y from index 1.
  _mm_storeu_pd(xy, p.xy);
  _mm_storeu_pd(zr, p.zr);
  out->x = xy[0];
  out->y = xy[1];
  out->z = zr[0];
}
