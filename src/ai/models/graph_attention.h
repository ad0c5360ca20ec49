#pragma once
// Graph attention over a transaction's neighbourhood: at most 16 nodes (sender, recipient,
// the sender's newest call targets), node features of size 8, two masked attention layers of
// 64 over the adjacency, mean pooling and a head that starts at zero (score 0.0 until
// trained).

#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/model.h"
#include "ai/learned.h"
#include "ai/models/common.h"

namespace tessaron::ai::models {

struct TxGraph {
  NDArray nodes;      // (n, node_dim)
  NDArray adjacency;  // (n, n), 1.0 for an edge or a self loop
};

class GraphAttentionNet : private SeededBuild, public engine::Model {
 public:
  static constexpr std::size_t kMaxNodes = 16;

  explicit GraphAttentionNet(std::size_t node_dim = 8, std::size_t hidden_dim = 64);

  static TxGraph build_graph_from_tx(const core::Transaction& tx, const ContractGraphView& view);
  // Head output (1, 1) with a graph, for training and gradient checks.
  Tensor forward_graph(const Tensor& nodes, const NDArray& adjacency) const;
  Tensor forward(const std::vector<Tensor>& inputs) override;  // nodes, adjacency
  // Clamped head output; draws nothing and builds no graph.
  double score(const TxGraph& graph) const;
  double score(const NDArray& nodes, const NDArray& adjacency) const;

  std::size_t node_dim, hidden_dim;
  engine::Dense input;
  engine::MultiHeadAttention attention1, attention2;
  engine::Dense head;
};

}  // namespace tessaron::ai::models
