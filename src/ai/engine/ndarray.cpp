#include "ai/engine/ndarray.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaron::ai::engine {

std::size_t shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      throw std::invalid_argument("array is too big");
    n *= d;
  }
  return n;
}

NDArray::NDArray(Shape shape, double fill) : shape_(std::move(shape)) {
  data_.assign(shape_size(shape_), fill);
}

NDArray::NDArray(Shape shape, std::vector<double> values)
    : shape_(std::move(shape)), data_(std::move(values)) {
  if (data_.size() != shape_size(shape_))
    throw std::invalid_argument("cannot hold " + std::to_string(data_.size()) +
                                " values in an array of shape " + shape_text(shape_));
}

NDArray NDArray::vector(std::vector<double> v) {
  Shape s{v.size()};
  return NDArray(s, std::move(v));
}

NDArray NDArray::matrix(const std::vector<std::vector<double>>& rows) {
  std::size_t cols = rows.empty() ? 0 : rows[0].size();
  std::vector<double> v;
  v.reserve(rows.size() * cols);
  for (const auto& r : rows) {
    if (r.size() != cols) throw std::invalid_argument("rows of a matrix must have equal lengths");
    v.insert(v.end(), r.begin(), r.end());
  }
  return NDArray(Shape{rows.size(), cols}, std::move(v));
}

std::size_t NDArray::dim(int axis) const { return shape_[normalize_axis(axis, ndim())]; }

namespace {
std::size_t flat_index(const Shape& shape, std::initializer_list<std::size_t> idx) {
  if (idx.size() != shape.size()) throw std::invalid_argument("wrong number of indices");
  std::size_t flat = 0, d = 0;
  for (std::size_t i : idx) {
    if (i >= shape[d]) throw std::out_of_range("index out of bounds");
    flat = flat * shape[d++] + i;
  }
  return flat;
}
}  // namespace

double& NDArray::at(std::initializer_list<std::size_t> idx) {
  return data_[flat_index(shape_, idx)];
}

double NDArray::at(std::initializer_list<std::size_t> idx) const {
  return data_[flat_index(shape_, idx)];
}

double NDArray::item() const {
  if (data_.size() != 1)
    throw std::invalid_argument("can only convert an array of size 1 to a scalar, got shape " +
                                shape_text(shape_));
  return data_[0];
}

NDArray NDArray::reshape(const std::vector<std::int64_t>& dims) const {
  Shape s;
  int infer = -1;
  std::size_t known = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("can only specify one unknown dimension");
      infer = static_cast<int>(i);
      s.push_back(0);
    } else if (dims[i] < 0) {
      throw std::invalid_argument("negative dimensions not allowed");
    } else {
      s.push_back(static_cast<std::size_t>(dims[i]));
      known *= static_cast<std::size_t>(dims[i]);
    }
  }
  if (infer >= 0) {
    if (known == 0 || size() % known != 0)
      throw std::invalid_argument("cannot reshape array of size " + std::to_string(size()) +
                                  " into shape with an unknown dimension");
    s[static_cast<std::size_t>(infer)] = size() / known;
  }
  return reshaped(s);
}

NDArray NDArray::reshaped(const Shape& shape) const {
  if (shape_size(shape) != size())
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(size()) +
                                " into shape " + shape_text(shape));
  return NDArray(shape, data_);
}

NDArray NDArray::transpose() const {
  std::vector<int> axes(ndim());
  for (std::size_t i = 0; i < ndim(); ++i) axes[i] = static_cast<int>(ndim() - 1 - i);
  return transpose(axes);
}

NDArray NDArray::transpose(const std::vector<int>& axes) const {
  const std::size_t r = ndim();
  if (axes.size() != r) throw std::invalid_argument("axes don't match array");
  std::vector<std::size_t> perm(r);
  std::vector<bool> seen(r, false);
  for (std::size_t i = 0; i < r; ++i) {
    std::size_t a = normalize_axis(axes[i], r);
    if (seen[a]) throw std::invalid_argument("repeated axis in transpose");
    seen[a] = true;
    perm[i] = a;
  }
  std::vector<std::size_t> in_strides(r, 1);
  for (std::size_t d = r; d-- > 1;) in_strides[d - 1] = in_strides[d] * shape_[d];
  Shape out_shape(r);
  std::vector<std::size_t> strides(r);
  for (std::size_t i = 0; i < r; ++i) {
    out_shape[i] = shape_[perm[i]];
    strides[i] = in_strides[perm[i]];
  }
  NDArray out(out_shape);
  const std::size_t n = out.size();
  std::vector<std::size_t> idx(r, 0);
  std::size_t src = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.data_[i] = data_[src];
    for (std::size_t d = r; d-- > 0;) {
      ++idx[d];
      src += strides[d];
      if (idx[d] < out_shape[d]) break;
      src -= strides[d] * out_shape[d];
      idx[d] = 0;
    }
  }
  return out;
}

std::size_t normalize_axis(int axis, std::size_t ndim) {
  const long n = static_cast<long>(ndim);
  long a = axis;
  if (a < -n || a >= n)
    throw std::invalid_argument("axis " + std::to_string(axis) +
                                " is out of bounds for array of dimension " + std::to_string(n));
  return static_cast<std::size_t>(a < 0 ? a + n : a);
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (std::size_t i = 0; i < r; ++i) {
    std::size_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    std::size_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      throw std::invalid_argument("operands could not be broadcast together with shapes " +
                                  shape_text(a) + " " + shape_text(b));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

namespace detail {
std::vector<std::size_t> broadcast_strides(const Shape& in, const Shape& out) {
  const std::size_t r = out.size();
  std::vector<std::size_t> s(r, 0);
  std::size_t stride = 1;
  for (std::size_t k = 0; k < in.size(); ++k) {
    std::size_t d = in.size() - 1 - k;
    std::size_t od = r - 1 - k;
    s[od] = in[d] == 1 ? 0 : stride;
    stride *= in[d];
  }
  return s;
}
}  // namespace detail

NDArray broadcast_to(const NDArray& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  Shape check = broadcast_shapes(a.shape(), shape);
  if (check != shape)
    throw std::invalid_argument("operands could not be broadcast together with remapped shapes " +
                                shape_text(a.shape()) + " " + shape_text(shape));
  return zip(a, NDArray(shape), [](double x, double) { return x; });
}

NDArray operator+(const NDArray& a, const NDArray& b) {
  return zip(a, b, [](double x, double y) { return x + y; });
}
NDArray operator-(const NDArray& a, const NDArray& b) {
  return zip(a, b, [](double x, double y) { return x - y; });
}
NDArray operator*(const NDArray& a, const NDArray& b) {
  return zip(a, b, [](double x, double y) { return x * y; });
}
NDArray operator/(const NDArray& a, const NDArray& b) {
  return zip(a, b, [](double x, double y) { return x / y; });
}
NDArray operator+(const NDArray& a, double b) {
  return map(a, [b](double x) { return x + b; });
}
NDArray operator-(const NDArray& a, double b) {
  return map(a, [b](double x) { return x - b; });
}
NDArray operator*(const NDArray& a, double b) {
  return map(a, [b](double x) { return x * b; });
}
NDArray operator/(const NDArray& a, double b) {
  return map(a, [b](double x) { return x / b; });
}
NDArray operator+(double a, const NDArray& b) {
  return map(b, [a](double x) { return a + x; });
}
NDArray operator-(double a, const NDArray& b) {
  return map(b, [a](double x) { return a - x; });
}
NDArray operator*(double a, const NDArray& b) {
  return map(b, [a](double x) { return a * x; });
}
NDArray operator/(double a, const NDArray& b) {
  return map(b, [a](double x) { return a / x; });
}
NDArray operator-(const NDArray& a) {
  return map(a, [](double x) { return -x; });
}

NDArray sum(const NDArray& a, const std::vector<int>& axes, bool keepdims) {
  const std::size_t r = a.ndim();
  std::vector<bool> reduce(r, axes.empty());
  std::vector<bool> given(r, false);
  for (int ax : axes) {
    std::size_t n = normalize_axis(ax, r);
    if (given[n]) throw std::invalid_argument("duplicate value in 'axis'");
    given[n] = reduce[n] = true;
  }
  Shape kept(r);
  for (std::size_t d = 0; d < r; ++d) kept[d] = reduce[d] ? 1 : a.shape()[d];
  NDArray out(kept, 0.0);
  auto so = detail::broadcast_strides(kept, a.shape());
  const std::size_t n = a.size();
  std::vector<std::size_t> idx(r, 0);
  std::size_t io = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[io] += a[i];
    for (std::size_t d = r; d-- > 0;) {
      ++idx[d];
      io += so[d];
      if (idx[d] < a.shape()[d]) break;
      io -= so[d] * a.shape()[d];
      idx[d] = 0;
    }
  }
  if (keepdims) return out;
  Shape dropped;
  for (std::size_t d = 0; d < r; ++d)
    if (!reduce[d]) dropped.push_back(a.shape()[d]);
  return out.reshaped(dropped);
}

double sum_all(const NDArray& a) {
  double s = 0.0;
  for (double v : a.values()) s += v;
  return s;
}

NDArray max(const NDArray& a, int axis, bool keepdims) {
  const std::size_t r = a.ndim();
  const std::size_t ax = normalize_axis(axis, r);
  const std::size_t len = a.shape()[ax];
  if (len == 0) throw std::invalid_argument("zero-size array to reduction operation maximum");
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= a.shape()[d];
  for (std::size_t d = ax + 1; d < r; ++d) inner *= a.shape()[d];
  Shape kept = a.shape();
  kept[ax] = 1;
  NDArray out(kept);
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t in = 0; in < inner; ++in) {
      double m = a[o * len * inner + in];
      for (std::size_t k = 1; k < len; ++k) {
        double v = a[(o * len + k) * inner + in];
        if (v > m || std::isnan(v)) m = v;
      }
      out[o * inner + in] = m;
    }
  if (keepdims) return out;
  Shape dropped = a.shape();
  dropped.erase(dropped.begin() + static_cast<long>(ax));
  return out.reshaped(dropped);
}

NDArray matmul(const NDArray& a_in, const NDArray& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0)
    throw std::invalid_argument("matmul: input operand does not have enough dimensions");
  const bool a1 = a_in.ndim() == 1, b1 = b_in.ndim() == 1;
  // Only promoted 1-D operands are copied; the others are read in place.
  NDArray a_promoted, b_promoted;
  if (a1) a_promoted = a_in.reshaped({1, a_in.size()});
  if (b1) b_promoted = b_in.reshaped({b_in.size(), 1});
  const NDArray& a = a1 ? a_promoted : a_in;
  const NDArray& b = b1 ? b_promoted : b_in;
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  const std::size_t m = sa[sa.size() - 2], k = sa[sa.size() - 1];
  const std::size_t k2 = sb[sb.size() - 2], n = sb[sb.size() - 1];
  if (k != k2)
    throw std::invalid_argument("matmul: mismatch in core dimension, shapes " +
                                shape_text(a_in.shape()) + " and " + shape_text(b_in.shape()));
  Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
  Shape batch = broadcast_shapes(ba, bb);
  const std::size_t nb = shape_size(batch);
  auto stra = detail::broadcast_strides(ba, batch);
  auto strb = detail::broadcast_strides(bb, batch);
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  NDArray out(out_shape, 0.0);
  std::vector<std::size_t> idx(batch.size(), 0);
  std::size_t offa = 0, offb = 0;
  for (std::size_t bi = 0; bi < nb; ++bi) {
    const double* pa = a.data() + offa * m * k;
    const double* pb = b.data() + offb * k * n;
    double* po = out.data() + bi * m * n;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t kk = 0; kk < k; ++kk) {
        const double av = pa[i * k + kk];
        const double* __restrict rowb = pb + kk * n;
        double* __restrict rowo = po + i * n;
        for (std::size_t j = 0; j < n; ++j) rowo[j] += av * rowb[j];
      }
    for (std::size_t d = batch.size(); d-- > 0;) {
      ++idx[d];
      offa += stra[d];
      offb += strb[d];
      if (idx[d] < batch[d]) break;
      offa -= stra[d] * batch[d];
      offb -= strb[d] * batch[d];
      idx[d] = 0;
    }
  }
  if (a1 || b1) {
    Shape s = batch;
    if (!a1) s.push_back(m);
    if (!b1) s.push_back(n);
    return out.reshaped(s);
  }
  return out;
}

NDArray swap_last_two(const NDArray& a) {
  if (a.ndim() < 2) return a;
  std::vector<int> axes(a.ndim());
  for (std::size_t i = 0; i < a.ndim(); ++i) axes[i] = static_cast<int>(i);
  std::swap(axes[a.ndim() - 1], axes[a.ndim() - 2]);
  return a.transpose(axes);
}

NDArray slice(const NDArray& a, int axis, std::size_t start, std::size_t stop) {
  const std::size_t ax = normalize_axis(axis, a.ndim());
  const std::size_t len = a.shape()[ax];
  stop = std::min(stop, len);
  start = std::min(start, stop);
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= a.shape()[d];
  for (std::size_t d = ax + 1; d < a.ndim(); ++d) inner *= a.shape()[d];
  Shape s = a.shape();
  s[ax] = stop - start;
  NDArray out(s);
  std::size_t w = 0;
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t k = start; k < stop; ++k)
      for (std::size_t in = 0; in < inner; ++in) out[w++] = a[(o * len + k) * inner + in];
  return out;
}

void assign_slice(NDArray& dst, int axis, std::size_t start, const NDArray& src) {
  const std::size_t ax = normalize_axis(axis, dst.ndim());
  const std::size_t len = dst.shape()[ax];
  if (src.ndim() != dst.ndim()) throw std::invalid_argument("assign_slice: rank mismatch");
  for (std::size_t d = 0; d < dst.ndim(); ++d)
    if (d != ax && src.shape()[d] != dst.shape()[d])
      throw std::invalid_argument("assign_slice: shape mismatch");
  const std::size_t cnt = src.shape()[ax];
  if (start + cnt > len) throw std::invalid_argument("assign_slice: out of range");
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= dst.shape()[d];
  for (std::size_t d = ax + 1; d < dst.ndim(); ++d) inner *= dst.shape()[d];
  std::size_t r = 0;
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t k = 0; k < cnt; ++k)
      for (std::size_t in = 0; in < inner; ++in) dst[(o * len + start + k) * inner + in] = src[r++];
}

NDArray concatenate(const std::vector<NDArray>& parts, int axis) {
  if (parts.empty()) throw std::invalid_argument("need at least one array to concatenate");
  const std::size_t ax = normalize_axis(axis, parts[0].ndim());
  Shape s = parts[0].shape();
  s[ax] = 0;
  for (const auto& p : parts) s[ax] += p.shape()[ax];
  NDArray out(s);
  std::size_t at = 0;
  for (const auto& p : parts) {
    assign_slice(out, static_cast<int>(ax), at, p);
    at += p.shape()[ax];
  }
  return out;
}

NDArray squeeze_axis(const NDArray& a, int axis) {
  std::size_t ax = normalize_axis(axis, a.ndim());
  if (a.shape()[ax] != 1)
    throw std::invalid_argument("cannot squeeze an axis of size other than 1");
  Shape s = a.shape();
  s.erase(s.begin() + static_cast<long>(ax));
  return a.reshaped(s);
}

NDArray expand_dims(const NDArray& a, int axis) {
  std::size_t ax = normalize_axis(axis, a.ndim() + 1);
  Shape s = a.shape();
  s.insert(s.begin() + static_cast<long>(ax), 1);
  return a.reshaped(s);
}

namespace {
void write_array(std::string& out, const NDArray& a, std::size_t dim, std::size_t& pos) {
  if (dim == a.ndim()) {
    out += number_text(a[pos++]);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < a.shape()[dim]; ++i) {
    if (i) out += ", ";
    write_array(out, a, dim + 1, pos);
  }
  out += ']';
}
}  // namespace

std::string array_text(const NDArray& a) {
  std::string out;
  std::size_t pos = 0;
  write_array(out, a, 0, pos);
  return out;
}

}  // namespace tessaron::ai::engine
