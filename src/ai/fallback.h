/*
 * Declares a validator that judges transactions against bounded histories it keeps in memory, and
 * the result it returns. Validation and recording are separate calls, so only recorded
 * transactions shape later scores.
 */
#pragma once
// Rule-based scorer used while the models are switched off.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

// A result in which no rule fired keeps score 0 and an empty reason list.
struct FallbackResult {
  double score = 0.0;
  std::vector<std::string> reasons;
  std::string tier = "fallback";
  utils::json::Value to_dict() const;
};

class FallbackValidator {
 public:
  static constexpr std::size_t kGasHistory = 1000;
  static constexpr std::size_t kMaxSenders = 10000;
  static constexpr std::size_t kRecent = 100;
  // Must stay at or below kRecent to have full effect, since no more entries than that are stored.
  static constexpr std::size_t kPatternLookback = 50;

  FallbackResult validate(const utils::Bytes& sender, const utils::BigInt& value,
                          std::int64_t gas_price, std::int64_t gas_limit, std::int64_t nonce,
                          const utils::BigInt& balance, const utils::Bytes& recipient,
                          bool is_contract, std::int64_t block_height);
  void record_transaction(const utils::Bytes& sender, const utils::Bytes& recipient,
                          std::int64_t gas_price, std::int64_t block_height);
  utils::json::Value get_stats() const;

  std::int64_t median_gas() const { return median_gas_; }
  std::size_t tracked_senders() const { return activity_.size(); }

 private:
  struct Recent {
    utils::Bytes sender;
    utils::Bytes recipient;
    std::int64_t gas_price = 0;
    std::int64_t block_height = 0;
  };
  // Arrival order, needed to know which price to evict; sorted_gas_ holds the same prices by size
  // for the median.
  std::deque<std::int64_t> gas_history_;
  std::vector<std::int64_t> sorted_gas_;  // kept sorted by insert and erase
  // Starting value until the first record replaces it; the gas rule then fires above 210000.
  std::int64_t median_gas_ = 21000;
  // Recent block heights per sender, pruned only when that sender is recorded again.
  utils::InsertionMap<utils::Bytes, std::vector<std::int64_t>, utils::BytesHash> activity_;
  std::deque<Recent> recent_;
  std::int64_t total_validated_ = 0;
  std::int64_t flagged_ = 0;
};

}  // namespace tessaron::ai
