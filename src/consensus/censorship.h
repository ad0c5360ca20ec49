#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/types.h"
#include "utils/insertion_map.h"
#include "utils/json.h"

namespace tessaron::consensus {

// One proposer's inclusion history, kept for the detector's lifetime.
struct ValidatorInclusionRecord {
  crypto::Address address;
  std::vector<double> epoch_rates;  // closed epochs, oldest first, at most 6
  std::int64_t high_fee_exclusions = 0;
  std::int64_t total_blocks_proposed = 0;
  std::int64_t total_txs_included = 0;
  std::int64_t total_txs_available = 0;
  bool flagged = false;
  std::int64_t flag_count = 0;
};

// Judges how many available transactions proposers include: per-epoch
// inclusion rates averaged over the newest three closed epochs, and high-fee
// exclusions over a proposer's life. It only flags; acting on a flag is the
// caller's decision. Counts are taken as they come (saturating at the int64
// bounds rather than overflowing).
class CensorshipDetector {
 public:
  void on_block_produced(const crypto::Address& proposer, std::int64_t included_count,
                         std::int64_t available_count, std::int64_t high_fee_excluded = 0);
  // Closes the open epoch; answers every flagged address once, in order of
  // the records' first report.
  std::vector<crypto::Address> on_epoch_end(std::int64_t epoch);

  // {"address" (40 hex digits, no prefix), "total_blocks", "inclusion_rate",
  // "epoch_rates" (newest 3, oldest first), "high_fee_exclusions", "flagged",
  // "flag_count"}; absent for an address never reported.
  std::optional<utils::json::Value> get_validator_record(const crypto::Address& address) const;
  const ValidatorInclusionRecord* record(const crypto::Address& address) const {
    return records_.find(address);
  }
  // The mean the rate check compares with the minimum: the newest three closed
  // epochs' rates, summed with compensation; absent before three have closed.
  std::optional<double> window_rate(const crypto::Address& address) const;
  void reset_validator(const crypto::Address& address);
  // {"total_validators_tracked", "currently_flagged", "total_flags_ever",
  // "total_blocks_analyzed", "current_epoch"}.
  utils::json::Value get_stats() const;

  std::int64_t current_epoch() const { return current_epoch_; }
  std::int64_t total_blocks_analyzed() const { return total_blocks_analyzed_; }
  std::int64_t total_flagged() const { return total_flagged_; }
  std::size_t tracked_count() const { return records_.size(); }

 private:
  struct EpochTotals {
    std::int64_t included = 0;
    std::int64_t available = 0;
    std::int64_t blocks = 0;
  };
  void flag(ValidatorInclusionRecord& r);

  utils::InsertionMap<crypto::Address, ValidatorInclusionRecord> records_;
  utils::InsertionMap<crypto::Address, EpochTotals> epoch_data_;
  std::int64_t current_epoch_ = 0;
  std::int64_t total_blocks_analyzed_ = 0;
  std::int64_t total_flagged_ = 0;
  std::int64_t currently_flagged_ = 0;
};

}  // namespace tessaron::consensus
