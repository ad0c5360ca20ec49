#include "ai/exact.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tessaron::ai {

namespace {

using u128 = unsigned __int128;

// Magnitude and sign of v when |v| < 2^128, read from the limbs without allocating.
bool small_magnitude(const utils::BigInt& v, u128& mag, bool& negative) {
  const auto& be = v.backend();
  static_assert(sizeof(*be.limbs()) == 8, "64-bit limbs expected");
  std::size_t n = be.size();
  if (n > 2) return false;
  mag = be.limbs()[0];
  if (n == 2) mag |= static_cast<u128>(be.limbs()[1]) << 64;
  negative = be.sign() && mag != 0;
  return true;
}

int bit_length(u128 v) {
  std::uint64_t hi = static_cast<std::uint64_t>(v >> 64);
  if (hi) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// a / b for 0 < a, b < 2^128: a 55- or 56-bit integer quotient with the remainder's sticky bit
// folded into its lowest bit rounds to the correct double in one conversion. False when the
// shifted numerator would not fit (the caller then takes the general routine).
bool unsigned_quotient(u128 a, u128 b, double& out) {
  int la = bit_length(a);
  int lb = bit_length(b);
  int sh = 55 - (la - lb);
  u128 q;
  bool sticky;
  if (sh >= 0) {
    if (la + sh > 128) return false;
    u128 num = a << sh;
    q = num / b;
    sticky = (num % b) != 0;
  } else {
    q = a / b;
    sticky = (a % b) != 0;
    int extra = bit_length(q) - 55;
    if (extra > 0) {
      sticky = sticky || (q & ((static_cast<u128>(1) << extra) - 1)) != 0;
      q >>= extra;
      sh = -extra;
    } else {
      sh = 0;
    }
  }
  std::uint64_t qi = static_cast<std::uint64_t>(q) | (sticky ? 1u : 0u);
  out = std::ldexp(static_cast<double>(qi), -sh);
  return true;
}

}  // namespace

double exact_quotient(const utils::BigInt& num, const utils::BigInt& den) {
  u128 a;
  u128 b;
  bool na;
  bool nb;
  if (small_magnitude(num, a, na) && small_magnitude(den, b, nb) && b != 0) {
    bool neg = na != nb;
    if (a == 0) return neg ? -0.0 : 0.0;
    double r;
    if (unsigned_quotient(a, b, r)) return neg ? -r : r;
  }
  try {
    return utils::quotient_to_double(num, den);
  } catch (const std::overflow_error&) {
    // Beyond the double range the nearest value is an infinity of the quotient's sign.
    return (num.sign() < 0) != (den.sign() < 0) ? -HUGE_VAL : HUGE_VAL;
  }
}

double exact_quotient(std::int64_t num, std::int64_t den) {
  if (den == 0) return utils::quotient_to_double(num, den);  // throws as the general routine
  bool neg = (num < 0) != (den < 0);
  u128 a = num < 0 ? 0 - static_cast<std::uint64_t>(num) : static_cast<std::uint64_t>(num);
  u128 b = den < 0 ? 0 - static_cast<std::uint64_t>(den) : static_cast<std::uint64_t>(den);
  if (a == 0) return neg ? -0.0 : 0.0;
  double r = 0.0;
  unsigned_quotient(a, b, r);  // always fits for 64-bit operands
  return neg ? -r : r;
}

double exact_to_double(const utils::BigInt& v) {
  u128 a;
  bool neg;
  double d;
  if (small_magnitude(v, a, neg)) {
    if (a == 0) return 0.0;
    if (unsigned_quotient(a, 1, d)) return neg ? -d : d;
  }
  try {
    return utils::to_double(v);
  } catch (const std::overflow_error&) {
    return v.sign() < 0 ? -HUGE_VAL : HUGE_VAL;
  }
}

bool to_int128(const utils::BigInt& v, __int128& out) {
  u128 a;
  bool neg;
  if (!small_magnitude(v, a, neg) || a >= (static_cast<u128>(1) << 127)) return false;
  out = neg ? -static_cast<__int128>(a) : static_cast<__int128>(a);
  return true;
}

namespace {
bool as_small_int(const utils::BigInt& v, std::int64_t& out) {
  u128 a;
  bool neg;
  if (!small_magnitude(v, a, neg) || a >= (static_cast<u128>(1) << 62)) return false;
  out = neg ? -static_cast<std::int64_t>(a) : static_cast<std::int64_t>(a);
  return true;
}
}  // namespace

bool int_greater(std::int64_t a, double b) {
  // a > b exactly: for |b| < 2^63 compare with floor(b), which is an exact integer.
  if (b >= 9223372036854775808.0) return false;
  if (b < -9223372036854775808.0) return true;
  return a > static_cast<std::int64_t>(std::floor(b));
}

bool int_greater(const utils::BigInt& a, double b) {
  std::int64_t x;
  if (as_small_int(a, x)) return int_greater(x, b);
  return utils::compare(a, b) > 0;
}

bool int_less(const utils::BigInt& a, double b) {
  std::int64_t x;
  if (as_small_int(a, x)) {
    if (b >= 9223372036854775808.0) return true;
    if (b <= -9223372036854775808.0) return false;
    // x < b  <=>  x < ceil(b)
    return x < static_cast<std::int64_t>(std::ceil(b));
  }
  return utils::compare(a, b) < 0;
}

}  // namespace tessaron::ai
