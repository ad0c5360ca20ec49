/*
 * Checks its arguments, then builds a new array and returns it, so no state passes from one call
 * to the next. Flat offsets are computed by hand in row-major order, as in p * D + d, so loop
 * bounds and row widths must match the shape given to the result. The softmax functions share one
 * helper that shifts the input by its maximum, and the similarity and normalising functions put a
 * floor under their divisors.
 */
#include "ai/engine/functional.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tessaron::ai::engine {

namespace {
// Must run before the length is cast to std::size_t, where a negative value would wrap to a huge
// one.
void check_seq_len(std::int64_t seq_len) {
  if (seq_len <= 0)
    throw std::invalid_argument("seq_len must be positive, got " + std::to_string(seq_len));
}

// An explicit max_len wins even when longer sequences exist; otherwise the longest sequence sets
// the width. A list holding only empty sequences gives 0 and is refused, as is an explicit 0.
template <class T>
std::size_t padded_length(const std::vector<std::vector<T>>& seqs,
                          std::optional<std::int64_t> max_len) {
  if (seqs.empty()) throw std::invalid_argument("sequences must be a non-empty list");
  std::int64_t len = 0;
  if (max_len) {
    len = *max_len;
  } else {
    for (const auto& s : seqs)
      len = std::max<std::int64_t>(len, static_cast<std::int64_t>(s.size()));
  }
  if (len <= 0) throw std::invalid_argument("max_len must be positive, got " + std::to_string(len));
  return static_cast<std::size_t>(len);
}
}  // namespace

NDArray positional_encoding(std::int64_t seq_len, std::int64_t d_model) {
  check_seq_len(seq_len);
  if (d_model <= 0)
    throw std::invalid_argument("d_model must be positive, got " + std::to_string(d_model));
  const std::size_t L = static_cast<std::size_t>(seq_len), D = static_cast<std::size_t>(d_model);
  NDArray out({L, D});
  for (std::size_t p = 0; p < L; ++p)
    for (std::size_t d = 0; d < D; ++d) {
      // Integer division pairs columns, so 2k and 2k+1 share one frequency. With D = 4, columns 2
      // and 3 get exponent 0.5 and divisor 100, so position 1 holds sin(0.01) and cos(0.01).
      double expo = static_cast<double>(2 * (d / 2)) / static_cast<double>(D);
      double a = static_cast<double>(p) / std::pow(10000.0, expo);
      out[p * D + d] = (d % 2 == 0) ? std::sin(a) : std::cos(a);
    }
  return out;
}

NDArray create_causal_mask(std::int64_t seq_len) {
  check_seq_len(seq_len);
  const std::size_t n = static_cast<std::size_t>(seq_len);
  // Entries on and below the diagonal stay 0 and those above become minus infinity. For n = 3, row
  // 0 is (0, -inf, -inf) and row 2 is all zeros.
  NDArray out({n, n}, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      out[i * n + j] = -std::numeric_limits<double>::infinity();
  return out;
}

NDArray pad_sequences(const std::vector<std::vector<double>>& sequences,
                      std::optional<std::int64_t> max_len, double pad_value) {
  const std::size_t len = padded_length(sequences, max_len);
  NDArray out({sequences.size(), len}, pad_value);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // Taking the smaller length cuts long rows and leaves the pad value in the tail of short ones.
    std::size_t n = std::min(len, sequences[i].size());
    for (std::size_t j = 0; j < n; ++j) out[i * len + j] = sequences[i][j];
  }
  return out;
}

std::vector<std::vector<std::int64_t>> pad_sequences(
    const std::vector<std::vector<std::int64_t>>& sequences, std::optional<std::int64_t> max_len,
    double pad_value) {
  const std::size_t len = padded_length(sequences, max_len);
  // A pad value of -1.7 becomes -1.
  const auto pad = static_cast<std::int64_t>(std::trunc(pad_value));
  std::vector<std::vector<std::int64_t>> out(sequences.size(), std::vector<std::int64_t>(len, pad));
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    std::size_t n = std::min(len, sequences[i].size());
    std::copy_n(sequences[i].begin(), n, out[i].begin());
  }
  return out;
}

NDArray one_hot(const NDArray& indices, std::int64_t num_classes) {
  if (num_classes <= 0)
    throw std::invalid_argument("num_classes must be positive, got " + std::to_string(num_classes));
  std::vector<std::int64_t> idx;
  idx.reserve(indices.size());
  for (double v : indices.values()) {
    // This comes before the cast because converting NaN, infinity or a value beyond the 64-bit
    // range to an integer is undefined.
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18)
      throw std::invalid_argument("index cannot be converted to an integer");
    idx.push_back(static_cast<std::int64_t>(std::trunc(v)));
  }
  // With no indices there is no minimum to dereference, and the result is just the empty shape
  // with a class axis added. The range test sees truncated values, so -0.5 counts as 0 and passes.
  if (!idx.empty()) {
    auto [mn, mx] = std::minmax_element(idx.begin(), idx.end());
    if (*mn < 0 || *mx >= num_classes)
      throw std::invalid_argument("All indices must be in [0, " + std::to_string(num_classes) +
                                  "). Got min=" + std::to_string(*mn) +
                                  ", max=" + std::to_string(*mx));
  }
  Shape s = indices.shape();
  const std::size_t C = static_cast<std::size_t>(num_classes);
  s.push_back(C);
  NDArray out(s, 0.0);
  for (std::size_t i = 0; i < idx.size(); ++i) out[i * C + static_cast<std::size_t>(idx[i])] = 1.0;
  return out;
}

NDArray cosine_similarity(const NDArray& a, const NDArray& b, double eps) {
  Shape s = broadcast_shapes(a.shape(), b.shape());
  if (s.empty()) throw std::invalid_argument("cosine_similarity needs at least one axis");
  NDArray A = broadcast_to(a, s), B = broadcast_to(b, s);
  // The inputs are broadcast first, so one vector can be compared with many. For (3, 4) and (4, 3)
  // the dot product is 24 and the norms are 5 and 5, giving 0.96.
  NDArray dot = sum(A * B, {-1}, false);
  NDArray na = map(sum(A * A, {-1}, false), [](double v) { return std::sqrt(v); });
  NDArray nb = map(sum(B * B, {-1}, false), [](double v) { return std::sqrt(v); });
  // The floor applies to the product of the norms, not to each norm. A zero vector therefore
  // yields 0 / eps = 0 when eps is positive.
  NDArray den = map(na * nb, [eps](double v) { return std::max(v, eps); });
  return dot / den;
}

NDArray l2_normalize(const NDArray& x, int axis, double eps) {
  // Keeping the summed axis at size 1 lets the norm broadcast back over x.
  NDArray n =
      map(sum(x * x, {axis}, true), [eps](double v) { return std::max(std::sqrt(v), eps); });
  return x / n;
}

namespace {
// x shifted by its maximum along the axis, its exponentials and their sums.
struct SoftmaxParts {
  NDArray shifted, e, total;
};
SoftmaxParts softmax_parts(const NDArray& x, int axis) {
  SoftmaxParts p;
  // After the shift the largest entry is 0, so for finite input no exponential overflows and the
  // total is at least 1. For (1000, 1001) the shifted values are (-1, 0) and the probabilities
  // about (0.269, 0.731).
  p.shifted = x - max(x, axis, true);
  p.e = map(p.shifted, [](double v) { return std::exp(v); });
  p.total = sum(p.e, {axis}, true);
  return p;
}
NDArray log_of(const SoftmaxParts& p) {
  // Subtracting the log of the total avoids taking the log of a probability that has underflowed
  // to 0; an entry 1000 below the maximum still gets about -1000.
  return p.shifted - map(p.total, [](double v) { return std::log(v); });
}
}  // namespace

NDArray softmax(const NDArray& x, int axis) {
  SoftmaxParts p = softmax_parts(x, axis);
  return p.e / p.total;
}

NDArray log_softmax(const NDArray& x, int axis) { return log_of(softmax_parts(x, axis)); }

SoftmaxPair softmax_and_log(const NDArray& x, int axis) {
  SoftmaxParts p = softmax_parts(x, axis);
  return {p.e / p.total, log_of(p)};
}

NDArray gelu(const NDArray& x) {
  const double r2 = std::sqrt(2.0);
  // Scales v by the standard normal distribution function, written through erf; v = 1 gives about
  // 0.8413.
  return map(x, [r2](double v) { return 0.5 * v * (1.0 + std::erf(v / r2)); });
}

NDArray gelu_approx(const NDArray& x) {
  const double c = std::sqrt(2.0 / std::numbers::pi);
  // Replaces erf with a tanh of a cubic; v = 1 gives about 0.8412, close to the exact form.
  return map(
      x, [c](double v) { return 0.5 * v * (1.0 + std::tanh(c * (v + 0.044715 * (v * v * v)))); });
}

}  // namespace tessaron::ai::engine
