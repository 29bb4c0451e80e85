/*
 * The constructor of a static object fills both tables, so static initialisers in other source
 * files may run earlier and read zeros.
 */
#include "math_tables.h"

#include <math.h>

namespace quorvane {

float MathTables::cos_table_[MathTables::kTableSize];
float MathTables::sin_table_[MathTables::kTableSize];

void MathTables::TablesInit::setup_table_(double step) {
  cos_table_[0] = 1.0f;
  sin_table_[0] = 0.0f;
  for (int i = 1; i < kTableSize; ++i) {
    // Multiplying instead of adding up steps keeps rounding error from accumulating; i = 16384
    // gives pi/2.
    const double angle = i * step;
    double s;
    double c;
    sincos(angle, &s, &c);
    sin_table_[i] = static_cast<float>(s);
    cos_table_[i] = static_cast<float>(c);
  }
}

MathTables::TablesInit::TablesInit() { setup_table_(2.0 * M_PI / 65536.0); }

MathTables::TablesInit MathTables::tables_init;

}  // namespace quorvane
