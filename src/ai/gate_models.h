/*
 * Adapts the concrete risk models to the interfaces the validation gate calls. DefaultRiskModels
 * owns one model of each kind and answers by forwarding to the one concerned, while
 * AutoencoderModel does the same for the anomaly network it holds by pointer. Scores pass through
 * without being combined or rescaled, so a change in scoring belongs in the models themselves.
 */
#pragma once
// The node's risk models behind the gate: the anomaly autoencoder, the MEV, contract and
// stability models and the rule-based fallback scorer.

#include <memory>

#include "ai/anomaly.h"
#include "ai/contract.h"
#include "ai/fallback.h"
#include "ai/learned.h"
#include "ai/mev.h"
#include "ai/stability.h"
#include "ai/validation_gate.h"
#include "utils/clock.h"

namespace tessaron::ai {

class AutoencoderModel final : public AnomalyModel {
 public:
  // Takes sole ownership. The pointer must not be null, because the methods dereference it without
  // a check.
  explicit AutoencoderModel(std::unique_ptr<Autoencoder> net) : net_(std::move(net)) {}
  double compute_anomaly_score(const TransactionFeatures& f) override {
    return net_->compute_anomaly_score(f);
  }
  void train_step(const std::vector<std::vector<double>>& batch, double lr) override {
    net_->train_step(batch, lr);
  }
  bool trained() const override { return net_->trained(); }
  double mean_error() const override { return net_->mean_error(); }
  utils::json::Value get_stats() const override { return net_->get_stats(); }
  LearnedVAE* network() override { return net_->network(); }
  Autoencoder& net() { return *net_; }

 private:
  std::unique_ptr<Autoencoder> net_;
};

// Holds its models by value, so they live exactly as long as this object and references from the
// accessors must not outlive it.
class DefaultRiskModels final : public RiskModels {
 public:
  explicit DefaultRiskModels(const utils::Clock& clock = utils::system_clock(),
                             const LearnedNetworks& networks = default_networks());

  AnomalyModel& anomaly_detector() override { return anomaly_; }
  double stability_risk_modifier() override {
    return stability_guardian_.get_transaction_risk_modifier();
  }
  double mev_score(const core::Transaction& tx, const PendingIndex& pending) override {
    return mev_detector_.analyze_transaction(tx, pending);
  }
  double contract_score(const core::Transaction& tx) override {
    return contract_analyzer_.analyze_transaction(tx);
  }
  // Only the contract analyzer receives account data; the other models are not told. The fourth
  // argument is fixed at 0 because the interface supplies just nonce and balance.
  void update_account_data(const utils::Bytes& address, std::int64_t nonce,
                           const utils::BigInt& balance) override {
    contract_analyzer_.update_account_data(address, nonce, balance, 0);
  }
  FallbackScore fallback_validate(const FallbackQuery& q) override;
  utils::json::Value mev_stats() const override { return mev_detector_.get_stats(); }
  utils::json::Value contract_stats() const override { return contract_analyzer_.get_stats(); }
  utils::json::Value stability_stats() const override { return stability_guardian_.get_stats(); }
  utils::json::Value fallback_stats() const override { return fallback_validator_.get_stats(); }

  // These accessors give the concrete types, for calls the RiskModels interface does not offer.
  // autoencoder looks through the adapter to the network wrapper.
  Autoencoder& autoencoder() { return anomaly_.net(); }
  MEVDetector& mev_detector() { return mev_detector_; }
  ContractAnalyzer& contract_analyzer() { return contract_analyzer_; }
  StabilityGuardian& stability_guardian() { return stability_guardian_; }
  FallbackValidator& fallback_validator() { return fallback_validator_; }

 private:
  AutoencoderModel anomaly_;
  MEVDetector mev_detector_;
  ContractAnalyzer contract_analyzer_;
  StabilityGuardian stability_guardian_;
  FallbackValidator fallback_validator_;
};

// A gate over the node's models, built in the gate's order.
std::unique_ptr<AIValidationGate> make_validation_gate(
    GateThresholds thresholds = {}, const utils::Clock& clock = utils::system_clock(),
    const LearnedNetworks& networks = default_networks());

}  // namespace tessaron::ai
