/*
 * Checks the loss functions by comparing their gradients with numeric slopes and their values with
 * small cases worked by hand. Most losses go through the shared gradient checker. The contrastive
 * loss has its own check, because its backward rule leaves out the normalisation step. The last
 * tests cover clamping, reduction to a scalar, out-of-range classes and constructor errors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ai/engine/functional.h"
#include "ai/engine/losses.h"
#include "gradcheck.h"

namespace tessaron::ai::engine {
namespace {

using testing::expect_gradients;

NDArray loss_normals(const Shape& s, std::int64_t seed) { return DeterministicRNG(seed).randn(s); }
// Values lie in [0.1, 0.9), away from 0 and 1, where the cross-entropy clamp would flatten the
// slope.
NDArray probs(const Shape& s, std::int64_t seed) {
  return DeterministicRNG(seed).rand(s) * 0.8 + 0.1;
}

TEST(LossGradTest, EveryLoss) {
  // The 0.3 is a soft label, so both logarithm terms contribute to that element.
  const Tensor labels(NDArray({2, 3}, {1, 0, 1, 0, 0.3, 1}));
  const Tensor classes(NDArray::vector({2, 0, -1}));
  struct Case {
    const char* name;
    testing::Fn f;
    std::vector<NDArray> inputs;
  };
  // Labels and classes are captured instead of listed as inputs, so they are not moved by the
  // probes. In the broadcast case the second input has one row for two rows of predictions, so its
  // gradient must be summed over both.
  const std::vector<Case> cases = {
      {"MSE mean",
       [](auto& v) { return MSELoss()(v[0], v[1]); },
       {loss_normals({2, 3}, 1), loss_normals({2, 3}, 2)}},
      {"MSE sum broadcast",
       [](auto& v) { return MSELoss("sum")(v[0], v[1]); },
       {loss_normals({2, 3}, 3), loss_normals({3}, 4)}},
      {"BCE mean", [&](auto& v) { return BCELoss()(v[0], labels); }, {probs({2, 3}, 5)}},
      {"BCE sum", [&](auto& v) { return BCELoss("sum")(v[0], labels); }, {probs({2, 3}, 6)}},
      {"CrossEntropy mean",
       [&](auto& v) { return CrossEntropyLoss()(v[0], classes); },
       {loss_normals({3, 4}, 7)}},
      {"CrossEntropy sum",
       [&](auto& v) { return CrossEntropyLoss("sum")(v[0], classes); },
       {loss_normals({3, 4}, 8)}},
      {"VAE",
       [](auto& v) { return VAELoss(0.7)(v[0], v[1], v[2], v[3]); },
       {loss_normals({2, 3}, 9), loss_normals({2, 3}, 10), loss_normals({2, 2}, 11),
        loss_normals({2, 2}, 12)}},
      {"Huber mean",
       [](auto& v) { return HuberLoss(1.0)(v[0], v[1]); },
       {loss_normals({2, 3}, 13) * 2.0, loss_normals({2, 3}, 14)}},
      {"Huber sum",
       [](auto& v) { return HuberLoss(0.5, "sum")(v[0], v[1]); },
       {loss_normals({4}, 15) * 2.0, loss_normals({4}, 16)}},
  };
  for (const auto& c : cases) expect_gradients(c.name, c.f, c.inputs, 1e-5);
}

// The contrastive rule passes the gradient with respect to the normalised rows straight
// through; for unit rows that is the derivative of the loss built on the raw rows.
double contrastive_raw(const NDArray& z1, const NDArray& z2, double t) {
  // Entry (i, j) compares row i of z1 with row j of z2. The transpose gives the same comparison in
  // the other direction.
  NDArray S = matmul(z1, z2.transpose()) / t;
  NDArray a = log_softmax(S), b = log_softmax(S.transpose());
  const std::size_t n = z1.shape()[0];
  double l1 = 0, l2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The matching pairs sit on the diagonal; each one is scored against the other entries in its
    // row.
    l1 -= a[i * n + i];
    l2 -= b[i * n + i];
  }
  return (l1 / n + l2 / n) / 2.0;
}

TEST(LossGradTest, ContrastivePassesNormalisedGradient) {
  // The rows must have unit length, or the loss would normalise them to something contrastive_raw
  // does not see.
  NDArray z1 = l2_normalize(loss_normals({3, 4}, 20)), z2 = l2_normalize(loss_normals({3, 4}, 21));
  Tensor a(z1, true), b(z2, true);
  ContrastiveLoss loss(0.5);
  Tensor l = loss(a, b);
  EXPECT_NEAR(l.item(), contrastive_raw(z1, z2, 0.5), 1e-7);
  l.backward();
  const double h = 1e-6;
  for (std::size_t i = 0; i < z1.size(); ++i) {
    // The moved row is deliberately not normalised again, since the backward rule does not account
    // for that either.
    NDArray up = z1, down = z1;
    up[i] += h;
    down[i] -= h;
    EXPECT_NEAR(a.grad()[i],
                (contrastive_raw(up, z2, 0.5) - contrastive_raw(down, z2, 0.5)) / (2 * h), 1e-6);
    NDArray up2 = z2, down2 = z2;
    up2[i] += h;
    down2[i] -= h;
    EXPECT_NEAR(b.grad()[i],
                (contrastive_raw(z1, up2, 0.5) - contrastive_raw(z1, down2, 0.5)) / (2 * h), 1e-6);
  }
}

TEST(LossTest, Values) {
  Tensor a(NDArray({4}, 1.0)), b(NDArray({4}, 0.0));
  EXPECT_EQ(MSELoss()(a, a).item(), 0.0);
  EXPECT_EQ(MSELoss("sum")(a, b).item(), 4.0);
  EXPECT_EQ(MSELoss()(a, b).item(), 1.0);

  Tensor p0(NDArray::vector({0.0}), true);
  Tensor bce0 = BCELoss()(p0, Tensor(NDArray::vector({0.0})));
  // The prediction 0 is clamped to 1e-07, so the loss is -log(1 - 1e-07), about 1e-07, and for
  // label 1 it is about 16.1 instead of infinite.
  EXPECT_NEAR(bce0.item(), 1e-07, 1e-12);
  EXPECT_NEAR(BCELoss()(p0, Tensor(NDArray::vector({1.0}))).item(), -std::log(1e-07), 1e-9);
  bce0.backward();
  // Inside the clamped range the output no longer depends on the input, so the gradient is zero.
  EXPECT_EQ(p0.grad()[0], 0.0);

  Tensor logits(NDArray({2, 4}, 0.3), true);
  Tensor ce = CrossEntropyLoss()(logits, Tensor(NDArray::vector({1, 3})));
  EXPECT_EQ(ce.ndim(), 0u);
  // Equal logits give each of the four classes a probability of 0.25, and -log(0.25) = log(4).
  EXPECT_NEAR(ce.item(), std::log(4.0), 1e-15);
  ce.backward();
  // The gradient is probability minus one for the right class, divided by the batch size of 2;
  // other classes get the probability over 2.
  EXPECT_NEAR(logits.grad().at({0, 1}), (0.25 - 1.0) / 2, 1e-15);
  EXPECT_NEAR(logits.grad().at({0, 0}), 0.25 / 2, 1e-15);
  // With four classes, index 4 is one past the end.
  EXPECT_THROW(CrossEntropyLoss()(logits, Tensor(NDArray::vector({4, 0}))), std::out_of_range);

  Tensor z(NDArray::matrix({{1, 0}, {0, 1}}));
  Tensor shuffled(NDArray::matrix({{0, 1}, {1, 0}}));
  // Matching rows must cost less than the same rows paired the wrong way round.
  EXPECT_LT(ContrastiveLoss()(z, z).item(), ContrastiveLoss()(z, shuffled).item());
  EXPECT_EQ(ContrastiveLoss()(z, z).ndim(), 0u);

  Tensor recon(NDArray({2, 2}, 1.0)), input(NDArray({2, 2}, 0.0));
  Tensor mu(NDArray({2, 3}, 0.0)), lv(NDArray({2, 3}, 0.0));
  // Zero mean and zero log variance make the divergence term vanish, leaving the reconstruction
  // error of 1.
  EXPECT_EQ(VAELoss()(recon, input, mu, lv).item(), 1.0);
  // A weight of 0 removes the divergence term even though the mean of 5 would make it large.
  EXPECT_EQ(VAELoss(0.0)(recon, input, Tensor(NDArray({2, 3}, 5.0)), lv).item(), 1.0);

  Tensor d3(NDArray::vector({3.0}), true), zero(NDArray::vector({0.0}), true);
  Tensor hl = HuberLoss()(d3, zero);
  // Beyond the threshold of 1 the loss is linear: 1 * (3 - 0.5) = 2.5, with slope limited to 1.
  // Below it the loss is quadratic: 0.5 * 0.5 * 0.5 = 0.125.
  EXPECT_EQ(hl.item(), 2.5);
  EXPECT_EQ(hl.ndim(), 0u);
  hl.backward();
  EXPECT_EQ(d3.grad()[0], 1.0);
  EXPECT_EQ(zero.grad()[0], -1.0);
  EXPECT_EQ(HuberLoss()(Tensor(NDArray::vector({0.5})), Tensor(NDArray::vector({0.0}))).item(),
            0.125);
}

TEST(LossTest, Messages) {
  auto expect_msg = [](auto f, const std::string& msg) {
    try {
      f();
      ADD_FAILURE() << msg;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), msg);
    }
  };
  // Bad settings are rejected in the constructor, before any data is seen.
  expect_msg([] { MSELoss("avg"); }, "Invalid reduction mode: avg");
  expect_msg([] { BCELoss("none"); }, "Invalid reduction mode: none");
  expect_msg([] { CrossEntropyLoss("x"); }, "Invalid reduction mode: x");
  expect_msg([] { HuberLoss(1.0, "max"); }, "Invalid reduction mode: max");
  // The number is printed with its decimal point, so zero appears as 0.0.
  expect_msg([] { ContrastiveLoss(0.0); }, "Temperature must be positive, got 0.0");
  expect_msg([] { ContrastiveLoss(-0.5); }, "Temperature must be positive, got -0.5");
}

}  // namespace
}  // namespace tessaron::ai::engine
