#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/random.h"

namespace tessaron::testing {

// Call k fills bytes 16k, 16k + 1, ... (mod 256), its first two bytes mixed
// with k / 16, so ids are reproducible ("00010203-0405-4607-8809-0a0b0c0d0e0f"
// first) and distinct for a million calls.
inline crypto::RandomSource counting_random() {
  auto calls = std::make_shared<std::uint64_t>(0);
  return [calls](std::span<std::uint8_t> out) {
    const std::uint64_t k = (*calls)++;
    for (std::size_t j = 0; j < out.size(); ++j) {
      out[j] = static_cast<std::uint8_t>(16 * k + j);
    }
    if (out.size() > 0) out[0] ^= static_cast<std::uint8_t>(k >> 4);
    if (out.size() > 1) out[1] ^= static_cast<std::uint8_t>(k >> 12);
  };
}

}  // namespace tessaron::testing
