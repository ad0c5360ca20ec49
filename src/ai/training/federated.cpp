/*
 * Shares training progress between nodes as weight changes and folds the received ones into the
 * local model. A snapshot fixes the base that compute_delta subtracts; without one there is no
 * delta. Incoming deltas are checked, clipped and queued by receive_delta, then weighted by age
 * and sample count when apply_federated_average runs. That call adds the weighted sum to the
 * model, removes the deltas it used, advances the round and takes a new snapshot, so the next
 * local delta starts from the averaged weights. The round counter is shared by all model names.
 */
#include "ai/training/federated.h"

#include <cmath>
#include <stdexcept>

#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace {

double norm_of(const engine::NDArray& a) {
  utils::NeumaierSum s;
  for (double v : a.values()) s.add(v * v);
  return std::sqrt(s.result());
}

bool finite(const engine::NDArray& a) {
  for (double v : a.values())
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

FederatedAverager::FederatedAverager(std::string node_id, const utils::Clock& clock)
    : node_id_(std::move(node_id)), clock_(clock) {}

// One snapshot is kept per name; a second call replaces the first, which moves the base of later
// deltas.
void FederatedAverager::snapshot_model(const std::string& name, const engine::Model& model) {
  for (auto& [n, sd] : snapshots_)
    if (n == name) {
      sd = model.state_dict();
      return;
    }
  snapshots_.emplace_back(name, model.state_dict());
}

// Scales the whole tensor by one factor, so its direction is kept: a norm of 20 with a limit of 10
// halves each element. The limit applies per tensor, not to the delta as a whole.
engine::NDArray FederatedAverager::clipped(engine::NDArray change) const {
  const double norm = norm_of(change);
  if (norm > max_delta_norm) change = change * (max_delta_norm / norm);
  return change;
}

std::optional<ModelDelta> FederatedAverager::compute_delta(const std::string& name,
                                                           const engine::Model& model) {
  const engine::StateDict* snap = nullptr;
  for (const auto& [n, sd] : snapshots_)
    if (n == name) snap = &sd;
  if (snap == nullptr) return std::nullopt;
  // The sample count starts at 0, which raw_weights would turn into the 0.01 floor; a caller that
  // knows the real count has to fill it in.
  ModelDelta d{name, {}, round_, clock_.wall(), node_id_, 0};
  for (const auto& [key, current] : model.state_dict()) {
    const engine::NDArray* before = snap->find(key);
    // A parameter that is new or has changed shape since the snapshot has no base to subtract and
    // is left out of the delta.
    if (before == nullptr || before->shape() != current.shape()) continue;
    d.delta.set(key, clipped(current - *before));
  }
  return d;
}

bool FederatedAverager::receive_delta(ModelDelta delta) {
  if (delta.node_id == node_id_) return false;
  // Clipped tensors are collected apart, so one non-finite value refuses the whole delta before
  // the queue is touched.
  engine::StateDict kept;
  for (const auto& [key, change] : delta.delta) {
    if (!finite(change)) return false;
    kept.set(key, clipped(change));
  }
  delta.delta = std::move(kept);
  pending_.push_back(std::move(delta));
  while (pending_.size() > kMaxPending) pending_.pop_front();
  return true;
}

std::vector<std::pair<std::size_t, double>> FederatedAverager::raw_weights(
    const std::string& name) const {
  std::vector<std::pair<std::size_t, double>> out;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const ModelDelta& d = pending_[i];
    if (d.model_name != name) continue;
    // Age in rounds. With decay 0.9, a delta two rounds old with 99 samples weighs 0.81 * ln(100),
    // about 3.73. A version ahead of this node's round gives a negative age and thus a factor
    // above 1.
    const double stale = static_cast<double>(round_) - static_cast<double>(d.version);
    // The floor of 0.01 keeps old or sample-less deltas from vanishing. NaN must stay the first
    // argument of std::max: it then passes through and is caught by the check below.
    const double w = std::max(
        std::pow(staleness_decay, stale) * std::log(1.0 + static_cast<double>(d.num_samples)),
        0.01);
    // A claimed far-future round overflows the factor; such a delta is dropped.
    out.emplace_back(i, std::isfinite(w) ? w : std::nan(""));
  }
  return out;
}

std::vector<double> FederatedAverager::average_weights(const std::string& name) const {
  std::vector<double> ws;
  for (const auto& [i, w] : raw_weights(name))
    if (std::isfinite(w)) ws.push_back(w);
  const double total = utils::neumaier_sum(ws);
  for (double& w : ws) w = w / total;
  return ws;
}

bool FederatedAverager::apply_federated_average(const std::string& name, engine::Model& model) {
  // Unusable entries are still listed here, marked NaN, so they count towards
  // min_peers_for_average and can be removed from the queue afterwards.
  auto relevant = raw_weights(name);
  if (relevant.size() < min_peers_for_average) return false;
  std::vector<std::size_t> used, dropped;
  std::vector<double> ws;
  for (const auto& [i, w] : relevant) {
    if (std::isfinite(w)) {
      used.push_back(i);
      ws.push_back(w);
    } else {
      dropped.push_back(i);
    }
  }
  // Walks the queue and the index list side by side, so the list must be ascending; raw_weights
  // yields that order. Removing {1, 3} from four deltas keeps 0 and 2.
  auto erase_indices = [&](const std::vector<std::size_t>& gone) {
    std::deque<ModelDelta> rest;
    std::size_t g = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (g < gone.size() && gone[g] == i) {
        ++g;
        continue;
      }
      rest.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(rest);
  };
  const double total = utils::neumaier_sum(ws);
  // With nothing usable the model, round and snapshot stay as they are, and only the unusable
  // deltas leave the queue.
  if (used.empty() || !(total >= 1e-8)) {
    erase_indices(dropped);
    return false;
  }
  // Normalised once over all used deltas, not per parameter: if two peers weigh 0.5 each and only
  // one carries a tensor, half of its change is applied.
  for (double& w : ws) w = w / total;

  engine::StateDict current = model.state_dict();
  engine::StateDict updated;
  for (const auto& [key, value] : current) {
    // Weighted sum per element over the deltas carrying this parameter in its shape.
    std::vector<utils::NeumaierSum> acc(value.size());
    bool any = false;
    for (std::size_t k = 0; k < used.size(); ++k) {
      const engine::NDArray* change = pending_[used[k]].delta.find(key);
      if (change == nullptr || change->shape() != value.shape()) continue;
      any = true;
      for (std::size_t e = 0; e < value.size(); ++e) acc[e].add(ws[k] * (*change)[e]);
    }
    if (!any) {
      updated.set(key, value);
      continue;
    }
    engine::NDArray next = value;
    for (std::size_t e = 0; e < value.size(); ++e) next[e] = value[e] + acc[e].result();
    updated.set(key, std::move(next));
  }
  model.load_state_dict(updated, true);
  std::vector<std::size_t> gone;
  for (const auto& [i, w] : relevant) gone.push_back(i);
  // Must come after the sums, since used holds indices into pending_ that erasing would shift.
  erase_indices(gone);
  ++round_;
  snapshot_model(name, model);
  return true;
}

utils::Bytes FederatedAverager::serialize_delta(const ModelDelta& delta) {
  return engine::serialize_state(delta.delta);
}

// The bytes carry only the tensors; name, version, node and sample count come from the caller, and
// the timestamp is the local time of decoding.
ModelDelta FederatedAverager::deserialize_delta(utils::ByteView data, const std::string& name,
                                                std::int64_t version, const std::string& node,
                                                std::int64_t samples) const {
  engine::TypedStateDict typed = engine::deserialize_state(data);
  ModelDelta d{name, {}, version, clock_.wall(), node, samples};
  for (const auto& [key, arr] : typed) {
    if (arr.dtype != engine::DType::Float64)
      throw std::invalid_argument("delta entry '" + key + "' is " + engine::dtype_name(arr.dtype) +
                                  ", not float64");
    d.delta.set(key, arr.to_ndarray());
  }
  return d;
}

utils::json::Value FederatedAverager::get_stats() const {
  utils::json::Array names;
  for (const auto& [n, sd] : snapshots_) names.emplace_back(n);
  utils::json::Object o;
  o.set("round", static_cast<long long>(round_));
  o.set("pending_deltas", static_cast<long long>(pending_.size()));
  o.set("tracked_models", std::move(names));
  o.set("node_id", node_id_);
  return o;
}

}  // namespace tessaron::ai::training
