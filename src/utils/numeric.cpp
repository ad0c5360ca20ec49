/*
 * Converts between big integers, doubles and decimal text, and does the rounding, share,
 * comparison and summing arithmetic built on those conversions. Small values take a quick route
 * through int64, while larger ones go through exact integer arithmetic. An integer or quotient
 * becomes a double by way of quotient_to_double, which keeps a few spare bits and leaves the one
 * rounding step to round_scaled. The way back is truncate_to_bigint, and the shares chain the two
 * directions. A change in the order of the steps or the number of roundings can change the last
 * bit of a result.
 */
#include "utils/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tessaron::utils {

namespace {

using boost::multiprecision::msb;

// Integers up to 2^53 in magnitude are all doubles exactly; from 2^53 + 1 on, some are not.
constexpr std::int64_t kExact = std::int64_t{1} << 53;

// Leaves out untouched when it returns false, so callers read it only after true.
bool fits_int64(const BigInt& v, std::int64_t& out) {
  static const BigInt kMin = std::numeric_limits<std::int64_t>::min();
  static const BigInt kMax = std::numeric_limits<std::int64_t>::max();
  if (v < kMin || v > kMax) return false;
  out = v.convert_to<std::int64_t>();
  return true;
}

// Rounds the positive value q * 2^-s (plus a sticky fraction below q's last
// bit when `sticky`) to the nearest double, ties to even, subnormals included.
double round_scaled(const BigInt& q, long s, bool sticky, bool negative) {
  const long top = static_cast<long>(msb(q)) - s;  // exponent of the leading bit
  if (top > 1023) throw std::overflow_error("integer division result too large for a float");
  // The last kept bit is 52 places below the leading one, but never below 2^-1074, the smallest
  // subnormal. Applying that floor before the shift means a subnormal is rounded once, not first
  // to 53 bits and then again.
  const long lsb_exp = std::max(top - 52, -1074L);
  const long drop = lsb_exp + s;  // low bits of q below the kept precision
  BigInt m;
  if (drop <= 0) {
    m = q << static_cast<unsigned>(-drop);
  } else {
    m = q >> static_cast<unsigned>(drop);
    const BigInt rem = q - (m << static_cast<unsigned>(drop));
    const BigInt half = BigInt(1) << static_cast<unsigned>(drop - 1);
    // The sticky fraction matters only at an apparent tie, where it puts the value above the half.
    // Example: 2^53 + 1 arrives as q = 2^55 + 4 with s = 2, so drop is 3, m is 2^52 and rem equals
    // half at 4; m is even and stays, giving 2^53.
    if (rem > half || (rem == half && (sticky || (m & 1) != 0))) ++m;
  }
  // m <= 2^53 here, so the conversion is exact.
  double r =
      std::ldexp(static_cast<double>(m.convert_to<std::int64_t>()), static_cast<int>(lsb_exp));
  // Rounding up can carry m to 2^53 when top is 1023, which makes 2^1024. The check on top cannot
  // see that, so the result is tested again.
  if (std::isinf(r)) throw std::overflow_error("integer division result too large for a float");
  return negative ? -r : r;
}

}  // namespace

BigInt parse_bigint(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checking all characters first means the from_chars calls below cannot fail, so their results
  // are not examined. A lone sign leaves no digits and is refused.
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) +
                                "'");
  }
  // The largest 18-digit number, 10^18 - 1, fits an int64, and so does its negation.
  if (digits.size() <= 18) {
    std::int64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return negative ? BigInt(-v) : BigInt(v);
  }
  // Chunks of 18 digits keep the multiplications few.
  BigInt v = 0;
  static const BigInt kChunk = BigInt(1000000000000000000LL);
  // The odd digits go first so that the chunks after them are full. Example: 20 digits give a head
  // of 2 and one chunk of 18; with 36 digits the head is 0 and v starts at 0.
  std::size_t head = digits.size() % 18;
  std::size_t pos = 0;
  if (head != 0) {
    std::int64_t part = 0;
    std::from_chars(digits.data(), digits.data() + head, part);
    v = part;
    pos = head;
  }
  for (; pos < digits.size(); pos += 18) {
    std::int64_t part = 0;
    std::from_chars(digits.data() + pos, digits.data() + pos + 18, part);
    v = v * kChunk + part;
  }
  return negative ? BigInt(-v) : v;
}

std::string to_string(const BigInt& v) {
  std::int64_t small = 0;
  if (fits_int64(v, small)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, small);
    return std::string(buf, r.ptr);
  }
  return v.str();
}

double to_double(const BigInt& v) {
  std::int64_t small = 0;
  if (fits_int64(v, small) && small >= -kExact && small <= kExact) {
    return static_cast<double>(small);
  }
  return quotient_to_double(v, 1);
}

double quotient_to_double(const BigInt& num, const BigInt& den) {
  if (den == 0) throw std::invalid_argument("division by zero");
  const bool negative = (num < 0) != (den < 0);
  if (num == 0) return negative ? -0.0 : 0.0;
  const BigInt a = abs(num);
  const BigInt b = abs(den);
  // Scale so the integer quotient carries at least 55 bits; the remainder
  // only matters as a sticky bit.
  const long e = static_cast<long>(msb(a)) - static_cast<long>(msb(b));
  // Example: for 1 / 3 the leading bits are 0 and 1, so e is -1, s is 56, and q = 2^56 / 3 has 55
  // bits, two more than a normal double keeps.
  const long s = 55 - e;
  BigInt q, r;
  if (s >= 0) {
    divide_qr(BigInt(a << static_cast<unsigned>(s)), b, q, r);
  } else {
    // A numerator that is already long enough is not shifted right, as that would lose bits; the
    // divisor grows instead, and r is still 0 only for an exact quotient.
    divide_qr(a, BigInt(b << static_cast<unsigned>(-s)), q, r);
  }
  return round_scaled(q, s, r != 0, negative);
}

char* write_double_text(double d, char* w) {
  // Shortest round-trip digits from to_chars, then laid out positionally or
  // with an exponent of at least two digits.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  // The shortest round-trip form needs at most 17 significant digits.
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  // The sign is skipped by hand because from_chars does not accept a '+'.
  ++p;
  int e = 0;
  std::from_chars(p, end, e);
  if (neg_exp) e = -e;
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      // Example: 0.00012 has digits "12" and e = -4, so three zeros follow the point.
      for (int z = 0; z < -e - 1; ++z) *w++ = '0';
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      w += n;
    } else if (n <= e + 1) {
      // All digits lie before the point. Example: 1200 has digits "12" and e = 3, so two zeros and
      // ".0" are added.
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      w += n;
      for (int z = 0; z < e + 1 - n; ++z) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      // The point falls inside the digits. Example: 1234.5 has e = 3, so four digits go before it
      // and one after.
      std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
      w += e + 1;
      *w++ = '.';
      std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      w += n - e - 1;
    }
    return w;
  }
  *w++ = digits[0];
  if (n > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, static_cast<std::size_t>(n - 1));
    w += n - 1;
  }
  *w++ = 'e';
  *w++ = neg_exp ? '-' : '+';
  const int a = e < 0 ? -e : e;
  if (a < 10) *w++ = '0';
  return std::to_chars(w, w + 4, a).ptr;
}

// NaN and infinities must be caught first, because write_double_text expects digits and an
// exponent.
std::string double_text(double x, std::string_view nan, std::string_view inf) {
  if (std::isnan(x)) return std::string(nan);
  if (std::isinf(x)) return x > 0 ? std::string(inf) : "-" + std::string(inf);
  char buf[kMaxDoubleText];
  return std::string(buf, write_double_text(x, buf));
}

std::string format_fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";  // printf would write "-nan" for a negative NaN
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // glibc prints the exact binary value correctly rounded, ties to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Works on the exact binary value, not on the text a user typed: 2.675 is stored slightly below
// that, so two decimals give 2.67.
double round_half_even(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  // The exact value of a double has at most 1074 decimal places.
  if (decimals >= 1074) return v;
  if (decimals < 0) decimals = 0;
  // to_chars and from_chars, unlike printf and strtod, ignore the locale.
  char buf[310 + 1074];
  // The longest text is a sign, 309 integer digits, a point and 1073 decimals: 1384 characters,
  // exactly the buffer. to_chars adds no terminating null.
  auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  double out = v;
  std::from_chars(buf, written.ptr, out);
  return out;
}

BigInt truncate_to_bigint(double d) {
  if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(d)) throw std::invalid_argument("cannot convert float infinity to integer");
  // The bound 9.2e18 is a little below 2^63, so the cast is always in range.
  if (d > -9.2e18 && d < 9.2e18) return BigInt(static_cast<std::int64_t>(d));
  int exp = 0;
  double frac = std::frexp(d, &exp);  // d = frac * 2^exp, 0.5 <= |frac| < 1
  // A double has 53 significant bits, so this product is a whole number. The smallest magnitudes
  // here, from 9.2e18, have exp 63 and shift by 10, so the shift count is never negative.
  auto mant = static_cast<std::int64_t>(std::ldexp(frac, 53));
  // |d| >= 2^63 here, so exp - 53 >= 11 and the value is an integer.
  BigInt r = BigInt(mant) << static_cast<unsigned>(exp - 53);
  return r;
}

BigInt share_of(const BigInt& amount, double rate) {
  // Within int64 the hardware conversion rounds to nearest even like
  // to_double, and a rate in [0, 1] keeps the product below 2^63.
  if (amount >= 0 && amount <= std::numeric_limits<std::int64_t>::max() && rate >= 0.0 &&
      rate <= 1.0) {
    const double product = static_cast<double>(amount.convert_to<std::int64_t>()) * rate;
    return BigInt(static_cast<std::int64_t>(product));
  }
  // Negative amounts, larger ones and rates outside [0, 1] end here; a NaN rate does too, and then
  // truncation throws.
  return truncate_to_bigint(to_double(amount) * rate);
}

// Multiplying before dividing keeps the quotient exact until its single rounding. That rounding
// may go up: 2^54 - 1 with part and whole equal gives 2^54.
BigInt share_of(const BigInt& amount, const BigInt& part, const BigInt& whole) {
  return truncate_to_bigint(quotient_to_double(amount * part, whole));
}

int compare(const BigInt& a, double b) {
  if (std::isnan(b)) throw std::invalid_argument("cannot compare with NaN");
  if (std::isinf(b)) return b > 0 ? -1 : 1;
  std::int64_t small = 0;
  if (fits_int64(a, small) && small >= -kExact && small <= kExact) {
    const double x = static_cast<double>(small);
    return x < b ? -1 : (x > b ? 1 : 0);
  }
  // Turning a into a double would make 2^53 + 1 equal to 2^53, so b is turned into an integer
  // instead.
  const double whole = std::trunc(b);
  const BigInt t = truncate_to_bigint(whole);
  if (a < t) return -1;
  if (a > t) return 1;
  const double frac = b - whole;  // exact
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

BigInt floor_div(const BigInt& a, const BigInt& b) {
  if (b == 0) throw std::invalid_argument("integer division or modulo by zero");
  BigInt q, r;
  divide_qr(a, b, q, r);
  // divide_qr truncates toward zero. Example: -7 / 2 gives q = -3 and r = -1; the signs of r and b
  // differ, so q becomes -4, and floor_mod turns -1 into 1.
  if (r != 0 && ((r < 0) != (b < 0))) --q;
  return q;
}

BigInt floor_mod(const BigInt& a, const BigInt& b) {
  if (b == 0) throw std::invalid_argument("integer division or modulo by zero");
  BigInt r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double round_to_decimals(double x, int digits) {
  return round_half_even(x, std::clamp(digits, 0, 17));
}

double NeumaierSum::result() const {
  // Once the sum reaches an infinity, c_ becomes NaN through infinity minus infinity; adding it
  // would turn an infinite sum into NaN.
  if (c_ == 0.0 || !std::isfinite(c_)) return s_;
  return s_ + c_;
}

// The order of xs can affect the last bits, so callers must agree on it. An empty span gives 0.0.
double neumaier_sum(std::span<const double> xs) {
  NeumaierSum sum;
  for (double x : xs) sum.add(x);
  return sum.result();
}

}  // namespace tessaron::utils
