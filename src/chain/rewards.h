#pragma once

// The block reward schedule: 24 coins per block, halved every 2,628,000
// blocks under the mining supply cap. Stateless; amounts exceed 64 bits, so
// the schedule runs on big integers and shifts, and reports convert to the
// double nearest the exact quotient.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/timestamp.h"
#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::chain {

class RewardCalculator {
 public:
  // The reward a block of this height pays its proposer (0 from 64 halvings on).
  utils::BigInt get_block_reward(std::int64_t height) const;
  // Base units the schedule emits over heights 0 .. height - 1, at most the cap.
  utils::BigInt get_total_emitted(std::int64_t height) const;

  // The REWARD that opens a block; absent when the height pays nothing. The
  // timestamp is the block's, so producer and header agree on one reading.
  std::optional<core::Transaction> create_reward_transaction(std::int64_t height,
                                                             utils::ByteView proposer,
                                                             core::Timestamp timestamp) const;
  // Unsigned AI_TREASURY transactions of the fees' burn (x 0.2) and treasury
  // (x 0.1) parts; absent when the part is 0. Block validation refuses both:
  // they are reports of the nominal split, not a way to move coins.
  std::optional<core::Transaction> create_burn_transaction(const utils::BigInt& total_fees,
                                                           core::Timestamp timestamp) const;
  std::optional<core::Transaction> create_treasury_transaction(std::int64_t height,
                                                               const utils::BigInt& total_fees,
                                                               core::Timestamp timestamp) const;

  // Sum of gas limit x gas price over transactions other than REWARD and
  // AI_TREASURY.
  utils::BigInt calculate_total_fees(const std::vector<core::Transaction>& txs) const;

  // {"producer", "attesters", "nodes"}.
  utils::json::Value get_reward_split(const utils::BigInt& total_reward) const;
  // {"producer", "attesters", "nodes", "treasury", "burn"}: the nominal split.
  utils::json::Value get_fee_distribution(const utils::BigInt& total_fees) const;
  // For heights 0 .. count - 1: {"block", "reward", "reward_zvo"}.
  utils::json::Value get_emission_schedule(std::int64_t count = 100) const;
  // {"mined_zvo", "cap_zvo", "progress_pct", "remaining_zvo", "current_reward_zvo"}.
  utils::json::Value get_mining_progress(std::int64_t height) const;
};

}  // namespace tessaron::chain
