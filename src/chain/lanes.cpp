/*
 * Sorts transactions into four lanes and counts them per lane. classify picks the lane,
 * LaneKey::of joins it with price and timestamp, and order_by sorts these keys into a list of
 * positions. get_lane_ordering then moves the transactions to those positions. The span and
 * pointer overloads share one template each and differ just in how they reach a transaction.
 */
#include "chain/lanes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "protocol/chain.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.chain.lanes"); }

constexpr std::array<std::string_view, kLaneCount> kLaneNames = {"SYSTEM", "FAST", "STANDARD",
                                                                 "HEAVY"};

struct IndexedKey {
  LaneKey key;
  std::size_t index;
};

// Each key is computed once and carries its input index, so the sort moves small records and never
// touches the transactions. Entry k of the result is the input position of the transaction that
// belongs at k.
template <typename Get>
std::vector<std::size_t> order_by(std::size_t n, Get get) {
  std::vector<IndexedKey> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back({LaneKey::of(get(i)), i});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const IndexedKey& a, const IndexedKey& b) { return a.key < b.key; });
  std::vector<std::size_t> out;
  out.reserve(n);
  for (const IndexedKey& k : keys) out.push_back(k.index);
  return out;
}

template <typename Get>
utils::json::Value stats_of(std::size_t n, Get get) {
  std::array<std::int64_t, kLaneCount> counts{};
  for (std::size_t i = 0; i < n; ++i)
    ++counts[static_cast<int>(TxPriorityClassifier::classify(get(i)))];
  utils::json::Object o;
  for (int l = 0; l < kLaneCount; ++l) o.set(std::string(kLaneNames[l]), counts[l]);
  return utils::json::Value(std::move(o));
}

}  // namespace

std::string_view lane_name(TxLane lane) {
  const int i = static_cast<int>(lane);
  // An enum can hold a value outside its named ones, so the index is checked before the array is
  // read.
  return i >= 0 && i < kLaneCount ? kLaneNames[i] : std::string_view("STANDARD");
}

LaneKey LaneKey::of(const core::Transaction& tx) noexcept {
  const double ts = tx.timestamp().seconds();
  const bool nan = std::isnan(ts);
  // NaN compares false with everything and would break the order a sort relies on, so it becomes a
  // flag and a fixed 0.0. Adding 0.0 turns -0.0 into 0.0.
  return LaneKey{TxPriorityClassifier::classify(tx), tx.gas_price(), nan, nan ? 0.0 : ts + 0.0};
}

TxLane TxPriorityClassifier::classify(const core::Transaction& tx) noexcept {
  using core::TxType;
  const TxType type = tx.tx_type();
  if (core::is_system_tx_type(type)) return TxLane::SYSTEM;
  if (type == TxType::CONTRACT_CREATE) return TxLane::HEAVY;
  // Comes before the FAST test, so a plain transfer with a gas limit this high is HEAVY.
  if (tx.gas_limit() >= protocol::TX_LANE_HEAVY_MIN_GAS) return TxLane::HEAVY;
  if ((type == TxType::TRANSFER || type == TxType::STAKE || type == TxType::UNSTAKE) &&
      tx.data().empty() && tx.gas_limit() <= protocol::TX_LANE_FAST_MAX_GAS) {
    return TxLane::FAST;
  }
  return TxLane::STANDARD;
}

std::vector<std::size_t> TxPriorityClassifier::lane_order(std::span<const core::Transaction> txs) {
  return order_by(txs.size(), [&](std::size_t i) -> const core::Transaction& { return txs[i]; });
}

std::vector<std::size_t> TxPriorityClassifier::lane_order(
    std::span<const core::Transaction* const> txs) {
  return order_by(txs.size(), [&](std::size_t i) -> const core::Transaction& { return *txs[i]; });
}

std::vector<core::Transaction> TxPriorityClassifier::get_lane_ordering(
    std::vector<core::Transaction> txs) {
  if (txs.empty()) return txs;
  try {
    const std::vector<std::size_t> order = lane_order(std::span<const core::Transaction>(txs));
    // Permuted in place, a cycle at a time (position k takes the transaction
    // at order[k]): no second list to allocate and fill. Nothing throws once
    // the moves begin.
    static_assert(std::is_nothrow_move_constructible_v<core::Transaction> &&
                  std::is_nothrow_move_assignable_v<core::Transaction>);
    // Allocated before the first move, so a failure here still leaves the list whole for the catch
    // block.
    std::vector<bool> done(txs.size(), false);
    for (std::size_t start = 0; start < txs.size(); ++start) {
      if (done[start]) continue;
      // Lifting out the first element frees a slot for the rest of its cycle. For order {2, 0, 1},
      // position 0 takes element 2, position 2 takes element 1, and position 1 gets the lifted
      // element 0.
      core::Transaction first = std::move(txs[start]);
      std::size_t k = start;
      while (order[k] != start) {
        txs[k] = std::move(txs[order[k]]);
        done[k] = true;
        k = order[k];
      }
      txs[k] = std::move(first);
      done[k] = true;
    }
    return txs;
  } catch (const std::exception& e) {
    logger().debug(utils::strprintf("Lane ordering error (fail-open): %s", e.what()));
    return txs;
  }
}

utils::json::Value TxPriorityClassifier::get_lane_stats(std::span<const core::Transaction> txs) {
  return stats_of(txs.size(), [&](std::size_t i) -> const core::Transaction& { return txs[i]; });
}

utils::json::Value TxPriorityClassifier::get_lane_stats(
    std::span<const core::Transaction* const> txs) {
  return stats_of(txs.size(), [&](std::size_t i) -> const core::Transaction& { return *txs[i]; });
}

}  // namespace tessaron::chain
