/*
 * Keeps feature vectors and their priorities in two parallel vectors, where one slot number means
 * the same sample in both. Adding appends until the capacity is reached and then overwrites the
 * oldest slot, which pos_ points at. Sampling turns the priorities into weights, lets
 * weighted_draw pick slots and copies the vectors out. The returned slot numbers can go back into
 * update_priorities, but they name the same samples only until a later add or clear reuses the
 * slots.
 */
#include "ai/training/replay_buffer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ai/engine/random.h"
#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace {
void check_priority(double p) {
  if (!std::isfinite(p) || p < 0.0)
    throw std::invalid_argument("priority must be finite and non-negative, got " +
                                utils::double_text(p));
}
}  // namespace

std::vector<std::size_t> weighted_draw(const std::vector<double>& weights, std::size_t count) {
  const std::size_t n = weights.size();
  // Only n distinct indices exist, so a larger request returns all of them, in drawn order.
  count = std::min(count, n);
  utils::NeumaierSum total;
  for (double w : weights) total.add(w);
  const double sum = total.result();
  std::vector<double> probs(n);
  // The small constant keeps the division defined when all weights are zero. The probabilities
  // then sum to slightly less than 1, which does no harm because each draw scales by the remaining
  // total.
  for (std::size_t i = 0; i < n; ++i) probs[i] = weights[i] / (sum + 1e-8);
  std::vector<bool> drawn(n, false);
  std::vector<std::size_t> out;
  out.reserve(count);
  // For weights 1 and 3 the probabilities are about 0.25 and 0.75. A random 0.5 gives the target
  // 0.5, the running sum goes 0.25, then 1.0, and index 1 is picked.
  for (std::size_t d = 0; d < count; ++d) {
    utils::NeumaierSum remaining;
    for (std::size_t i = 0; i < n; ++i)
      if (!drawn[i]) remaining.add(probs[i]);
    // Once only zero weights are left, the rest are drawn uniformly.
    const bool uniform = !(remaining.result() > 0.0);
    const double total = uniform ? static_cast<double>(n - d) : remaining.result();
    const double target = engine::process_rng::random_double() * total;
    std::size_t pick = n, last = n;
    double running = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (drawn[i]) continue;
      last = i;
      running += uniform ? 1.0 : probs[i];
      if (running > target) {
        pick = i;
        break;
      }
    }
    // The running sum is plain while the total is compensated, so it can end at or just below the
    // target.
    if (pick == n) pick = last;
    drawn[pick] = true;
    out.push_back(pick);
  }
  return out;
}

PriorityReplayBuffer::PriorityReplayBuffer(std::size_t capacity, double alpha)
    : capacity_(capacity), alpha_(alpha) {
  if (capacity == 0) throw std::invalid_argument("capacity must be positive");
  if (!std::isfinite(alpha)) throw std::invalid_argument("alpha must be finite");
}

void PriorityReplayBuffer::add(const FeatureVector& v, double priority) {
  check_priority(priority);
  if (items_.size() < capacity_) {
    items_.push_back(v);
    priorities_.push_back(priority);
  } else {
    items_[pos_] = v;
    priorities_[pos_] = priority;
  }
  // With capacity 3 the fourth add lands in slot 0 again.
  pos_ = (pos_ + 1) % capacity_;
  if (pos_ == 0 && items_.size() == capacity_) full_ = true;
}

std::optional<std::pair<std::vector<FeatureVector>, std::vector<std::size_t>>>
PriorityReplayBuffer::sample_with_indices(std::size_t batch_size) const {
  if (items_.empty()) return std::nullopt;
  std::vector<double> weights(priorities_.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::pow(priorities_[i], alpha_);
  std::vector<std::size_t> idx = weighted_draw(weights, batch_size);
  std::vector<FeatureVector> out;
  out.reserve(idx.size());
  for (std::size_t i : idx) out.push_back(items_[i]);
  return std::make_pair(std::move(out), std::move(idx));
}

std::optional<std::vector<FeatureVector>> PriorityReplayBuffer::sample(
    std::size_t batch_size) const {
  auto s = sample_with_indices(batch_size);
  if (!s) return std::nullopt;
  return std::move(s->first);
}

void PriorityReplayBuffer::update_priorities(const std::vector<std::int64_t>& indices,
                                             const std::vector<double>& priorities) {
  // Surplus entries of the longer list are ignored, and surplus priorities are not checked either.
  const std::size_t n = std::min(indices.size(), priorities.size());
  for (std::size_t k = 0; k < n; ++k) check_priority(priorities[k]);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t i = indices[k];
    if (i >= 0 && static_cast<std::size_t>(i) < items_.size())
      priorities_[static_cast<std::size_t>(i)] = priorities[k];
  }
}

void PriorityReplayBuffer::clear() {
  items_.clear();
  priorities_.clear();
  pos_ = 0;
  full_ = false;
}

utils::json::Value PriorityReplayBuffer::get_stats() const {
  double avg = 0.0, mx = 0.0;
  // An empty buffer reports zeros; without this test the average would divide by zero and the
  // maximum would read past the end.
  if (!priorities_.empty()) {
    avg = utils::neumaier_sum(priorities_) / static_cast<double>(priorities_.size());
    mx = *std::max_element(priorities_.begin(), priorities_.end());
  }
  utils::json::Object o;
  o.set("size", static_cast<long long>(items_.size()));
  o.set("capacity", static_cast<long long>(capacity_));
  o.set("is_full", full_);
  o.set("avg_priority", avg);
  o.set("max_priority", mx);
  return o;
}

}  // namespace tessaron::ai::training
