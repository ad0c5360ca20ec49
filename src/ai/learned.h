#pragma once
// The optional learned networks. A build without them hands every model the absent package,
// whose factories answer nullptr; each model then scores by its rules alone. Every call into a
// network may throw; the models catch, count and fall back.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

struct NetworkMetrics;
class PendingIndex;

// Row-major rows of 32-bit floats.
using FloatRows = std::vector<std::vector<float>>;

// Variational autoencoder over the normalised 35 features (latent size 8). It owns its
// optimiser (Adam, learning rate 0.001) over its parameters.
class LearnedVAE {
 public:
  virtual ~LearnedVAE() = default;
  virtual double compute_anomaly_score(const FloatRows& rows) = 0;
  virtual double train_step(const FloatRows& rows) = 0;
};

// What the contract model knows, as the graph network reads it.
struct AccountRecord {
  std::int64_t nonce = 0;
  utils::BigInt balance = 0;
  std::int64_t code_size = 0;
  double first_seen = 0.0;
  utils::BigInt total_value_sent = 0;
};
struct ContractGraphView {
  const utils::InsertionMap<utils::Bytes, std::vector<utils::Bytes>, utils::BytesHash>& call_graph;
  const utils::InsertionMap<utils::Bytes, std::int64_t, utils::BytesHash>& interaction_count;
  const utils::InsertionMap<utils::Bytes, double, utils::BytesHash>& known_contracts;
  const utils::InsertionMap<utils::Bytes, AccountRecord, utils::BytesHash>*
      account_lookup;  // nullptr when none is held
};

// Graph attention network (node size 8, hidden size 64): builds the graph of a transaction
// from the view and scores it.
class LearnedGraphNet {
 public:
  virtual ~LearnedGraphNet() = default;
  virtual double score(const core::Transaction& tx, const ContractGraphView& view) = 0;
};

// Temporal attention network (10 features per transaction, model size 64) over the sequence
// built from a transaction and the pending entries to its recipient.
class LearnedTemporalNet {
 public:
  virtual ~LearnedTemporalNet() = default;
  virtual double score(const core::Transaction& tx, const PendingIndex& pending) = 0;
};

// Recurrent attention network (9 inputs, hidden size 32) over the last 50 metric samples.
class LearnedStabilityNet {
 public:
  virtual ~LearnedStabilityNet() = default;
  virtual double score(std::span<const NetworkMetrics> last_samples) = 0;
};

// Learned combination of the four component scores; built and called by the gate inside a
// deterministic scope seeded with 42.
class LearnedMetaEnsemble {
 public:
  virtual ~LearnedMetaEnsemble() = default;
  virtual bool is_ready() const = 0;
  // components: tad, msad, scra, esg; context: tx_type, value_log, sender_nonce,
  // sender_reputation, is_contract, gas_price_ratio.
  virtual double score(const std::map<std::string, double>& components,
                       const std::map<std::string, double>& context) = 0;
  // Model pair text to weight, in the network's order.
  virtual std::vector<std::pair<std::string, double>> get_attention_correlations() = 0;
  virtual utils::json::Value get_contribution_breakdown(
      const std::map<std::string, double>& components) = 0;
  virtual std::int64_t training_steps() const = 0;
};

// The package. Each factory may answer nullptr ("absent"); an exception while building counts
// as absent too.
class LearnedNetworks {
 public:
  virtual ~LearnedNetworks() = default;
  virtual std::unique_ptr<LearnedVAE> make_vae() const { return nullptr; }
  virtual std::unique_ptr<LearnedGraphNet> make_graph_attention() const { return nullptr; }
  virtual std::unique_ptr<LearnedTemporalNet> make_temporal_attention() const { return nullptr; }
  virtual std::unique_ptr<LearnedStabilityNet> make_lstm_attention() const { return nullptr; }
  virtual std::unique_ptr<LearnedMetaEnsemble> make_meta_ensemble() const { return nullptr; }
};

// The package whose every factory answers absent: tests and the golden cases select it, and a
// build configured with TESSARON_LEARNED_NETWORKS=OFF hands it to the node.
const LearnedNetworks& absent_networks();
// What a model or gate takes when handed no package: the absent one, since the networks live in
// a module above this one. The node hands ai::models::learned_networks() explicitly.
const LearnedNetworks& default_networks();

// Builds through a factory, treating a throw as absent.
template <class T, class F>
std::unique_ptr<T> build_optional(F&& make) {
  try {
    return make();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tessaron::ai
