/*
 * Checks, bit for bit where the sign of zero matters, how the numeric helpers parse, convert,
 * divide, compare, print, round and sum when big integers meet doubles. Expected values are
 * hand-worked ties and range limits, literals rounded by the compiler, or the hardware's own IEEE
 * conversion and division. Small helpers build exact powers so that operands land right on a
 * rounding boundary. The tests share no state and the random ones use fixed seeds, so a failure
 * repeats on the next run.
 */
#include "utils/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessaron::utils {
namespace {

BigInt pow2(unsigned n) { return BigInt(1) << n; }
// Multiplies in BigInt, so the power stays exact far beyond what a double holds; n = 0 gives 1.
BigInt numeric_pow10(unsigned n) {
  BigInt r = 1;
  for (unsigned i = 0; i < n; ++i) r *= 10;
  return r;
}
// Comparing bit patterns tells -0.0 from 0.0, which == on doubles treats as equal.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(BigIntText, ParseAndPrint) {
  EXPECT_EQ(to_string(parse_bigint("1" + std::string(27, '0'))), "1" + std::string(27, '0'));
  EXPECT_EQ(parse_bigint("-123456789012345678901234567890"),
            -BigInt("123456789012345678901234567890"));
  EXPECT_EQ(parse_bigint("+5"), 5);
  // An integer zero has no sign, so the minus is accepted on input and gone on output.
  EXPECT_EQ(to_string(parse_bigint("-0")), "0");
  EXPECT_EQ(to_string(BigInt(-42)), "-42");
  EXPECT_EQ(to_string(-pow2(100)), "-1267650600228229401496703205376");
  // One leading sign followed by decimal digits is the accepted form: blanks, a bare sign, a
  // second sign, a hex prefix and an exponent are all refused.
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1a", "0x10", "1e5", "--1"}) {
    EXPECT_THROW(parse_bigint(bad), std::invalid_argument) << bad;
  }
}

TEST(ToDouble, NearestTiesToEven) {
  // Between 2^53 and 2^54 doubles are 2 apart, so 2^53 + 1 lies midway between 2^53 and 2^53 + 2,
  // and the one with the even significand wins.
  EXPECT_EQ(to_double(pow2(53) + 1), 9007199254740992.0);   // tie, down to even
  EXPECT_EQ(to_double(pow2(53) + 3), 9007199254740996.0);   // tie, up to even
  EXPECT_EQ(to_double(pow2(54) + 2), 18014398509481984.0);  // tie, down
  // Doubles are 4 apart here, so an excess of 3 is nearer to 2^54 + 4 than to 2^54.
  EXPECT_EQ(to_double(pow2(54) + 3), 18014398509481988.0);  // above half
  // 10^27 has no exact double, so this compares the result with the compiler's rounding of the
  // literal.
  EXPECT_EQ(to_double(numeric_pow10(27)), 1e27);
  EXPECT_EQ(to_double(-numeric_pow10(27)), -1e27);
  EXPECT_EQ(to_double(BigInt(0)), 0.0);
  const BigInt max_exact = (pow2(53) - 1) << 971;  // the largest double
  EXPECT_EQ(to_double(max_exact), std::numeric_limits<double>::max());
  // Just below the half-way point to 2^1024 still rounds to the largest double.
  EXPECT_EQ(to_double(max_exact + pow2(970) - 1), std::numeric_limits<double>::max());
  // The last place of the largest double is worth 2^971, so adding 2^970 makes an exact tie. The
  // even neighbour would be 2^1024, which is out of range, and the result is an exception instead
  // of infinity.
  EXPECT_THROW(to_double(max_exact + pow2(970)), std::overflow_error);
  EXPECT_THROW(to_double(pow2(1024)), std::overflow_error);
}

TEST(ToDouble, MatchesHardwareOnRandom64BitValues) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 63 varies the bit length, so the loop meets short values that
    // convert exactly as well as long ones that need rounding.
    std::uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(bits(to_double(BigInt(v))), bits(static_cast<double>(v))) << v;
  }
}

TEST(QuotientToDouble, Examples) {
  EXPECT_EQ(quotient_to_double(1, 3), 1.0 / 3.0);
  EXPECT_EQ(quotient_to_double(2, 3), 0.6666666666666666);
  EXPECT_EQ(quotient_to_double(-1, 3), -0.3333333333333333);
  EXPECT_EQ(quotient_to_double(numeric_pow10(27), 3), 3.333333333333333e+26);
  EXPECT_EQ(quotient_to_double(numeric_pow10(27), 7), 1.4285714285714286e+26);
  // The true quotient is 10^18 + 10^-12, while doubles near 10^18 are 128 apart, so the excess
  // disappears in rounding.
  EXPECT_EQ(quotient_to_double(numeric_pow10(30) + 1, numeric_pow10(12)), 1e18);
  EXPECT_EQ(quotient_to_double(BigInt("123456789123456789123456789"), 987654321),
            1.249999989859375e+17);
  // Too small a quotient quietly becomes zero, whereas too large a one throws, as the 2^1100 / 3
  // case below shows.
  EXPECT_EQ(quotient_to_double(7, numeric_pow10(400)), 0.0);
  // A zero numerator still takes its sign from the divisor, as IEEE division does for 0.0 / -5.0.
  EXPECT_EQ(bits(quotient_to_double(0, -5)), bits(-0.0));
  EXPECT_EQ(bits(quotient_to_double(0, 5)), bits(0.0));
  EXPECT_THROW(quotient_to_double(1, 0), std::invalid_argument);
  EXPECT_THROW(quotient_to_double(pow2(1100), 3), std::overflow_error);
}

TEST(QuotientToDouble, SubnormalsRoundOnce) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(quotient_to_double(1, pow2(1074)), tiny);
  EXPECT_EQ(quotient_to_double(1, pow2(1075)), 0.0);       // exact half: even is 0
  // Rounding to 53 bits first would give exactly 2^-1075, and the second rounding would then see a
  // tie and return 0. Rounding once from the exact quotient sees that it is above half.
  EXPECT_EQ(quotient_to_double(1, pow2(1075) - 1), tiny);  // just above half
  EXPECT_EQ(quotient_to_double(3, pow2(1075)), 2 * tiny);  // 1.5 ulp: to even
  EXPECT_EQ(quotient_to_double(5, pow2(1075)), 2 * tiny);  // 2.5 ulp: to even
  EXPECT_EQ(quotient_to_double(1, pow2(1022)), std::numeric_limits<double>::min());
  // A quarter of the smallest subnormal rounds to zero but keeps the minus sign, which == could
  // not show.
  EXPECT_EQ(bits(quotient_to_double(-1, pow2(1076))), bits(-0.0));
}

TEST(QuotientToDouble, MatchesHardwareDivisionOfExactOperands) {
  // IEEE division of two exactly representable integers is correctly rounded.
  std::mt19937_64 rng(2);
  for (int i = 0; i < 20000; ++i) {
    // Shifting by 11 to 63 leaves at most 53 bits, so the cast to double is exact and the hardware
    // division below rounds just once.
    std::int64_t a = static_cast<std::int64_t>(rng() >> (11 + rng() % 53));
    // Adding 1 keeps the divisor positive and nonzero; the largest value, 2^53, is still exact as
    // a double.
    std::int64_t b = static_cast<std::int64_t>(rng() >> (11 + rng() % 53)) + 1;
    if (rng() & 1) a = -a;
    ASSERT_EQ(bits(quotient_to_double(a, b)), bits(static_cast<double>(a) / static_cast<double>(b)))
        << a << " / " << b;
    // Scaling both by a power of two leaves the exact quotient unchanged.
    ASSERT_EQ(bits(quotient_to_double(BigInt(a) << 200, BigInt(b) << 200)),
              bits(static_cast<double>(a) / static_cast<double>(b)));
  }
}

TEST(Truncate, TowardZeroAtAnySize) {
  // Truncation drops the fraction, so -1.5 gives -1 where a floor would give -2.
  EXPECT_EQ(truncate_to_bigint(-1.5), -1);
  EXPECT_EQ(truncate_to_bigint(1.9999), 1);
  EXPECT_EQ(truncate_to_bigint(-0.0), 0);
  EXPECT_EQ(truncate_to_bigint(1e20), BigInt("100000000000000000000"));
  // 2^64 is one more than the largest unsigned 64-bit value, so a path through a native integer
  // would not fit.
  EXPECT_EQ(truncate_to_bigint(18446744073709551616.0), pow2(64));
  EXPECT_EQ(truncate_to_bigint(-9223372036854775808.0), -pow2(63));
  EXPECT_EQ(truncate_to_bigint(1.2345678901234568e+25), BigInt("12345678901234568244756480"));
  // The result is the integer the double really holds, not the decimal number written in the
  // literal.
  EXPECT_EQ(truncate_to_bigint(1e27), BigInt("1000000000000000013287555072"));
  EXPECT_EQ(truncate_to_bigint(std::numeric_limits<double>::max()), (pow2(53) - 1) << 971);
  EXPECT_THROW(truncate_to_bigint(std::nan("")), std::invalid_argument);
  EXPECT_THROW(truncate_to_bigint(INFINITY), std::invalid_argument);
  EXPECT_THROW(truncate_to_bigint(-INFINITY), std::invalid_argument);
}

TEST(Compare, ExactAgainstDoubles) {
  struct Case {
    BigInt a;
    double b;
    int want;
  };
  // Converting the integer to double first would break the first row: 2^53 + 1 would become 2^53
  // and compare equal, while 1 is wanted. The infinities must lie beyond integers such as 2^1100
  // that no finite double reaches.
  const std::vector<Case> cases = {
      {pow2(53) + 1, 9007199254740992.0, 1},
      {pow2(53), 9007199254740992.0, 0},
      {numeric_pow10(27), 1e27, -1},  // 1e27 is 10^27 + 13287555072
      {BigInt("1000000000000000013287555072"), 1e27, 0},
      {-1, -0.5, -1},
      {0, -0.0, 0},
      {0, 0.5, -1},
      {-pow2(80), -1.5 * 1208925819614629174706176.0, 1},
      {pow2(80), 1208925819614629174706176.5, 0},  // the literal rounds to 2^80
      {pow2(1100), INFINITY, -1},
      {-pow2(1100), -INFINITY, 1},
      {5, 4.999999999999999, 1},
      {-5, -4.999999999999999, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // NaN has no order relative to a number, so there is no -1, 0 or 1 to return.
  EXPECT_THROW(compare(1, std::nan("")), std::invalid_argument);
}

TEST(FloorDivMod, SignsFollowTheDivisor) {
  struct Case {
    int a, b, q, r;
  };
  // Each row satisfies a = q * b + r, with r zero or of the divisor's sign. For 7 and -2 the
  // quotient -3.5 goes down to -4, leaving 7 - 8 = -1.
  for (const Case& c : std::vector<Case>{{7, 2, 3, 1},
                                         {-7, 2, -4, 1},
                                         {7, -2, -4, -1},
                                         {-7, -2, 3, -1},
                                         {6, 3, 2, 0},
                                         {-6, 3, -2, 0},
                                         {0, -3, 0, 0}}) {
    EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << " // " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
  // The quotient is just below -10^9, so the floor steps down to -10^9 - 1, and the remainder
  // becomes 10^18 - 1 instead of -1.
  EXPECT_EQ(floor_div(-numeric_pow10(27) - 1, numeric_pow10(18)), -numeric_pow10(9) - 1);
  EXPECT_EQ(floor_mod(-numeric_pow10(27) - 1, numeric_pow10(18)), numeric_pow10(18) - 1);
  EXPECT_THROW(floor_div(1, 0), std::invalid_argument);
  EXPECT_THROW(floor_mod(1, 0), std::invalid_argument);
}

// The one shortest-text formatter of doubles (JSON writer, consensus and
// engine messages): layout switches at decimal exponents -5 and 16.
TEST(DoubleText, ShortestRoundTripInPythonLayout) {
  // Rows sit on both sides of each layout switch: 1e-4 is written out but 1e-5 uses an exponent of
  // at least two digits, and whole numbers below the upper switch keep a ".0".
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e22, "1.2345e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(double_text(c.x), c.text);
    // Non-finite values skip the round trip, because the bits of a NaN read back by strtod need
    // not match those of the original.
    if (std::isfinite(c.x)) {
      char buf[kMaxDoubleText];
      // The return value marks where the text ends, so the buffer needs no terminating NUL.
      EXPECT_EQ(std::string(buf, write_double_text(c.x, buf)), c.text);
      EXPECT_EQ(bits(std::strtod(c.text, nullptr)), bits(c.x));
    }
  }
  // The caller's spelling of infinity gets the minus sign put in front.
  EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity(), "NaN", "Infinity"), "-Infinity");
}

TEST(RoundHalfEven, FromTheExactBinaryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int decimals;
    double rounded;
    const char* text;
  } cases[] = {
      {0.125, 2, 0.12, "0.12"},     // an exact tie goes to even
      {0.375, 2, 0.38, "0.38"},     // the other way
      {1.0 / 40, 2, 0.03, "0.03"},  // 0.025000000000000001387... is above the tie
      {3.0 / 40, 2, 0.07, "0.07"},  // 0.074999999999999997224... is below it
      {0.28500000000000003, 2, 0.29, "0.29"},
      {2.675, 2, 2.67, "2.67"},  // 2.67499999999999982236431605997495353221893310546875
      {-2.5, 0, -2.0, "-2"},
      {12345.6789, 1, 12345.7, "12345.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fixed(c.x, c.decimals), c.text);
    // Compared by bits, so a result that is one last place off or has the wrong zero sign fails.
    EXPECT_EQ(bits(round_half_even(c.x, c.decimals)), bits(c.rounded));
  }
  EXPECT_EQ(format_fixed(-nan, 2), "nan");
  EXPECT_EQ(format_fixed(-inf, 2), "-inf");
  EXPECT_TRUE(std::isnan(round_half_even(nan, 2)));
  EXPECT_EQ(round_half_even(inf, 2), inf);
  // Beyond 17 places small values still round; past every double's last place nothing moves.
  EXPECT_EQ(round_half_even(4e-20, 19), 0.0);
  // At 19 places the unit is 1e-19 and half of it is 5e-20, so 4e-20 falls to zero and 6e-20 goes
  // up to one unit.
  EXPECT_EQ(round_half_even(6e-20, 19), 1e-19);
  const double smallest = std::numeric_limits<double>::denorm_min();
  // The smallest subnormal is 2^-1074, whose decimal expansion ends at exactly the 1074th place,
  // so nothing is left to round.
  EXPECT_EQ(round_half_even(smallest, 1074), smallest);
  EXPECT_EQ(round_half_even(-smallest, 2000), -smallest);
  // Scaling by 10^3 in double arithmetic would overflow here; the value is a whole number and must
  // come back unchanged.
  EXPECT_EQ(round_half_even(1.7976931348623157e308, 3), 1.7976931348623157e308);
  // The clamping form keeps at most 17 places.
  EXPECT_EQ(round_to_decimals(6e-20, 19), 0.0);
}

TEST(Neumaier, CompensatesInListOrder) {
  const std::vector<double> rates = {0.6, 0.7, 0.8};
  EXPECT_EQ(neumaier_sum(rates) / 3, 0.7000000000000001);
  EXPECT_EQ((0.6 + 0.7 + 0.8) / 3, 0.6999999999999998);  // the plain total differs
  // 1e100 + 1.0 rounds to 1e100, but the lost 1.0 is kept aside. Once 1e100 cancels, adding it
  // back gives 1.0 instead of 0.0.
  const std::vector<double> cancel = {1e100, 1.0, -1e100};
  EXPECT_EQ(neumaier_sum(cancel), 1.0);
  // Here a large item meets a small running total, so the lost part has to be taken from the
  // total. Both ones are recovered, giving 2.0.
  const std::vector<double> small_first = {1.0, 1e100, 1.0, -1e100};
  EXPECT_EQ(neumaier_sum(small_first), 2.0);
  EXPECT_EQ(neumaier_sum(std::vector<double>{}), 0.0);
  // Compensation that is not finite is ignored.
  const std::vector<double> overflow = {1e308, 1e308};
  // The running total overflows to infinity and its correction is no longer finite either; adding
  // the two could turn the answer into NaN.
  EXPECT_EQ(neumaier_sum(overflow), INFINITY);
  NeumaierSum s;
  s.add(0.1);
  s.add(0.2);
  EXPECT_EQ(s.result(), 0.30000000000000004);
}

TEST(RoundToDecimals, ExactBinaryValueHalfToEven) {
  struct Case {
    double x;
    int digits;
    double expected;
  };
  const Case cases[] = {
      {0.3333333333333333, 4, 0.3333},
      {0.00105, 4, 0.001},  // the double lies just below 0.00105
      {0.125, 2, 0.12},     // an exact tie goes to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {-0.00001, 4, -0.0},
      {1e300, 4, 1e300},
      {123.456789, 1, 123.5},
  };
  for (const Case& c : cases) {
    // == accepts either zero, so the sign of the -0.00001 row is checked separately below.
    EXPECT_EQ(round_to_decimals(c.x, c.digits), c.expected) << c.x << " " << c.digits;
  }
  EXPECT_TRUE(std::signbit(round_to_decimals(-0.00001, 4)));
  EXPECT_TRUE(std::isnan(round_to_decimals(NAN, 4)));
  EXPECT_EQ(round_to_decimals(INFINITY, 4), INFINITY);
}

}  // namespace
}  // namespace tessaron::utils
