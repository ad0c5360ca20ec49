/*
 * Computes scalar training losses and the gradients that lead back from them. MSELoss and most of
 * VAELoss are composed from tensor operations, BCELoss mixes these with small custom nodes, and
 * the remaining losses compute their value directly on arrays and attach one hand-written backward
 * rule. Those rules hold raw node pointers to their inputs and run after the call has returned, so
 * the input nodes must still exist then; each input is also passed to make_result as a parent. A
 * custom rule multiplies by self.grad, so a loss can be scaled or added to others before backward.
 */
#include "ai/engine/losses.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ai/engine/functional.h"

namespace tessaron::ai::engine {

namespace {
// Runs in the constructors' initialiser lists, so a bad mode fails at construction. Later code can
// then compare with "mean" alone and treat the other case as "sum".
std::string checked_reduction(std::string r) {
  if (r != "mean" && r != "sum") throw std::invalid_argument("Invalid reduction mode: " + r);
  return r;
}
Tensor reduce(const Tensor& t, const std::string& reduction) {
  return reduction == "mean" ? t.mean() : t.sum();
}
// A node whose rule is attached only when `src` requires gradients.
Tensor custom_node(NDArray data, const Tensor& src, BackwardFn fn) {
  const bool rg = src.requires_grad();
  return Tensor::make_result(std::move(data), {src}, rg ? std::move(fn) : BackwardFn{}, rg);
}
// Storage is row-major, so the diagonal element of row i is at i * n + i.
NDArray identity(std::size_t n) {
  NDArray I({n, n}, 0.0);
  for (std::size_t i = 0; i < n; ++i) I[i * n + i] = 1.0;
  return I;
}
}  // namespace

MSELoss::MSELoss(std::string r) : reduction(checked_reduction(std::move(r))) {}

// For differences 1 and -2 the squares are 1 and 4, giving 2.5 for "mean" and 5 for "sum".
Tensor MSELoss::operator()(const Tensor& pred, const Tensor& target) const {
  Tensor diff = pred - target;
  return reduce(diff * diff, reduction);
}

BCELoss::BCELoss(std::string r, double e) : reduction(checked_reduction(std::move(r))), eps(e) {}

// Evaluates -(t * log(p) + (1 - t) * log(1 - p)) per element as a chain of nodes. For p = 0.8 and
// t = 1 the result is -log(0.8), about 0.223.
Tensor BCELoss::operator()(const Tensor& pred, const Tensor& target) const {
  const double lo = eps, hi = 1.0 - eps;
  TensorNode* pp = pred.id();
  // Clamping to [eps, 1 - eps] keeps both logarithms finite when a prediction is exactly 0 or 1.
  // The rule passes the gradient through inside the range, bounds included, and sends zero where
  // the value was clamped.
  Tensor pc = custom_node(map(pred.data(), [lo, hi](double v) { return std::clamp(v, lo, hi); }),
                          pred, [pp, lo, hi](TensorNode& self) {
                            pp->accumulate(zip(self.grad, pp->data, [lo, hi](double g, double v) {
                              return g * ((v >= lo && v <= hi) ? 1.0 : 0.0);
                            }));
                          });
  TensorNode* ppc = pc.id();
  Tensor log_p =
      custom_node(map(pc.data(), [](double v) { return std::log(v); }), pc,
                  [ppc](TensorNode& self) { ppc->accumulate(self.grad / (ppc->data + 1e-12)); });
  // The derivative of 1 - p is -1, so the incoming gradient is subtracted from the clamped node's
  // gradient directly.
  Tensor one_minus = custom_node(1.0 - pc.data(), pc, [ppc](TensorNode& self) {
    if (ppc->requires_grad) ppc->grad = ppc->grad - self.grad;
  });
  TensorNode* pom = one_minus.id();
  Tensor log_1mp =
      custom_node(map(one_minus.data(), [](double v) { return std::log(v + 1e-12); }), one_minus,
                  [pom](TensorNode& self) { pom->accumulate(self.grad / (pom->data + 1e-12)); });
  Tensor term1 = target * log_p;
  Tensor term2 = Tensor(1.0 - target.data()) * log_1mp;
  Tensor total = term1 + term2;
  // A one-element zero broadcasts against the total, which negates it while staying in the graph.
  Tensor negated = Tensor(NDArray({1}, 0.0)) - total;
  return reduce(negated, reduction);
}

CrossEntropyLoss::CrossEntropyLoss(std::string r) : reduction(checked_reduction(std::move(r))) {}

// Takes the negative log-probability of the target class in each row. Logits 0 and 0 with class 1
// give log(2), about 0.693, and the gradient row 0.5, -0.5.
Tensor CrossEntropyLoss::operator()(const Tensor& logits, const Tensor& target) const {
  const NDArray& z = logits.data();
  if (z.ndim() != 2)
    throw std::invalid_argument("CrossEntropyLoss expects (batch, classes) logits");
  const std::size_t B = z.shape()[0], C = z.shape()[1];
  if (target.size() != B)
    throw std::invalid_argument("CrossEntropyLoss expects one target per row, got " +
                                std::to_string(target.size()) + " for " + std::to_string(B));
  std::vector<std::size_t> cls(B);
  const auto sc = static_cast<double>(C);
  for (std::size_t b = 0; b < B; ++b) {
    double t = std::trunc(target.data()[b]);
    // Written as a negated range test so that NaN fails it as well and is rejected before the cast
    // to an index.
    if (!(t >= -sc && t < sc))
      throw std::out_of_range("index " + number_text(t) +
                              " is out of bounds for axis 1 with size " + std::to_string(C));
    // Negative classes count from the end: with C = 10, -1 becomes 9 and -10 becomes 0.
    cls[b] = static_cast<std::size_t>(t < 0 ? t + sc : t);
  }
  NDArray log_probs = log_softmax(z, -1);
  double total = 0.0;
  for (std::size_t b = 0; b < B; ++b) total += -log_probs[b * C + cls[b]];
  const bool mean = reduction == "mean";
  if (mean) total = total / static_cast<double>(B);
  TensorNode* pl = logits.id();
  NDArray probs = map(log_probs, [](double v) { return std::exp(v); });
  return Tensor::make_result(
      NDArray::scalar(total), {logits},
      [pl, probs, cls, B, C, mean](TensorNode& self) {
        if (!pl->requires_grad) return;
        // Works on a copy because the captured probabilities must stay unchanged for a further
        // backward call. Softmax followed by the negative log has the gradient probabilities minus
        // one-hot target.
        NDArray d = probs;
        for (std::size_t b = 0; b < B; ++b) d[b * C + cls[b]] -= 1.0;
        d = d * self.grad;
        if (mean) d = d / static_cast<double>(B);
        pl->accumulate(d);
      },
      logits.requires_grad());
}

ContrastiveLoss::ContrastiveLoss(double t) : temperature(t) {
  // The negated comparison also rejects NaN.
  if (!(t > 0.0))
    throw std::invalid_argument("Temperature must be positive, got " + number_text(t));
}

// Row i of z1 and row i of z2 form the matching pair, and the other rows of the batch serve as
// negatives. Each view is classified against the other, and the two cross-entropies are averaged.
Tensor ContrastiveLoss::operator()(const Tensor& z1, const Tensor& z2) const {
  if (z1.ndim() != 2 || z2.ndim() != 2 || z1.shape()[0] != z2.shape()[0])
    throw std::invalid_argument(
        "ContrastiveLoss expects two (batch, dim) views of equal batch size");
  const std::size_t n = z1.shape()[0];
  auto normalise = [](const NDArray& z) {
    NDArray norm = map(sum(z * z, {1}, true), [](double v) { return std::sqrt(v); });
    // The small constant keeps an all-zero row from dividing by zero; such a row stays zero. The
    // kept axis in the sum gives one norm per row, so the division broadcasts across columns.
    return z / (norm + 1e-08);
  };
  NDArray z1n = normalise(z1.data()), z2n = normalise(z2.data());
  // S[i][j] is the similarity of row i of z1 and row j of z2 divided by the temperature, so
  // matching pairs lie on the diagonal.
  NDArray S = matmul(z1n, z2n.transpose()) / temperature;
  NDArray ST = S.transpose();
  SoftmaxPair p12 = softmax_and_log(S, -1), p21 = softmax_and_log(ST, -1);
  const NDArray& ls12 = p12.log_probs;
  const NDArray& ls21 = p21.log_probs;
  double l12 = 0.0, l21 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    l12 += -ls12[i * n + i];
    l21 += -ls21[i * n + i];
  }
  l12 = l12 / static_cast<double>(n);
  l21 = l21 / static_cast<double>(n);
  const double loss = (l12 + l21) / 2.0;
  TensorNode* p1 = z1.id();
  TensorNode* p2 = z2.id();
  const double temp = temperature;
  return Tensor::make_result(
      NDArray::scalar(loss), {z1, z2},
      [p1, p2, z1n = std::move(z1n), z2n = std::move(z2n), sm12 = std::move(p12.probs),
       sm21 = std::move(p21.probs), n, temp](TensorNode& self) {
        // Collects the constant factors: the batch mean, the average over two directions and the
        // temperature. With n = 4, a temperature of 0.5 and an incoming gradient of 1 this is 1 /
        // (2 * 4 * 0.5) = 0.25.
        const double scale = self.grad[0] / (2.0 * static_cast<double>(n) * temp);
        NDArray I = identity(n);
        NDArray D12 = (sm12 - I) * scale;
        NDArray D21 = (sm21 - I) * scale;
        // The rows of D21 belong to z2, so it is transposed here to line up with z1. For z2 below,
        // D12 is the one to transpose.
        if (p1->requires_grad) p1->accumulate(matmul(D12, z2n) + matmul_transposed_a(D21, z2n));
        if (p2->requires_grad) p2->accumulate(matmul_transposed_a(D12, z1n) + matmul(D21, z1n));
      });
}

// Adds beta times the divergence from a standard normal to the mean squared reconstruction error.
// With mu = 0 and log_var = 0 an element is 1 + 0 - 0 - 1 = 0; with mu = 1 it is -1, which
// contributes 0.5 before averaging.
Tensor VAELoss::operator()(const Tensor& recon, const Tensor& input, const Tensor& mu,
                           const Tensor& log_var) const {
  Tensor recon_loss = ((recon - input) * (recon - input)).mean();
  TensorNode* plv = log_var.id();
  Tensor var = custom_node(
      map(log_var.data(), [](double v) { return std::exp(v); }), log_var, [plv](TensorNode& self) {
        // exp is its own derivative and is recomputed from the node's data, so log_var must keep
        // its values between forward and backward.
        plv->accumulate(self.grad * map(plv->data, [](double v) { return std::exp(v); }));
      });
  Tensor kl_elements = Tensor(NDArray(mu.shape(), 1.0)) + log_var - mu * mu - var;
  Tensor kl_loss = Tensor(-0.5) * kl_elements.mean();
  return recon_loss + Tensor(beta) * kl_loss;
}

HuberLoss::HuberLoss(double d, std::string r)
    : delta(d), reduction(checked_reduction(std::move(r))) {}

Tensor HuberLoss::operator()(const Tensor& pred, const Tensor& target) const {
  const double dl = delta;
  NDArray d = pred.data() - target.data();
  NDArray per = map(d, [dl](double v) {
    // Splits |v| into a quadratic part q, capped at delta, and a linear rest l, which avoids a
    // branch. With delta 1, v = 0.5 gives 0.125, and v = 3 gives q = 1, l = 2 and 0.5 + 2 = 2.5.
    double a = std::fabs(v), q = std::min(a, dl), l = a - q;
    return 0.5 * (q * q) + dl * l;
  });
  const bool mean = reduction == "mean";
  double total = sum_all(per);
  if (mean) total = total / static_cast<double>(per.size());
  TensorNode* pp = pred.id();
  TensorNode* pt = target.id();
  const double count = static_cast<double>(per.size());
  return Tensor::make_result(
      NDArray::scalar(total), {pred, target}, [pp, pt, d, dl, mean, count](TensorNode& self) {
        // The derivative is the difference limited to [-delta, delta]: with delta 1, 3 becomes 1
        // and -0.5 stays.
        NDArray e = map(d, [dl](double v) {
          return std::fabs(v) <= dl ? v : dl * (v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0));
        });
        if (mean) e = e / count;
        NDArray eg = e * self.grad;
        // pred and target may have been broadcast against each other, so the gradient is summed
        // back to each one's own shape. The target's share is subtracted because it enters the
        // difference with a minus sign.
        if (pp->requires_grad) pp->accumulate(unbroadcast(eg, pp->data.shape()));
        if (pt->requires_grad) pt->grad = pt->grad - unbroadcast(eg, pt->data.shape());
      });
}

}  // namespace tessaron::ai::engine
