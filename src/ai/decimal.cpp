#include "ai/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessaron::ai {

std::string format_fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";  // printf would write "-nan" for a negative NaN
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // glibc prints the exact binary value correctly rounded, ties to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double round_half_even(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  return std::strtod(format_fixed(v, decimals).c_str(), nullptr);
}

}  // namespace tessaron::ai
