// Decimals of reported figures: rounded from the exact binary value.

#include "ai/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaron::ai {
namespace {

TEST(RoundHalfEven, FromTheExactBinaryValueTiesToEven) {
  struct Case {
    double x;
    int decimals;
    double want;
  } cases[] = {
      {3.125, 2, 3.12},  // exact tie, to even
      {0.375, 2, 0.38},  // exact tie, to even (up)
      {-3.125, 2, -3.12},
      {2.675, 2, 2.67},  // 2.67499999... in binary
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {0.44999999999999996, 4, 0.45},
      {84.14999999999999, 2, 84.15},
      {1e16 + 2, 2, 1e16 + 2},  // no fraction to round
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_even(c.x, c.decimals), c.want) << c.x << " to " << c.decimals;
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity(), 2),
            std::numeric_limits<double>::infinity());
}

TEST(FormatFixed, ExactValueAndNonFiniteWords) {
  EXPECT_EQ(format_fixed(7.5, 2), "7.50");
  EXPECT_EQ(format_fixed(5.01, 2), "5.01");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(-std::nan(""), 2), "nan");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
}

}  // namespace
}  // namespace tessaron::ai
