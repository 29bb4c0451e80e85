/*
 * Checks sine and cosine tables whose index counts steps of 1/65536 of a full turn: first each
 * entry against the double computation, then the quarter points and ends, then the lookup for a
 * negative angle.
 */
#include <math.h>

#include <gtest/gtest.h>

#include "math_tables.h"

using quorvane::MathTables;

namespace {

const double kStep = 2.0 * M_PI / 65536.0;

TEST(MathTables, EveryEntryIsTheFloatRoundingOfTheDoubleValue) {
  for (int i = 0; i < MathTables::kTableSize; ++i) {
    ASSERT_EQ(MathTables::sin_table_[i], static_cast<float>(sin(i * kStep))) << i;
    ASSERT_EQ(MathTables::cos_table_[i], static_cast<float>(cos(i * kStep))) << i;
  }
}

TEST(MathTables, QuarterPointsAndEnds) {
  EXPECT_EQ(MathTables::cos_table_[0], 1.0f);
  EXPECT_EQ(MathTables::sin_table_[0], 0.0f);
  // Needed besides the comparison above, because -0.0f also equals 0.0f.
  EXPECT_FALSE(signbit(MathTables::sin_table_[0]));
  EXPECT_EQ(MathTables::sin_table_[16384], 1.0f);
  EXPECT_EQ(MathTables::cos_table_[32768], -1.0f);
  // Not exact zeros: the float rounding of the double results.
  EXPECT_NE(MathTables::cos_table_[16384], 0.0f);
  EXPECT_NEAR(MathTables::cos_table_[16384], 6.12e-17, 1e-18);
  EXPECT_NE(MathTables::sin_table_[32768], 0.0f);
  EXPECT_NEAR(MathTables::sin_table_[32768], 1.22e-16, 1e-18);
  // The full circle is the last entry.
  EXPECT_EQ(MathTables::cos_table_[65536], 1.0f);
  EXPECT_NEAR(MathTables::sin_table_[65536], -2.45e-16, 1e-18);
}

TEST(MathTables, MinusHalfTurnIsLookedUpByMagnitude) {
  const int16_t a = -32768;
  // Widened before the negation, since 32768 does not fit into 16 bits. Cosine takes the entry as
  // it is, while sine needs its sign changed.
  const int idx = a < 0 ? -static_cast<int>(a) : a;
  ASSERT_EQ(idx, 32768);
  EXPECT_EQ(MathTables::cos_table_[idx], -1.0f);
  const float s = -MathTables::sin_table_[idx];
  EXPECT_NEAR(s, -1.22e-16, 1e-18);
}

}  // namespace
