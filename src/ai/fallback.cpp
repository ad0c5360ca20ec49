/*
 * Scores a transaction with fixed rules against recently recorded traffic. validate() reads the
 * median gas price, the sender's heights and the recent list, but changes only the counters.
 * record_transaction() maintains that history and must be called separately; a transaction
 * recorded before it is validated counts towards its own burst check.
 */
#include "ai/fallback.h"

#include <algorithm>

#include "ai/exact.h"

namespace tessaron::ai {

utils::json::Value FallbackResult::to_dict() const {
  utils::json::Object o;
  o.set("score", score);
  utils::json::Array r;
  for (const auto& s : reasons) r.emplace_back(s);
  o.set("reasons", utils::json::Value(std::move(r)));
  o.set("tier", tier);
  return utils::json::Value(std::move(o));
}

FallbackResult FallbackValidator::validate(const utils::Bytes& sender, const utils::BigInt& value,
                                           std::int64_t gas_price, std::int64_t /*gas_limit*/,
                                           std::int64_t nonce, const utils::BigInt& balance,
                                           const utils::Bytes& recipient, bool /*is_contract*/,
                                           std::int64_t block_height) {
  FallbackResult r;
  // The score is the highest level fired, not a sum, while reasons lists every rule that fired.
  auto fire = [&](double level, const char* name) {
    r.score = std::max(r.score, level);
    r.reasons.emplace_back(name);
  };
  if (median_gas_ > 0 &&
      static_cast<__int128>(gas_price) > static_cast<__int128>(median_gas_) * 10) {
    fire(0.9, "gas_spike");
  }
  // A positive balance also keeps the divisor nonzero. With a balance of 1000, a value of 801
  // fires and 800 does not.
  if (balance > 0 && exact_quotient(value, balance) > 0.8) fire(0.86, "balance_drain");
  if (nonce == 0 && balance > 0 && int_greater(value, exact_to_double(balance) * 0.3)) {
    fire(0.86, "new_account_high_value");
  }
  if (const auto* heights = activity_.find(sender)) {
    // At height 100, records from height 90 upwards count, and the fifth one fires the rule.
    __int128 cutoff = static_cast<__int128>(block_height) - 10;
    std::size_t n = 0;
    for (std::int64_t h : *heights) n += h >= cutoff;
    if (n >= 5) fire(0.9, "sender_burst");
  }
  double mev = 0.0;
  std::size_t looked = 0;
  // Scans newest first, and skipped entries use up the lookback too. The first match above ratio 2
  // decides, even if an older one is higher.
  for (auto it = recent_.rbegin(); it != recent_.rend() && looked < kPatternLookback;
       ++it, ++looked) {
    if (it->recipient != recipient || it->sender == sender) continue;
    if (gas_price <= 0 || it->gas_price <= 0) continue;
    double ratio = static_cast<double>(gas_price) / static_cast<double>(it->gas_price);
    if (ratio > 5.0) {
      mev = 0.9;
      break;
    }
    if (ratio > 2.0) {
      mev = 0.87;
      break;
    }
  }
  if (mev > 0) fire(mev, "mev_pattern");
  ++total_validated_;
  // Every level above is at least 0.86, so a single fired rule flags the transaction.
  if (r.score >= 0.85) ++flagged_;
  r.score = std::min(r.score, 1.0);
  return r;
}

void FallbackValidator::record_transaction(const utils::Bytes& sender,
                                           const utils::Bytes& recipient, std::int64_t gas_price,
                                           std::int64_t block_height) {
  gas_history_.push_back(gas_price);
  sorted_gas_.insert(std::upper_bound(sorted_gas_.begin(), sorted_gas_.end(), gas_price),
                     gas_price);
  if (gas_history_.size() > kGasHistory) {
    std::int64_t old = gas_history_.front();
    gas_history_.pop_front();
    // Any equal entry may go, as duplicates are interchangeable; both containers keep the same
    // values.
    sorted_gas_.erase(std::lower_bound(sorted_gas_.begin(), sorted_gas_.end(), old));
  }
  std::size_t n = sorted_gas_.size();
  if (n % 2 == 1) {
    median_gas_ = sorted_gas_[n / 2];
  } else {
    __int128 s = static_cast<__int128>(sorted_gas_[n / 2 - 1]) + sorted_gas_[n / 2];
    __int128 q = s / 2;
    // Division truncates towards zero, so a sum of -3 gives -1 and is corrected to -2.
    if (s % 2 != 0 && s < 0) q -= 1;  // floor division
    median_gas_ = static_cast<std::int64_t>(q);
  }

  auto& heights = activity_[sender];
  heights.push_back(block_height);
  // Twenty blocks are kept, more than the ten validate() looks back.
  __int128 keep_from = static_cast<__int128>(block_height) - 20;
  heights.erase(
      std::remove_if(heights.begin(), heights.end(), [&](std::int64_t h) { return h < keep_from; }),
      heights.end());
  if (activity_.size() > kMaxSenders) activity_.pop_front();

  recent_.push_back(Recent{sender, recipient, gas_price, block_height});
  if (recent_.size() > kRecent) recent_.pop_front();
}

utils::json::Value FallbackValidator::get_stats() const {
  utils::json::Object o;
  o.set("total_validated", static_cast<long long>(total_validated_));
  o.set("flagged", static_cast<long long>(flagged_));
  // The minimum divisor of 1 makes the rate 0 before the first validation.
  o.set("flagged_rate", exact_quotient(flagged_, std::max<std::int64_t>(total_validated_, 1)));
  o.set("median_gas", static_cast<long long>(median_gas_));
  o.set("tracked_senders", static_cast<unsigned long long>(activity_.size()));
  o.set("gas_history_size", static_cast<unsigned long long>(gas_history_.size()));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::ai
