#pragma once

// Advisory gas prices from the gas use of recent blocks. No chain rule reads
// it, so every operation answers a neutral default instead of failing.

#include <cstdint>
#include <deque>
#include <string>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::chain {

struct BlockFeeData {
  std::int64_t height = 0;
  std::int64_t gas_used = 0;
  std::int64_t gas_limit = 0;
  std::int64_t base_fee = 0;  // after this block
  double timestamp = 0.0;     // when fed (local clock)
  std::int64_t tx_count = 0;
};

struct FeeSuggestion {
  std::int64_t base_fee = 1;
  std::int64_t priority_fee_low = 1;
  std::int64_t priority_fee_medium = 1;
  std::int64_t priority_fee_high = 1;

  utils::json::Value to_dict() const;
};

class GasOracle {
 public:
  // The clock stamps fed blocks (a local matter); it must outlive the oracle.
  explicit GasOracle(const utils::Clock& clock = utils::system_clock());

  std::int64_t base_fee() const { return base_fee_; }
  // Moves the base fee toward half-full blocks and records the block; a limit
  // of 0 or below changes and records nothing.
  std::int64_t update_base_fee(std::int64_t gas_used, std::int64_t gas_limit,
                               std::int64_t height = 0, std::int64_t tx_count = 0);
  FeeSuggestion get_fee_suggestion() const;
  // "urgent", "high", "medium" or "low".
  std::string estimate_priority(std::int64_t gas_price) const;
  // The last `count` entries, oldest first.
  utils::json::Value get_fee_history(std::int64_t count = 10) const;
  utils::json::Value get_stats() const;

  const std::deque<BlockFeeData>& history() const { return history_; }

 private:
  const utils::Clock& clock_;
  std::int64_t base_fee_;
  std::deque<BlockFeeData> history_;
};

}  // namespace tessaron::chain
