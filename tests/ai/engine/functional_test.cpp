/*
 * Checks the array helpers and weight initialisers against values worked out by hand or from
 * seeded random draws. The helper tests cover shapes, padding, numeric stability and the exact
 * error texts. The initialiser tests run inside a DeterministicScope, which seeds the process-wide
 * generator, so the order of draws within a scope determines the weights. Orthogonal results are
 * checked by their dot products instead of by fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/engine/functional.h"
#include "ai/engine/init.h"
#include "ai/engine/random.h"

namespace tessaron::ai::engine {
namespace {

using Seqs = std::vector<std::vector<double>>;

// Catches std::invalid_argument alone; another exception type leaves the helper and fails the test
// through the framework.
template <class F>
void expect_message(F f, const std::string& msg) {
  try {
    f();
    // Reached when f returns normally; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error, expected: " << msg;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), msg);
  }
}

TEST(FunctionalTest, PositionalEncodingAndMask) {
  EXPECT_EQ(positional_encoding(1, 4), NDArray({1, 4}, {0, 1, 0, 1}));
  NDArray pe = positional_encoding(3, 4);
  EXPECT_EQ(pe.at({2, 0}), std::sin(2.0));
  // Columns come in sine and cosine pairs. Column 3 belongs to pair 1, with exponent 2 * 1 / 4 =
  // 0.5, so the divisor is 100 and the value is cos(0.02).
  EXPECT_EQ(pe.at({2, 3}), std::cos(2.0 / std::pow(10000.0, 0.5)));
  NDArray m = create_causal_mask(3);
  // Holds negative infinity despite its name. Added to a score before softmax, it gives that
  // position a weight of zero.
  const double inf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(m, NDArray({3, 3}, {0, inf, inf, 0, 0, inf, 0, 0, 0}));
}

TEST(FunctionalTest, PadOneHotAndSimilarity) {
  EXPECT_EQ(pad_sequences(Seqs{{1, 2, 3}, {4}}), NDArray({2, 3}, {1, 2, 3, 4, 0, 0}));
  // An explicit length also shortens: {1, 2, 3} is cut to {1, 2}.
  EXPECT_EQ(pad_sequences(Seqs{{1, 2, 3}, {4}}, 2), NDArray({2, 2}, {1, 2, 4, 0}));
  std::vector<std::vector<std::int64_t>> ints = {{1, 2}, {3}};
  // The integer overload keeps integers, so a padding value of 0.5 is stored as 0.
  EXPECT_EQ(pad_sequences(ints, std::nullopt, 0.5),
            (std::vector<std::vector<std::int64_t>>{{1, 2}, {3, 0}}));
  // An empty row is accepted as long as another row sets the width; it becomes padding throughout.
  EXPECT_EQ(pad_sequences(Seqs{{1.0}, {}}, std::nullopt, 0.5), NDArray({2, 1}, {1.0, 0.5}));

  // Fractional indices are truncated, so 2.9 selects class 2.
  EXPECT_EQ(one_hot(NDArray::vector({0, 2.9}), 3), NDArray({2, 3}, {1, 0, 0, 0, 0, 1}));
  // No indices still gives a two-dimensional result with zero rows, and a scalar index gives a
  // plain vector.
  EXPECT_EQ(one_hot(NDArray({0}), 4).shape(), (Shape{0, 4}));
  EXPECT_EQ(one_hot(NDArray::scalar(1), 3), NDArray::vector({0, 1, 0}));

  NDArray a = NDArray::matrix({{1, 0}, {0, 0}});
  NDArray b = NDArray::matrix({{2, 0}, {3, 4}});
  // The second row of a has zero length; its similarity must be 0 rather than a division of zero
  // by zero.
  NDArray c = cosine_similarity(a, b);
  EXPECT_EQ(c, NDArray::vector({1.0, 0.0}));
  NDArray n = l2_normalize(NDArray::vector({3, 4}));
  EXPECT_EQ(n, NDArray::vector({0.6, 0.8}));
}

TEST(FunctionalTest, SoftmaxFamily) {
  // exp(1000) overflows a double, so softmax has to stay finite by working with differences
  // between the logits.
  NDArray x = NDArray::matrix({{1000, 1001, 1002}, {-5, 0, 5}});
  NDArray s = softmax(x);
  NDArray ls = log_softmax(x);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_TRUE(std::isfinite(s[i]));
    EXPECT_NEAR(std::exp(ls[i]), s[i], 1e-15);
  }
  EXPECT_EQ(gelu(NDArray::vector({0.0}))[0], 0.0);
  EXPECT_NEAR(gelu(NDArray::vector({1.0}))[0], 0.8413447460685429, 1e-15);
  // The exact and approximate forms differ from the fourth decimal on, so this tolerance tells
  // them apart.
  EXPECT_NEAR(gelu_approx(NDArray::vector({1.0}))[0], 0.8411919906082768, 1e-15);
}

TEST(FunctionalTest, Messages) {
  expect_message([] { positional_encoding(0, 0); }, "seq_len must be positive, got 0");
  expect_message([] { positional_encoding(2, -1); }, "d_model must be positive, got -1");
  expect_message([] { create_causal_mask(-3); }, "seq_len must be positive, got -3");
  expect_message([] { pad_sequences(std::vector<std::vector<double>>{}); },
                 "sequences must be a non-empty list");
  // With no length given it comes from the longest row, which is 0 here and is rejected like an
  // explicit 0.
  expect_message([] { pad_sequences(Seqs{{}, {}}); }, "max_len must be positive, got 0");
  expect_message([] { pad_sequences(Seqs{{1.0}}, -2); }, "max_len must be positive, got -2");
  expect_message([] { one_hot(NDArray::vector({1}), 0); }, "num_classes must be positive, got 0");
  expect_message(
      [] {
        // Both ends are reported even when both are out of range, and -1 does not count from the
        // end here.
        one_hot(NDArray::vector({-1, 3, 1}), 3);
      },
      "All indices must be in [0, 3). Got min=-1, max=3");
}

TEST(InitTest, FansAndRanges) {
  DeterministicScope scope(42);
  EXPECT_EQ(init::compute_fans({3, 5}), std::make_pair(3.0, 5.0));
  // Trailing dimensions multiply both fans: 2 * 3 = 6 and 4 * 3 = 12. A single dimension serves as
  // both.
  EXPECT_EQ(init::compute_fans({4, 2, 3}), std::make_pair(6.0, 12.0));
  EXPECT_EQ(init::compute_fans({10}), std::make_pair(10.0, 10.0));
  EXPECT_THROW(init::compute_fans({}), std::invalid_argument);
  NDArray xu = xavier_uniform({3, 5});
  // The limit is sqrt(6 / (fan_in + fan_out)), here sqrt(6 / 8), about 0.866.
  const double lim = std::sqrt(6.0 / 8.0);
  for (double v : xu.values()) EXPECT_TRUE(v >= -lim && v < lim);
  EXPECT_THROW(he_normal({0, 5}), std::invalid_argument);
  EXPECT_EQ(init::constant({2}, 3.5), NDArray({2}, 3.5));
  NDArray u = init::uniform({100}, 2.0, 3.0);
  for (double v : u.values()) EXPECT_TRUE(v >= 2.0 && v < 3.0);
}

TEST(InitTest, SameSeedSameWeights) {
  NDArray a, b;
  {
    DeterministicScope s(42);
    a = he_normal({4, 3});
  }
  {
    DeterministicScope s(42);
    b = he_normal({4, 3});
  }
  EXPECT_EQ(a, b);
  // Exact equality fixes the formula as well as the stream: first normal draw times sqrt(2 /
  // fan_in) with fan_in 4.
  EXPECT_EQ(a[0], 0.4967141530112327 * std::sqrt(2.0 / 4.0));
  DeterministicScope s(42);
  EXPECT_EQ(xavier_uniform({1})[0],
            -1.0 * std::sqrt(6.0 / 2.0) + 2.0 * std::sqrt(6.0 / 2.0) * 0.3745401188473625);
}

// Reads q as row-major and compares each pair of rows: norm squared for a row with itself, zero
// for two different rows.
void expect_orthonormal_rows(const NDArray& q, std::size_t rows, std::size_t cols, double norm) {
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < rows; ++j) {
      double d = 0;
      for (std::size_t k = 0; k < cols; ++k) d += q[i * cols + k] * q[j * cols + k];
      EXPECT_NEAR(d, i == j ? norm * norm : 0.0, 1e-12);
    }
}

TEST(InitTest, Orthogonal) {
  DeterministicScope s(42);
  NDArray tall = orthogonal({4, 2});
  // A tall matrix cannot have orthonormal rows, so its columns are checked by transposing.
  expect_orthonormal_rows(tall.transpose(), 2, 4, 1.0);
  NDArray wide = orthogonal({2, 4}, 2.0);
  expect_orthonormal_rows(wide, 2, 4, 2.0);
  NDArray sq = orthogonal({3, 3});
  expect_orthonormal_rows(sq, 3, 3, 1.0);
  expect_orthonormal_rows(sq.transpose(), 3, 3, 1.0);
  NDArray deep = orthogonal({2, 3, 4});
  EXPECT_EQ(deep.shape(), (Shape{2, 3, 4}));
  // Dimensions after the first are flattened, so 2 x 3 x 4 is treated as two rows of 12.
  expect_orthonormal_rows(deep, 2, 12, 1.0);
  // A rejected shape must not consume random numbers, or later draws would shift.
  Generator::State st = process_rng::get_state();
  expect_message([] { orthogonal({5}); },
                 "Orthogonal initialization requires at least 2 dimensions, got shape (5,)");
  EXPECT_EQ(process_rng::get_state(), st);
}

}  // namespace
}  // namespace tessaron::ai::engine
