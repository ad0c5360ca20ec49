#pragma once

// Exact integer amounts and the few places where they meet doubles. Every
// conversion here is exactly rounded so that all nodes agree to the bit.

#include <boost/multiprecision/cpp_int.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessaron::utils {

using BigInt = boost::multiprecision::cpp_int;  // amounts, any size, signed

// Decimal digits with an optional leading '+' or '-'; throws
// std::invalid_argument on anything else (empty text included).
BigInt parse_bigint(std::string_view decimal);

// Decimal text, '-' in front when negative.
std::string to_string(const BigInt& v);

// The nearest double, ties to even. Throws std::overflow_error when the value
// is beyond the largest finite double.
double to_double(const BigInt& v);

// The double nearest the exact quotient num / den (ties to even, subnormals
// rounded once). 0 / negative gives -0.0. Throws std::invalid_argument when
// den is 0 and std::overflow_error when the quotient is beyond the double range.
double quotient_to_double(const BigInt& num, const BigInt& den);

// Shortest text that reads back as the same double, laid out as Python's
// repr: positional for decimal exponents -4 to 15 ("0.0001", "2.0",
// "1234.5"), exponent form otherwise ("1e-05", "1.5e+16"). For a finite value
// only; writes at most kMaxDoubleText characters at out and returns the end.
inline constexpr std::size_t kMaxDoubleText = 32;
char* write_double_text(double finite, char* out);
// The same text for any double; NaN is spelled `nan`, the infinities `inf`
// and "-" + `inf`.
std::string double_text(double x, std::string_view nan = "nan", std::string_view inf = "inf");

// Truncation toward zero, exact at any magnitude. Throws std::invalid_argument
// on NaN or an infinity.
BigInt truncate_to_bigint(double d);

// Shares of amounts as every node computes them: amount x rate is the
// amount's nearest double times the rate, truncated toward zero; amount x
// part / whole is the double nearest the exact quotient, truncated. Both
// throw like to_double, quotient_to_double and truncate_to_bigint.
BigInt share_of(const BigInt& amount, double rate);
BigInt share_of(const BigInt& amount, const BigInt& part, const BigInt& whole);

// Exact comparison: -1 when a < b, 0 when equal, 1 when a > b. b must not be
// NaN (throws std::invalid_argument); infinities compare as expected.
int compare(const BigInt& a, double b);

// Division rounding toward minus infinity, and the matching remainder that has
// the sign of b (a == floor_div(a, b) * b + floor_mod(a, b)). Throw
// std::invalid_argument when b is 0.
BigInt floor_div(const BigInt& a, const BigInt& b);
BigInt floor_mod(const BigInt& a, const BigInt& b);

// x rounded to `digits` decimals (0..17): the exact binary value rounded half
// to even, then read back as the nearest double. Independent of the locale.
// Non-finite values come back unchanged.
double round_to_decimals(double x, int digits);

// Neumaier's compensated sum in the order of the additions. result() is s + c,
// or s alone when the compensation c is 0 or not finite.
class NeumaierSum {
 public:
  void add(double x) {
    double t = s_ + x;
    if ((s_ < 0 ? -s_ : s_) >= (x < 0 ? -x : x)) {
      c_ += (s_ - t) + x;
    } else {
      c_ += (x - t) + s_;
    }
    s_ = t;
  }
  double result() const;

 private:
  double s_ = 0.0;
  double c_ = 0.0;
};

double neumaier_sum(std::span<const double> xs);

}  // namespace tessaron::utils
