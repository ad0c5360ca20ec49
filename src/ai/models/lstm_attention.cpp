/*
 * Scores the recent course of network metrics with an LSTM whose outputs are pooled by learned
 * weights over time. metrics_to_array turns samples into the series that score and forward_series
 * read. The latter two repeat the same computation, on plain arrays and on Tensors, and must stay
 * in step. They differ on an empty series: score answers 0.0, forward_series throws.
 */
#include "ai/models/lstm_attention.h"

#include <stdexcept>

#include "ai/engine/activations.h"
#include "ai/engine/functional.h"
#include "ai/exact.h"

namespace tessaron::ai::models {

namespace {
// Zero rows pass here, since each caller settles the empty case itself.
void check_series(const NDArray& s, std::size_t dim) {
  if (s.ndim() != 2 || s.shape()[1] != dim || s.shape()[0] > LSTMAttentionNet::kMaxSamples)
    throw std::invalid_argument("series must be (0..50, input_size)");
}
}  // namespace

LSTMAttentionNet::LSTMAttentionNet(std::size_t in, std::size_t hidden)
    : engine::Model("LSTMAttentionNet"),
      input_size(in),
      hidden_size(hidden),
      lstm(in, hidden),
      attention(hidden, 1),
      head(hidden, 1) {
  head.weight.set_data(NDArray(head.weight.shape(), 0.0));
  head.bias->set_data(NDArray(head.bias->shape(), 0.0));
  register_member("lstm", lstm);
  register_member("attention", attention);
  register_member("head", head);
  built();
}

NDArray LSTMAttentionNet::metrics_to_array(std::span<const NetworkMetrics> samples) {
  // Keeps the tail, which is the newest part because samples run oldest first: 70 samples become
  // subspan(20).
  if (samples.size() > kMaxSamples) samples = samples.subspan(samples.size() - kMaxSamples);
  NDArray a({samples.size(), 9}, 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const NetworkMetrics& m = samples[i];
    // The order of these fields is the column layout the LSTM weights are trained on; reordering
    // them would invalidate trained weights.
    const double fields[9] = {m.tx_rate,
                              m.avg_value,
                              exact_to_double(m.total_volume),
                              static_cast<double>(m.unique_senders),
                              static_cast<double>(m.unique_recipients),
                              m.avg_gas_price,
                              static_cast<double>(m.mempool_size),
                              m.block_fullness,
                              m.validator_participation};
    // Compresses very different magnitudes while keeping zero at zero: 1000000 becomes about 13.8.
    for (std::size_t j = 0; j < 9; ++j) a[i * 9 + j] = log_scaled(fields[j]);
  }
  return a;
}

Tensor LSTMAttentionNet::forward_series(const Tensor& series) const {
  check_series(series.data(), input_size);
  const auto T = static_cast<std::int64_t>(series.shape()[0]);
  if (T == 0) throw std::invalid_argument("series must hold at least one sample");
  Tensor out =
      lstm(series.reshape({1, T, static_cast<std::int64_t>(input_size)})).output;  // (1, T, H)
  // Softmax runs over the time axis, so the T weights sum to 1. Over the last axis, of size one,
  // each weight would be 1.0 and the pooling a plain sum.
  Tensor weights = engine::Softmax(1)(attention(out));                             // (1, T, 1)
  Tensor pooled = (out * weights).sum({1});                                        // (1, H)
  return head(pooled);
}

Tensor LSTMAttentionNet::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 1) throw std::invalid_argument("LSTMAttentionNet takes one input");
  return forward_series(inputs[0]);
}

double LSTMAttentionNet::score(const NDArray& series) const {
  check_series(series, input_size);
  const auto T = static_cast<std::int64_t>(series.shape()[0]);
  // The empty case must return before the LSTM and softmax, which would have no time step to work
  // on.
  if (T == 0 || all_zero(head)) return 0.0;  // a zero head answers 0.0 whatever the body gives
  NDArray out = lstm_infer(lstm, series.reshape({1, T, static_cast<std::int64_t>(input_size)}));
  NDArray weights = engine::softmax(dense_infer(attention, out), 1);
  NDArray pooled = engine::sum(out * weights, {1});
  return clamped_score(dense_infer(head, pooled)[0], "LSTMAttentionNet");
}

}  // namespace tessaron::ai::models
