/*
 * Divides a fee into whole base units so that the parts add up to the fee again. Each rated part
 * is truncated by share_of, nominal_fee_shares leaves what truncation drops to the burn, and
 * split_fee then hands on the attester part according to the number of NVNs.
 */
#include "chain/fees.h"

#include <cstdint>
#include <limits>

#include "protocol/consensus.h"

namespace tessaron::chain {

using utils::BigInt;

BigInt share_of(const BigInt& amount, double rate) {
  // Amounts within int64 convert in hardware, which rounds to nearest even
  // like to_double; with rate <= 1 the product stays below 2^64.
  if (amount >= 0 && amount <= std::numeric_limits<std::int64_t>::max() && rate >= 0.0 &&
      rate <= 1.0) {
    const double product = static_cast<double>(amount.convert_to<std::int64_t>()) * rate;
    return BigInt(static_cast<std::uint64_t>(product));
  }
  return utils::truncate_to_bigint(utils::to_double(amount) * rate);
}

FeeShares nominal_fee_shares(const BigInt& fee) {
  FeeShares s;
  s.producer = share_of(fee, protocol::FEE_PRODUCER_SHARE);
  s.attester = share_of(fee, protocol::FEE_ATTESTER_SHARE);
  s.treasury = share_of(fee, protocol::FEE_TREASURY_SHARE);
  s.node = share_of(fee, protocol::FEE_NODE_SHARE);
  s.burn = fee - s.producer - s.attester - s.treasury - s.node;
  return s;
}

FeeSplit split_fee(const BigInt& fee, std::size_t nvn_count) {
  FeeShares s = nominal_fee_shares(fee);
  FeeSplit out;
  out.producer = std::move(s.producer);
  out.treasury = std::move(s.treasury);
  out.node = std::move(s.node);
  out.burn = std::move(s.burn);
  if (nvn_count > 0) {
    const BigInt n(nvn_count);
    // An attester share of 10 over 3 NVNs gives 3 each and a rest of 1.
    out.per_nvn = s.attester / n;
    out.attester_rest = s.attester - out.per_nvn * n;
  } else {
    // The burn takes the odd unit: a share of 5 gives 2 to the treasury and 3 to the burn.
    const BigInt half = s.attester / 2;
    out.treasury += half;
    out.burn += s.attester - half;
  }
  return out;
}

}  // namespace tessaron::chain
