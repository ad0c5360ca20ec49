/*
 * Updates trainable parameters from their gradients by several gradient-descent rules and limits
 * gradients before a step. The base class filters the parameters, and each subclass that keeps
 * running state holds one array per kept parameter, matched by index. A step reads the gradient,
 * optionally adds weight decay, refreshes that state and sets new parameter data. None of the step
 * methods clears gradients; that is left to zero_grad.
 */
#include "ai/engine/optim.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ai/engine/errors.h"

namespace tessaron::ai::engine {

namespace {
// Checks the rate here because this runs in the base initializer, before a subclass allocates its
// state. The order of the kept parameters is preserved.
std::vector<Tensor> trainable(const std::vector<Tensor>& ps, double lr) {
  if (lr < 0.0)
    throw std::invalid_argument("Invalid learning rate: " + number_text(lr) + ". Must be >= 0.");
  std::vector<Tensor> kept;
  for (const auto& p : ps)
    if (p.requires_grad()) kept.push_back(p);
  return kept;
}
std::vector<NDArray> zeros_like(const std::vector<Tensor>& ps) {
  std::vector<NDArray> out;
  for (const auto& p : ps) out.emplace_back(p.shape(), 0.0);
  return out;
}
}  // namespace

Optimizer::Optimizer(const std::vector<Tensor>& ps, double l)
    : parameters(trainable(ps, l)), lr(l) {}

void Optimizer::step() { throw NotImplementedError("Subclasses must implement step()"); }

void Optimizer::zero_grad() {
  for (auto& p : parameters) p.zero_grad();
}

// The base is built first, so the state is sized from the filtered `parameters`, not from `ps`,
// and the indices line up.
SGD::SGD(const std::vector<Tensor>& ps, double l, double mo, double wd)
    : Optimizer(ps, l), momentum(mo), weight_decay(wd), velocity(zeros_like(parameters)) {}

void SGD::step() {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Tensor& p = parameters[i];
    NDArray g = p.grad();
    // Builds a new array in the local `g`, so the decay term is not written into the stored
    // gradient.
    if (weight_decay != 0.0) g = g + weight_decay * p.data();
    if (momentum != 0.0) {
      // Velocity accumulates without damping the new gradient: with momentum 0.9 and a constant
      // gradient of 1 it runs 1, 1.9, 2.71.
      velocity[i] = momentum * velocity[i] + g;
      p.set_data(p.data() - lr * velocity[i]);
    } else {
      p.set_data(p.data() - lr * g);
    }
  }
}

Adam::Adam(const std::vector<Tensor>& ps, double l, double b1, double b2, double e, double wd)
    : Optimizer(ps, l),
      beta1(b1),
      beta2(b2),
      eps(e),
      weight_decay(wd),
      m(zeros_like(parameters)),
      v(zeros_like(parameters)) {}

// `t` must already count the current step, since at 0 both corrections would divide by zero. At t
// = 1 with beta1 = 0.9, m_i is 0.1 * g and c1 is 0.1, so m_hat equals g despite the zero start.
void Adam::adam_update(Tensor& p, NDArray& m_i, NDArray& v_i, const NDArray& g) const {
  m_i = beta1 * m_i + (1.0 - beta1) * g;
  v_i = beta2 * v_i + (1.0 - beta2) * (g * g);
  const double c1 = 1.0 - std::pow(beta1, static_cast<double>(t));
  const double c2 = 1.0 - std::pow(beta2, static_cast<double>(t));
  NDArray m_hat = m_i / c1;
  NDArray v_hat = v_i / c2;
  const double e = eps;
  NDArray denom = map(v_hat, [e](double x) { return std::sqrt(x) + e; });
  p.set_data(p.data() - lr * m_hat / denom);
}

void Adam::step() {
  // Raised once per step, before the loop, so that all parameters share the same bias correction.
  ++t;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Tensor& p = parameters[i];
    NDArray g = p.grad();
    if (weight_decay != 0.0) g = g + weight_decay * p.data();
    adam_update(p, m[i], v[i], g);
  }
}

AdamW::AdamW(const std::vector<Tensor>& ps, double l, double b1, double b2, double e, double wd)
    : Adam(ps, l, b1, b2, e, wd) {}

void AdamW::step() {
  ++t;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Tensor& p = parameters[i];
    // Decay shrinks the data directly and stays out of `g`, so it does not enter the running
    // averages as it does in Adam.
    if (weight_decay != 0.0) p.set_data(p.data() - lr * weight_decay * p.data());
    NDArray g = p.grad();
    adam_update(p, m[i], v[i], g);
  }
}

RMSProp::RMSProp(const std::vector<Tensor>& ps, double l, double a, double e, double wd)
    : Optimizer(ps, l), alpha(a), eps(e), weight_decay(wd), v(zeros_like(parameters)) {}

void RMSProp::step() {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Tensor& p = parameters[i];
    NDArray g = p.grad();
    if (weight_decay != 0.0) g = g + weight_decay * p.data();
    // A running average of squared gradients, used without bias correction; eps is added after the
    // root and keeps the divisor above zero where the average is 0.
    v[i] = alpha * v[i] + (1.0 - alpha) * (g * g);
    const double e = eps;
    NDArray denom = map(v[i], [e](double x) { return std::sqrt(x) + e; });
    p.set_data(p.data() - lr * g / denom);
  }
}

// Measures one norm over all gradients together and returns its value from before scaling.
// Gradients 3 and 4 with norm type 2 give 5, so a max_norm of 1 scales both by about 0.2.
double clip_grad_norm(std::vector<Tensor> parameters, double max_norm, double norm_type) {
  if (max_norm < 0.0)
    throw std::invalid_argument("max_norm must be non-negative, got " + number_text(max_norm));
  if (parameters.empty()) return 0.0;
  double total = 0.0;
  // The infinity norm is the largest absolute value, which the power formula below cannot compute.
  if (std::isinf(norm_type) && norm_type > 0) {
    for (const auto& p : parameters)
      for (double e : p.grad().values()) total = std::max(total, std::fabs(e));
  } else {
    for (const auto& p : parameters)
      for (double e : p.grad().values()) total += std::pow(std::fabs(e), norm_type);
    total = std::pow(total, 1.0 / norm_type);
  }
  if (total > max_norm) {
    const double scale = max_norm / (total + 1e-06);
    for (auto& p : parameters) p.grad() = p.grad() * scale;
  }
  return total;
}

// Limits each element on its own, so unlike norm clipping it can change the gradient's direction.
// The sign check also ensures the lower bound given to clamp does not exceed the upper.
void clip_grad_value(std::vector<Tensor> parameters, double clip_value) {
  if (clip_value < 0.0)
    throw std::invalid_argument("clip_value must be non-negative, got " + number_text(clip_value));
  for (auto& p : parameters)
    p.grad() =
        map(p.grad(), [clip_value](double e) { return std::clamp(e, -clip_value, clip_value); });
}

}  // namespace tessaron::ai::engine
