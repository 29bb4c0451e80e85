// Sine and cosine lookup tables for the angle-to-Cartesian conversion of lidar points.
//
// Lidar angles are signed 16-bit values in which 32768 stands for 180 degrees, so one
// angle unit is one table step (2*pi/65536 rad). A reader looks up the magnitude |a|
// (0..32768) and restores the sign itself: sin(-a) = -sin_table_[a], cos(-a) = cos_table_[a].
// The tables hold 65537 entries (0 to 2*pi inclusive), are filled once during static
// initialisation and are read-only afterwards.
#pragma once

namespace quorvane {

class MathTables {
 public:
  static constexpr int kTableSize = 65537;

  static float cos_table_[kTableSize];
  static float sin_table_[kTableSize];

  class TablesInit {
   public:
    TablesInit();

   private:
    // Entry i = cos/sin(i * step), computed in double and rounded to float.
    static void setup_table_(double step);
  };
  static TablesInit tables_init;
};

}  // namespace quorvane
