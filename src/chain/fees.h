#pragma once

// Shares of fees and rewards. Every node must credit the same base units, so
// a share is always the amount's nearest double times the rate, truncated
// toward zero; integer percentages would differ in the last units.

#include "utils/numeric.h"

namespace tessaron::chain {

// The whole part of amount x rate (amount >= 0, 0 <= rate <= 1).
utils::BigInt share_of(const utils::BigInt& amount, double rate);

// The nominal fee split: producer, attesters, node operators and treasury take
// their shares, the burn takes the exact rest.
struct FeeShares {
  utils::BigInt producer = 0;
  utils::BigInt attester = 0;
  utils::BigInt treasury = 0;
  utils::BigInt node = 0;
  utils::BigInt burn = 0;
};
FeeShares nominal_fee_shares(const utils::BigInt& fee);

}  // namespace tessaron::chain
