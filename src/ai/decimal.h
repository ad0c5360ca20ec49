#pragma once
// Decimal text of doubles as the AI layer reports them: the correctly rounded fixed-point form
// of the exact binary value, ties to even (0.125 -> "0.12", 0.28500000000000003 -> "0.29").

#include <string>

namespace tessaron::ai {

// "nan" for any NaN, "inf" and "-inf" for the infinities.
std::string format_fixed(double v, int decimals);

// v rounded to `decimals` places from its exact value, ties to even; NaN and the infinities
// stay as they are.
double round_half_even(double v, int decimals);

}  // namespace tessaron::ai
