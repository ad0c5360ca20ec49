#pragma once
// The learned-network package of this build: the six networks behind the factories the risk
// models and the gate call. A build configured with TESSARON_LEARNED_NETWORKS=OFF answers
// absent for every factory, as ai::absent_networks() does.

#include <memory>

#include "ai/engine/optim.h"
#include "ai/learned.h"
#include "ai/models/graph_attention.h"
#include "ai/models/lstm_attention.h"
#include "ai/models/meta_ensemble.h"
#include "ai/models/temporal_attention.h"
#include "ai/models/vae.h"

namespace tessaron::ai::models {

// The anomaly model's VAE with its own Adam (learning rate 0.001).
class VAEAdapter final : public LearnedVAE {
 public:
  VAEAdapter();
  double compute_anomaly_score(const FloatRows& rows) override;
  double train_step(const FloatRows& rows) override;
  VAE& vae() { return *vae_; }
  std::shared_ptr<VAE> shared() const { return vae_; }

 private:
  std::shared_ptr<VAE> vae_;
  engine::Adam optimizer_;
};

class GraphAdapter final : public LearnedGraphNet {
 public:
  double score(const core::Transaction& tx, const ContractGraphView& view) override;
  GraphAttentionNet& net() { return net_; }

 private:
  GraphAttentionNet net_;
};

class TemporalAdapter final : public LearnedTemporalNet {
 public:
  double score(const core::Transaction& tx, const PendingIndex& pending) override;
  TemporalAttentionNet& net() { return net_; }

 private:
  TemporalAttentionNet net_;
};

class StabilityAdapter final : public LearnedStabilityNet {
 public:
  double score(std::span<const NetworkMetrics> last_samples) override;
  LSTMAttentionNet& net() { return net_; }

 private:
  LSTMAttentionNet net_;
};

class MetaAdapter final : public LearnedMetaEnsemble {
 public:
  MetaAdapter();
  bool is_ready() const override { return net_->is_ready(); }
  double score(const std::map<std::string, double>& components,
               const std::map<std::string, double>& context) override;
  std::vector<std::pair<std::string, double>> get_attention_correlations() override;
  utils::json::Value get_contribution_breakdown(
      const std::map<std::string, double>& components) override;
  std::int64_t training_steps() const override { return net_->training_steps(); }
  MetaEnsemble& net() { return *net_; }
  std::shared_ptr<MetaEnsemble> shared() const { return net_; }

 private:
  std::shared_ptr<MetaEnsemble> net_;
};

class CompiledNetworks final : public LearnedNetworks {
 public:
  std::unique_ptr<LearnedVAE> make_vae() const override;
  std::unique_ptr<LearnedGraphNet> make_graph_attention() const override;
  std::unique_ptr<LearnedTemporalNet> make_temporal_attention() const override;
  std::unique_ptr<LearnedStabilityNet> make_lstm_attention() const override;
  std::unique_ptr<LearnedMetaEnsemble> make_meta_ensemble() const override;
};

// The package the node hands to make_validation_gate: the compiled networks, or the absent
// package in a build without them.
const LearnedNetworks& learned_networks();
bool learned_networks_compiled();

// The VAE behind an anomaly model's network, when it is ours (the training toolkit trains it).
VAE* vae_of(LearnedVAE* net);
std::shared_ptr<VAE> shared_vae_of(LearnedVAE* net);
// The meta-ensemble behind the gate's, when it is ours.
std::shared_ptr<MetaEnsemble> shared_meta_of(LearnedMetaEnsemble* net);

}  // namespace tessaron::ai::models
