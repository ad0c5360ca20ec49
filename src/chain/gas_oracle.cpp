/*
 * Keeps one running base fee and a bounded history of blocks, and turns them into price advice.
 * Blocks enter through update_base_fee, the one method that changes the fee and the history after
 * construction; the others read what it left. The suggestion is built from the fee alone, and
 * estimate_priority grades a price against that suggestion. No lock guards this state, so threads
 * that share an oracle must take turns.
 */
#include "chain/gas_oracle.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "protocol/chain.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;

namespace {

utils::Logger& log() { return utils::get_logger("chain.gas_oracle"); }

// Logs at debug only; the caller's catch block then returns its own default, so the error goes no
// further.
void fail_open(const char* operation, const std::exception& e) {
  log().debug(utils::strprintf("Gas oracle %s error (fail-open): %s", operation, e.what()));
}

// used / limit as the double nearest the exact quotient.
double utilization(std::int64_t used, std::int64_t limit) {
  // Up to 2^53 every integer converts to double exactly, so a single division gives the nearest
  // result. Beyond it the operands themselves would be rounded first. The limit must be positive,
  // which each caller checks beforehand.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (used >= -kExact && used <= kExact && limit <= kExact) {
    return static_cast<double>(used) / static_cast<double>(limit);
  }
  return utils::quotient_to_double(used, limit);
}

}  // namespace

json::Value FeeSuggestion::to_dict() const {
  json::Object o;
  o.set("base_fee", static_cast<long long>(base_fee));
  o.set("priority_fee_low", static_cast<long long>(priority_fee_low));
  o.set("priority_fee_medium", static_cast<long long>(priority_fee_medium));
  o.set("priority_fee_high", static_cast<long long>(priority_fee_high));
  return json::Value(std::move(o));
}

GasOracle::GasOracle(const utils::Clock& clock)
    : clock_(clock), base_fee_(protocol::GAS_BASE_FEE_FLOOR) {}

std::int64_t GasOracle::update_base_fee(std::int64_t gas_used, std::int64_t gas_limit,
                                        std::int64_t height, std::int64_t tx_count) {
  // A throw anywhere here leaves base_fee_ as it was, because the fee is assigned last.
  try {
    if (gas_limit <= 0) return base_fee_;
    const double u = utilization(gas_used, gas_limit);
    const double fee = static_cast<double>(base_fee_);
    const double denom = static_cast<double>(protocol::GAS_BASE_FEE_CHANGE_DENOM);
    const double target = protocol::TARGET_GAS_UTILIZATION;
    // Compared in doubles: a hostile gas_used makes the step far larger than
    // any int64, and the clamp to floor or ceiling is all that remains.
    std::int64_t next;
    if (u > target) {
      // The step grows with the distance from the target and is at least 1, so a low fee still
      // moves. With a fee of 1000, a target of 0.5 and a denominator of 8, a full block would give
      // floor(62.5) = 62.
      const double step = std::max(1.0, std::floor(fee * (u - target) / denom));
      const double raised = fee + step;
      // The bound is tested before the cast, since converting a double outside the int64 range is
      // undefined behaviour.
      next = raised >= static_cast<double>(protocol::GAS_BASE_FEE_CEILING)
                 ? protocol::GAS_BASE_FEE_CEILING
                 : static_cast<std::int64_t>(raised);
    } else {
      // A block exactly on target lands here too: its computed step is 0, raised to 1, so the fee
      // falls by 1 until it meets the floor.
      const double step = std::max(1.0, std::floor(fee * (target - u) / denom));
      const double lowered = fee - step;
      next = lowered <= static_cast<double>(protocol::GAS_BASE_FEE_FLOOR)
                 ? protocol::GAS_BASE_FEE_FLOOR
                 : static_cast<std::int64_t>(lowered);
    }
    history_.push_back(BlockFeeData{height, gas_used, gas_limit, next, clock_.wall(), tx_count});
    // Drops the oldest entries first, so the deque stays in feeding order.
    while (history_.size() > static_cast<std::size_t>(protocol::GAS_FEE_HISTORY_SIZE)) {
      history_.pop_front();
    }
    base_fee_ = next;
  } catch (const std::exception& e) {
    fail_open("update_base_fee", e);
  }
  return base_fee_;
}

FeeSuggestion GasOracle::get_fee_suggestion() const {
  try {
    const std::int64_t f = base_fee_;
    FeeSuggestion s;
    s.base_fee = f;
    // Integer division rounds down, and the minimum of 1 keeps each tip above zero at small fees.
    // A base fee of 100 gives 10, 25 and 50; a base fee of 3 gives 1, 1 and 1.
    s.priority_fee_low = std::max<std::int64_t>(1, f / 10);
    s.priority_fee_medium = std::max<std::int64_t>(1, f / 4);
    s.priority_fee_high = std::max<std::int64_t>(1, f / 2);
    return s;
  } catch (const std::exception& e) {
    fail_open("get_fee_suggestion", e);
    return FeeSuggestion{};
  }
}

std::string GasOracle::estimate_priority(std::int64_t gas_price) const {
  try {
    const FeeSuggestion s = get_fee_suggestion();
    const std::int64_t medium_total = s.base_fee + s.priority_fee_medium;
    const std::int64_t high_total = s.base_fee + s.priority_fee_high;
    // Tested from the highest threshold down, as a price that passes one passes those below it.
    // With a base fee of 100 the thresholds are 300, 150 and 125, so a price of 130 is "medium".
    if (gas_price >= 2 * high_total) return "urgent";
    if (gas_price >= high_total) return "high";
    if (gas_price >= medium_total) return "medium";
    return "low";
  } catch (const std::exception& e) {
    fail_open("estimate_priority", e);
    return "medium";
  }
}

json::Value GasOracle::get_fee_history(std::int64_t count) const {
  try {
    json::Array out;
    if (count <= 0) return json::Value(std::move(out));
    // The cast is sound because count is positive by now; a negative one would become a huge size.
    // With 30 entries and a count of 10, the loop starts at index 20.
    const std::size_t n = std::min(history_.size(), static_cast<std::size_t>(count));
    for (std::size_t i = history_.size() - n; i < history_.size(); ++i) {
      const BlockFeeData& d = history_[i];
      json::Object o;
      o.set("height", static_cast<long long>(d.height));
      o.set("gas_used", static_cast<long long>(d.gas_used));
      o.set("gas_limit", static_cast<long long>(d.gas_limit));
      o.set("base_fee", static_cast<long long>(d.base_fee));
      o.set("utilization", d.gas_limit > 0
                               ? utils::round_to_decimals(utilization(d.gas_used, d.gas_limit), 4)
                               : 0.0);
      o.set("tx_count", static_cast<long long>(d.tx_count));
      out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
  } catch (const std::exception& e) {
    fail_open("get_fee_history", e);
    return json::Value(json::Array{});
  }
}

json::Value GasOracle::get_stats() const {
  double sum = 0.0;
  std::size_t counted = 0;
  // Averages the ratios of the blocks, not their gas: 50 of 100 and 300 of 300 give 0.75, where
  // the pooled gas would give 0.875.
  for (const BlockFeeData& d : history_) {
    if (d.gas_limit <= 0) continue;
    sum += utilization(d.gas_used, d.gas_limit);
    ++counted;
  }
  json::Object o;
  o.set("base_fee", static_cast<long long>(base_fee_));
  o.set("history_size", static_cast<unsigned long long>(history_.size()));
  o.set("avg_utilization",
        counted == 0 ? 0.0 : utils::round_to_decimals(sum / static_cast<double>(counted), 4));
  o.set("fee_floor", static_cast<long long>(protocol::GAS_BASE_FEE_FLOOR));
  o.set("fee_ceiling", static_cast<long long>(protocol::GAS_BASE_FEE_CEILING));
  return json::Value(std::move(o));
}

}  // namespace tessaron::chain
