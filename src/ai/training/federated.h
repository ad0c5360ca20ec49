#pragma once
// Federated averaging: nodes that train copies of one model share their weight changes (each
// tensor's change clipped to a norm), and a node averages received changes with weights that
// favour fresh and well-fed ones. Received changes are outside input: they are clipped like
// local ones, refused when not finite, skipped where their shape differs from the model's.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/model.h"
#include "ai/engine/state.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai::training {

struct ModelDelta {
  std::string model_name;
  engine::StateDict delta;
  std::int64_t version = 0;
  double timestamp = 0.0;
  std::string node_id;
  std::int64_t num_samples = 0;
};

class FederatedAverager {
 public:
  static constexpr std::size_t kMaxPending = 50;

  explicit FederatedAverager(std::string node_id = "local",
                             const utils::Clock& clock = utils::system_clock());

  void snapshot_model(const std::string& name, const engine::Model& model);
  std::optional<ModelDelta> compute_delta(const std::string& name, const engine::Model& model);
  // False when the delta is this node's own or holds a non-finite value; otherwise it is
  // queued (newest 50 kept) with every change clipped to max_delta_norm.
  bool receive_delta(ModelDelta delta);
  bool apply_federated_average(const std::string& name, engine::Model& model);

  static utils::Bytes serialize_delta(const ModelDelta& delta);
  // Throws std::invalid_argument for bytes that do not decode or hold an array that is not
  // float64.
  ModelDelta deserialize_delta(utils::ByteView data, const std::string& model_name,
                               std::int64_t version, const std::string& node_id,
                               std::int64_t num_samples) const;
  utils::json::Value get_stats() const;

  // Normalised weights the pending deltas of a model would get now (dropped ones left out),
  // in pending order.
  std::vector<double> average_weights(const std::string& name) const;
  const std::deque<ModelDelta>& pending() const { return pending_; }
  std::int64_t round() const { return round_; }
  const std::string& node_id() const { return node_id_; }

  double staleness_decay = 0.9;
  std::size_t min_peers_for_average = 1;
  double max_delta_norm = 10.0;

 private:
  engine::NDArray clipped(engine::NDArray change) const;
  // (index into pending, raw weight) of the usable deltas of a model.
  std::vector<std::pair<std::size_t, double>> raw_weights(const std::string& name) const;

  std::string node_id_;
  const utils::Clock& clock_;
  std::vector<std::pair<std::string, engine::StateDict>> snapshots_;
  std::deque<ModelDelta> pending_;
  std::int64_t round_ = 0;
};

}  // namespace tessaron::ai::training
