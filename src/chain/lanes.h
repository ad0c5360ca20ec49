#pragma once

// Mempool lanes: system transactions first, then cheap plain transfers and
// stakes, then ordinary transactions, then heavy ones; within a lane the
// higher gas price first, then the earlier timestamp. Stateless and total:
// every input has an order, so no outside transaction can make a sort
// misbehave.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/transaction.h"
#include "utils/json.h"

namespace tessaron::chain {

enum class TxLane : int { SYSTEM = 0, FAST = 1, STANDARD = 2, HEAVY = 3 };

inline constexpr int kLaneCount = 4;
// "SYSTEM", "FAST", "STANDARD", "HEAVY".
std::string_view lane_name(TxLane lane);

class TxPriorityClassifier {
 public:
  // The first matching line decides: system types; contract creation; a gas
  // limit of TX_LANE_HEAVY_MIN_GAS or more; TRANSFER, STAKE or UNSTAKE with
  // no data and at most TX_LANE_FAST_MAX_GAS; everything else.
  static TxLane classify(const core::Transaction& tx) noexcept;

  // Positions of the transactions in lane order. The sort is stable and its
  // keys are computed once: -0.0 and 0.0 are one timestamp, NaN comes after
  // every number, and equal keys keep their input order.
  static std::vector<std::size_t> lane_order(std::span<const core::Transaction> txs);
  static std::vector<std::size_t> lane_order(std::span<const core::Transaction* const> txs);

  // The same transactions in lane order; on a failure the input order
  // (logged at debug, fail-open).
  static std::vector<core::Transaction> get_lane_ordering(std::vector<core::Transaction> txs);

  // {"SYSTEM": n, "FAST": n, "STANDARD": n, "HEAVY": n}.
  static utils::json::Value get_lane_stats(std::span<const core::Transaction> txs);
  static utils::json::Value get_lane_stats(std::span<const core::Transaction* const> txs);
};

}  // namespace tessaron::chain
