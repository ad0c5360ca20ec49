/*
 * Takes network metric samples one at a time and reduces them to a stored alert level, which
 * callers read directly or scaled down as a transaction risk modifier. The detectors are const and
 * work on the samples held, while the static level functions map measured ratios to levels and
 * need no instance. Reading the alert level or the modifier starts no new assessment, so both are
 * as old as the last stored level.
 */
#pragma once
// Stability model: network-wide alert level from a window of metric samples.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ai/learned.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

struct NetworkMetrics {
  double timestamp = 0.0;
  double tx_rate = 0.0;
  double avg_value = 0.0;
  utils::BigInt total_volume = 0;
  std::int64_t unique_senders = 0;
  std::int64_t unique_recipients = 0;
  double avg_gas_price = 0.0;
  std::int64_t mempool_size = 0;
  double block_fullness = 0.0;
  double validator_participation = 0.0;
};

class StabilityGuardian {
 public:
  // Explicit, so a bare number does not silently turn into a guardian; with no arguments the
  // window size is 100.
  explicit StabilityGuardian(std::size_t window_size = 100,
                             const LearnedNetworks& networks = default_networks());

  void update_metrics(const NetworkMetrics& m);
  double assess_network_risk();
  // Scales the stored level without assessing again: a level of 0.5 gives a modifier of 0.15.
  double get_transaction_risk_modifier() const { return alert_level_ * 0.3; }
  void record_new_account();
  utils::json::Value get_stats() const;

  // The five detectors on the samples held now.
  double volume_spike() const;
  double gas_manipulation() const;
  double spam_flood() const;
  double coordinated_activity() const;
  double congestion_attack() const;
  double rule_score() const;

  // Detector levels from their measured ratios, and the weighted rule score of five levels.
  static double volume_level(double ratio);
  static double gas_level(double ratio);
  static double spam_level(double ratio, bool low_value);
  static double congestion_level(double mean_fullness, double mean_mempool);
  static double combine(double volume, double gas, double spam, double coordinated,
                        double congestion);

  double alert_level() const { return alert_level_; }
  double ema_tx_rate() const { return ema_tx_rate_; }
  double ema_value() const { return ema_value_; }
  double ema_gas() const { return ema_gas_; }
  std::size_t history_length() const { return history_.size(); }
  bool neural_active() const { return use_neural_; }

 private:
  std::size_t window_size_;
  std::deque<NetworkMetrics> history_;
  std::size_t new_account_marks_ = 0;  // the window holds marks only, so a capped count is enough
  // The three averages start at zero, so before the first update zero means no data, not a
  // measured value.
  double ema_tx_rate_ = 0.0;
  double ema_value_ = 0.0;
  double ema_gas_ = 0.0;
  double ema_alpha_ = 0.1;
  double alert_level_ = 0.0;
  // Sole ownership, which also makes the guardian non-copyable.
  std::unique_ptr<LearnedStabilityNet> net_;
  bool use_neural_ = false;
  std::int64_t neural_threshold_ = 200;
  std::int64_t assessment_count_ = 0;
  std::int64_t neural_errors_ = 0;
  std::int64_t consecutive_failures_ = 0;
};

}  // namespace tessaron::ai
