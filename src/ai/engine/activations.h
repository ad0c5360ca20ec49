/*
 * Lets each activation be called like a function on a Tensor; only LeakyReLU and Softmax carry a
 * setting.
 */
#pragma once
// Activation objects: one graph node each, with a hand-written backward rule.

#include <string>

#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {

class ReLU {
 public:
  Tensor operator()(const Tensor& x) const;
};

class LeakyReLU {
 public:
  explicit LeakyReLU(double alpha = 0.01) : alpha(alpha) {}
  Tensor operator()(const Tensor& x) const;
  // Copied into the graph node at each call, so a later change affects new results only.
  double alpha;
};

class Sigmoid {
 public:
  Tensor operator()(const Tensor& x) const;
};

class Tanh {
 public:
  Tensor operator()(const Tensor& x) const;
};

// Tanh approximation.
class GELU {
 public:
  Tensor operator()(const Tensor& x) const;
};

class Softmax {
 public:
  explicit Softmax(int axis = -1) : axis(axis) {}
  Tensor operator()(const Tensor& x) const;
  // The axis along which outputs sum to 1; the default -1 conventionally means the last.
  int axis;
};

class Swish {
 public:
  Tensor operator()(const Tensor& x) const;
};

}  // namespace tessaron::ai::engine
