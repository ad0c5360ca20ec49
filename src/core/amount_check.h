#pragma once

// The one refusal of a negative amount handed to a registry (sponsor budgets, smart-wallet
// limits and spends): a negative value would raise a budget or lower a total.

#include <stdexcept>
#include <string>

#include "utils/numeric.h"

namespace tessaron::core {

// Throws std::invalid_argument "Negative amount: <v>" when v < 0.
inline void require_non_negative(const utils::BigInt& v) {
  if (v < 0) throw std::invalid_argument("Negative amount: " + utils::to_string(v));
}

}  // namespace tessaron::core
