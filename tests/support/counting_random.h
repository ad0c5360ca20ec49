#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/random.h"

namespace tessaron::testing {

// Bytes 0, 1, 2, ... continuing across calls: reproducible UUIDs.
inline crypto::RandomSource counting_random() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

}  // namespace tessaron::testing
