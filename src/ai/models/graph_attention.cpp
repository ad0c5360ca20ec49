/*
 * Turns a transaction and the contract call graph around it into a small feature matrix plus
 * adjacency, and scores that graph with masked attention. build_graph_from_tx makes the TxGraph
 * that score consumes. Two parallel paths run the same layers: forward_graph on Tensors for
 * training, score on plain arrays for inference, so a change to one has to be made in the other.
 * Both validate shapes with check_graph and turn the adjacency into a mask before attention.
 */
#include "ai/models/graph_attention.h"

#include <stdexcept>

#include "ai/exact.h"

namespace tessaron::ai::models {

namespace {

// Call targets read per node when building edges; the view's lists are longer.
constexpr std::size_t kEdgeScan = 64;

// Inverts the adjacency: an edge or self loop becomes 0.0 and a missing edge 1.0, which marks the
// pair as hidden. The two leading axes of size one let one mask broadcast over batch and heads.
NDArray hidden_mask(const NDArray& adjacency) {
  const std::size_t n = adjacency.shape()[0];
  NDArray m({1, 1, n, n});
  for (std::size_t i = 0; i < n * n; ++i) m[i] = adjacency[i] != 0.0 ? 0.0 : 1.0;
  return m;
}

// An empty graph is refused because the pooling in score divides by n.
void check_graph(const NDArray& nodes, const NDArray& adjacency, std::size_t node_dim) {
  if (nodes.ndim() != 2 || nodes.shape()[1] != node_dim || nodes.shape()[0] == 0 ||
      nodes.shape()[0] > GraphAttentionNet::kMaxNodes)
    throw std::invalid_argument("graph nodes must be (1..16, node_dim)");
  const std::size_t n = nodes.shape()[0];
  if (adjacency.shape() != engine::Shape{n, n})
    throw std::invalid_argument("adjacency must be (n, n)");
}

}  // namespace

GraphAttentionNet::GraphAttentionNet(std::size_t nd, std::size_t hd)
    : engine::Model("GraphAttentionNet"),
      node_dim(nd),
      hidden_dim(hd),
      input(nd, hd),
      attention1(hd, 4),
      attention2(hd, 4),
      head(hd, 1) {
  // With the head at zero, no gradient passes through it to the body, so the first training step
  // can move just the head; the attention layers start learning after that.
  head.weight.set_data(NDArray(head.weight.shape(), 0.0));
  head.bias->set_data(NDArray(head.bias->shape(), 0.0));
  register_member("input", input);
  register_member("attention1", attention1);
  register_member("attention2", attention2);
  register_member("head", head);
  built();
}

TxGraph GraphAttentionNet::build_graph_from_tx(const core::Transaction& tx,
                                               const ContractGraphView& view) {
  // Sender is node 0 and a distinct recipient node 1; the edge code below relies on that order. A
  // self-transfer keeps one node carrying both role flags. The pointers borrow from tx and view
  // and are dropped on return.
  std::vector<const utils::Bytes*> addrs{&tx.sender(), &tx.recipient()};
  if (tx.recipient() == tx.sender()) addrs.pop_back();
  auto known = [&](const utils::Bytes& a) {
    for (const auto* p : addrs)
      if (*p == a) return true;
    return false;
  };
  if (const auto* targets = view.call_graph.find(tx.sender())) {
    // Walks the list backwards to meet the newest targets first, skipping addresses already
    // present. With distinct sender and recipient, 14 of the 16 places remain for targets.
    for (auto it = targets->rbegin(); it != targets->rend() && addrs.size() < kMaxNodes; ++it)
      if (!known(*it)) addrs.push_back(&*it);
  }
  const std::size_t n = addrs.size();
  const std::size_t d = 8;
  TxGraph g{NDArray({n, d}, 0.0), NDArray({n, n}, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    const utils::Bytes& a = *addrs[i];
    double* row = g.nodes.data() + i * d;
    row[0] = a == tx.sender() ? 1.0 : 0.0;
    row[1] = a == tx.recipient() ? 1.0 : 0.0;
    // Logs and fixed divisors keep large counts small: 99 interactions give ln(100) / 10, about
    // 0.46. An address without a count keeps 0.0.
    if (const auto* c = view.interaction_count.find(a))
      row[2] = log_scaled(static_cast<double>(*c)) / 10.0;
    row[3] = view.known_contracts.find(a) != nullptr ? 1.0 : 0.0;
    if (view.account_lookup != nullptr)
      if (const AccountRecord* r = view.account_lookup->find(a)) {
        row[4] = log_scaled(static_cast<double>(r->nonce)) / 10.0;
        row[5] = log_scaled(exact_to_double(r->balance)) / 50.0;
        row[6] = log_scaled(static_cast<double>(r->code_size)) / 10.0;
        row[7] = log_scaled(exact_to_double(r->total_value_sent)) / 50.0;
      }
    // The self loop leaves each node at least itself to attend to, so no row of the mask is fully
    // hidden.
    g.adjacency[i * n + i] = 1.0;
  }
  if (n > 1 && tx.recipient() != tx.sender()) {
    g.adjacency[0 * n + 1] = 1.0;
    g.adjacency[1 * n + 0] = 1.0;
  }
  // Edges are written in both directions, whichever side made the call. The scan counter includes
  // targets outside the graph, which bounds the work at 16 * 64 * 16 address comparisons.
  for (std::size_t i = 0; i < n; ++i) {
    const auto* targets = view.call_graph.find(*addrs[i]);
    if (targets == nullptr) continue;
    std::size_t scanned = 0;
    for (auto it = targets->rbegin(); it != targets->rend() && scanned < kEdgeScan; ++it, ++scanned)
      for (std::size_t j = 0; j < n; ++j)
        if (*addrs[j] == *it) {
          g.adjacency[i * n + j] = 1.0;
          g.adjacency[j * n + i] = 1.0;
        }
  }
  return g;
}

Tensor GraphAttentionNet::forward_graph(const Tensor& nodes, const NDArray& adjacency) const {
  check_graph(nodes.data(), adjacency, node_dim);
  const auto n = static_cast<std::int64_t>(nodes.shape()[0]);
  NDArray mask = hidden_mask(adjacency);
  // Shapes run from (n, node_dim) through (1, n, hidden) to a (1, 1) result.
  Tensor x = input(nodes.reshape({1, n, static_cast<std::int64_t>(node_dim)})).relu();
  x = attention1(x, x, x, mask).relu();
  x = attention2(x, x, x, mask).relu();
  Tensor pooled = x.mean({1});  // (1, hidden)
  return head(pooled);
}

Tensor GraphAttentionNet::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 2) throw std::invalid_argument("GraphAttentionNet takes nodes, adjacency");
  return forward_graph(inputs[0], inputs[1].data());
}

double GraphAttentionNet::score(const NDArray& nodes, const NDArray& adjacency) const {
  // Checked before the zero-head shortcut, so a malformed graph throws even on an untrained
  // network.
  check_graph(nodes, adjacency, node_dim);
  // A zero head answers 0.0 whatever the finite body gives.
  if (all_zero(head)) return 0.0;
  const auto n = static_cast<std::int64_t>(nodes.shape()[0]);
  NDArray mask = hidden_mask(adjacency);
  NDArray x =
      relu_infer(dense_infer(input, nodes.reshape({1, n, static_cast<std::int64_t>(node_dim)})));
  x = relu_infer(attention_infer(attention1, x, x, x, mask));
  x = relu_infer(attention_infer(attention2, x, x, x, mask));
  NDArray pooled = engine::sum(x, {1}) * (1.0 / static_cast<double>(n));
  return clamped_score(dense_infer(head, pooled)[0], "GraphAttentionNet");
}

double GraphAttentionNet::score(const TxGraph& graph) const {
  return score(graph.nodes, graph.adjacency);
}

}  // namespace tessaron::ai::models
