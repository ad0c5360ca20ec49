#pragma once

// Ordering and hashing for containers keyed by byte strings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>

#include "utils/bytes.h"

namespace tessaron::utils {

// Orders byte strings, byte views and fixed-size values alike (byte by byte,
// a prefix first), so maps keyed by any of them can be searched with a
// ByteView.
struct BytesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if constexpr (std::is_same_v<A, B> && requires { A::kSize; }) {
      return fixed_less<A::kSize>(a.data(), b.data());
    } else {
      const ByteView x(a);
      const ByteView y(b);
      const std::size_t n = std::min(x.size(), y.size());
      const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
      return c != 0 ? c < 0 : x.size() < y.size();
    }
  }

  // Byte order of two N-byte strings by big-endian words, inline: a tree
  // lookup compares a key some twenty times.
  template <std::size_t N>
  static bool fixed_less(const std::uint8_t* a, const std::uint8_t* b) {
    std::size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < N; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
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
