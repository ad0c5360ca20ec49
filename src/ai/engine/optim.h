/*
 * Declares a family of optimisers around a shared base that holds the tensors to train and the
 * learning rate, plus two free functions that clip gradients. Each derived class overrides step()
 * and keeps its own hyperparameters. Callers can drive any of them through an Optimizer reference,
 * because step() is virtual.
 */
#pragma once
// Optimisers over trainable tensors, and gradient clipping.

#include <cstdint>
#include <limits>
#include <vector>

#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {

class Optimizer {
 public:
  // Keeps the tensors that require gradients now; the list is fixed afterwards.
  explicit Optimizer(const std::vector<Tensor>& parameters, double lr = 0.001);
  // Virtual so that deleting a derived optimiser through an Optimizer pointer also destroys its
  // buffers.
  virtual ~Optimizer() = default;
  virtual void step();
  void zero_grad();

  std::vector<Tensor> parameters;
  double lr;
};

class SGD : public Optimizer {
 public:
  explicit SGD(const std::vector<Tensor>& parameters, double lr = 0.01, double momentum = 0.0,
               double weight_decay = 0.0);
  void step() override;
  double momentum, weight_decay;
  std::vector<NDArray> velocity;
};

class Adam : public Optimizer {
 public:
  explicit Adam(const std::vector<Tensor>& parameters, double lr = 0.001, double beta1 = 0.9,
                double beta2 = 0.999, double eps = 1e-08, double weight_decay = 0.0);
  void step() override;
  double beta1, beta2, eps, weight_decay;
  std::vector<NDArray> m, v;
  std::int64_t t = 0;

 protected:
  // Const, so it cannot change t or the other members directly; the caller passes in the buffers
  // to write. Protected access lets AdamW reach it too.
  void adam_update(Tensor& p, NDArray& m_i, NDArray& v_i, const NDArray& g) const;
};

class AdamW : public Adam {
 public:
  // Decay defaults to 0.01 here, against 0.0 in Adam.
  explicit AdamW(const std::vector<Tensor>& parameters, double lr = 0.001, double beta1 = 0.9,
                 double beta2 = 0.999, double eps = 1e-08, double weight_decay = 0.01);
  void step() override;
};

class RMSProp : public Optimizer {
 public:
  explicit RMSProp(const std::vector<Tensor>& parameters, double lr = 0.01, double alpha = 0.99,
                   double eps = 1e-08, double weight_decay = 0.0);
  void step() override;
  double alpha, eps, weight_decay;
  std::vector<NDArray> v;
};

// Returns the total norm before clipping; norm_type may be +infinity.
double clip_grad_norm(std::vector<Tensor> parameters, double max_norm, double norm_type = 2.0);
void clip_grad_value(std::vector<Tensor> parameters, double clip_value);

}  // namespace tessaron::ai::engine
