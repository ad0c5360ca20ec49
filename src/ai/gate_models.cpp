/*
 * Builds the default set of risk models and wraps it in a validation gate. The gate takes
 * ownership of the models, and both receive the same clock and networks.
 */
#include "ai/gate_models.h"

namespace tessaron::ai {

DefaultRiskModels::DefaultRiskModels(const utils::Clock& clock, const LearnedNetworks& networks)
    : anomaly_(
          std::make_unique<Autoencoder>(TransactionFeatures::kSize, general_random(), networks)),
      mev_detector_(clock, networks),
      contract_analyzer_(clock, networks),
      stability_guardian_(100, networks) {}

// Unpacks the query into the validator's positional arguments, whose order must be kept, and moves
// the reasons out of the local result to spare a copy.
FallbackScore DefaultRiskModels::fallback_validate(const FallbackQuery& q) {
  FallbackResult r =
      fallback_validator_.validate(q.sender, q.value, q.gas_price, q.gas_limit, q.nonce, q.balance,
                                   q.recipient, q.is_contract, q.block_height);
  return {r.score, std::move(r.reasons)};
}

std::unique_ptr<AIValidationGate> make_validation_gate(GateThresholds thresholds,
                                                       const utils::Clock& clock,
                                                       const LearnedNetworks& networks) {
  return std::make_unique<AIValidationGate>(std::make_unique<DefaultRiskModels>(clock, networks),
                                            thresholds, clock, networks);
}

}  // namespace tessaron::ai
