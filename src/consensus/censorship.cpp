/*
 * Measures how many of the available transactions block proposers include, and flags those whose
 * average stays too low or who leave out too many high-fee ones. Each block adds to a lasting
 * record and to the totals of the running epoch. The end of an epoch turns those totals into one
 * rate per proposer, judges the records and empties the totals. An address with epoch totals has a
 * record too, since both are made together, and the epoch step relies on that.
 */
#include "consensus/censorship.h"

#include <algorithm>
#include <cstdlib>

#include "protocol/consensus.h"
#include "utils/numeric.h"

namespace tessaron::consensus {

namespace json = utils::json;

namespace {

constexpr std::size_t kWindow = static_cast<std::size_t>(protocol::CENSORSHIP_WINDOW_EPOCHS);
// Twice as many rates are kept as a verdict reads.
constexpr std::size_t kHistory = 2 * kWindow;

// Sticks at the limit instead of wrapping: INT64_MAX plus 1 stays INT64_MAX. A sum overflows only
// if both numbers have the same sign, so the sign of b tells which limit applies.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// num / max(den, 1) as the double nearest the exact quotient.
double rate(std::int64_t num, std::int64_t den) {
  den = std::max<std::int64_t>(den, 1);
  // Integers below 2^53 convert to double exactly, so one division rounds once. Larger ones would
  // be rounded in the conversion and again in the division, hence the BigInt path.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (num > -kExact && num < kExact && den < kExact) {
    return static_cast<double>(num) / static_cast<double>(den);
  }
  return utils::quotient_to_double(utils::BigInt(num), utils::BigInt(den));
}

// Needs at least kWindow rates; with fewer, the unsigned subtraction would wrap. Both callers test
// the size first. The compensated sum limits the rounding error.
double mean_of_newest(const std::vector<double>& rates) {
  utils::NeumaierSum sum;
  for (std::size_t i = rates.size() - kWindow; i < rates.size(); ++i) sum.add(rates[i]);
  return sum.result() / static_cast<double>(kWindow);
}

}  // namespace

void CensorshipDetector::on_block_produced(const crypto::Address& proposer,
                                           std::int64_t included_count,
                                           std::int64_t available_count,
                                           std::int64_t high_fee_excluded) {
  auto [r, fresh] = records_.try_emplace(proposer);
  if (fresh) r.address = proposer;
  r.total_blocks_proposed = saturating_add(r.total_blocks_proposed, 1);
  r.total_txs_included = saturating_add(r.total_txs_included, included_count);
  r.total_txs_available = saturating_add(r.total_txs_available, available_count);
  r.high_fee_exclusions = saturating_add(r.high_fee_exclusions, high_fee_excluded);

  // Created with the first block a proposer makes in an epoch, so a validator without a block gets
  // no rate for it.
  EpochTotals& e = epoch_data_[proposer];
  e.included = saturating_add(e.included, included_count);
  e.available = saturating_add(e.available, available_count);
  e.blocks = saturating_add(e.blocks, 1);
  total_blocks_analyzed_ = saturating_add(total_blocks_analyzed_, 1);
}

// Counts only the step from unflagged to flagged. currently_flagged_ must match the number of
// records with the flag set, so code that clears the flag has to lower it.
void CensorshipDetector::flag(ValidatorInclusionRecord& r) {
  if (r.flagged) return;
  r.flagged = true;
  r.flag_count = saturating_add(r.flag_count, 1);
  total_flagged_ = saturating_add(total_flagged_, 1);
  ++currently_flagged_;
}

// Returns the addresses that fail a test at this epoch's end, including those flagged earlier.
std::vector<crypto::Address> CensorshipDetector::on_epoch_end(std::int64_t epoch) {
  current_epoch_ = epoch;
  for (const auto& [address, totals] : epoch_data_) {
    std::vector<double>& rates = records_.find(address)->epoch_rates;
    rates.push_back(rate(totals.included, totals.available));
    // One rate is added per call, so dropping the oldest one keeps the bound.
    if (rates.size() > kHistory) rates.erase(rates.begin());
  }

  std::vector<crypto::Address> flagged;
  // Covers all records, so a validator that proposed nothing is judged again on its older rates.
  for (auto& [address, r] : records_) {
    bool listed = false;
    if (r.epoch_rates.size() >= kWindow) {
      if (mean_of_newest(r.epoch_rates) < protocol::CENSORSHIP_MIN_INCLUSION_RATE) {
        flag(r);
        flagged.push_back(address);
        listed = true;
      } else if (r.flagged) {
        r.flagged = false;
        --currently_flagged_;
      }
    }
    // Needs no full window of rates. The listed mark keeps an address that fails both tests from
    // being returned twice.
    if (r.high_fee_exclusions > protocol::CENSORSHIP_HIGH_FEE_EXCLUSION && !listed) {
      flag(r);
      flagged.push_back(address);
    }
  }
  epoch_data_.clear();
  return flagged;
}

// Empty for an unknown address and also while there are too few rates to judge.
std::optional<double> CensorshipDetector::window_rate(const crypto::Address& address) const {
  const ValidatorInclusionRecord* r = records_.find(address);
  if (r == nullptr || r->epoch_rates.size() < kWindow) return std::nullopt;
  return mean_of_newest(r->epoch_rates);
}

std::optional<json::Value> CensorshipDetector::get_validator_record(
    const crypto::Address& address) const {
  const ValidatorInclusionRecord* r = records_.find(address);
  if (r == nullptr) return std::nullopt;
  json::Array rates;
  const std::size_t from = r->epoch_rates.size() > kWindow ? r->epoch_rates.size() - kWindow : 0;
  for (std::size_t i = from; i < r->epoch_rates.size(); ++i) rates.emplace_back(r->epoch_rates[i]);
  json::Object o;
  o.set("address", json::Value(address.to_hex()));
  o.set("total_blocks", json::Value(static_cast<long long>(r->total_blocks_proposed)));
  // Taken over the lifetime totals, so it can differ from the recent epoch rates beside it.
  o.set("inclusion_rate", json::Value(rate(r->total_txs_included, r->total_txs_available)));
  o.set("epoch_rates", json::Value(std::move(rates)));
  o.set("high_fee_exclusions", json::Value(static_cast<long long>(r->high_fee_exclusions)));
  o.set("flagged", json::Value(r->flagged));
  o.set("flag_count", json::Value(static_cast<long long>(r->flag_count)));
  return json::Value(std::move(o));
}

// Lifetime totals and flag_count stay. With the rates gone, a full window has to build up before a
// low average can flag the validator again. Totals of the running epoch stay too and supply the
// first new rate.
void CensorshipDetector::reset_validator(const crypto::Address& address) {
  ValidatorInclusionRecord* r = records_.find(address);
  if (r == nullptr) return;
  if (r->flagged) --currently_flagged_;
  r->flagged = false;
  r->high_fee_exclusions = 0;
  r->epoch_rates.clear();
}

json::Value CensorshipDetector::get_stats() const {
  json::Object o;
  o.set("total_validators_tracked", json::Value(static_cast<unsigned long long>(records_.size())));
  o.set("currently_flagged", json::Value(static_cast<long long>(currently_flagged_)));
  o.set("total_flags_ever", json::Value(static_cast<long long>(total_flagged_)));
  o.set("total_blocks_analyzed", json::Value(static_cast<long long>(total_blocks_analyzed_)));
  o.set("current_epoch", json::Value(static_cast<long long>(current_epoch_)));
  return json::Value(std::move(o));
}

}  // namespace tessaron::consensus
