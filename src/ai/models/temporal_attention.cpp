/*
 * Scores a transaction against pending ones to the same recipient. extract_sequence_features lays
 * out the transaction and its neighbours as rows, and score or forward_sequence adds positions,
 * applies self-attention, averages over the rows and reads the head. The two differ in working on
 * plain arrays or on Tensors, and must keep the same arithmetic.
 */
#include "ai/models/temporal_attention.h"

#include <cmath>
#include <stdexcept>

#include "ai/engine/functional.h"
#include "ai/exact.h"

namespace tessaron::ai::models {

namespace {

// A network built with another tx_feature_dim rejects the rows made here in check_sequence.
constexpr std::size_t kFeatures = 10;

// Describes p relative to tx. For the transaction's own row the price and time differences are
// 0.0, and the sender and self flags are 1.0.
void put_features(double* row, const core::Transaction& p, const core::Transaction& tx, bool self) {
  row[0] = log_scaled(exact_to_double(p.value())) / 50.0;
  row[1] = log_scaled(static_cast<double>(p.gas_price())) / 20.0;
  row[2] = log_scaled(static_cast<double>(p.gas_limit())) / 20.0;
  row[3] = log_scaled(static_cast<double>(p.nonce())) / 20.0;
  row[4] = log_scaled(static_cast<double>(p.data().size())) / 15.0;
  row[5] = static_cast<double>(static_cast<int>(p.tx_type())) / 12.0;
  row[6] = p.sender() == tx.sender() ? 1.0 : 0.0;
  // A difference of logs measures the price ratio: 100 against 10 gives (4.615 - 2.398) / 10,
  // about 0.22, and a cheaper entry goes negative.
  row[7] = (log_scaled(static_cast<double>(p.gas_price())) -
            log_scaled(static_cast<double>(tx.gas_price()))) /
           10.0;
  // The sign survives the log: an entry 3 seconds older than tx gives -ln(4) / 10, about -0.14.
  row[8] = log_scaled(p.timestamp().seconds() - tx.timestamp().seconds()) / 10.0;
  row[9] = self ? 1.0 : 0.0;
}

void check_sequence(const NDArray& s, std::size_t dim) {
  if (s.ndim() != 2 || s.shape()[1] != dim || s.shape()[0] == 0 ||
      s.shape()[0] > 1 + TemporalAttentionNet::kMaxPending)
    throw std::invalid_argument("sequence must be (1..16, tx_feature_dim)");
}

}  // namespace

TemporalAttentionNet::TemporalAttentionNet(std::size_t fd, std::size_t dm)
    : engine::Model("TemporalAttentionNet"),
      tx_feature_dim(fd),
      d_model(dm),
      input(fd, dm),
      attention(dm, 4),
      head(dm, 1) {
  head.weight.set_data(NDArray(head.weight.shape(), 0.0));
  head.bias->set_data(NDArray(head.bias->shape(), 0.0));
  register_member("input", input);
  register_member("attention", attention);
  register_member("head", head);
  built();
}

NDArray TemporalAttentionNet::extract_sequence_features(const core::Transaction& tx,
                                                        const PendingIndex& pending) {
  std::vector<std::size_t> picked;
  if (const PendingIndex::Group* g = pending.group(tx.recipient()))
    for (std::size_t i : g->first_entries) {
      if (picked.size() == kMaxPending) break;
      // Compares addresses in memory, not contents: tx is left out just when it is the very
      // element of the pending list. An equal copy held elsewhere would stay in as a neighbour.
      if (&pending.pending()[i] != &tx) picked.push_back(i);
    }
  NDArray seq({1 + picked.size(), kFeatures}, 0.0);
  // The scored transaction takes row 0, so a sequence has at least one row even when the recipient
  // has no group.
  put_features(seq.data(), tx, tx, true);
  for (std::size_t k = 0; k < picked.size(); ++k)
    put_features(seq.data() + (k + 1) * kFeatures, pending.pending()[picked[k]], tx, false);
  return seq;
}

NDArray TemporalAttentionNet::extract_sequence_features(
    const core::Transaction& tx, std::span<const core::Transaction> pending) {
  // Builds an index for this one call; to score many transactions over one list, build the
  // PendingIndex once and use the other overload.
  return extract_sequence_features(tx, PendingIndex(pending));
}

Tensor TemporalAttentionNet::forward_sequence(const Tensor& sequence) const {
  check_sequence(sequence.data(), tx_feature_dim);
  const auto T = static_cast<std::int64_t>(sequence.shape()[0]);
  const auto D = static_cast<std::int64_t>(d_model);
  // Attention and mean pooling ignore row order by themselves; the positional encoding is what
  // sets row 0 and its neighbours' order apart.
  Tensor x = input(sequence.reshape({1, T, static_cast<std::int64_t>(tx_feature_dim)})) +
             Tensor(engine::positional_encoding(T, D).reshape({1, T, D}));
  x = attention(x, x, x).relu();
  return head(x.mean({1}));
}

Tensor TemporalAttentionNet::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 1) throw std::invalid_argument("TemporalAttentionNet takes one input");
  return forward_sequence(inputs[0]);
}

double TemporalAttentionNet::score(const NDArray& sequence) const {
  // Runs ahead of the shortcut, so a wrong shape is reported even before training.
  check_sequence(sequence, tx_feature_dim);
  if (all_zero(head)) return 0.0;  // a zero head answers 0.0 whatever the finite body gives
  const auto T = static_cast<std::int64_t>(sequence.shape()[0]);
  const auto D = static_cast<std::int64_t>(d_model);
  NDArray x =
      dense_infer(input, sequence.reshape({1, T, static_cast<std::int64_t>(tx_feature_dim)})) +
      engine::positional_encoding(T, D).reshape({1, T, D});
  x = relu_infer(attention_infer(attention, x, x, x));
  // Same mean as in forward_sequence; T is at least 1 after the check, so the division is defined.
  NDArray pooled = engine::sum(x, {1}) * (1.0 / static_cast<double>(T));
  return clamped_score(dense_infer(head, pooled)[0], "TemporalAttentionNet");
}

}  // namespace tessaron::ai::models
