/*
 * Computes each activation element by element, or along one axis for Softmax, and attaches the
 * rule for its gradient. Each operator works out the output array, then hands make_result a
 * closure that multiplies the gradient arriving at the result by the local slope and accumulates
 * it into the input node. Values the slope needs are captured from the forward pass where that
 * saves work. Some closures read px->data instead, so the input's data must stay unchanged until
 * the backward pass.
 */
#include "ai/engine/activations.h"

#include <cmath>
#include <numbers>

namespace tessaron::ai::engine {

namespace {
double clip500(double v) { return v < -500.0 ? -500.0 : (v > 500.0 ? 500.0 : v); }
double sig(double v) { return 1.0 / (1.0 + std::exp(-clip500(v))); }
}  // namespace

Tensor ReLU::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  NDArray out = map(x.data(), [](double v) { return v > 0.0 ? v : 0.0; });
  return Tensor::make_result(std::move(out), {x}, [px](TensorNode& self) {
    if (!px->requires_grad) return;
    // The slope at exactly 0 is taken as 0, matching the strict comparison in the forward pass.
    px->accumulate(
        zip(self.grad, px->data, [](double g, double v) { return g * (v > 0.0 ? 1.0 : 0.0); }));
  });
}

Tensor LeakyReLU::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  const double a = alpha;
  NDArray out = map(x.data(), [a](double v) { return v > 0.0 ? v : a * v; });
  return Tensor::make_result(std::move(out), {x}, [px, a](TensorNode& self) {
    if (!px->requires_grad) return;
    px->accumulate(
        zip(self.grad, px->data, [a](double g, double v) { return g * (v > 0.0 ? 1.0 : a); }));
  });
}

Tensor Sigmoid::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  NDArray s = map(x.data(), sig);
  // One copy becomes the result and the other stays with the closure, as the slope s * (1 - s)
  // needs only the output.
  NDArray out = s;
  return Tensor::make_result(std::move(out), {x}, [px, s](TensorNode& self) {
    if (!px->requires_grad) return;
    px->accumulate(zip(self.grad, s, [](double g, double v) { return g * v * (1.0 - v); }));
  });
}

Tensor Tanh::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  NDArray t = map(x.data(), [](double v) { return std::tanh(v); });
  NDArray out = t;
  return Tensor::make_result(std::move(out), {x}, [px, t](TensorNode& self) {
    if (!px->requires_grad) return;
    px->accumulate(zip(self.grad, t, [](double g, double v) { return g * (1.0 - v * v); }));
  });
}

Tensor GELU::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  const double c = std::sqrt(2.0 / std::numbers::pi);
  NDArray th = map(x.data(), [c](double v) { return std::tanh(c * (v + 0.044715 * (v * v * v))); });
  NDArray out = zip(x.data(), th, [](double v, double t) { return 0.5 * v * (1.0 + t); });
  return Tensor::make_result(std::move(out), {x}, [px, th, c](TensorNode& self) {
    if (!px->requires_grad) return;
    NDArray d = zip(px->data, th, [c](double v, double t) {
      // Product rule on 0.5 * v * (1 + t). The factor 0.134145 is 3 * 0.044715, from the
      // derivative of the cubic term.
      return 0.5 * (1.0 + t) + 0.5 * v * (1.0 - t * t) * c * (1.0 + 0.134145 * (v * v));
    });
    px->accumulate(self.grad * d);
  });
}

Tensor Softmax::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  const int ax = axis;
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: inputs 1000 and
  // 1000 become 0 and 0 and give 0.5 each. The reduced axis is kept so that the shapes still
  // broadcast.
  NDArray e = map(x.data() - max(x.data(), ax, true), [](double v) { return std::exp(v); });
  NDArray s = e / sum(e, {ax}, true);
  NDArray out = s;
  return Tensor::make_result(std::move(out), {x}, [px, s, ax](TensorNode& self) {
    if (!px->requires_grad) return;
    // Applies the full softmax derivative without building its matrix. Outputs 0.5 and 0.5 with
    // gradient 1 and 0 give inner = 0.5 and pass back 0.25 and -0.25.
    NDArray inner = sum(self.grad * s, {ax}, true);
    px->accumulate(s * (self.grad - inner));
  });
}

Tensor Swish::operator()(const Tensor& x) const {
  TensorNode* px = x.id();
  NDArray sg = map(x.data(), sig);
  NDArray out = x.data() * sg;
  return Tensor::make_result(std::move(out), {x}, [px, sg](TensorNode& self) {
    if (!px->requires_grad) return;
    NDArray d = zip(px->data, sg, [](double v, double s) { return s * (1.0 + v * (1.0 - s)); });
    px->accumulate(self.grad * d);
  });
}

}  // namespace tessaron::ai::engine
