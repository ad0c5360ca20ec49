#pragma once

#include <cstdint>

namespace tessaron::ai {

// A score on the 10,000 scale: 0 at or below 0.0, 10,000 at or above 1.0, otherwise the
// product truncated toward zero (0.57 gives 5,699).
inline std::int64_t quantize_score(double score) {
  if (!(score > 0.0)) return 0;  // NaN counts as no risk signal
  if (score >= 1.0) return 10000;
  return static_cast<std::int64_t>(score * 10000.0);
}

}  // namespace tessaron::ai
