// Factory near-range position corrections per lidar model (float64, read-only).
// The values are generated at build time (calibration/gen_calibration_tables.cpp);
// the packet utilities build their compact int8 tables from them before main runs.
#pragma once

// [axis 0 = x, 1 = z][channel 0-3][vertical bin 0-12][horizontal bin 0-44], metres.
extern const double kQuorPs2Nps[2][4][13][45];
// [axis 0 = x, 1 = y, 2 = z][laser line 0-191][horizontal bin 0-54], millimetres.
extern const double pellanW_kQuorPs2Nps[3][192][55];
// [distance bin 0-7][axis][laser line 0-191][horizontal bin 0-54], millimetres.
extern const double pellanW_kQuorPs2Nps_PIN[8][3][192][55];
// [axis][laser line 0-95][horizontal bin 0-54], millimetres.
extern const double pellanCrest_kQuorPs2Nps[3][96][55];
