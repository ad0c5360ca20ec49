/*
 * Checks the reverse-mode autodiff engine: operators build a graph of nodes, and backward() on a
 * one-element result pushes gradients back to the inputs. A table of cases goes through
 * expect_gradients for the operators and activations, while the other tests pin exact values at
 * broadcasts, clipping limits and kinks. Gradients accumulate in the nodes, so a test that reuses
 * a graph or an input sees the sum of its passes. The last test covers the text forms of numbers
 * and shapes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ai/engine/activations.h"
#include "ai/engine/tensor.h"
#include "gradcheck.h"

namespace tessaron::ai::engine {
namespace {

using testing::expect_gradients;
using testing::Fn;

// A fixed seed per call makes the inputs repeatable, so a gradient failure can be reproduced from
// the table alone.
NDArray tensor_normals(const Shape& s, std::int64_t seed) {
  return DeterministicRNG(seed).randn(s);
}
// The offset of 0.5 keeps non-negative draws away from zero, where division, log and fractional
// powers are singular or undefined.
NDArray positives(const Shape& s, std::int64_t seed) {
  return DeterministicRNG(seed).rand(s) + 0.5;
}

// The function receives the inputs as a list in the same order, so v[1] in a case refers to the
// second array of its inputs.
struct GradCase {
  const char* name;
  Fn f;
  std::vector<NDArray> inputs;
};

// To cover a new operation, add a row. Broadcasting rows use operands of different rank or with a
// dimension of 1, so their backward rules must sum the gradient back to the smaller shape.
TEST(TensorGradTest, EveryOperationAndActivation) {
  const std::vector<GradCase> cases = {
      {"add broadcast",
       [](auto& v) { return v[0] + v[1]; },
       {tensor_normals({4, 3}, 1), tensor_normals({3}, 2)}},
      {"add column",
       [](auto& v) { return v[0] + v[1]; },
       {tensor_normals({4, 3}, 1), tensor_normals({4, 1}, 2)}},
      {"mul broadcast",
       [](auto& v) { return v[0] * v[1]; },
       {tensor_normals({2, 4, 3}, 3), tensor_normals({4, 1}, 4)}},
      {"mul self", [](auto& v) { return v[0] * v[0]; }, {tensor_normals({3, 2}, 5)}},
      {"neg", [](auto& v) { return -v[0]; }, {tensor_normals({3}, 6)}},
      {"sub",
       [](auto& v) { return v[0] - v[1]; },
       {tensor_normals({2, 3}, 7), tensor_normals({2, 3}, 8)}},
      {"plain minus", [](auto& v) { return 2.5 - v[0]; }, {tensor_normals({3}, 9)}},
      {"div",
       [](auto& v) { return v[0] / v[1]; },
       {tensor_normals({2, 3}, 10), positives({3}, 11)}},
      {"plain div", [](auto& v) { return 3.0 / v[0]; }, {positives({4}, 12)}},
      {"div plain", [](auto& v) { return v[0] / 4.0; }, {tensor_normals({4}, 12)}},
      {"pow", [](auto& v) { return v[0].pow(2.5); }, {positives({2, 2}, 13)}},
      {"matmul",
       [](auto& v) { return matmul(v[0], v[1]); },
       {tensor_normals({3, 4}, 14), tensor_normals({4, 2}, 15)}},
      {"matmul batched",
       [](auto& v) { return matmul(v[0], v[1]); },
       {tensor_normals({2, 3, 4}, 16), tensor_normals({4, 5}, 17)}},
      {"sum all", [](auto& v) { return v[0].sum(); }, {tensor_normals({2, 3}, 18)}},
      {"sum axis", [](auto& v) { return v[0].sum({1}); }, {tensor_normals({2, 3, 4}, 19)}},
      {"sum axes keepdims",
       [](auto& v) {
         // Axis -1 is the last one, so with keepdims a (2, 3, 4) input reduces to (1, 3, 1).
         return v[0].sum({0, -1}, true);
       },
       {tensor_normals({2, 3, 4}, 20)}},
      {"mean", [](auto& v) { return v[0].mean(); }, {tensor_normals({2, 3}, 21)}},
      {"mean axis", [](auto& v) { return v[0].mean({-1}, true); }, {tensor_normals({2, 3}, 22)}},
      {"reshape",
       [](auto& v) {
         // The -1 is inferred as 6 / 3 = 2. Multiplying by a second input gives each element its
         // own derivative; a bare reshape has derivative 1 everywhere and would hide gradients put
         // back in the wrong place.
         return v[0].reshape({3, -1}) * v[1];
       },
       {tensor_normals({2, 3}, 23), tensor_normals({3, 2}, 24)}},
      {"transpose",
       [](auto& v) { return v[0].T() * v[1]; },
       {tensor_normals({2, 3}, 25), tensor_normals({3, 2}, 26)}},
      {"transpose axes",
       [](auto& v) {
         // A three-way cycle is not its own inverse, unlike a swap of two axes, so backward has to
         // apply the inverse permutation instead of repeating this one.
         return v[0].transpose({1, 2, 0});
       },
       {tensor_normals({2, 3, 4}, 27)}},
      {"relu", [](auto& v) { return v[0].relu(); }, {tensor_normals({3, 3}, 28)}},
      {"exp", [](auto& v) { return v[0].exp(); }, {tensor_normals({3}, 29)}},
      {"log", [](auto& v) { return v[0].log(); }, {positives({3}, 30)}},
      {"tanh", [](auto& v) { return v[0].tanh(); }, {tensor_normals({3}, 31)}},
      {"sigmoid", [](auto& v) { return v[0].sigmoid(); }, {tensor_normals({3}, 32)}},
      {"ReLU", [](auto& v) { return ReLU()(v[0]); }, {tensor_normals({2, 3}, 33)}},
      {"LeakyReLU", [](auto& v) { return LeakyReLU(0.2)(v[0]); }, {tensor_normals({2, 3}, 34)}},
      {"Sigmoid", [](auto& v) { return Sigmoid()(v[0]); }, {tensor_normals({2, 3}, 35)}},
      {"Tanh", [](auto& v) { return Tanh()(v[0]); }, {tensor_normals({2, 3}, 36)}},
      {"GELU", [](auto& v) { return GELU()(v[0]); }, {tensor_normals({2, 3}, 37)}},
      {"Softmax", [](auto& v) { return Softmax()(v[0]); }, {tensor_normals({2, 4}, 38)}},
      {"Softmax axis 0", [](auto& v) { return Softmax(0)(v[0]); }, {tensor_normals({3, 2}, 39)}},
      {"Swish", [](auto& v) { return Swish()(v[0]); }, {tensor_normals({2, 3}, 40)}},
      {"chain",
       [](auto& v) { return (matmul(v[0], v[1]) + v[2]).tanh().sum({1}); },
       {tensor_normals({2, 3}, 41), tensor_normals({3, 2}, 42), tensor_normals({2}, 43)}},
  };
  for (const auto& c : cases) expect_gradients(c.name, c.f, c.inputs);
}

TEST(TensorGradTest, GeluDerivativeUsesLiteralApproximation) {
  // The rule is the hand-written approximation, so it matches a central difference only
  // loosely; at 0 it is exactly 0.5.
  Tensor x(NDArray::vector({0.0}), true);
  GELU()(x).sum().backward();
  EXPECT_EQ(x.grad()[0], 0.5);
}

// unbroadcast sums a gradient over the axes that broadcasting added or stretched. With ones of
// shape (2, 4, 3), a target of (3) collects 2 * 4 = 8 per element, (4, 1) collects 2 * 3 = 6, and
// the scalar shape collects all 24.
TEST(TensorTest, UnbroadcastShapes) {
  NDArray g({2, 4, 3}, 1.0);
  EXPECT_EQ(unbroadcast(g, {3}).shape(), (Shape{3}));
  EXPECT_EQ(unbroadcast(g, {3})[0], 8.0);
  EXPECT_EQ(unbroadcast(g, {4, 1}).shape(), (Shape{4, 1}));
  EXPECT_EQ(unbroadcast(g, {4, 1})[0], 6.0);
  EXPECT_EQ(unbroadcast(g, {1, 1, 1}).shape(), (Shape{1, 1, 1}));
  EXPECT_EQ(unbroadcast(g, {}).shape(), Shape{});
  EXPECT_EQ(unbroadcast(g, {})[0], 24.0);
}

// Each bias element is reused in 4 rows and each column element across 3 columns, so their
// gradients are 4 and 3 although every single use contributes 1.
TEST(TensorTest, BiasAndRowGradients) {
  Tensor x(NDArray({4, 3}, 1.0), true);
  Tensor b(NDArray({3}, 0.0), true);
  Tensor c(NDArray({4, 1}, 0.0), true);
  Tensor y = (x + b) + c;
  y.sum().backward();
  EXPECT_EQ(b.grad(), NDArray({3}, 4.0));
  EXPECT_EQ(c.grad(), NDArray({4, 1}, 3.0));
}

// Both operands are the same node, which is stored once in prev, yet both factors must contribute:
// the derivative is 2x, so -2 gives -4.
TEST(TensorTest, SquareUsesOneChild) {
  Tensor x(NDArray::vector({1.0, -2.0, 3.0}), true);
  Tensor y = x * x;
  EXPECT_EQ(y.node()->prev.size(), 1u);
  y.sum().backward();
  EXPECT_EQ(x.grad(), NDArray::vector({2.0, -4.0, 6.0}));
}

TEST(TensorTest, SumAxisBackwardAndMean) {
  Tensor x(NDArray({2, 3, 4}, 0.0), true);
  // Axis -2 of (2, 3, 4) is the middle one, leaving (2, 4).
  Tensor s = x.sum({-2});
  ASSERT_EQ(s.shape(), (Shape{2, 4}));
  Tensor w(NDArray({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}));
  (s * w).sum().backward();
  // Distinct weights show where each gradient lands: x[1,2,3] feeds s[1,3], whose weight is 8, and
  // x[0,1,2] feeds s[0,2], whose weight is 3.
  EXPECT_EQ(x.grad().at({1, 2, 3}), 8.0);
  EXPECT_EQ(x.grad().at({0, 1, 2}), 3.0);
  Tensor m(NDArray({2, 3}, 5.0), true);
  m.mean().backward();
  EXPECT_EQ(m.grad(), NDArray({2, 3}, 1.0 / 6.0));
  // A mean over zero elements would divide by zero, so it is refused.
  EXPECT_THROW(Tensor(NDArray({0, 3})).mean(), std::invalid_argument);
}

TEST(TensorTest, BackwardAccumulatesAcrossPasses) {
  Tensor x(NDArray({2}, 1.0), true);
  Tensor z = (x * 2.0).sum();
  z.backward();
  EXPECT_EQ(x.grad(), NDArray({2}, 2.0));
  // The result is 6 and not 4 because inner nodes keep their gradients too. The product node holds
  // 1 after the first pass and 2 after the second, which then adds 2 * 2 = 4 to the 2 already in
  // x.
  z.backward();
  EXPECT_EQ(x.grad(), NDArray({2}, 6.0));
}

TEST(TensorTest, ClippingAndKinks) {
  // exp limits its input to 500, which keeps the result finite. The gradient at 600 is the clipped
  // output, not zero, although the clipped function is flat there.
  Tensor x(NDArray::vector({600.0}), true);
  Tensor e = x.exp();
  EXPECT_EQ(e.data()[0], std::exp(500.0));
  e.sum().backward();
  EXPECT_EQ(x.grad()[0], std::exp(500.0));

  // log raises its input to at least 1e-12, so zero gives a finite value and a large but finite
  // gradient of 1 / 1e-12.
  Tensor z(NDArray::vector({0.0, -1.0}), true);
  Tensor l = z.log();
  EXPECT_EQ(l.data()[0], std::log(1e-12));
  l.sum().backward();
  EXPECT_EQ(z.grad()[0], 1.0 / 1e-12);

  // At exactly 0 both kinks take the negative side's slope: 0 for relu and 0.2 for the leaky form.
  Tensor r(NDArray::vector({0.0}), true);
  r.relu().sum().backward();
  EXPECT_EQ(r.grad()[0], 0.0);
  Tensor q(NDArray::vector({0.0}), true);
  LeakyReLU(0.2)(q).sum().backward();
  EXPECT_EQ(q.grad()[0], 0.2);
  EXPECT_EQ(LeakyReLU(0.2)(Tensor(NDArray::vector({-1.0}))).data()[0], -0.2);

  // Sigmoid inputs are limited to 500 in magnitude, so -1000 gives a tiny positive number instead
  // of 0.
  Tensor s = Sigmoid()(Tensor(NDArray::vector({1000.0, -1000.0})));
  EXPECT_EQ(s.data()[0], 1.0 / (1.0 + std::exp(-500.0)));
  EXPECT_EQ(s.data()[1], 1.0 / (1.0 + std::exp(500.0)));
}

TEST(TensorTest, SoftmaxEdges) {
  // exp(1000) overflows a double, and a direct quotient would turn into NaN. The first row must
  // still come out as exactly 1 and 0, and the row of equal values as thirds.
  Tensor big(NDArray::matrix({{1000.0, 0.0, 0.0}, {2.0, 2.0, 2.0}}), true);
  Tensor s = Softmax()(big);
  EXPECT_EQ(s.data().at({0, 0}), 1.0);
  EXPECT_EQ(s.data().at({0, 1}), 0.0);
  EXPECT_DOUBLE_EQ(s.data().at({1, 2}), 1.0 / 3.0);
  s.sum().backward();  // constant gradient along the axis
  // Each softmax row sums to 1 whatever its inputs are, so the true gradient of the total is zero
  // and the tolerance only allows for rounding.
  for (double g : big.grad().values()) EXPECT_NEAR(g, 0.0, 1e-16);
}

TEST(TensorTest, BackwardRefusesNonScalars) {
  Tensor x(NDArray({2}, 1.0), true);
  // The try block is used instead of EXPECT_THROW because the message is checked as well; FAIL()
  // ends the test if nothing is thrown.
  try {
    x.backward();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "backward() can only be called on a scalar tensor, but got shape (2,)");
  }
  // "Scalar" here means exactly one element: an empty tensor is refused, while shape (1, 1) is
  // accepted below and is seeded with gradient 1.
  EXPECT_THROW(Tensor(NDArray({0})).backward(), std::runtime_error);
  Tensor s(3.0, true);
  s.backward();
  EXPECT_EQ(s.grad()[0], 1.0);
  Tensor one(NDArray({1, 1}, 2.0), true);
  one.backward();
  EXPECT_EQ(one.grad()[0], 1.0);
}

TEST(TensorTest, IndexingFreezingAndFlags) {
  Tensor x(NDArray::matrix({{1, 2}, {3, 4}}), true);
  // Indexing returns a row outside the graph, so no gradient flows through it to x. Index -1
  // counts from the end, and 2 is past the last row.
  Tensor row = x[1];
  EXPECT_FALSE(row.requires_grad());
  EXPECT_EQ(row.data(), NDArray::vector({3, 4}));
  EXPECT_EQ(x[-1].data(), row.data());
  EXPECT_THROW(x[2], std::out_of_range);

  Tensor a(NDArray({2}, 1.0)), b(NDArray({2}, 2.0));
  Tensor c = a * b;
  EXPECT_FALSE(c.requires_grad());
  // backward() may be called on a graph where nothing requires gradients; it simply leaves them at
  // zero.
  c.sum().backward();
  EXPECT_EQ(a.grad(), NDArray({2}, 0.0));

  Tensor w(NDArray({2}, 1.0), true);
  Tensor v(NDArray({2}, 1.0), true);
  Tensor out = (w * v).sum();
  // The flag is cleared after the graph was built, so it has to be read during backward(). w stays
  // at zero while v still receives w's value, 1.
  w.set_requires_grad(false);
  out.backward();
  EXPECT_EQ(w.grad(), NDArray({2}, 0.0));
  EXPECT_EQ(v.grad(), NDArray({2}, 1.0));
}

TEST(TensorTest, AccessorsAndText) {
  Tensor x(NDArray::matrix({{1, 2, 3}, {4, 5, 6}}), true);
  EXPECT_EQ(x.length(), 2u);
  EXPECT_THROW(Tensor(1.0).length(), std::invalid_argument);
  EXPECT_THROW(x.item(), std::invalid_argument);
  EXPECT_EQ(Tensor(2.5).item(), 2.5);
  EXPECT_EQ(x.T().shape(), (Shape{3, 2}));
  Tensor d = x.detach();
  EXPECT_FALSE(d.requires_grad());
  // The write goes to the detached tensor's own storage, so x keeps its 1.0.
  d.data()[0] = 9.0;
  EXPECT_EQ(x.data()[0], 1.0);
  EXPECT_EQ(x.to_string(), "Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)");
  EXPECT_EQ(Tensor(NDArray::vector({0.5})).to_string(), "Tensor([0.5])");
  // The comparison is strict and broadcasts the scalar, so the element equal to 3 yields 0.
  EXPECT_EQ(x.gt(Tensor(3.0)), NDArray({2, 3}, {0, 0, 0, 1, 1, 1}));
  EXPECT_THROW(x + Tensor(NDArray({4})), std::invalid_argument);
  // The 6 elements cannot fill a 4 by 2 shape, and the transpose below names axis 0 twice, so it
  // is no permutation.
  EXPECT_THROW(x.reshape({4, 2}), std::invalid_argument);
  EXPECT_THROW(x.transpose({0, 0}), std::invalid_argument);
  EXPECT_EQ(x.reshape({-1}).shape(), (Shape{6}));
  Tensor r = Tensor::randn({2, 2});
  EXPECT_EQ(r.shape(), (Shape{2, 2}));
}

TEST(TensorTest, LongGraphBackwardAndTeardown) {
  Tensor x(NDArray({1}, 1.0), true);
  {
    Tensor y = x;
    // Reassigning y drops the handle to the previous node, but the new node still holds it as a
    // child. The chain therefore lives until the block ends and is then released in one go. A
    // recursive walk at this depth could exhaust the stack, in backward() as well as in teardown.
    for (int i = 0; i < 100000; ++i) y = y * 1.0;
    y.backward();
  }  // destroying the chain must not recurse
  EXPECT_EQ(x.grad()[0], 1.0);
}

TEST(NumberTextTest, ShortestRoundTrip) {
  EXPECT_EQ(number_text(0.5), "0.5");
  EXPECT_EQ(number_text(-1.0), "-1.0");
  EXPECT_EQ(number_text(1e-05), "1e-05");
  EXPECT_EQ(number_text(0.0001), "0.0001");
  EXPECT_EQ(number_text(1e16), "1e+16");
  EXPECT_EQ(number_text(1234567890123456.0), "1234567890123456.0");
  EXPECT_EQ(number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(number_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(shape_text({}), "()");
  EXPECT_EQ(shape_text({4}), "(4,)");
  EXPECT_EQ(shape_text({2, 3}), "(2, 3)");
  EXPECT_EQ(grouped(1234), "1,234");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1234567), "1,234,567");
}

}  // namespace
}  // namespace tessaron::ai::engine
