// The array loops against plain reference loops, bit for bit (signed zeros, infinities and
// NaNs included), and the per-thread buffer pool behind the arrays' values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "ai/engine/ndarray.h"
#include "ai/engine/random.h"

namespace tessaron::ai::engine {
namespace {

// Normals with special values spread through them.
NDArray values(const Shape& s, std::int64_t seed) {
  NDArray a = DeterministicRNG(seed).randn(s);
  const double special[] = {-0.0,
                            0.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            1e-310,
                            1e300};
  for (std::size_t i = 0; i < a.size(); i += 5) a[i] = special[(i / 5 + seed) % 7];
  return a;
}

// Equal bits; NaNs only as NaNs, since which payload survives a NaN-with-NaN sum is the
// compiler's choice of operand order.
void expect_same_bits(const NDArray& got, const NDArray& want) {
  ASSERT_EQ(got.shape(), want.shape());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << "element " << i;
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Row-major multi-index of flat position `flat` in `shape`.
std::vector<std::size_t> unflatten(std::size_t flat, const Shape& shape) {
  std::vector<std::size_t> idx(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    idx[d] = flat % shape[d];
    flat /= shape[d];
  }
  return idx;
}

// Flat position in `shape` of the trailing-aligned index `idx` of a broadcast result.
std::size_t broadcast_flat(const std::vector<std::size_t>& idx, const Shape& shape) {
  std::size_t flat = 0;
  const std::size_t off = idx.size() - shape.size();
  for (std::size_t d = 0; d < shape.size(); ++d)
    flat = flat * shape[d] + (shape[d] == 1 ? 0 : idx[off + d]);
  return flat;
}

// Batched product, each element summed from 0.0 over the inner index in increasing order.
NDArray reference_matmul(const NDArray& a, const NDArray& b) {
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  const std::size_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
  Shape batch = broadcast_shapes(Shape(sa.begin(), sa.end() - 2), Shape(sb.begin(), sb.end() - 2));
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  NDArray out(out_shape);
  for (std::size_t bi = 0, nb = shape_size(batch); bi < nb; ++bi) {
    auto idx = unflatten(bi, batch);
    const std::size_t oa = broadcast_flat(idx, Shape(sa.begin(), sa.end() - 2)) * m * k;
    const std::size_t ob = broadcast_flat(idx, Shape(sb.begin(), sb.end() - 2)) * k * n;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::size_t kk = 0; kk < k; ++kk) s += a[oa + i * k + kk] * b[ob + kk * n + j];
        out[(bi * m + i) * n + j] = s;
      }
  }
  return out;
}

TEST(ArrayLoopsTest, MatmulSumsInInnerIndexOrder) {
  struct Case {
    Shape a, b;
  };
  // Sizes around the 4 x 4 register tiles, an empty inner axis and broadcast batches.
  const Case cases[] = {
      {{1, 1}, {1, 1}},       {{3, 5}, {5, 7}},         {{4, 4}, {4, 4}},
      {{5, 0}, {0, 3}},       {{9, 6}, {6, 10}},        {{64, 35}, {35, 32}},
      {{2, 3}, {3, 1}},       {{1, 8}, {8, 5}},         {{7, 2}, {2, 4}},
      {{2, 3, 4}, {4, 5}},    {{3, 4}, {2, 4, 5}},      {{2, 1, 3, 4}, {3, 4, 6}},
      {{2, 5, 6}, {2, 6, 9}}, {{4, 64, 8}, {4, 8, 64}},
  };
  std::int64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " x " + shape_text(c.b));
    NDArray a = values(c.a, seed++), b = values(c.b, seed++);
    expect_same_bits(matmul(a, b), reference_matmul(a, b));
    if (c.a.size() == 2 && c.b.size() == 2) {
      NDArray at = a.transpose();  // (k, m)
      expect_same_bits(matmul_transposed_a(at, b), reference_matmul(a, b));
    }
  }
  // 1-D operands are promoted and the added axis dropped again.
  NDArray v = values({4}, 40), m = values({4, 3}, 41), w = values({3, 4}, 42);
  expect_same_bits(matmul(v, m), reference_matmul(v.reshaped({1, 4}), m).reshaped({3}));
  expect_same_bits(matmul(w, v), reference_matmul(w, v.reshaped({4, 1})).reshaped({3}));
  expect_same_bits(matmul(v, v),
                   reference_matmul(v.reshaped({1, 4}), v.reshaped({4, 1})).reshaped({}));
  EXPECT_THROW(matmul_transposed_a(values({3, 2}, 1), values({4, 2}, 2)), std::invalid_argument);
  EXPECT_THROW(matmul_transposed_a(values({3}, 1), values({3, 2}, 2)), std::invalid_argument);
}

TEST(ArrayLoopsTest, BroadcastOperandsMeetElementByElement) {
  struct Case {
    Shape a, b;
  };
  const Case cases[] = {
      {{4, 3}, {3}},
      {{4, 3}, {4, 1}},
      {{2, 4, 3}, {4, 1}},
      {{1, 3}, {4, 1}},
      {{2, 1, 3}, {1, 4, 1}},
      {{3}, {2, 3}},
      {{5}, {1}},
      {{1}, {5}},
      {{2, 3}, {2, 3}},
      {{3, 1, 2, 1}, {4, 1, 5}},
      {{2, 0, 3}, {3}},
      {{}, {2, 2}},
  };
  std::int64_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.a) + " - " + shape_text(c.b));
    NDArray a = values(c.a, seed++), b = values(c.b, seed++);
    Shape s = broadcast_shapes(c.a, c.b);
    NDArray want(s);
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto idx = unflatten(i, s);
      want[i] = a[broadcast_flat(idx, c.a)] - b[broadcast_flat(idx, c.b)];
    }
    expect_same_bits(a - b, want);
  }
}

TEST(ArrayLoopsTest, SumsAndTransposesMatchPlainLoops) {
  const Shape shapes[] = {{2, 3, 4}, {5}, {}, {3, 0, 2}, {1, 4, 1}};
  const std::vector<std::vector<int>> axis_sets = {{},     {0},    {1},  {2},
                                                   {0, 2}, {1, 2}, {-1}, {0, 1, 2}};
  std::int64_t seed = 200;
  for (const auto& shape : shapes) {
    NDArray a = values(shape, seed++);
    for (const auto& axes : axis_sets) {
      bool fits = true;
      for (int ax : axes) fits = fits && (ax < 0 ? -ax : ax + 1) <= static_cast<int>(shape.size());
      if (!fits) continue;
      SCOPED_TRACE(shape_text(shape) + " axes " + std::to_string(axes.size()));
      // Reference: every input, in row-major order, added into its output.
      Shape kept = shape;
      std::vector<bool> reduce(shape.size(), axes.empty());
      for (int ax : axes) reduce[normalize_axis(ax, shape.size())] = true;
      for (std::size_t d = 0; d < shape.size(); ++d)
        if (reduce[d]) kept[d] = 1;
      NDArray want(kept, 0.0);
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto idx = unflatten(i, shape);
        want[broadcast_flat(idx, kept)] += a[i];
      }
      expect_same_bits(sum(a, axes, true), want);
    }
  }
  NDArray a = values({2, 3, 4}, 300);
  const std::vector<std::vector<int>> perms = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                               {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& p : perms) {
    NDArray t = a.transpose(p);
    for (std::size_t i = 0; i < t.size(); ++i) {
      auto idx = unflatten(i, t.shape());
      std::vector<std::size_t> src(3);
      for (std::size_t d = 0; d < 3; ++d) src[static_cast<std::size_t>(p[d])] = idx[d];
      expect_same_bits(NDArray::scalar(t[i]), NDArray::scalar(a.at({src[0], src[1], src[2]})));
    }
  }
  expect_same_bits(NDArray::scalar(-0.0).transpose(), NDArray::scalar(-0.0));
  EXPECT_EQ(values({2, 0, 3}, 1).transpose().shape(), (Shape{3, 0, 2}));
}

TEST(ArrayPoolTest, CopiesAndAssignmentsKeepTheirValues) {
  NDArray big({50}, 3.0), small({2}, -1.0);
  NDArray copy = big;
  copy[0] = 9.0;
  EXPECT_EQ(big[0], 3.0);
  copy = small;  // into a larger buffer
  EXPECT_EQ(copy, small);
  small = big;  // into a smaller one
  EXPECT_EQ(small, big);
  NDArray& same = small;
  small = same;
  EXPECT_EQ(small, big);
  NDArray moved = std::move(copy);
  EXPECT_EQ(moved, NDArray({2}, -1.0));
  moved = std::move(small);
  EXPECT_EQ(moved, big);
  EXPECT_EQ(NDArray().shape(), Shape{});
  EXPECT_EQ(NDArray().item(), 0.0);
  EXPECT_TRUE(std::signbit(NDArray({3}, -0.0)[2]));
  EXPECT_EQ(big.reshaped({5, 10}).values(), big.values());
}

TEST(ArrayPoolTest, BuffersReturnToTheirThreadWithinTheBound) {
  // An array made on a thread that has ended stays valid, and dies into this thread's pool.
  NDArray from_thread;
  std::thread t([&] {
    NDArray scratch({300}, 5.0);
    from_thread = scratch * 2.0;
  });
  t.join();
  for (double v : from_thread.values()) ASSERT_EQ(v, 10.0);

  // With the pool on, a buffer has room for a power of two at least, so that it returns to
  // its bucket; without it, just for what was asked.
  if (detail::take_buffer(1000).capacity() == 1000) GTEST_SKIP() << "the pool is off";
  const double* first = nullptr;
  {
    NDArray a({1000}, 1.0);
    first = a.data();
  }
  // A later array of the same size class takes the buffer, with its own values.
  NDArray b({900}, 2.0);
  EXPECT_EQ(b.data(), first);
  for (double v : b.values()) ASSERT_EQ(v, 2.0);

  // Many big arrays at once: the pool keeps at most its bound of them.
  {
    std::vector<NDArray> live;
    for (int i = 0; i < 12; ++i) live.emplace_back(Shape{detail::kLargestPooled}, 1.0);
  }
  EXPECT_LE(detail::pooled_bytes(), detail::kPoolByteLimit);
  EXPECT_GT(detail::pooled_bytes(), detail::kPoolByteLimit / 2);
  const std::size_t full = detail::pooled_bytes();
  { NDArray huge({detail::kLargestPooled + 1}); }  // larger buffers go back to the allocator
  EXPECT_EQ(detail::pooled_bytes(), full);
}

}  // namespace
}  // namespace tessaron::ai::engine
