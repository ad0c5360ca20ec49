#pragma once

// Ordering and hashing for containers keyed by byte strings.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

#include "utils/bytes.h"

namespace tessaron::utils {

// Orders byte strings and byte views alike, so trees keyed by Bytes can be
// searched with a ByteView.
struct BytesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// For hash tables keyed by Bytes. Unkeyed: a table fed with keys an outsider
// chooses freely needs a tree or a keyed hash instead.
struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

}  // namespace tessaron::utils
