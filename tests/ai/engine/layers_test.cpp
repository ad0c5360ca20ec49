/*
 * Checks the layers for shapes, seeded initial weights, printed form, error cases and gradients.
 * One table drives the numeric gradient check over the layers, and the tests after it pin down
 * behaviour with small worked inputs. Layers draw their weights from the process-wide generator
 * when constructed, so exact weight values depend on the enclosing DeterministicScope and on
 * construction order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ai/engine/functional.h"
#include "ai/engine/layers.h"
#include "ai/engine/random.h"
#include "gradcheck.h"

namespace tessaron::ai::engine {
namespace {

using testing::expect_param_gradients;

// Uses its own generator, so test inputs do not disturb the seeded stream that initialises the
// layers.
NDArray normals(const Shape& s, std::int64_t seed) { return DeterministicRNG(seed).randn(s); }

TEST(DenseTest, SeededWeightsAndShapes) {
  DeterministicScope scope(42);
  Dense d(3, 2);
  // These are seeded normal draws scaled by sqrt(2 / (3 + 2)): the first is 0.4967 * 0.6325 =
  // 0.3141.
  const std::vector<double> expected = {0.31414961391137586,  -0.08744602215848599,
                                        0.4096341989565872,   0.9632486581377107,
                                        -0.14809159718812812, -0.14808121367603985};
  EXPECT_EQ(d.weight.data().values(), expected);
  EXPECT_EQ(d.weight.shape(), (Shape{3, 2}));
  // Stops the test here if there is no bias, since the following lines dereference it.
  ASSERT_TRUE(d.bias);
  EXPECT_EQ(d.bias->data(), NDArray({2}, 0.0));
  EXPECT_EQ(d.to_string(), "Dense(in_features=3, out_features=2, bias=True)");
  Dense nb(3, 2, false);
  EXPECT_EQ(nb.parameters().size(), 1u);
  EXPECT_EQ(nb.to_string(), "Dense(in_features=3, out_features=2, bias=False)");

  Tensor y = d(Tensor(NDArray({4, 3}, 1.0)));
  EXPECT_EQ(y.shape(), (Shape{4, 2}));
  y.sum().backward();
  // The bias is added to each of the four rows, so the sum has slope 4 for each bias element.
  EXPECT_EQ(d.bias->grad(), NDArray({2}, 4.0));
  EXPECT_THROW(d(Tensor(NDArray({4, 2}))), std::invalid_argument);
}

TEST(LayerGradTest, EveryLayer) {
  DeterministicScope scope(5);
  Dense dense(3, 2);
  LayerNorm ln(4);
  // Random scale and shift values replace the initial ones, so the gradients are checked at a less
  // special point.
  ln.gamma.data() = normals({4}, 1);
  ln.beta.data() = normals({4}, 2);
  // These stay in training mode. Each probe updates the running statistics, but the output is
  // normalised with the batch's own, so the probes remain comparable.
  BatchNorm bn2(3), bn3(2);
  bn2.gamma.data() = normals({3}, 3);
  bn3.gamma.data() = normals({2}, 4);
  bn3.beta.data() = normals({2}, 5);
  Conv1D conv(2, 3, 3, 2, 1);
  conv.bias->data() = normals({3}, 6);
  Conv1D conv_plain(2, 2, 2, 1, 0, false);
  LSTM lstm(3, 4);
  MultiHeadAttention mha(4, 2);
  Embedding emb(5, 3);
  Dropout drop(0.3);
  const NDArray causal = create_causal_mask(3);

  struct Case {
    const char* name;
    testing::Fn f;
    std::vector<NDArray> inputs;
    std::vector<Tensor> params;
  };
  // The lambdas hold the layers by reference and the parameter lists share their tensors, so the
  // layers must outlive this table.
  const std::vector<Case> cases = {
      {"Dense", [&](auto& v) { return dense(v[0]); }, {normals({4, 3}, 10)}, dense.parameters()},
      {"Dense batched",
       [&](auto& v) { return dense(v[0]); },
       {normals({2, 2, 3}, 11)},
       dense.parameters()},
      {"LayerNorm", [&](auto& v) { return ln(v[0]); }, {normals({3, 4}, 12)}, ln.parameters()},
      {"BatchNorm 2d", [&](auto& v) { return bn2(v[0]); }, {normals({5, 3}, 13)}, bn2.parameters()},
      {"BatchNorm 3d",
       [&](auto& v) { return bn3(v[0]); },
       {normals({3, 2, 4}, 14)},
       bn3.parameters()},
      {"Conv1D stride 2 padding 1",
       [&](auto& v) { return conv(v[0]); },
       {normals({2, 2, 7}, 15)},
       conv.parameters()},
      {"Conv1D no bias",
       [&](auto& v) { return conv_plain(v[0]); },
       {normals({1, 2, 5}, 16)},
       conv_plain.parameters()},
      {"LSTM",
       [&](auto& v) { return lstm(v[0]).output; },
       {normals({2, 3, 3}, 17)},
       lstm.parameters()},
      {"LSTM with state",
       [&](auto& v) {
         // The starting states are constants from fixed seeds, so they are the same in each probe
         // and get no gradient check.
         return lstm(v[0], Tensor(normals({2, 4}, 18)), Tensor(normals({2, 4}, 19))).output;
       },
       {normals({2, 2, 3}, 20)},
       lstm.parameters()},
      {"Attention",
       [&](auto& v) { return mha(v[0], v[1], v[2]); },
       {normals({2, 3, 4}, 21), normals({2, 2, 4}, 22), normals({2, 2, 4}, 23)},
       mha.parameters()},
      {"Attention self masked",
       [&](auto& v) { return mha(v[0], v[0], v[0], causal); },
       {normals({2, 3, 4}, 24)},
       mha.parameters()},
      {"Embedding",
       [&](auto&) {
         // Row 1 is looked up twice and its gradients must add up, while -1 selects the last row.
         // Indices have no gradient, so the input list is empty.
         return emb.forward(NDArray({2, 2}, {1, 4, 1, -1}));
       },
       {},
       emb.parameters()},
      {"Dropout",
       [&](auto& v) {
         // Reseeding inside the function gives each probe the same mask. Without it the two runs
         // of a difference would drop different elements.
         DeterministicScope s(3);
         return drop(v[0]);
       },
       {normals({4, 3}, 25)},
       {}},
  };
  // The tolerance is twice the helper's default.
  for (const auto& c : cases) expect_param_gradients(c.name, c.f, c.inputs, c.params, 2e-5);
}

TEST(LayerNormTest, NormalisesRows) {
  LayerNorm ln(3);
  EXPECT_EQ(ln.to_string(), "LayerNorm(normalized_shape=3, eps=1e-05)");
  Tensor out = ln(Tensor(NDArray::matrix({{2, 2, 2}, {1, 2, 3}})));
  // A constant row has zero variance; eps keeps the division finite and the result is exactly 0.
  EXPECT_EQ(out.data().at({0, 0}), 0.0);
  EXPECT_EQ(out.data().at({0, 2}), 0.0);
  // The row 1, 2, 3 has mean 2 and squared deviations 1, 0, 1, divided by 3 rather than by 2.
  const double var = 2.0 / 3.0;
  EXPECT_NEAR(out.data().at({1, 2}), 1.0 / std::sqrt(var + 1e-05), 1e-12);
  EXPECT_THROW(ln(Tensor(NDArray({2, 4}))), std::invalid_argument);
}

TEST(BatchNormTest, RunningStatisticsAndModes) {
  BatchNorm bn(2, 1e-05, 0.1);
  EXPECT_EQ(bn.to_string(), "BatchNorm(num_features=2, eps=1e-05, momentum=0.1)");
  Tensor x(NDArray::matrix({{1, 10}, {3, 30}}));
  bn(x);
  // The new mean is 0.9 * 0 + 0.1 * 2, where 2 is the batch mean of column 0.
  EXPECT_DOUBLE_EQ(bn.running_mean[0], 0.2);
  EXPECT_DOUBLE_EQ(bn.running_mean[1], 2.0);
  // The running variance starts at 1 and the batch variance divides by N: 1 for the first column
  // and 100 for the second.
  EXPECT_DOUBLE_EQ(bn.running_var[0], 0.9 + 0.1 * 1.0);
  EXPECT_DOUBLE_EQ(bn.running_var[1], 0.9 + 0.1 * 100.0);
  // A copy, to show that the evaluation pass below leaves the statistics alone.
  NDArray kept = bn.running_mean;
  bn.eval();
  EXPECT_FALSE(bn.training);
  Tensor y = bn(x);
  EXPECT_EQ(bn.running_mean, kept);
  // Evaluation uses the stored mean 0.2 and variance 1.0 instead of the batch's 2 and 1.
  EXPECT_NEAR(y.data().at({0, 0}), (1 - 0.2) / std::sqrt(1.0 + 1e-05), 1e-12);
  // Running statistics are not handed out as parameters, so an optimizer would not update them.
  EXPECT_EQ(bn.parameters().size(), 2u);
  // (N, C, L): each channel over N and L.
  BatchNorm b3(2);
  // Channel 0 holds 1, 2, 3, 4 and channel 1 holds 10, 20, 30, 40. The mean of 25 times the
  // momentum 0.1 gives the 2.5 below.
  Tensor z = b3(Tensor(NDArray({2, 2, 2}, {1, 2, 10, 20, 3, 4, 30, 40})));
  EXPECT_NEAR(z.data().at({0, 0, 0}) + z.data().at({0, 0, 1}) + z.data().at({1, 0, 0}) +
                  z.data().at({1, 0, 1}),
              0.0, 1e-12);
  EXPECT_DOUBLE_EQ(b3.running_mean[1], 2.5);
  EXPECT_THROW(b3(Tensor(NDArray({4}))), std::invalid_argument);
  EXPECT_THROW(b3(Tensor(NDArray({4, 3}))), std::invalid_argument);
}

TEST(DropoutTest, ModesAndMessages) {
  Dropout d(0.5);
  EXPECT_EQ(d.to_string(), "Dropout(p=0.5)");
  Tensor x(NDArray({100}, 1.0), true);
  Tensor y = d(x);
  // Kept values are scaled by 1 / (1 - 0.5) = 2, which preserves the expected sum.
  for (double v : y.data().values()) EXPECT_TRUE(v == 0.0 || v == 2.0);
  d.eval();
  // In evaluation mode, or with p = 0, the input tensor itself comes back rather than a copy.
  EXPECT_TRUE(d(x).same(x));
  Dropout none(0.0);
  EXPECT_TRUE(none(x).same(x));
  // 1.0 is excluded because the scale 1 / (1 - p) would divide by zero.
  for (double p : {1.0, -0.1, 1.5}) {
    try {
      Dropout bad(p);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Dropout probability must be in [0, 1), got " + number_text(p));
    }
  }
}

TEST(EmbeddingTest, RowsAndGradients) {
  DeterministicScope s(42);
  Embedding e(4, 2);
  EXPECT_EQ(e.to_string(), "Embedding(num_embeddings=4, embedding_dim=2)");
  EXPECT_EQ(e.weight.data()[0], 0.4967141530112327 * 0.01);
  Tensor out = e(Tensor(NDArray::vector({1, 1, -1})));
  EXPECT_EQ(out.shape(), (Shape{3, 2}));
  EXPECT_EQ(out.data().at({2, 0}), e.weight.data().at({3, 0}));
  out.sum().backward();
  // Row 1 was used twice and row 3 once through -1; rows that were not looked up stay at zero.
  EXPECT_EQ(e.weight.grad(), NDArray({4, 2}, {0, 0, 2, 2, 0, 0, 1, 1}));
  // With four rows, valid indices run from -4 to 3.
  EXPECT_THROW(e.forward(NDArray::vector({4})), std::out_of_range);
  EXPECT_THROW(e.forward(NDArray::vector({-5})), std::out_of_range);
}

TEST(Conv1DTest, ShapesAndIdentity) {
  Conv1D c(2, 3, 3);
  EXPECT_EQ(c.to_string(),
            "Conv1D(in_channels=2, out_channels=3, kernel_size=3, stride=1, padding=0)");
  // The output length is (L + 2 * padding - kernel) / stride + 1, rounded down in the division.
  // For L = 10 and kernel 3 that is 8, with padding 1 it is 10, and with stride 2 it is 7 / 2 + 1
  // = 4.
  EXPECT_EQ(c(Tensor(NDArray({4, 2, 10}))).shape(), (Shape{4, 3, 8}));
  EXPECT_EQ(Conv1D(2, 3, 3, 1, 1)(Tensor(NDArray({4, 2, 10}))).shape(), (Shape{4, 3, 10}));
  EXPECT_EQ(Conv1D(2, 3, 3, 2)(Tensor(NDArray({4, 2, 10}))).shape(), (Shape{4, 3, 4}));
  // A kernel of width one with no bias only scales, so output and gradient can be read off
  // directly.
  Conv1D one(1, 1, 1, 1, 0, false);
  one.weight.data()[0] = 2.5;
  Tensor x(NDArray({1, 1, 3}, {1, 2, 3}), true);
  Tensor y = one(x);
  EXPECT_EQ(y.data(), NDArray({1, 1, 3}, {2.5, 5, 7.5}));
  y.sum().backward();
  EXPECT_EQ(x.grad(), NDArray({1, 1, 3}, 2.5));
  // In turn: a missing batch dimension, a wrong channel count, and an input shorter than the
  // kernel.
  EXPECT_THROW(c(Tensor(NDArray({2, 10}))), std::invalid_argument);
  EXPECT_THROW(c(Tensor(NDArray({1, 3, 10}))), std::invalid_argument);
  EXPECT_THROW(c(Tensor(NDArray({1, 2, 2}))), std::invalid_argument);
}

TEST(LSTMTest, InitialisationAndStates) {
  LSTM l(3, 5);
  EXPECT_EQ(l.to_string(), "LSTM(input_size=3, hidden_size=5)");
  // The bias has four blocks of five, one element per hidden unit in each. The second block starts
  // at 1 and the others at 0.
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(l.bias_ih.data()[i], (i >= 5 && i < 10) ? 1.0 : 0.0);
  EXPECT_EQ(l.bias_hh.data(), NDArray({20}, 0.0));
  Tensor x(normals({2, 4, 3}, 1), true);
  LSTMOutput r = l(x);
  EXPECT_EQ(r.output.shape(), (Shape{2, 4, 5}));
  EXPECT_FALSE(r.h_n.requires_grad());
  // The final state equals the output at the last of the four steps, but it carries no gradient.
  EXPECT_EQ(r.h_n.data(), squeeze_axis(slice(r.output.data(), 1, 3, 4), 1));
  r.output.sum().backward();
  // Both biases are added into the same sum, so their gradients must be identical.
  EXPECT_EQ(l.bias_ih.grad(), l.bias_hh.grad());
  EXPECT_THROW(l(Tensor(NDArray({2, 4, 2}))), std::invalid_argument);
}

TEST(AttentionTest, ParametersAndMask) {
  MultiHeadAttention m(8, 2);
  EXPECT_EQ(m.to_string(), "MultiHeadAttention(d_model=8, num_heads=2)");
  auto ps = m.parameters();
  ASSERT_EQ(ps.size(), 8u);
  // The list runs in weight and bias pairs, so code that relies on position depends on this order.
  EXPECT_TRUE(ps[0].same(m.W_q.weight));
  EXPECT_TRUE(ps[3].same(*m.W_k.bias));
  EXPECT_TRUE(ps[6].same(m.W_o.weight));
  NDArray x = normals({1, 3, 8}, 2);
  NDArray mask = create_causal_mask(3);
  Tensor a = m(Tensor(x), Tensor(x), Tensor(x), mask);
  // Changing later positions leaves the first query's output alone.
  NDArray x2 = x;
  // With 8 values per position, elements 8 to 23 are positions 1 and 2; position 0 keeps its
  // values.
  for (std::size_t i = 8; i < 24; ++i) x2[i] += 1.0;
  Tensor b = m(Tensor(x2), Tensor(x2), Tensor(x2), mask);
  // Exact equality holds because masked positions get a weight of exactly zero. Position 1 may see
  // itself, so its output has to change.
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(a.data()[j], b.data()[j]);
  EXPECT_NE(a.data()[8], b.data()[8]);
  Tensor plain = m(Tensor(x), Tensor(x), Tensor(x));
  // The mask is added to the scores, so zeros change nothing.
  Tensor zero_mask = m(Tensor(x), Tensor(x), Tensor(x), NDArray({3, 3}, 0.0));
  EXPECT_EQ(plain.data(), zero_mask.data());
  // Five features cannot be split over two heads. Construction succeeds and the error comes from
  // the forward call.
  MultiHeadAttention odd(5, 2);
  EXPECT_THROW(
      odd(Tensor(NDArray({1, 2, 5})), Tensor(NDArray({1, 2, 5})), Tensor(NDArray({1, 2, 5}))),
      std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::ai::engine
