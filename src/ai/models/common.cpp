/*
 * Runs the engine's dense, attention and LSTM layers on plain arrays, without recording a graph
 * for gradients, and holds the small numeric helpers the networks share. attention_infer builds on
 * dense_infer for its projections, while lstm_infer works from the layer's weights directly. The
 * order of the floating-point operations matters, because results must match the engine's own
 * forward passes bit for bit.
 */
#include "ai/models/common.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "utils/numeric.h"

namespace tessaron::ai::models {

NDArray dense_infer(const engine::Dense& layer, const NDArray& x) {
  // The engine's matmul and bias add in the same order (so the same bits), outside the graph.
  const std::size_t in = layer.in_features, out = layer.out_features;
  if (x.ndim() == 0 || x.shape().back() != in)
    throw std::invalid_argument("dense input must end in " + std::to_string(in) + " features");
  NDArray y = engine::matmul(x, layer.weight.data());
  if (layer.bias) {
    const double* pb = layer.bias->data().data();
    double* po = y.data();
    // The result is one flat array in which each run of `out` values is a row, so the same bias
    // vector is added to every run.
    for (std::size_t i = 0, n = y.size(); i < n; i += out)
      for (std::size_t j = 0; j < out; ++j) po[i + j] = po[i + j] + pb[j];
  }
  return y;
}

// Zero, negative and NaN inputs all give 0.0, since none of them is greater than zero.
NDArray relu_infer(const NDArray& x) {
  return engine::map(x, [](double v) { return v > 0.0 ? v : 0.0; });
}

NDArray attention_infer(const engine::MultiHeadAttention& mha, const NDArray& query,
                        const NDArray& key, const NDArray& value,
                        const std::optional<NDArray>& mask, NDArray* weights_out) {
  NDArray Q = dense_infer(mha.W_q, query), K = dense_infer(mha.W_k, key),
          V = dense_infer(mha.W_v, value);
  if (Q.ndim() != 3 || K.ndim() != 3 || V.ndim() != 3)
    throw std::invalid_argument("MultiHeadAttention expects (batch, seq, d_model) inputs");
  const auto B = static_cast<std::int64_t>(Q.shape()[0]);
  const auto h = static_cast<std::int64_t>(mha.num_heads);
  const auto dk = static_cast<std::int64_t>(mha.d_k);
  auto split = [&](const NDArray& a) {
    const auto seq = static_cast<std::int64_t>(a.shape()[1]);
    // Cuts the features into heads and moves the head axis ahead of the sequence. With 2 heads of
    // size 4, (B, 5, 8) becomes (B, 5, 2, 4) and then (B, 2, 5, 4), so matmul treats each head as
    // its own batch. B comes from the query, so key and value must have the same batch size.
    return a.reshape({B, seq, h, dk}).transpose({0, 2, 1, 3});
  };
  NDArray q = split(Q), k = split(K), v = split(V);
  const double scale = std::sqrt(static_cast<double>(mha.d_k));
  NDArray scores = engine::matmul(q, engine::swap_last_two(k)) / scale;
  if (mask) {
    NDArray hidden = engine::broadcast_to(*mask, scores.shape());
    // Non-zero mask entries are the hidden ones. A large finite negative is used, not minus
    // infinity, so a row with every key hidden gives equal weights instead of NaN.
    for (std::size_t i = 0; i < scores.size(); ++i)
      if (hidden[i] != 0.0) scores[i] = -1000000000.0;
  }
  // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow and the sum
  // is at least 1. Scores of 1000 and 1000 become 0 and 0, then weights of 0.5 each.
  NDArray e =
      engine::map(scores - engine::max(scores, -1, true), [](double z) { return std::exp(z); });
  NDArray weights = e / engine::sum(e, {-1}, true);
  NDArray attended = engine::matmul(weights, v);
  const auto seq_q = static_cast<std::int64_t>(Q.shape()[1]);
  // The sequence axis must come back in front of the heads before the reshape, or values of
  // different positions would be joined into one row.
  NDArray concat =
      attended.transpose({0, 2, 1, 3}).reshape({B, seq_q, static_cast<std::int64_t>(mha.d_model)});
  if (weights_out != nullptr) *weights_out = std::move(weights);
  return dense_infer(mha.W_o, concat);
}

namespace {
double sigm(double z) {
  // The clamp keeps exp finite: e^500 is about 1.4e217, within a double's range. NaN fails both
  // comparisons and passes through.
  double c = z < -500.0 ? -500.0 : (z > 500.0 ? 500.0 : z);
  return 1.0 / (1.0 + std::exp(-c));
}
}  // namespace

NDArray lstm_infer(const engine::LSTM& lstm, const NDArray& x) {
  if (x.ndim() != 3 || x.shape()[2] != lstm.input_size)
    throw std::invalid_argument("LSTM expects (batch, seq_len, " + std::to_string(lstm.input_size) +
                                ")");
  const std::size_t B = x.shape()[0], T = x.shape()[1], H = lstm.hidden_size;
  NDArray h({B, H}, 0.0), c({B, H}, 0.0);
  NDArray wih_t = lstm.W_ih.data().transpose(), whh_t = lstm.W_hh.data().transpose();
  NDArray out({B, T, H});
  for (std::size_t t = 0; t < T; ++t) {
    NDArray xt = engine::squeeze_axis(engine::slice(x, 1, t, t + 1), 1);
    // One product yields all four gates side by side: with H = 2, columns 0-1 are input, 2-3
    // forget, 4-5 candidate and 6-7 output. Regrouping these additions could change the last bits.
    NDArray gates = engine::matmul(xt, wih_t) + engine::matmul(h, whh_t) + lstm.bias_ih.data() +
                    lstm.bias_hh.data();
    NDArray i = engine::map(engine::slice(gates, 1, 0, H), sigm);
    NDArray f = engine::map(engine::slice(gates, 1, H, 2 * H), sigm);
    NDArray g =
        engine::map(engine::slice(gates, 1, 2 * H, 3 * H), [](double z) { return std::tanh(z); });
    NDArray o = engine::map(engine::slice(gates, 1, 3 * H, 4 * H), sigm);
    NDArray c_new = f * c + i * g;
    NDArray h_new = o * engine::map(c_new, [](double z) { return std::tanh(z); });
    engine::assign_slice(out, 1, t, engine::expand_dims(h_new, 1));
    // The states are replaced only after both new values are computed and the output is stored,
    // because the gates and the new cell read the previous step's values.
    h = std::move(h_new);
    c = std::move(c_new);
  }
  return out;
}

NDArray rows_matrix(const FloatRows& rows, std::size_t cols) {
  NDArray m({rows.size(), cols});
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The width is checked before the row is copied, since the loop below reads `cols` entries
    // without further tests.
    if (rows[r].size() != cols)
      throw std::invalid_argument("feature row " + std::to_string(r) + " has " +
                                  std::to_string(rows[r].size()) + " values, expected " +
                                  std::to_string(cols));
    for (std::size_t c = 0; c < cols; ++c) m[r * cols + c] = static_cast<double>(rows[r][c]);
  }
  return m;
}

// NaN fails both comparisons and stays NaN, so clipping does not hide a bad input.
NDArray clip_unit(const NDArray& x) {
  return engine::map(x, [](double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); });
}

double clamped_score(double head, const char* network) {
  // This must precede the clamp, which would turn NaN into 0 and infinity into 1, both of which
  // look like real scores.
  if (!std::isfinite(head))
    throw std::runtime_error(std::string(network) + " produced a non-finite score");
  return std::min(1.0, std::max(0.0, head)) + 0.0;
}

void check_finite_loss(double loss, const char* network) {
  if (!std::isfinite(loss))
    throw std::runtime_error(std::string(network) + " produced a non-finite loss");
}

// Compensation keeps small terms that a plain sum drops: 1e16, 1 and -1e16 add up to 1, not 0.
double compensated_mean(const std::vector<double>& xs) {
  if (xs.empty()) return 0.0;
  return utils::neumaier_sum(xs) / static_cast<double>(xs.size());
}

// For example, -9 gives -ln(10), about -2.303, and 0 stays 0. Using log1p keeps precision when v
// is near zero.
double log_scaled(double v) {
  const double a = std::log1p(std::fabs(v));
  return v < 0.0 ? -a : a;
}

// The bias must be zero too, when the layer has one; NaN counts as non-zero.
bool all_zero(const engine::Dense& layer) {
  for (double w : layer.weight.data().values())
    if (w != 0.0) return false;
  if (layer.bias)
    for (double b : layer.bias->data().values())
      if (b != 0.0) return false;
  return true;
}

}  // namespace tessaron::ai::models
