#pragma once
// Recurrent attention over the newest network metrics: 9 log-scaled fields per sample,
// LSTM(9, 32), attention pooling over time and a head that starts at zero (score 0.0 until
// trained).

#include <span>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/model.h"
#include "ai/models/common.h"
#include "ai/stability.h"

namespace tessaron::ai::models {

class LSTMAttentionNet : private SeededBuild, public engine::Model {
 public:
  static constexpr std::size_t kMaxSamples = 50;

  explicit LSTMAttentionNet(std::size_t input_size = 9, std::size_t hidden_size = 32);

  // (n, 9) of the newest 50 samples (oldest first), each field sign(v) * ln(1 + |v|).
  static NDArray metrics_to_array(std::span<const NetworkMetrics> samples);
  Tensor forward_series(const Tensor& series) const;  // (1, 1) head output
  Tensor forward(const std::vector<Tensor>& inputs) override;
  // Clamped head output; 0.0 without samples. Draws nothing and builds no graph.
  double score(const NDArray& series) const;

  std::size_t input_size, hidden_size;
  engine::LSTM lstm;
  engine::Dense attention;
  engine::Dense head;
};

}  // namespace tessaron::ai::models
