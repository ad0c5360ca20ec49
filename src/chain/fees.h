#pragma once

// Shares of fees and rewards. Every node must credit the same base units, so
// a share is always the amount's nearest double times the rate, truncated
// toward zero; integer percentages would differ in the last units.

#include <cstddef>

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

// What the executor credits for one transaction's fee. With NVNs each gets
// the attester share divided by their number and the remainder goes to the
// treasury at once; without them half of it joins the treasury share and the
// rest the burn.
struct FeeSplit {
  utils::BigInt producer = 0;       // to the block's validator address, if any
  utils::BigInt per_nvn = 0;        // to each NVN address (with NVNs)
  utils::BigInt attester_rest = 0;  // to the treasury (with NVNs)
  utils::BigInt treasury = 0;       // to the treasury
  utils::BigInt node = 0;           // to the community pool, when above 0
  utils::BigInt burn = 0;           // to the burn account
};
// fee > 0.
FeeSplit split_fee(const utils::BigInt& fee, std::size_t nvn_count);

}  // namespace tessaron::chain
