/*
 * Compares the gradients from backward() with slopes measured by moving one element at a time. A
 * function's output is reduced to one number with fixed random weights, once through the graph for
 * the analytic gradient and twice through plain arrays for each numeric one. One entry point
 * checks inputs, the other also checks tensors held inside the function. The function must give
 * the same output for the same input, since each slope is a difference of two separate runs.
 */
#pragma once
// Central-difference check of the backward rules.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ai/engine/random.h"
#include "ai/engine/tensor.h"

namespace tessaron::ai::engine::testing {

using Fn = std::function<Tensor(const std::vector<Tensor>&)>;

// Reduces f's output to a scalar with fixed weights so every output element matters.
inline double weighted_loss(const Fn& f, const std::vector<Tensor>& in, const NDArray& w) {
  // Works on the raw arrays, so no backward graph is built for the reduction.
  Tensor out = f(in);
  return sum_all(out.data() * w);
}

inline void expect_gradients(const std::string& name, const Fn& f, std::vector<NDArray> inputs,
                             double tol = 1e-5, double h = 1e-6) {
  SCOPED_TRACE(name);
  std::vector<Tensor> leaves;
  // The leaves receive the gradients, while inputs stays unchanged as the base point for the
  // probes.
  for (auto& a : inputs) leaves.emplace_back(a, true);
  Tensor out = f(leaves);
  DeterministicRNG rng(7);
  // The weights lie in [0.5, 1.5), so no output element is multiplied by zero, and the fixed seed
  // makes them repeatable.
  NDArray w = rng.rand(out.shape()) + 0.5;
  Tensor loss = (out * Tensor(w)).sum();
  loss.backward();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    for (std::size_t i = 0; i < inputs[k].size(); ++i) {
      // Builds new tensors for each probe, so the leaves and their gradients are not touched.
      auto probe = [&](double delta) {
        std::vector<Tensor> moved;
        for (std::size_t j = 0; j < inputs.size(); ++j) {
          NDArray a = inputs[j];
          if (j == k) a[i] += delta;
          moved.emplace_back(a, true);
        }
        return weighted_loss(f, moved, w);
      };
      // For x * x at 3 this is (9.000006 - 8.999994) / 0.000002 = 6.
      double numeric = (probe(h) - probe(-h)) / (2 * h);
      double analytic = leaves[k].grad()[i];
      // The tolerance is absolute for slopes up to 1 and relative above that.
      EXPECT_NEAR(analytic, numeric, tol * std::max(1.0, std::fabs(numeric)))
          << "input " << k << " element " << i;
    }
  }
}

// Also checks the gradients of `params`, tensors the function uses internally (layer
// weights); they are perturbed in place and restored.
inline void expect_param_gradients(const std::string& name, const Fn& f,
                                   std::vector<NDArray> inputs, std::vector<Tensor> params,
                                   double tol = 1e-5, double h = 1e-6) {
  SCOPED_TRACE(name);
  // Gradients accumulate, and a layer may be checked several times, so leftovers from an earlier
  // check must go first.
  for (auto& p : params) p.zero_grad();
  std::vector<Tensor> leaves;
  for (auto& a : inputs) leaves.emplace_back(a, true);
  Tensor out = f(leaves);
  DeterministicRNG rng(7);
  NDArray w = rng.rand(out.shape()) + 0.5;
  (out * Tensor(w)).sum().backward();
  auto probe_inputs = [&](std::size_t k, std::size_t i, double delta) {
    std::vector<Tensor> moved;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      NDArray a = inputs[j];
      if (j == k) a[i] += delta;
      moved.emplace_back(a, true);
    }
    return weighted_loss(f, moved, w);
  };
  for (std::size_t k = 0; k < inputs.size(); ++k)
    for (std::size_t i = 0; i < inputs[k].size(); ++i) {
      double numeric = (probe_inputs(k, i, h) - probe_inputs(k, i, -h)) / (2 * h);
      EXPECT_NEAR(leaves[k].grad()[i], numeric, tol * std::max(1.0, std::fabs(numeric)))
          << "input " << k << " element " << i;
    }
  std::vector<Tensor> plain;
  for (auto& a : inputs) plain.emplace_back(a, true);
  for (std::size_t k = 0; k < params.size(); ++k) {
    NDArray analytic = params[k].grad();
    for (std::size_t i = 0; i < params[k].size(); ++i) {
      // These tensors share storage with the layer, which is how a change here reaches f. The
      // saved value is written back because adding and subtracting h could leave a rounding error.
      const double orig = params[k].data()[i];
      params[k].data()[i] = orig + h;
      double up = weighted_loss(f, plain, w);
      params[k].data()[i] = orig - h;
      double down = weighted_loss(f, plain, w);
      params[k].data()[i] = orig;
      double numeric = (up - down) / (2 * h);
      EXPECT_NEAR(analytic[i], numeric, tol * std::max(1.0, std::fabs(numeric)))
          << "param " << k << " element " << i;
    }
  }
}

}  // namespace tessaron::ai::engine::testing
