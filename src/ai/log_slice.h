#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tessaron::ai {

// Where "the last `limit` entries" of a log of `size` start, read as a slice from the end: a
// positive limit takes at most that many, 0 takes the whole log, -n all but the first n.
inline std::size_t recent_start(std::size_t size, std::int64_t limit) {
  const auto n = static_cast<std::int64_t>(size);
  if (limit > 0) return static_cast<std::size_t>(std::max<std::int64_t>(n - limit, 0));
  if (limit == 0) return 0;
  if (limit == std::numeric_limits<std::int64_t>::min()) return size;
  return static_cast<std::size_t>(std::min(-limit, n));
}

}  // namespace tessaron::ai
