#pragma once
// Exactly rounded meeting points of integers and doubles for the scores. Every function gives the
// same bits as the general big-integer routines of utils/numeric.h; the fast paths only skip
// their allocation for amounts that fit in 64 bits.

#include <cstdint>

#include "utils/numeric.h"

namespace tessaron::ai {

// The double nearest the exact quotient num / den; den != 0. Quotients beyond the double range
// give an infinity of their sign, so no amount from outside can make a score throw.
double exact_quotient(const utils::BigInt& num, const utils::BigInt& den);
double exact_quotient(std::int64_t num, std::int64_t den);

// The nearest double (ties to even); an infinity beyond the double range.
double exact_to_double(const utils::BigInt& v);

// v as a 128-bit integer when it fits.
bool to_int128(const utils::BigInt& v, __int128& out);

// Exact comparisons of an integer with a double (b not NaN).
bool int_greater(const utils::BigInt& a, double b);
bool int_greater(std::int64_t a, double b);
bool int_less(const utils::BigInt& a, double b);

}  // namespace tessaron::ai
