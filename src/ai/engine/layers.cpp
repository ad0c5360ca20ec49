/*
 * Implements trainable layers whose forward pass also sets up the backward pass. Dense relies on
 * tensor operations for its gradients, while the normalisation, dropout, embedding, convolution,
 * LSTM and attention code computes on plain arrays and gives Tensor::make_result the inputs and a
 * closure that adds gradients to them. Those closures capture forward intermediates and raw node
 * pointers, so the nodes must still exist when they run. Some also read parameter data at that
 * time, so parameters should not change between the two passes. Initial weights and dropout masks
 * draw from the shared process generator, which makes construction and call order matter for
 * repeatable results.
 */
#include "ai/engine/layers.h"

#include <cmath>
#include <stdexcept>

#include "ai/engine/random.h"

namespace tessaron::ai::engine {

namespace {

// Writing d + 1 < ndim avoids the unsigned wrap of ndim - 1 at rank 0. Rank 3 gives {0, 1}; ranks
// 0 and 1 give an empty list, which sum_over handles separately.
std::vector<int> all_but_last(std::size_t ndim) {
  std::vector<int> axes;
  for (std::size_t d = 0; d + 1 < ndim; ++d) axes.push_back(static_cast<int>(d));
  return axes;
}

// Sum over `axes` keeping the rest; with no axes the array itself.
NDArray sum_over(const NDArray& a, const std::vector<int>& axes, bool keepdims) {
  if (axes.empty()) return a;
  return sum(a, axes, keepdims);
}

// The caller supplies n, which must equal the product of the sizes of the summed axes. The axes
// are kept at size 1 so the mean broadcasts against the input.
NDArray mean_over(const NDArray& a, const std::vector<int>& axes, std::size_t n) {
  return sum(a, axes, true) / static_cast<double>(n);
}

// The shared normalisation rule of LayerNorm and BatchNorm: x receives
// d * std_inv + dvar * 2 * (x - mean) / n + dmean / n with d = g * gamma.
NDArray norm_input_grad(const NDArray& d, const NDArray& xc, const NDArray& var,
                        const NDArray& std_inv, double eps, const std::vector<int>& axes,
                        std::size_t n) {
  // The derivative of (var + eps)^-0.5 is -0.5 * (var + eps)^-1.5; the -0.5 is applied in the next
  // step.
  NDArray var_term = map(var, [eps](double v) { return std::pow(v + eps, -1.5); });
  NDArray dvar = sum(d * xc * -0.5 * var_term, axes, true);
  // The mean affects the output directly and through the variance. The second path is zero up to
  // rounding when xc was centred on its own mean over these axes.
  NDArray dmean = sum(d * -std_inv, axes, true) + dvar * mean_over(-2.0 * xc, axes, n);
  const double nn = static_cast<double>(n);
  // Take x = (1, 3), eps = 0 and d = (1, 0). Then xc = (-1, 1), dvar = 0.5 and dmean = -1, and the
  // three terms cancel to (0, 0). That is right, since two distinct values always normalise to -1
  // and 1.
  return d * std_inv + dvar * 2.0 * xc / nn + dmean / nn;
}

NDArray scaled_normals(const Shape& shape, double scale) {
  return process_rng::randn(shape) * scale;
}

}  // namespace

// ---- Dense ----

Dense::Dense(std::size_t in, std::size_t out, bool with_bias)
    : in_features(in),
      out_features(out),
      weight(scaled_normals({in, out}, std::sqrt(2.0 / static_cast<double>(in + out))), true) {
  // Only the weight is random, with deviation sqrt(2 / (in + out)), so 2 inputs and 6 outputs give
  // 0.5. The bias starts at zero and has one entry per output, which broadcasts over the leading
  // axes.
  if (with_bias) bias = Tensor(NDArray({out}, 0.0), true);
}

// Both operations work on tensors, so no closure is written here.
Tensor Dense::forward(const Tensor& x) const {
  Tensor y = matmul(x, weight);
  return bias ? y + *bias : y;
}

std::vector<Tensor> Dense::parameters() const {
  if (bias) return {weight, *bias};
  return {weight};
}

std::string Dense::to_string() const {
  return "Dense(in_features=" + std::to_string(in_features) +
         ", out_features=" + std::to_string(out_features) +
         ", bias=" + bool_text(bias.has_value()) + ")";
}

// ---- LayerNorm ----

LayerNorm::LayerNorm(std::size_t n, double e)
    : normalized_shape(n), eps(e), gamma(NDArray({n}, 1.0), true), beta(NDArray({n}, 0.0), true) {}

// Normalises each last-axis slice by its own statistics, so the result does not depend on the
// other rows of the batch and no running state is needed.
Tensor LayerNorm::forward(const Tensor& x) const {
  const NDArray& xd = x.data();
  if (xd.ndim() == 0 || xd.shape().back() != normalized_shape)
    throw std::invalid_argument("LayerNorm expects a last axis of size " +
                                std::to_string(normalized_shape) + ", got shape " +
                                shape_text(xd.shape()));
  const std::size_t n = normalized_shape;
  const std::vector<int> last{-1};
  NDArray mean = mean_over(xd, last, n);
  NDArray xc = xd - mean;
  NDArray var = mean_over(xc * xc, last, n);
  const double e = eps;
  // Eps sits inside the root. A slice of equal values has variance 0, so with positive eps its
  // normalised values are 0 and the output is just beta.
  NDArray std_inv = map(var, [e](double v) { return 1.0 / std::sqrt(v + e); });
  NDArray x_norm = xc * std_inv;
  NDArray out = x_norm * gamma.data() + beta.data();
  TensorNode* px = x.id();
  TensorNode* pg = gamma.id();
  TensorNode* pb = beta.id();
  return Tensor::make_result(
      std::move(out), {x, gamma, beta},
      [px, pg, pb, xc, var, std_inv, x_norm, e, n](TensorNode& self) {
        const NDArray& g = self.grad;
        // Gamma and beta were broadcast over the leading axes, so their gradients must be summed
        // over those axes to return to shape {n}.
        const auto outer = all_but_last(g.ndim());
        if (pg->requires_grad) pg->accumulate(sum_over(g * x_norm, outer, false));
        if (pb->requires_grad) pb->accumulate(sum_over(g, outer, false));
        if (px->requires_grad)
          px->accumulate(norm_input_grad(g * pg->data, xc, var, std_inv, e, {-1}, n));
      });
}

std::string LayerNorm::to_string() const {
  return "LayerNorm(normalized_shape=" + std::to_string(normalized_shape) +
         ", eps=" + number_text(eps) + ")";
}

// ---- BatchNorm ----

BatchNorm::BatchNorm(std::size_t n, double e, double m)
    : num_features(n),
      eps(e),
      momentum(m),
      gamma(NDArray({n}, 1.0), true),
      beta(NDArray({n}, 0.0), true),
      running_mean({n}, 0.0),
      running_var({n}, 1.0) {}

// Not const, because a training pass updates the running statistics as a side effect.
Tensor BatchNorm::forward(const Tensor& x) {
  const NDArray& xd = x.data();
  if (xd.ndim() < 2 || xd.shape()[1] != num_features)
    throw std::invalid_argument("BatchNorm expects at least 2 dimensions with " +
                                std::to_string(num_features) + " features on axis 1, got shape " +
                                shape_text(xd.shape()));
  std::vector<int> axes;
  // The statistics have size 1 on all axes but the feature axis, so they broadcast against x. For
  // x of shape (8, 16, 10), axes is {0, 2}, n is 80 and stat is (1, 16, 1).
  Shape stat(xd.ndim(), 1);
  stat[1] = num_features;
  std::size_t n = 1;
  for (std::size_t d = 0; d < xd.ndim(); ++d)
    if (d != 1) {
      axes.push_back(static_cast<int>(d));
      n *= xd.shape()[d];
    }
  NDArray mean, var;
  if (training) {
    mean = mean_over(xd, axes, n);
    NDArray c = xd - mean;
    var = mean_over(c * c, axes, n);
    // Momentum is the share given to the new batch: with 0.1, a running mean of 2 and a batch mean
    // of 4 give 0.9 * 2 + 0.1 * 4 = 2.2. The variance divides by n, not n - 1.
    const double mo = momentum;
    running_mean = (1.0 - mo) * running_mean + mo * mean.reshaped({num_features});
    running_var = (1.0 - mo) * running_var + mo * var.reshaped({num_features});
  } else {
    // Outside training the stored statistics are used and left unchanged, so an output row does
    // not depend on the rest of the batch.
    mean = running_mean.reshaped(stat);
    var = running_var.reshaped(stat);
  }
  NDArray xc = xd - mean;
  const double e = eps;
  NDArray std_inv = map(var, [e](double v) { return 1.0 / std::sqrt(v + e); });
  NDArray x_norm = xc * std_inv;
  NDArray out = x_norm * gamma.data().reshaped(stat) + beta.data().reshaped(stat);
  TensorNode* px = x.id();
  TensorNode* pg = gamma.id();
  TensorNode* pb = beta.id();
  return Tensor::make_result(
      std::move(out), {x, gamma, beta},
      [px, pg, pb, xc, var, std_inv, x_norm, e, n, axes, stat](TensorNode& self) {
        const NDArray& g = self.grad;
        // The parameters are stored as {features} and only reshaped to stat for broadcasting, so
        // their gradients go back in the flat form.
        const Shape flat{stat[1]};
        if (pg->requires_grad) pg->accumulate(sum(g * x_norm, axes, false).reshaped(flat));
        if (pb->requires_grad) pb->accumulate(sum(g, axes, false).reshaped(flat));
        if (px->requires_grad)
          px->accumulate(
              norm_input_grad(g * pg->data.reshaped(stat), xc, var, std_inv, e, axes, n));
      });
}

std::string BatchNorm::to_string() const {
  return "BatchNorm(num_features=" + std::to_string(num_features) + ", eps=" + number_text(eps) +
         ", momentum=" + number_text(momentum) + ")";
}

// ---- Dropout ----

Dropout::Dropout(double prob) : p(prob) {
  // The negated test also rejects NaN, which fails both comparisons. A probability of 1 is
  // excluded because the scale 1 / (1 - p) would divide by zero.
  if (!(prob >= 0.0 && prob < 1.0))
    throw std::invalid_argument("Dropout probability must be in [0, 1), got " + number_text(prob));
}

Tensor Dropout::forward(const Tensor& x) const {
  // Returns the input tensor itself, adding no graph node and drawing no random numbers.
  if (!training || p == 0.0) return x;
  const double pp = p;
  NDArray mask = map(process_rng::rand(x.shape()), [pp](double u) { return u > pp ? 1.0 : 0.0; });
  // Survivors are scaled up so the expected value stays the same and evaluation needs no
  // correction. With p = 0.2 the scale is 1.25, so a kept 2.0 becomes 2.5.
  const double scale = 1.0 / (1.0 - p);
  NDArray out = x.data() * mask * scale;
  TensorNode* px = x.id();
  return Tensor::make_result(std::move(out), {x}, [px, mask, scale](TensorNode& self) {
    // The same mask and scale must be reused here; a new draw would send gradient through entries
    // that were dropped.
    if (px->requires_grad) px->accumulate(self.grad * mask * scale);
  });
}

std::string Dropout::to_string() const { return "Dropout(p=" + number_text(p) + ")"; }

// ---- Embedding ----

Embedding::Embedding(std::size_t n, std::size_t d)
    : num_embeddings(n), embedding_dim(d), weight(scaled_normals({n, d}, 0.01), true) {}

Tensor Embedding::forward(const NDArray& indices) const {
  const auto n = static_cast<std::int64_t>(num_embeddings);
  std::vector<std::size_t> rows;
  rows.reserve(indices.size());
  for (double v : indices.values()) {
    double t = std::trunc(v);
    // The check precedes the integer cast and, being negated, also catches NaN. Truncation comes
    // first, so -0.5 selects row 0.
    if (!(t >= static_cast<double>(-n) && t < static_cast<double>(n)))
      throw std::out_of_range("index " + number_text(v) +
                              " is out of bounds for axis 0 with size " +
                              std::to_string(num_embeddings));
    auto i = static_cast<std::int64_t>(t);
    // Negative indices count from the end: with 10 rows, -1 selects row 9.
    rows.push_back(static_cast<std::size_t>(i < 0 ? i + n : i));
  }
  const std::size_t D = embedding_dim;
  Shape s = indices.shape();
  s.push_back(D);
  NDArray out(s);
  const NDArray& w = weight.data();
  // Copies one weight row per index. The output has the shape of the indices with the embedding
  // axis added, and indices that repeat give equal rows.
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::size_t j = 0; j < D; ++j) out[k * D + j] = w[rows[k] * D + j];
  TensorNode* pw = weight.id();
  return Tensor::make_result(std::move(out), {weight}, [pw, rows, D](TensorNode& self) {
    if (!pw->requires_grad) return;
    NDArray acc(pw->data.shape(), 0.0);
    // Adding rather than assigning matters when an index repeats: a row looked up twice receives
    // the sum of both gradients. Rows that were not looked up keep a zero gradient.
    for (std::size_t k = 0; k < rows.size(); ++k)
      for (std::size_t j = 0; j < D; ++j) acc[rows[k] * D + j] += self.grad[k * D + j];
    pw->accumulate(acc);
  });
}

std::string Embedding::to_string() const {
  return "Embedding(num_embeddings=" + std::to_string(num_embeddings) +
         ", embedding_dim=" + std::to_string(embedding_dim) + ")";
}

// ---- Conv1D ----

Conv1D::Conv1D(std::size_t in, std::size_t out, std::size_t k, std::size_t s, std::size_t pad,
               bool with_bias)
    : in_channels(in),
      out_channels(out),
      kernel_size(k),
      stride(s),
      padding(pad),
      weight(scaled_normals({out, in, k}, std::sqrt(2.0 / static_cast<double>(in * k))), true) {
  // The weight deviation uses the input fan alone, sqrt(2 / (in * k)), so 2 channels and a kernel
  // of 4 give 0.5.
  if (with_bias) bias = Tensor(NDArray({out}, 0.0), true);
}

std::vector<Tensor> Conv1D::parameters() const {
  if (bias) return {weight, *bias};
  return {weight};
}

// Unfolds the input into columns, one per window position, so the convolution becomes a matrix
// product for each batch item.
Tensor Conv1D::forward(const Tensor& x) const {
  const NDArray& xd = x.data();
  if (xd.ndim() != 3 || xd.shape()[1] != in_channels)
    throw std::invalid_argument("Conv1D expects (batch, " + std::to_string(in_channels) +
                                ", length), got shape " + shape_text(xd.shape()));
  // Must come before the output length is computed, which divides by the stride.
  if (stride == 0) throw std::invalid_argument("Conv1D stride must be positive");
  const std::size_t B = xd.shape()[0], C = in_channels, L = xd.shape()[2];
  const std::size_t P = padding, K = kernel_size, S = stride, O = out_channels;
  const std::size_t Lp = L + 2 * P;
  // Without this test Lp - K could wrap, as both are unsigned, and produce a huge output length.
  if (Lp < K || K == 0)
    throw std::invalid_argument("Conv1D: padded length " + std::to_string(Lp) +
                                " is shorter than the kernel size " + std::to_string(K));
  // For L = 10, P = 1, K = 3 and S = 2, the padded length is 12 and the output length is 9 / 2 + 1
  // = 5, with integer division.
  const std::size_t Lo = (Lp - K) / S + 1;
  const std::size_t CK = C * K;
  // Columns (B, C*K, Lo) taken from the zero-padded input.
  NDArray col({B, CK, Lo}, 0.0);
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t c = 0; c < C; ++c)
      for (std::size_t j = 0; j < K; ++j)
        for (std::size_t i = 0; i < Lo; ++i) {
          std::size_t pos = i * S + j;  // in padded coordinates
          // The padding test comes first so that pos - P is evaluated only inside the real input,
          // where it cannot wrap.
          double v = (pos < P || pos >= P + L) ? 0.0 : xd[(b * C + c) * L + (pos - P)];
          col[(b * CK + c * K + j) * Lo + i] = v;
        }
  // Flattening channel and kernel axes puts weight (c, j) in column c * K + j, the same order as
  // the rows of col. Changing one layout without the other would mix up the weights.
  NDArray w_col = weight.data().reshaped({O, CK});
  NDArray out({B, O, Lo});
  for (std::size_t b = 0; b < B; ++b) {
    NDArray ob = matmul(w_col, slice(col, 0, b, b + 1).reshaped({CK, Lo}));
    if (bias)
      for (std::size_t o = 0; o < O; ++o)
        for (std::size_t i = 0; i < Lo; ++i) ob[o * Lo + i] = ob[o * Lo + i] + bias->data()[o];
    // Each item's (O, Lo) block is contiguous in the row-major output, so it is copied in one
    // piece.
    std::copy(ob.values().begin(), ob.values().end(), out.values().begin() + b * O * Lo);
  }
  std::vector<Tensor> children{x, weight};
  if (bias) children.push_back(*bias);
  TensorNode* px = x.id();
  TensorNode* pw = weight.id();
  // A null pointer tells the backward closure that there is no bias to update.
  TensorNode* pb = bias ? bias->id() : nullptr;
  return Tensor::make_result(
      std::move(out), children,
      [px, pw, pb, col, w_col, B, C, L, P, K, S, O, Lo, CK](TensorNode& self) {
        const NDArray& g = self.grad;
        auto g_b = [&](std::size_t b) { return slice(g, 0, b, b + 1).reshaped({O, Lo}); };
        auto col_b = [&](std::size_t b) { return slice(col, 0, b, b + 1).reshaped({CK, Lo}); };
        if (pw->requires_grad) {
          NDArray dw({O, CK}, 0.0);
          // For out = W * col the weight gradient is g * colᵀ, summed over the batch because the
          // items share one kernel.
          for (std::size_t b = 0; b < B; ++b) dw = dw + matmul(g_b(b), col_b(b).transpose());
          pw->accumulate(dw.reshaped(pw->data.shape()));
        }
        // The bias was added at each batch item and output position, so both axes are summed.
        if (pb && pb->requires_grad) pb->accumulate(sum(g, {0, 2}, false));
        if (px->requires_grad) {
          const std::size_t Lp = L + 2 * P;
          NDArray dxp({B, C, Lp}, 0.0);
          NDArray wt = w_col.transpose();
          for (std::size_t b = 0; b < B; ++b) {
            NDArray dcol = matmul(wt, g_b(b));  // (CK, Lo)
            for (std::size_t i = 0; i < Lo; ++i)
              for (std::size_t c = 0; c < C; ++c)
                for (std::size_t j = 0; j < K; ++j) {
                  // Puts each column entry back where the forward pass read it. Windows overlap
                  // when the stride is below the kernel size, so contributions must add up.
                  // Positions no window reached keep zero: with padded length 12, K = 3 and S = 2,
                  // the last window covers 8 to 10 and position 11 gets nothing.
                  double& t = dxp[(b * C + c) * Lp + i * S + j];
                  t = t + dcol[(c * K + j) * Lo + i];
                }
          }
          // Gradient that fell on the zero padding belongs to no input element and is cut off.
          px->accumulate(P ? slice(dxp, 2, P, P + L) : dxp);
        }
      });
}

std::string Conv1D::to_string() const {
  return "Conv1D(in_channels=" + std::to_string(in_channels) +
         ", out_channels=" + std::to_string(out_channels) +
         ", kernel_size=" + std::to_string(kernel_size) + ", stride=" + std::to_string(stride) +
         ", padding=" + std::to_string(padding) + ")";
}

// ---- LSTM ----

namespace {
NDArray lstm_bias_ih(std::size_t H) {
  NDArray b({4 * H}, 0.0);
  // The second block of H entries feeds the gate that multiplies the previous cell state. A bias
  // of 1 starts that gate near 0.73 rather than 0.5 when the other terms are small, so more of the
  // state is carried forward.
  for (std::size_t i = H; i < 2 * H; ++i) b[i] = 1.0;
  return b;
}
double sigm(double z) {
  // The clamp keeps exp(-c) finite, since exp(500) still fits in a double.
  double c = z < -500.0 ? -500.0 : (z > 500.0 ? 500.0 : z);
  return 1.0 / (1.0 + std::exp(-c));
}
}  // namespace

LSTM::LSTM(std::size_t in, std::size_t H)
    : input_size(in),
      hidden_size(H),
      W_ih(scaled_normals({4 * H, in}, std::sqrt(2.0 / static_cast<double>(in + H))), true),
      W_hh(scaled_normals({4 * H, H}, std::sqrt(2.0 / static_cast<double>(H + H))), true),
      bias_ih(lstm_bias_ih(H), true),
      bias_hh(NDArray({4 * H}, 0.0), true) {}

LSTMOutput LSTM::forward(const Tensor& x, const std::optional<Tensor>& h0,
                         const std::optional<Tensor>& c0) const {
  const NDArray& xd = x.data();
  if (xd.ndim() != 3 || xd.shape()[2] != input_size)
    throw std::invalid_argument("LSTM expects (batch, seq_len, " + std::to_string(input_size) +
                                "), got shape " + shape_text(xd.shape()));
  const std::size_t B = xd.shape()[0], T = xd.shape()[1], H = hidden_size;
  // Missing initial states are zero. Supplied ones contribute only their data: they are not listed
  // as children of the result, so this node sends them no gradient.
  NDArray h = h0 ? h0->data() : NDArray({B, H}, 0.0);
  NDArray c = c0 ? c0->data() : NDArray({B, H}, 0.0);
  if (h.shape() != Shape{B, H} || c.shape() != Shape{B, H})
    throw std::invalid_argument("LSTM initial states must have shape " + shape_text({B, H}));
  // Holds what the backward pass needs from one time step. h_prev and c_prev are the states before
  // the step, i, f, g and o the gate values after activation, and tc the tanh of the new cell
  // state.
  struct Step {
    NDArray x, h_prev, c_prev, i, f, g, o, tc;
  };
  // The cache is shared through a pointer, so copying the closure does not copy the stored steps.
  auto steps = std::make_shared<std::vector<Step>>();
  steps->reserve(T);
  // The weights are stored as (4H, inputs), while the batch is laid out in rows, so they are
  // transposed once here and reused at each step.
  NDArray wih_t = W_ih.data().transpose(), whh_t = W_hh.data().transpose();
  NDArray out({B, T, H});
  for (std::size_t t = 0; t < T; ++t) {
    NDArray xt = squeeze_axis(slice(xd, 1, t, t + 1), 1);
    NDArray gates = matmul(xt, wih_t) + matmul(h, whh_t) + bias_ih.data() + bias_hh.data();
    // The slice order i, f, g, o fixes the layout of the 4H axis. The bias initialiser and the
    // concatenation in the backward pass depend on it.
    Step s{xt,
           h,
           c,
           map(slice(gates, 1, 0, H), sigm),
           map(slice(gates, 1, H, 2 * H), sigm),
           map(slice(gates, 1, 2 * H, 3 * H), [](double z) { return std::tanh(z); }),
           map(slice(gates, 1, 3 * H, 4 * H), sigm),
           NDArray()};
    // The previous state is scaled by f and the candidate g by i. For c = 2, f = 0.5, i = 1 and g
    // = 0.3 the new state is 1.3.
    NDArray c_new = s.f * c + s.i * s.g;
    s.tc = map(c_new, [](double z) { return std::tanh(z); });
    NDArray h_new = s.o * s.tc;
    assign_slice(out, 1, t, expand_dims(h_new, 1));
    steps->push_back(std::move(s));
    // The step has already stored the old states, so h and c can be overwritten for the next one.
    h = std::move(h_new);
    c = std::move(c_new);
  }
  TensorNode* px = x.id();
  TensorNode* pwi = W_ih.id();
  TensorNode* pwh = W_hh.id();
  TensorNode* pbi = bias_ih.id();
  TensorNode* pbh = bias_hh.id();
  NDArray wih = W_ih.data(), whh = W_hh.data();
  Tensor output = Tensor::make_result(
      std::move(out), {x, W_ih, W_hh, bias_ih, bias_hh},
      [px, pwi, pwh, pbi, pbh, steps, wih, whh, B, T, H](TensorNode& self) {
        const NDArray& G = self.grad;
        NDArray dh_next({B, H}, 0.0), dc_next({B, H}, 0.0);
        NDArray dwih(wih.shape(), 0.0), dwhh(whh.shape(), 0.0), db({4 * H}, 0.0);
        NDArray dx(px->data.shape(), 0.0);
        // Walks time backwards because each step needs the gradient its successor sent. The t-- >
        // 0 form suits an unsigned counter: it visits T - 1 down to 0 and does nothing when T is
        // 0.
        for (std::size_t t = T; t-- > 0;) {
          const Step& s = (*steps)[t];
          // The hidden state reaches the loss as this step's output and as input to the next
          // step's gates, so both gradients are added.
          NDArray dh = squeeze_axis(slice(G, 1, t, t + 1), 1) + dh_next;
          // The cell state is reached through tanh, whose derivative is 1 - tc², and directly from
          // the next cell state.
          NDArray dc = dh * s.o * (1.0 - s.tc * s.tc) + dc_next;
          NDArray d_o = dh * s.tc;
          NDArray d_i = dc * s.g;
          NDArray d_f = dc * s.c_prev;
          NDArray d_g = dc * s.i;
          // Multiplies by the activation derivatives, s * (1 - s) for the sigmoid gates and 1 - g²
          // for the tanh candidate, to get gradients for the raw gate inputs.
          NDArray dgates = concatenate({d_i * s.i * (1.0 - s.i), d_f * s.f * (1.0 - s.f),
                                        d_g * (1.0 - s.g * s.g), d_o * s.o * (1.0 - s.o)},
                                       1);
          NDArray dgt = dgates.transpose();
          dwih = dwih + matmul(dgt, s.x);
          dwhh = dwhh + matmul(dgt, s.h_prev);
          db = db + sum(dgates, {0}, false);
          if (px->requires_grad) assign_slice(dx, 1, t, expand_dims(matmul(dgates, wih), 1));
          // These must be set after the current step has used the old values; they carry the
          // gradient to step t - 1, through the recurrent weights and through f.
          dh_next = matmul(dgates, whh);
          dc_next = dc * s.f;
        }
        if (px->requires_grad) px->accumulate(dx);
        pwi->accumulate(dwih);
        pwh->accumulate(dwhh);
        // Both biases are added to the same sum in the forward pass, so their gradients are equal.
        pbi->accumulate(db);
        pbh->accumulate(db);
      });
  // The final states are wrapped in new tensors outside the graph node, so a loss built on them
  // does not reach this layer's weights; only output does. With no time steps they equal the
  // initial states.
  return LSTMOutput{std::move(output), Tensor(h, false), Tensor(c, false)};
}

std::string LSTM::to_string() const {
  return "LSTM(input_size=" + std::to_string(input_size) +
         ", hidden_size=" + std::to_string(hidden_size) + ")";
}

// ---- MultiHeadAttention ----

MultiHeadAttention::MultiHeadAttention(std::size_t d, std::size_t h)
    : d_model(d),
      num_heads(h),
      d_k([d, h] {
        // Doing this in the member's initialiser puts the check ahead of the division. For d = 512
        // and h = 8, each head gets 64 features.
        if (h == 0) throw std::invalid_argument("num_heads must be positive");
        return d / h;
      }()),
      W_q(d, d),
      W_k(d, d),
      W_v(d, d),
      W_o(d, d) {}

std::vector<Tensor> MultiHeadAttention::parameters() const {
  std::vector<Tensor> out;
  // The order is query, key, value, output, with weight before bias in each, so code that matches
  // parameters by position relies on it.
  for (const Dense* l : {&W_q, &W_k, &W_v, &W_o})
    for (const auto& p : l->parameters()) out.push_back(p);
  return out;
}

Tensor MultiHeadAttention::forward(const Tensor& query, const Tensor& key, const Tensor& value,
                                   const std::optional<NDArray>& mask) const {
  // The projections run as tensor operations. The node built below therefore only has to deliver
  // gradients to Q, K and V, and Dense carries them on to the inputs and weights.
  Tensor Q = W_q(query), K = W_k(key), V = W_v(value);
  if (Q.ndim() != 3 || K.ndim() != 3 || V.ndim() != 3)
    throw std::invalid_argument("MultiHeadAttention expects (batch, seq, d_model) inputs");
  const std::int64_t B = static_cast<std::int64_t>(Q.shape()[0]);
  const std::int64_t h = static_cast<std::int64_t>(num_heads);
  const std::int64_t dk = static_cast<std::int64_t>(d_k);
  auto split = [&](const NDArray& a) {
    const auto seq = static_cast<std::int64_t>(a.shape()[1]);
    // Goes from (B, seq, d_model) to (B, heads, seq, d_k), so the matrix products on the last two
    // axes treat each head separately.
    return a.reshape({B, seq, h, dk}).transpose({0, 2, 1, 3});
  };
  NDArray q = split(Q.data()), k = split(K.data()), v = split(V.data());
  // Dividing by sqrt(d_k) keeps the scores from growing with head width; for d_k = 64 the divisor
  // is 8.
  const double scale = std::sqrt(static_cast<double>(d_k));
  NDArray scores = matmul(q, swap_last_two(k)) / scale;
  NDArray hidden;  // 1.0 where masked
  if (mask) {
    // A nonzero entry means hidden, whatever its value. A mask from create_causal_mask therefore
    // works directly: its minus infinities hide later positions and its zeros leave the rest
    // visible.
    hidden =
        map(broadcast_to(*mask, scores.shape()), [](double m) { return m != 0.0 ? 1.0 : 0.0; });
    for (std::size_t i = 0; i < scores.size(); ++i)
      if (hidden[i] != 0.0) scores[i] = -1000000000.0;
  }
  // Subtracting the row maximum keeps the exponentials at 1 or below, so large scores do not
  // overflow.
  NDArray e = map(scores - max(scores, -1, true), [](double z) { return std::exp(z); });
  NDArray weights = e / sum(e, {-1}, true);
  NDArray attended = matmul(weights, v);
  const auto seq_q = static_cast<std::int64_t>(Q.shape()[1]);
  // The transpose must come before the reshape, so that the heads of one position lie side by side
  // when they are joined.
  NDArray concat =
      attended.transpose({0, 2, 1, 3}).reshape({B, seq_q, static_cast<std::int64_t>(d_model)});
  TensorNode* pq = Q.id();
  TensorNode* pk = K.id();
  TensorNode* pv = V.id();
  const bool masked = mask.has_value();
  Tensor joined = Tensor::make_result(
      std::move(concat), {Q, K, V},
      [pq, pk, pv, q, k, v, weights, hidden, masked, scale, B, h, dk](TensorNode& self) {
        const auto seq_q = static_cast<std::int64_t>(self.grad.shape()[1]);
        // Splits the incoming gradient into heads in the same way as the forward pass, so it lines
        // up with q, k, v and weights.
        NDArray D = self.grad.reshape({B, seq_q, h, dk}).transpose({0, 2, 1, 3});
        NDArray dweights = matmul(D, swap_last_two(v));
        NDArray dV = matmul(swap_last_two(weights), D);
        // The softmax derivative without building its full matrix. For weights (0.5, 0.5) and
        // dweights (1, 0) the weighted sum is 0.5, giving (0.25, -0.25); each row sums to zero.
        NDArray ds = weights * (dweights - sum(dweights * weights, {-1}, true));
        // Hidden scores were overwritten with a constant, so nothing may flow back through them to
        // q and k. This matters for fully hidden rows, whose weights are not zero.
        if (masked)
          for (std::size_t i = 0; i < ds.size(); ++i)
            if (hidden[i] != 0.0) ds[i] = 0.0;
        ds = ds / scale;
        NDArray dQ = matmul(ds, k);
        NDArray dK = matmul(swap_last_two(ds), q);
        auto merge = [&](const NDArray& a) {
          const auto seq = static_cast<std::int64_t>(a.shape()[2]);
          return a.transpose({0, 2, 1, 3}).reshape({B, seq, h * dk});
        };
        pq->accumulate(merge(dQ));
        pk->accumulate(merge(dK));
        pv->accumulate(merge(dV));
      });
  // The output projection mixes the joined heads and runs outside the closure, so its own
  // gradients come from Dense.
  return W_o(joined);
}

std::string MultiHeadAttention::to_string() const {
  return "MultiHeadAttention(d_model=" + std::to_string(d_model) +
         ", num_heads=" + std::to_string(num_heads) + ")";
}

}  // namespace tessaron::ai::engine
