/*
 * Wraps the concrete networks in adapters for the abstract learned-network interfaces and hands
 * them out through factories. Adapters turn domain inputs into arrays where needed and forward the
 * call. learned_networks picks the compiled or the absent package, and the *_of functions lead
 * back from an interface pointer to the concrete network.
 */
#include "ai/models/package.h"

namespace tessaron::ai::models {

// The optimizer takes its parameters from vae_, so vae_ must stay declared before optimizer_.
VAEAdapter::VAEAdapter() : vae_(std::make_shared<VAE>()), optimizer_(vae_->parameters(), 0.001) {}

double VAEAdapter::compute_anomaly_score(const FloatRows& rows) {
  return vae_->compute_anomaly_score(rows);
}

double VAEAdapter::train_step(const FloatRows& rows) { return vae_->train_step(rows, optimizer_); }

double GraphAdapter::score(const core::Transaction& tx, const ContractGraphView& view) {
  return net_.score(GraphAttentionNet::build_graph_from_tx(tx, view));
}

double TemporalAdapter::score(const core::Transaction& tx, const PendingIndex& pending) {
  if (all_zero(net_.head)) return 0.0;  // skips building the sequence too
  return net_.score(TemporalAttentionNet::extract_sequence_features(tx, pending));
}

double StabilityAdapter::score(std::span<const NetworkMetrics> last_samples) {
  // Skips converting the samples while the head is zero; the result would be 0.0 anyway.
  if (all_zero(net_.head)) return 0.0;
  return net_.score(LSTMAttentionNet::metrics_to_array(last_samples));
}

MetaAdapter::MetaAdapter() : net_(std::make_shared<MetaEnsemble>()) {}

double MetaAdapter::score(const std::map<std::string, double>& components,
                          const std::map<std::string, double>& context) {
  return net_->score(components, context);
}

std::vector<std::pair<std::string, double>> MetaAdapter::get_attention_correlations() {
  return net_->get_attention_correlations();
}

utils::json::Value MetaAdapter::get_contribution_breakdown(
    const std::map<std::string, double>& components) {
  return net_->get_contribution_breakdown(components);
}

// Each factory call builds a new network, so two callers do not share weights or training
// progress.
std::unique_ptr<LearnedVAE> CompiledNetworks::make_vae() const {
  return std::make_unique<VAEAdapter>();
}
std::unique_ptr<LearnedGraphNet> CompiledNetworks::make_graph_attention() const {
  return std::make_unique<GraphAdapter>();
}
std::unique_ptr<LearnedTemporalNet> CompiledNetworks::make_temporal_attention() const {
  return std::make_unique<TemporalAdapter>();
}
std::unique_ptr<LearnedStabilityNet> CompiledNetworks::make_lstm_attention() const {
  return std::make_unique<StabilityAdapter>();
}
std::unique_ptr<LearnedMetaEnsemble> CompiledNetworks::make_meta_ensemble() const {
  return std::make_unique<MetaAdapter>();
}

bool learned_networks_compiled() {
#ifdef TESSARON_NO_LEARNED_NETWORKS
  return false;
#else
  return true;
#endif
}

const LearnedNetworks& learned_networks() {
  // Built once on the first call and kept for the process, so the returned reference stays valid.
  // It holds no networks itself.
  static const CompiledNetworks compiled;
  if (!learned_networks_compiled()) return absent_networks();
  return compiled;
}

// Gives null for a null pointer or another implementation. The result is borrowed: it lasts as
// long as some owner of the VAE does.
VAE* vae_of(LearnedVAE* net) {
  auto* a = dynamic_cast<VAEAdapter*>(net);
  return a == nullptr ? nullptr : &a->vae();
}

// Shares ownership, so the VAE can outlive its adapter.
std::shared_ptr<VAE> shared_vae_of(LearnedVAE* net) {
  auto* a = dynamic_cast<VAEAdapter*>(net);
  return a == nullptr ? nullptr : a->shared();
}

std::shared_ptr<MetaEnsemble> shared_meta_of(LearnedMetaEnsemble* net) {
  auto* a = dynamic_cast<MetaAdapter*>(net);
  return a == nullptr ? nullptr : a->shared();
}

}  // namespace tessaron::ai::models
