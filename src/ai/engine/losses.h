/*
 * Declares the loss functions as small callable objects that hold their settings and keep no state
 * between calls, so one object can serve many batches. The result is a tensor in the graph of its
 * inputs: call backward on it to fill their gradients, after clearing old ones.
 */
#pragma once
// Losses: each returns a one-element tensor on which backward can be called.

#include <string>

#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {

class MSELoss {
 public:
  explicit MSELoss(std::string reduction = "mean");
  Tensor operator()(const Tensor& pred, const Tensor& target) const;
  std::string reduction;
};

class BCELoss {
 public:
  explicit BCELoss(std::string reduction = "mean", double eps = 1e-07);
  Tensor operator()(const Tensor& pred, const Tensor& target) const;
  std::string reduction;
  double eps;
};

class CrossEntropyLoss {
 public:
  explicit CrossEntropyLoss(std::string reduction = "mean");
  // logits (batch, classes); target holds one class index per row.
  Tensor operator()(const Tensor& logits, const Tensor& target) const;
  std::string reduction;
};

class ContrastiveLoss {
 public:
  explicit ContrastiveLoss(double temperature = 0.5);
  // z1 and z2 must have the same number of rows, with row i of each describing the same sample.
  Tensor operator()(const Tensor& z1, const Tensor& z2) const;
  double temperature;
};

class VAELoss {
 public:
  // In beta(beta) the outer name is the member and the inner one the parameter.
  explicit VAELoss(double beta = 1.0) : beta(beta) {}
  Tensor operator()(const Tensor& recon, const Tensor& input, const Tensor& mu,
                    const Tensor& log_var) const;
  double beta;
};

class HuberLoss {
 public:
  explicit HuberLoss(double delta = 1.0, std::string reduction = "mean");
  Tensor operator()(const Tensor& pred, const Tensor& target) const;
  double delta;
  std::string reduction;
};

}  // namespace tessaron::ai::engine
