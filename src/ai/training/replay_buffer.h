#pragma once
// Fixed-capacity ring of feature vectors with priorities, sampled without repetition with
// probability proportional to priority^alpha. Draws come from the process-wide generator.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ai/learned.h"
#include "utils/json.h"

namespace tessaron::ai::training {

using FeatureVector = std::vector<float>;

// Draws `count` distinct indices in proportion to `weights` (all finite and >= 0): per draw one
// uniform u from the process-wide generator, then the first undrawn index whose running
// probability exceeds u times the remaining total (the last undrawn one when rounding leaves
// none). All-zero weights draw uniformly.
std::vector<std::size_t> weighted_draw(const std::vector<double>& weights, std::size_t count);

class PriorityReplayBuffer {
 public:
  explicit PriorityReplayBuffer(std::size_t capacity = 10000, double alpha = 0.6);

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool is_full() const { return full_; }
  // A negative or non-finite priority throws std::invalid_argument and adds nothing.
  void add(const FeatureVector& v, double priority = 1.0);
  std::optional<std::vector<FeatureVector>> sample(std::size_t batch_size) const;
  std::optional<std::pair<std::vector<FeatureVector>, std::vector<std::size_t>>>
  sample_with_indices(std::size_t batch_size) const;
  // Pairs in order; indices outside 0..size-1 are skipped. A bad priority throws before
  // anything changes.
  void update_priorities(const std::vector<std::int64_t>& indices,
                         const std::vector<double>& priorities);
  void clear();
  utils::json::Value get_stats() const;

  const std::vector<FeatureVector>& items() const { return items_; }
  const std::vector<double>& priorities() const { return priorities_; }
  double alpha() const { return alpha_; }

 private:
  std::size_t capacity_;
  double alpha_;
  std::vector<FeatureVector> items_;
  std::vector<double> priorities_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

}  // namespace tessaron::ai::training
