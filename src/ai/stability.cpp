/*
 * Rates network risk from a sliding window of metrics. update_metrics feeds the window and the
 * moving averages; five rules compare recent records with older ones or with those averages, and
 * combine weighs their levels into one score. assess_network_risk blends that score with the
 * learned network when it is in use and falls back to the rules when it throws. Metrics must be
 * recorded first, since rules with too little history return 0.0.
 */
#include "ai/stability.h"

#include <algorithm>
#include <exception>

#include "ai/exact.h"
#include "utils/logging.h"

namespace tessaron::ai {

namespace {
utils::Logger& logger() { return utils::get_logger("ai.stability"); }
}  // namespace

StabilityGuardian::StabilityGuardian(std::size_t window_size, const LearnedNetworks& networks)
    : window_size_(window_size) {
  // net_ can be empty, which is why it is tested before each use; assessment then rests on the
  // rules.
  net_ = build_optional<LearnedStabilityNet>([&] { return networks.make_lstm_attention(); });
}

void StabilityGuardian::update_metrics(const NetworkMetrics& m) {
  history_.push_back(m);
  while (history_.size() > window_size_) history_.pop_front();
  // The weight of the old value is fixed at 0.9, so the two weights add up to 1 only while
  // ema_alpha_ is 0.1; change them together.
  ema_tx_rate_ = ema_alpha_ * m.tx_rate + 0.9 * ema_tx_rate_;
  ema_value_ = ema_alpha_ * m.avg_value + 0.9 * ema_value_;
  ema_gas_ = ema_alpha_ * m.avg_gas_price + 0.9 * ema_gas_;
}

void StabilityGuardian::record_new_account() {
  if (new_account_marks_ < window_size_) ++new_account_marks_;
}

// Compares the latest five records with the five before them, so it needs ten. Volumes are summed
// as big integers, which cannot overflow: 600 after 100 is a ratio of 6 and gives 0.6.
double StabilityGuardian::volume_spike() const {
  std::size_t n = history_.size();
  if (n < 10) return 0.0;
  utils::BigInt recent = 0;
  utils::BigInt older = 0;
  for (std::size_t i = n - 5; i < n; ++i) recent += history_[i].total_volume;
  for (std::size_t i = n - 10; i < n - 5; ++i) older += history_[i].total_volume;
  // Avoids dividing by zero; after five records without volume, the ratio is the recent volume
  // itself.
  if (older == 0) older = 1;
  return volume_level(exact_quotient(recent, older));
}

// Tested from the highest limit down with strict comparisons, so a ratio of exactly 10 gives 0.6.
double StabilityGuardian::volume_level(double ratio) {
  if (ratio > 10) return 0.9;
  if (ratio > 5) return 0.6;
  if (ratio > 3) return 0.3;
  return 0.0;
}

double StabilityGuardian::gas_level(double ratio) {
  if (ratio > 20) return 0.8;
  if (ratio > 10) return 0.5;
  if (ratio > 5) return 0.3;
  return 0.0;
}

// The top level also needs low values: a ratio of 12 without them gives 0.4.
double StabilityGuardian::spam_level(double ratio, bool low_value) {
  if (ratio > 10 && low_value) return 0.9;
  if (ratio > 5) return 0.4;
  if (ratio > 3) return 0.2;
  return 0.0;
}

// Both conditions must hold: a fullness of 0.99 with a mempool of 800 gives 0.0.
double StabilityGuardian::congestion_level(double mean_fullness, double mean_mempool) {
  if (mean_fullness > 0.95 && mean_mempool > 5000) return 0.7;
  if (mean_fullness > 0.9 && mean_mempool > 1000) return 0.4;
  return 0.0;
}

// The weights add up to 1. With each rule at its highest level the sum is 0.225 + 0.16 + 0.18 +
// 0.14 + 0.105 = 0.81.
double StabilityGuardian::combine(double volume, double gas, double spam, double coordinated,
                                  double congestion) {
  utils::NeumaierSum s;
  s.add(0.25 * volume);
  s.add(0.2 * gas);
  s.add(0.2 * spam);
  s.add(0.2 * coordinated);
  s.add(0.15 * congestion);
  return s.result();
}

double StabilityGuardian::gas_manipulation() const {
  if (history_.size() < 5 || ema_gas_ == 0.0) return 0.0;
  // The floor of 1.0 keeps tiny averages from inflating the ratio: a price of 4 against an average
  // of 0.5 counts as 4, not 8.
  return gas_level(history_.back().avg_gas_price / std::max(ema_gas_, 1.0));
}

double StabilityGuardian::spam_flood() const {
  std::size_t n = history_.size();
  if (n < 5 || ema_tx_rate_ == 0.0) return 0.0;
  utils::NeumaierSum sum;
  bool low_value = true;
  for (std::size_t i = n - 5; i < n; ++i) {
    sum.add(history_[i].tx_rate);
    // One record with an average value of 100 or more clears the flag for all five.
    low_value = low_value && history_[i].avg_value < 100;
  }
  return spam_level((sum.result() / 5.0) / std::max(ema_tx_rate_, 1.0), low_value);
}

double StabilityGuardian::coordinated_activity() const {
  std::size_t n = history_.size();
  if (n < 5) return 0.0;
  for (std::size_t i = n - 3; i < n; ++i) {
    const NetworkMetrics& m = history_[i];
    // The sender test also guards the division. One match among the last three records is enough:
    // a rate of 44 from 4 senders is 11 each.
    if (m.tx_rate > 0 && m.unique_senders > 0 &&
        m.tx_rate / static_cast<double>(m.unique_senders) > 10) {
      return 0.7;
    }
  }
  // The mark count stops at window_size_, so this level needs a window of at least 51.
  return new_account_marks_ > 50 ? 0.5 : 0.0;
}

double StabilityGuardian::congestion_attack() const {
  std::size_t n = history_.size();
  if (n < 5) return 0.0;
  utils::NeumaierSum fullness;
  utils::BigInt mempool = 0;
  for (std::size_t i = n - 5; i < n; ++i) {
    fullness.add(history_[i].block_fullness);
    mempool += history_[i].mempool_size;
  }
  double mean_fullness = fullness.result() / 5.0;
  double mean_mempool = exact_quotient(mempool, utils::BigInt(5));
  return congestion_level(mean_fullness, mean_mempool);
}

double StabilityGuardian::rule_score() const {
  return combine(volume_spike(), gas_manipulation(), spam_flood(), coordinated_activity(),
                 congestion_attack());
}

double StabilityGuardian::assess_network_risk() {
  // Returns early without touching alert_level_ or the assessment count. With three or four
  // records each rule still yields 0.0.
  if (history_.size() < 3) return 0.0;
  double rule = rule_score();
  if (use_neural_ && net_) {
    try {
      std::size_t k = std::min<std::size_t>(50, history_.size());
      std::vector<NetworkMetrics> last(history_.end() - static_cast<std::ptrdiff_t>(k),
                                       history_.end());
      // For example, a network score of 0.8 and a rule score of 0.4 give 0.56 + 0.12 = 0.68.
      alert_level_ = std::min(0.7 * net_->score(last) + 0.3 * rule, 1.0);
      consecutive_failures_ = 0;
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("LSTM scoring error (neural fallback): %s", e.what()));
      alert_level_ = std::min(rule, 1.0);
      ++neural_errors_;
      if (++consecutive_failures_ > 10) use_neural_ = false;
    }
  } else {
    alert_level_ = std::min(rule, 1.0);
  }
  ++assessment_count_;
  // The score is already set at this point, so a switch made here takes effect from the next
  // assessment.
  if (assessment_count_ >= neural_threshold_ && net_) use_neural_ = true;
  return alert_level_;
}

// alert_level is the value of the last assessment; nothing is recomputed here.
utils::json::Value StabilityGuardian::get_stats() const {
  utils::json::Object o;
  o.set("alert_level", alert_level_);
  o.set("ema_tx_rate", ema_tx_rate_);
  o.set("ema_value", ema_value_);
  o.set("ema_gas", ema_gas_);
  o.set("history_length", static_cast<unsigned long long>(history_.size()));
  o.set("neural_active", use_neural_);
  o.set("neural_errors", static_cast<long long>(neural_errors_));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::ai
