#pragma once
// Attention over a transaction and the first 15 pending entries to its recipient: 10 features
// per entry, Dense 10->64 plus the positional encoding, self-attention (64, 4 heads), mean
// pooling and a head that starts at zero (score 0.0 until trained).

#include <span>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/model.h"
#include "ai/learned.h"
#include "ai/mev.h"
#include "ai/models/common.h"

namespace tessaron::ai::models {

class TemporalAttentionNet : private SeededBuild, public engine::Model {
 public:
  static constexpr std::size_t kMaxPending = 15;

  explicit TemporalAttentionNet(std::size_t tx_feature_dim = 10, std::size_t d_model = 64);

  // (1 + k, 10): the transaction, then up to 15 pending entries to its recipient in list order.
  static NDArray extract_sequence_features(const core::Transaction& tx,
                                           const PendingIndex& pending);
  static NDArray extract_sequence_features(const core::Transaction& tx,
                                           std::span<const core::Transaction> pending);
  Tensor forward_sequence(const Tensor& sequence) const;  // (1, 1) head output
  Tensor forward(const std::vector<Tensor>& inputs) override;
  // Clamped head output; draws nothing and builds no graph.
  double score(const NDArray& sequence) const;

  std::size_t tx_feature_dim, d_model;
  engine::Dense input;
  engine::MultiHeadAttention attention;
  engine::Dense head;
};

}  // namespace tessaron::ai::models
