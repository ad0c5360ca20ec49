/*
 * Checks the optimizers and the gradient clippers against updates worked out by hand on tiny
 * tensors. Weights and gradients are set directly, and results are read through the original
 * tensor, which works because the copy an optimizer holds shares its storage. Exact comparisons
 * repeat the arithmetic in a fixed order, so rearranging a formula in an optimizer can fail them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/engine/errors.h"
#include "ai/engine/optim.h"

namespace tessaron::ai::engine {
namespace {

// The flag must be true, or an optimizer leaves the tensor out of its list.
Tensor param(std::vector<double> w, std::vector<double> g) {
  Tensor t(NDArray::vector(std::move(w)), true);
  t.grad() = NDArray::vector(std::move(g));
  return t;
}

TEST(OptimTest, SGD) {
  Tensor w = param({1.0}, {2.0});
  SGD plain({w}, 0.1);
  plain.step();
  EXPECT_EQ(w.data()[0], 1.0 - 0.1 * 2.0);
  Tensor m = param({1.0}, {2.0});
  SGD mom({m}, 0.1, 0.9);
  mom.step();
  EXPECT_DOUBLE_EQ(m.data()[0], 0.8);
  // The velocity becomes 0.9 * 2 + 2 = 3.8, so this step is 0.38 instead of 0.2.
  mom.step();
  EXPECT_DOUBLE_EQ(m.data()[0], 0.8 - 0.38);
  Tensor d = param({2.0}, {0.0});
  SGD decay({d}, 0.5, 0.0, 0.1);
  decay.step();
  EXPECT_EQ(d.data()[0], 2.0 - 0.5 * (0.0 + 0.1 * 2.0));
}

TEST(OptimTest, AdamFamily) {
  Tensor w = param({1.0, -1.0, 0.5}, {1000.0, -0.001, 0.0});
  Adam adam({w}, 0.01);
  adam.step();
  EXPECT_EQ(adam.t, 1);
  // After bias correction the first step is about the learning rate, whether the gradient is 1000
  // or -0.001. The 1e-08 in the denominator shifts the small one by almost 1e-7, hence its looser
  // bound.
  EXPECT_NEAR(w.data()[0], 1.0 - 0.01, 1e-9);
  EXPECT_NEAR(w.data()[1], -1.0 + 0.01, 1e-7);
  EXPECT_EQ(w.data()[2], 0.5);
  // Hand-computed second step with the same gradient.
  adam.step();
  {
    const double g = 1000.0;
    double m1 = 0.1 * g, v1 = 0.001 * g * g;
    // m2 is 190 and 1 - 0.81 = 0.19, so the corrected mean is 1000 again and the second step is
    // also about 0.01.
    double m2 = 0.9 * m1 + 0.1 * g, v2 = 0.999 * v1 + 0.001 * (g * g);
    double mh = m2 / (1 - std::pow(0.9, 2.0)), vh = v2 / (1 - std::pow(0.999, 2.0));
    double w1 = 1.0 - 0.01 * (0.1 * g / 0.1) / (std::sqrt(0.001 * g * g / 0.001) + 1e-08);
    EXPECT_EQ(w.data()[0], w1 - 0.01 * mh / (std::sqrt(vh) + 1e-08));
  }
  Tensor z = param({2.0}, {0.0});
  AdamW adamw({z}, 0.1, 0.9, 0.999, 1e-08, 0.5);
  adamw.step();
  EXPECT_EQ(z.data()[0], 2.0 - 0.1 * 0.5 * 2.0);
  // Decay applies to the current weight, giving 1.805. Mixed into the gradient instead, it would
  // be normalised by Adam and give about 1.9 and then 1.8, so this second step separates the two
  // clearly.
  adamw.step();
  EXPECT_EQ(z.data()[0], 1.9 - 0.1 * 0.5 * 1.9);
  Tensor still = param({3.0}, {0.0});
  Adam a2({still});
  a2.step();
  EXPECT_EQ(still.data()[0], 3.0);
  Tensor zero_lr = param({3.0}, {5.0});
  AdamW frozen({zero_lr}, 0.0);
  frozen.step();
  EXPECT_EQ(zero_lr.data()[0], 3.0);
}

TEST(OptimTest, RMSProp) {
  Tensor w = param({1.0}, {2.0});
  RMSProp r({w}, 0.01);
  r.step();
  // Kept as 1.0 - 0.99 because that double is not exactly 0.01. The root of v is about 0.2, so the
  // weight moves by about 0.1, with no bias correction.
  const double v = (1.0 - 0.99) * 4.0;
  EXPECT_EQ(w.data()[0], 1.0 - 0.01 * 2.0 / (std::sqrt(v) + 1e-08));
  EXPECT_EQ(r.v[0][0], v);
}

TEST(OptimTest, ParameterListAndErrors) {
  Tensor a = param({1.0}, {1.0});
  Tensor frozen(NDArray::vector({1.0}), false);
  SGD s({a, frozen}, 0.1);
  EXPECT_EQ(s.parameters.size(), 1u);
  EXPECT_EQ(s.velocity.size(), 1u);
  s.zero_grad();
  EXPECT_EQ(a.grad()[0], 0.0);
  try {
    Adam bad({a}, -0.5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid learning rate: -0.5. Must be >= 0.");
  }
  Optimizer base({a});
  try {
    base.step();
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Subclasses must implement step()");
  }
  // A tensor frozen after construction is still updated.
  Tensor late = param({1.0}, {1.0});
  SGD s2({late}, 0.5);
  late.set_requires_grad(false);
  s2.step();
  EXPECT_EQ(late.data()[0], 0.5);
}

TEST(ClipTest, NormAndValue) {
  Tensor g = param({0, 0}, {3, 4});
  EXPECT_EQ(clip_grad_norm({g}, 1.0), 5.0);
  EXPECT_NEAR(g.grad()[0], 0.6, 1e-6);
  EXPECT_NEAR(g.grad()[1], 0.8, 1e-6);
  Tensor h = param({0, 0}, {3, 4});
  EXPECT_EQ(clip_grad_norm({h}, 10.0), 5.0);
  EXPECT_EQ(h.grad(), NDArray::vector({3, 4}));
  Tensor z = param({0, 0}, {3, 4});
  clip_grad_norm({z}, 0.0);
  EXPECT_EQ(z.grad(), NDArray::vector({0, 0}));
  Tensor inf = param({0, 0, 0}, {1, -7, 2});
  // The infinity norm is the largest absolute value, 7 from the -7.
  EXPECT_EQ(clip_grad_norm({inf}, 100.0, std::numeric_limits<double>::infinity()), 7.0);
  EXPECT_EQ(clip_grad_norm({}, 1.0), 0.0);
  try {
    clip_grad_norm({g}, -1.0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "max_norm must be non-negative, got -1.0");
  }
  Tensor v = param({0, 0, 0}, {-2, 0.1, 3});
  clip_grad_value({v}, 0.5);
  EXPECT_EQ(v.grad(), NDArray::vector({-0.5, 0.1, 0.5}));
  try {
    clip_grad_value({v}, -0.5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "clip_value must be non-negative, got -0.5");
  }
}

}  // namespace
}  // namespace tessaron::ai::engine
