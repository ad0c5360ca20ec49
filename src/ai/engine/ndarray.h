#pragma once
// Contiguous row-major float64 n-dimensional array. Every loop runs in a fixed order so that
// every node computes the same bits; there is no BLAS and no machine-dependent reduction.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/engine/text.h"

namespace tessaron::ai::engine {

std::size_t shape_size(const Shape& shape);

namespace detail {
// Each thread keeps the value buffers of its dead arrays and hands them to new ones: a
// training step builds and drops hundreds of arrays of the same few sizes, and returning
// them to the allocator makes it give pages back to the system and fault them in again.
// Buffers are bucketed by capacity, and the pool holds a bounded number of bytes. Under
// AddressSanitizer it is off, so that a read of a dead array's values is still reported.
inline constexpr std::size_t kPoolByteLimit = std::size_t{32} << 20;
inline constexpr std::size_t kLargestPooled = std::size_t{1} << 19;  // values (4 MiB)
std::vector<double> take_buffer(std::size_t n);
void give_buffer(std::vector<double>&& v) noexcept;
// Bytes the calling thread's pool holds now (tests).
std::size_t pooled_bytes() noexcept;
}  // namespace detail

class NDArray {
 public:
  NDArray() : NDArray(Shape{}, 0.0) {}  // a zero-dimensional 0.0
  explicit NDArray(Shape shape, double fill = 0.0);
  NDArray(Shape shape, std::vector<double> values);
  NDArray(const NDArray& o);
  NDArray(NDArray&& o) noexcept = default;
  NDArray& operator=(const NDArray& o);
  NDArray& operator=(NDArray&& o) noexcept;
  ~NDArray() { detail::give_buffer(std::move(data_)); }
  static NDArray scalar(double v) { return NDArray(Shape{}, v); }
  static NDArray vector(std::vector<double> v);
  static NDArray matrix(const std::vector<std::vector<double>>& rows);

  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return data_.size(); }
  std::size_t dim(int axis) const;

  std::vector<double>& values() { return data_; }
  const std::vector<double>& values() const { return data_; }
  double* data() { return data_.data(); }
  const double* data() const { return data_.data(); }
  double& operator[](std::size_t i) { return data_[i]; }
  double operator[](std::size_t i) const { return data_[i]; }
  // Element at a full multi-index.
  double& at(std::initializer_list<std::size_t> idx);
  double at(std::initializer_list<std::size_t> idx) const;
  double item() const;

  // New dims; one of them may be -1.
  NDArray reshape(const std::vector<std::int64_t>& dims) const;
  NDArray reshaped(const Shape& shape) const;
  NDArray transpose() const;
  NDArray transpose(const std::vector<int>& axes) const;

  bool operator==(const NDArray& o) const { return shape_ == o.shape_ && data_ == o.data_; }

 private:
  Shape shape_;
  std::vector<double> data_;
};

// Axis normalisation: negative counts from the end; throws when out of range.
std::size_t normalize_axis(int axis, std::size_t ndim);

Shape broadcast_shapes(const Shape& a, const Shape& b);
NDArray broadcast_to(const NDArray& a, const Shape& shape);

namespace detail {
// Row-major strides of a shape aligned at the last axes to an output of rank `rank`, with 0
// for broadcast axes.
std::vector<std::size_t> broadcast_strides(const Shape& in, const Shape& out);
}  // namespace detail

template <class F>
NDArray map(const NDArray& a, F f) {
  NDArray out(a.shape());
  const double* src = a.data();
  double* dst = out.data();
  for (std::size_t i = 0, n = a.size(); i < n; ++i) dst[i] = f(src[i]);
  return out;
}

template <class F>
NDArray zip(const NDArray& a, const NDArray& b, F f) {
  if (a.shape() == b.shape()) {
    NDArray out(a.shape());
    for (std::size_t i = 0, n = a.size(); i < n; ++i) out[i] = f(a[i], b[i]);
    return out;
  }
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  NDArray out(shape);
  const std::size_t n = out.size();
  if (n == 0) return out;
  if (b.size() == 1) {
    const double bv = b[0];
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], bv);
    return out;
  }
  if (a.size() == 1) {
    const double av = a[0];
    for (std::size_t i = 0; i < n; ++i) out[i] = f(av, b[i]);
    return out;
  }
  auto sa = detail::broadcast_strides(a.shape(), shape);
  auto sb = detail::broadcast_strides(b.shape(), shape);
  // Row by row along the last axis, stepping the outer index once per row.
  const std::size_t rank = shape.size();
  const std::size_t len = shape[rank - 1], la = sa[rank - 1], lb = sb[rank - 1];
  const double* pa = a.data();
  const double* pb = b.data();
  double* po = out.data();
  std::vector<std::size_t> idx(rank, 0);
  std::size_t ia = 0, ib = 0;
  for (std::size_t i = 0; i < n; i += len) {
    for (std::size_t j = 0; j < len; ++j) po[i + j] = f(pa[ia + j * la], pb[ib + j * lb]);
    for (std::size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      ia += sa[d];
      ib += sb[d];
      if (idx[d] < shape[d]) break;
      ia -= sa[d] * shape[d];
      ib -= sb[d] * shape[d];
      idx[d] = 0;
    }
  }
  return out;
}

NDArray operator+(const NDArray& a, const NDArray& b);
NDArray operator-(const NDArray& a, const NDArray& b);
NDArray operator*(const NDArray& a, const NDArray& b);
NDArray operator/(const NDArray& a, const NDArray& b);
NDArray operator+(const NDArray& a, double b);
NDArray operator-(const NDArray& a, double b);
NDArray operator*(const NDArray& a, double b);
NDArray operator/(const NDArray& a, double b);
NDArray operator+(double a, const NDArray& b);
NDArray operator-(double a, const NDArray& b);
NDArray operator*(double a, const NDArray& b);
NDArray operator/(double a, const NDArray& b);
NDArray operator-(const NDArray& a);

// Sum over the given axes (all when `axes` is empty and `all` is true), adding in increasing
// index order of the reduced axes.
NDArray sum(const NDArray& a, const std::vector<int>& axes, bool keepdims = false);
double sum_all(const NDArray& a);
NDArray max(const NDArray& a, int axis, bool keepdims = true);
// Batched matrix product with broadcast leading axes; 1-D operands are promoted and demoted.
NDArray matmul(const NDArray& a, const NDArray& b);
// matmul(a.transpose(), b) of 2-D operands, reading `a` in place.
NDArray matmul_transposed_a(const NDArray& a, const NDArray& b);
NDArray swap_last_two(const NDArray& a);
// Slab [start, stop) along an axis, and its inverse (writes `src` into that slab).
NDArray slice(const NDArray& a, int axis, std::size_t start, std::size_t stop);
void assign_slice(NDArray& dst, int axis, std::size_t start, const NDArray& src);
NDArray concatenate(const std::vector<NDArray>& parts, int axis);
// Removes (inserts) a size-1 axis.
NDArray squeeze_axis(const NDArray& a, int axis);
NDArray expand_dims(const NDArray& a, int axis);

// Nested-list text, e.g. [[1.0, 2.0], [3.0, 4.0]].
std::string array_text(const NDArray& a);

}  // namespace tessaron::ai::engine
