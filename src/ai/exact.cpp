#include "ai/exact.h"

#include <bit>
#include <cmath>
#include <limits>

namespace tessaron::ai {

namespace {

using u128 = unsigned __int128;

// Magnitude and sign of v when |v| < 2^64.
bool small_magnitude(const utils::BigInt& v, std::uint64_t& mag, bool& negative) {
  if (v.is_zero()) {
    mag = 0;
    negative = false;
    return true;
  }
  if (boost::multiprecision::msb(boost::multiprecision::abs(v)) >= 64) return false;
  negative = v.sign() < 0;
  mag = static_cast<std::uint64_t>(negative ? utils::BigInt(-v) : v);
  return true;
}

// a / b for a, b < 2^64, b > 0, a > 0: a 55- or 56-bit integer quotient with the remainder's
// sticky bit folded into its lowest bit rounds to the correct double in one conversion.
double unsigned_quotient(std::uint64_t a, std::uint64_t b) {
  int la = 64 - std::countl_zero(a);
  int lb = 64 - std::countl_zero(b);
  int sh = 55 - (la - lb);  // quotient gets 55 or 56 bits; la + sh <= 119 fits
  u128 num;
  u128 q;
  bool sticky;
  if (sh >= 0) {
    num = static_cast<u128>(a) << sh;
    q = num / b;
    sticky = (num % b) != 0;
  } else {
    // a is far larger than b: divide first, the dropped bits go into the sticky bit.
    q = a / b;
    sticky = (a % b) != 0;
    int extra = (64 - std::countl_zero(static_cast<std::uint64_t>(q))) - 55;
    if (extra > 0) {
      sticky = sticky || (q & ((static_cast<u128>(1) << extra) - 1)) != 0;
      q >>= extra;
      sh = -extra;
    } else {
      sh = 0;
    }
  }
  std::uint64_t qi = static_cast<std::uint64_t>(q) | (sticky ? 1u : 0u);
  return std::ldexp(static_cast<double>(qi), -sh);
}

}  // namespace

double exact_quotient(const utils::BigInt& num, const utils::BigInt& den) {
  std::uint64_t a;
  std::uint64_t b;
  bool na;
  bool nb;
  if (small_magnitude(num, a, na) && small_magnitude(den, b, nb) && b != 0) {
    bool neg = na != nb;
    if (a == 0) return neg ? -0.0 : 0.0;
    double r = unsigned_quotient(a, b);
    return neg ? -r : r;
  }
  return utils::quotient_to_double(num, den);
}

double exact_quotient(std::int64_t num, std::int64_t den) {
  if (den == 0) return utils::quotient_to_double(num, den);  // throws as the general routine
  bool neg = (num < 0) != (den < 0);
  std::uint64_t a = num < 0 ? 0 - static_cast<std::uint64_t>(num) : static_cast<std::uint64_t>(num);
  std::uint64_t b = den < 0 ? 0 - static_cast<std::uint64_t>(den) : static_cast<std::uint64_t>(den);
  if (a == 0) return neg ? -0.0 : 0.0;
  double r = unsigned_quotient(a, b);
  return neg ? -r : r;
}

double exact_to_double(const utils::BigInt& v) {
  std::uint64_t a;
  bool neg;
  if (small_magnitude(v, a, neg)) {
    double d = static_cast<double>(a);  // the conversion rounds to nearest, ties to even
    return neg ? -d : d;
  }
  return utils::to_double(v);
}

bool int_greater(std::int64_t a, double b) {
  // a > b exactly: for |b| < 2^63 compare with floor(b), which is an exact integer.
  if (b >= 9223372036854775808.0) return false;
  if (b < -9223372036854775808.0) return true;
  return a > static_cast<std::int64_t>(std::floor(b));
}

bool int_greater(const utils::BigInt& a, double b) {
  if (a.is_zero() || boost::multiprecision::msb(boost::multiprecision::abs(a)) < 62) {
    return int_greater(static_cast<std::int64_t>(a), b);
  }
  return utils::compare(a, b) > 0;
}

bool int_less(const utils::BigInt& a, double b) {
  if (a.is_zero() || boost::multiprecision::msb(boost::multiprecision::abs(a)) < 62) {
    std::int64_t x = static_cast<std::int64_t>(a);
    if (b >= 9223372036854775808.0) return true;
    if (b <= -9223372036854775808.0) return false;
    // x < b  <=>  x < ceil(b)
    return x < static_cast<std::int64_t>(std::ceil(b));
  }
  return utils::compare(a, b) < 0;
}

}  // namespace tessaron::ai
