/*
 * Computes block rewards, cumulative emission and fee splits, and wraps some of the results as
 * system transactions or JSON reports. get_total_emitted walks the halving eras, and
 * get_block_reward uses it to trim the reward at the supply cap, so both must follow the same
 * halving rule. The reward transaction, schedule and progress report build on these two. Nothing
 * is stored between calls, so each answer is worked out again from its arguments and the protocol
 * constants.
 */
#include "chain/rewards.h"

#include <algorithm>

#include "chain/fees.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::BigInt;

namespace {

constexpr std::int64_t kMaxHalvings = 64;

double coins(const BigInt& base_units) {
  return utils::quotient_to_double(base_units, protocol::BASE_UNIT);
}

// Callers choose only the type, recipient, value and timestamp; the remaining arguments are fixed
// zeros, empty values and the chain id.
core::Transaction system_transaction(core::TxType type, utils::ByteView recipient,
                                     const BigInt& value, core::Timestamp timestamp) {
  return core::Transaction(type, 0, utils::Bytes(32, 0),
                           utils::Bytes(recipient.begin(), recipient.end()), value, 0, 0, {}, {},
                           timestamp, protocol::CHAIN_ID, 0.0);
}

}  // namespace

// Adds one era per pass instead of one block, so the cost grows with the number of halvings. With
// 24 coins and eras of 2,628,000 blocks, height 2,628,001 gives 63,072,000 for the first era plus
// 12 for one block of the second, if the cap is not reached. A height of zero or less emits
// nothing.
BigInt RewardCalculator::get_total_emitted(std::int64_t height) const {
  BigInt total = 0;
  BigInt reward = protocol::INITIAL_BLOCK_REWARD;
  std::int64_t at = 0;
  while (at < height) {
    const std::int64_t blocks = std::min<std::int64_t>(protocol::HALVING_INTERVAL, height - at);
    BigInt era = reward * blocks;
    // Tested before adding, so an era that would overshoot lands exactly on the cap.
    if (total + era > protocol::MINING_SUPPLY_CAP) {
      total = protocol::MINING_SUPPLY_CAP;
      break;
    }
    total += era;
    at += blocks;
    reward >>= 1;
    // Once the shift has reduced the reward to zero, later eras add nothing.
    if (reward == 0) break;
  }
  return std::min(total, protocol::MINING_SUPPLY_CAP);
}

BigInt RewardCalculator::get_block_reward(std::int64_t height) const {
  // Needed because integer division rounds toward zero: height -1 would otherwise count as zero
  // halvings and earn the full first reward.
  if (height < 0) return 0;
  const std::int64_t halvings = height / protocol::HALVING_INTERVAL;
  if (halvings >= kMaxHalvings) return 0;
  BigInt reward = protocol::INITIAL_BLOCK_REWARD >> static_cast<unsigned>(halvings);
  const BigInt emitted = get_total_emitted(height);
  if (emitted >= protocol::MINING_SUPPLY_CAP) return 0;
  // Emission up to this height excludes the block itself, so the last paying block gets just what
  // is left: with a cap of 100, 95 emitted and a reward of 12, it pays 5.
  if (emitted + reward > protocol::MINING_SUPPLY_CAP) return protocol::MINING_SUPPLY_CAP - emitted;
  return reward;
}

std::optional<core::Transaction> RewardCalculator::create_reward_transaction(
    std::int64_t height, utils::ByteView proposer, core::Timestamp timestamp) const {
  BigInt reward = get_block_reward(height);
  if (reward == 0) return std::nullopt;
  return system_transaction(core::TxType::REWARD, proposer, reward, timestamp);
}

std::optional<core::Transaction> RewardCalculator::create_burn_transaction(
    const BigInt& total_fees, core::Timestamp timestamp) const {
  if (total_fees <= 0) return std::nullopt;
  BigInt amount = share_of(total_fees, protocol::FEE_BURN_SHARE);
  // A share that comes out as zero yields no transaction, even when the fees are positive.
  if (amount <= 0) return std::nullopt;
  return system_transaction(core::TxType::AI_TREASURY, crypto::BURN_ADDRESS, amount, timestamp);
}

std::optional<core::Transaction> RewardCalculator::create_treasury_transaction(
    std::int64_t /*height*/, const BigInt& total_fees, core::Timestamp timestamp) const {
  if (total_fees <= 0) return std::nullopt;
  BigInt amount = share_of(total_fees, protocol::FEE_TREASURY_SHARE);
  if (amount <= 0) return std::nullopt;
  return system_transaction(core::TxType::AI_TREASURY, crypto::TREASURY_ADDRESS, amount, timestamp);
}

BigInt RewardCalculator::calculate_total_fees(const std::vector<core::Transaction>& txs) const {
  BigInt total = 0;
  for (const auto& tx : txs) {
    if (tx.tx_type() == core::TxType::REWARD || tx.tx_type() == core::TxType::AI_TREASURY) continue;
    // The gas limit is widened first, so the product is formed in big integers and cannot overflow
    // 64 bits.
    total += BigInt(tx.gas_limit()) * tx.gas_price();
  }
  return total;
}

json::Value RewardCalculator::get_reward_split(const BigInt& total_reward) const {
  BigInt producer = share_of(total_reward, protocol::PRODUCER_REWARD_SHARE);
  BigInt attesters = share_of(total_reward, protocol::ATTESTATION_REWARD_SHARE);
  json::Object o;
  o.set("producer", producer);
  o.set("attesters", attesters);
  // Nodes take the remainder, so rounding in the other two shares loses nothing: 100 with shares
  // of 33 and 33 leaves 34.
  o.set("nodes", total_reward - producer - attesters);
  return json::Value(std::move(o));
}

json::Value RewardCalculator::get_fee_distribution(const BigInt& total_fees) const {
  FeeShares s = nominal_fee_shares(total_fees);
  json::Object o;
  o.set("producer", s.producer);
  o.set("attesters", s.attester);
  o.set("nodes", s.node);
  o.set("treasury", s.treasury);
  o.set("burn", s.burn);
  return json::Value(std::move(o));
}

json::Value RewardCalculator::get_emission_schedule(std::int64_t count) const {
  json::Array out;
  // A count of zero or less returns an empty array.
  for (std::int64_t h = 0; h < count; ++h) {
    BigInt reward = get_block_reward(h);
    json::Object o;
    o.set("block", static_cast<long long>(h));
    o.set("reward", reward);
    o.set("reward_zvo", coins(reward));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value RewardCalculator::get_mining_progress(std::int64_t height) const {
  const BigInt emitted = get_total_emitted(height);
  json::Object o;
  o.set("mined_zvo", coins(emitted));
  o.set("cap_zvo", coins(protocol::MINING_SUPPLY_CAP));
  // Scaled by 100 before the division, so half the cap reads as 50.0.
  o.set("progress_pct", utils::quotient_to_double(emitted * 100, protocol::MINING_SUPPLY_CAP));
  o.set("remaining_zvo", coins(protocol::MINING_SUPPLY_CAP - emitted));
  o.set("current_reward_zvo", coins(get_block_reward(height)));
  return json::Value(std::move(o));
}

}  // namespace tessaron::chain
