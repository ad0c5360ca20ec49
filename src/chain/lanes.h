#pragma once

// Mempool lanes: system transactions first, then cheap plain transfers and
// stakes, then ordinary transactions, then heavy ones; within a lane the
// higher gas price first, then the earlier timestamp. Stateless and total:
// every input has an order, so no outside transaction can make a sort
// misbehave.

#include <cstddef>
#include <cstdint>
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

// The sort key of lane order. operator< is a strict weak order in which keys
// that tie keep their arrival order: a sort by it must be stable, an index
// must break ties by arrival.
struct LaneKey {
  TxLane lane = TxLane::STANDARD;
  std::int64_t gas_price = 0;
  bool ts_nan = false;  // NaN comes after every number
  double ts = 0.0;      // -0.0 is held as 0.0

  static LaneKey of(const core::Transaction& tx) noexcept;
  friend bool operator<(const LaneKey& a, const LaneKey& b) noexcept {
    if (a.lane != b.lane) return a.lane < b.lane;
    if (a.gas_price != b.gas_price) return a.gas_price > b.gas_price;
    if (a.ts_nan != b.ts_nan) return b.ts_nan;
    return !a.ts_nan && a.ts < b.ts;
  }
};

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
