/*
 * Implements the storage, shape arithmetic and numeric operations of a row-major array of doubles.
 * Value buffers come from a per-thread pool through take_buffer and go back through give_buffer
 * when an array dies or swaps its storage. Operations work out a result shape, allocate a fresh
 * output and fill it. Elementwise work goes through map and zip, broadcasting turns into strides
 * that are 0 on repeated axes, and both matrix products end in multiply_block. Loops over many
 * axes share one pattern: an inner run along the last axis, then an index counter that carries
 * into the outer axes.
 */
#include "ai/engine/ndarray.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessaron::ai::engine {

// The product starts at 1, so an empty shape counts as one value, and a zero dimension makes the
// count 0.
std::size_t shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    // Dividing the limit by d tests for overflow before the multiplication, since an unsigned
    // product would wrap silently. The zero test keeps the division defined.
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      throw std::invalid_argument("array is too big");
    n *= d;
  }
  return n;
}

namespace detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolOn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolOn = false;
#else
constexpr bool kPoolOn = true;
#endif
#else
constexpr bool kPoolOn = true;
#endif

// Bucket k holds buffers whose capacity lies in [2^k, 2^(k+1)); a request for n values is
// served from the first bucket whose every buffer fits it, and new buffers get a power-of-two
// capacity so that they return to the bucket they were taken from.
constexpr std::size_t kBuckets = std::bit_width(kLargestPooled);

// What a kept buffer costs: its values and the allocator's and the bucket's bookkeeping.
std::size_t cost(std::size_t capacity) { return capacity * sizeof(double) + 64; }
// Undefined for 0, as bit_width(0) - 1 would wrap; give_buffer drops zero capacities before it
// gets here.
std::size_t floor_log2(std::size_t n) { return std::bit_width(n) - 1; }
std::size_t ceil_log2(std::size_t n) { return n <= 1 ? 0 : std::bit_width(n - 1); }

// The byte count has to move together with the buckets: give_buffer adds cost(capacity) and
// take_buffer subtracts the same amount, which works because moving a vector keeps its capacity.
struct Pool {
  std::array<std::vector<std::vector<double>>, kBuckets> buckets;
  std::size_t bytes = 0;
  ~Pool();
};

// Set once the thread's pool is destroyed: arrays that die later (thread-exit and static
// destructors) free their buffers directly.
constinit thread_local bool pool_gone = false;

// The flag is set before the bucket members are destroyed. It is a plain bool without a
// destructor, so it can still be read later in thread exit.
Pool::~Pool() { pool_gone = true; }

// Callers must handle null, which means that this thread's pool has already been destroyed. The
// pool is built on a thread's first call, and a buffer released on another thread than the one
// that took it joins the releasing thread's pool.
Pool* pool() {
  if (pool_gone) return nullptr;
  thread_local Pool p;
  return &p;
}

}  // namespace

// Returns an empty vector with room for at least n values; the caller sets the size. For n = 5 the
// bucket is 3, whose buffers hold 8 to 15 values, and a new buffer gets capacity 8, so it goes
// back to bucket 3.
std::vector<double> take_buffer(std::size_t n) {
  std::vector<double> v;
  if (n == 0) return v;
  if (!kPoolOn || n > kLargestPooled) {
    v.reserve(n);
    return v;
  }
  const std::size_t k = ceil_log2(n);
  Pool* p = pool();
  if (p && !p->buckets[k].empty()) {
    v = std::move(p->buckets[k].back());
    p->buckets[k].pop_back();
    p->bytes -= cost(v.capacity());
    return v;
  }
  v.reserve(std::size_t{1} << k);
  return v;
}

// Takes over the buffer only if it is kept. On each early return `v` is untouched and the caller's
// vector still owns its memory, so callers must let it be destroyed or overwrite it.
void give_buffer(std::vector<double>&& v) noexcept {
  if (!kPoolOn) return;
  const std::size_t cap = v.capacity();
  if (cap == 0 || cap > kLargestPooled) return;
  Pool* p = pool();
  if (!p || p->bytes + cost(cap) > kPoolByteLimit) return;
  // Rounding down keeps the bucket's promise for buffers that were not made by take_buffer: a
  // capacity of 5 goes to bucket 2, which serves requests for 3 or 4 values.
  auto& bucket = p->buckets[floor_log2(cap)];
  try {
    bucket.push_back(std::move(v));
  } catch (...) {
    return;  // no room to keep it: the buffer is freed with `v`
  }
  // Pooled buffers are kept at size 0. The fill constructor depends on it: resize zeroes only the
  // elements it adds, so leftover values would show up in a new array.
  bucket.back().clear();
  p->bytes += cost(cap);
}

std::size_t pooled_bytes() noexcept {
  Pool* p = pool();
  return p ? p->bytes : 0;
}

}  // namespace detail

// shape_size runs first, so a shape whose count overflows throws before a buffer is taken.
NDArray::NDArray(Shape shape, double fill) : shape_(std::move(shape)) {
  const std::size_t n = shape_size(shape_);
  data_ = detail::take_buffer(n);
  // Negative zero compares equal to 0.0 but has another bit pattern, so it takes the assign path,
  // which keeps its sign.
  if (fill == 0.0 && !std::signbit(fill))
    data_.resize(n);  // zeroed as one block
  else
    data_.assign(n, fill);
}

// The buffer is reserved at the right capacity first, so the assign in the body copies the values
// without another allocation.
NDArray::NDArray(const NDArray& o) : shape_(o.shape_), data_(detail::take_buffer(o.size())) {
  data_.assign(o.data_.begin(), o.data_.end());
}

// Keeps the current buffer when it is large enough and otherwise swaps it through the pool. The
// self test comes first because a vector must not be assigned from its own iterators.
NDArray& NDArray::operator=(const NDArray& o) {
  if (this == &o) return *this;
  shape_ = o.shape_;
  if (data_.capacity() < o.size()) {
    detail::give_buffer(std::move(data_));
    data_ = detail::take_buffer(o.size());
  }
  data_.assign(o.data_.begin(), o.data_.end());
  return *this;
}

// Hands the old buffer to the pool before taking over the other one. Without the self test, an
// array moved onto itself would give its own values away.
NDArray& NDArray::operator=(NDArray&& o) noexcept {
  if (this == &o) return *this;
  detail::give_buffer(std::move(data_));
  shape_ = std::move(o.shape_);
  data_ = std::move(o.data_);
  return *this;
}

// Adopts the caller's vector without copying it. The check keeps the rule the rest of the code
// indexes by, that the value count equals the product of the dimensions; a zero-dimensional shape
// needs exactly one value.
NDArray::NDArray(Shape shape, std::vector<double> values)
    : shape_(std::move(shape)), data_(std::move(values)) {
  if (data_.size() != shape_size(shape_))
    throw std::invalid_argument("cannot hold " + std::to_string(data_.size()) +
                                " values in an array of shape " + shape_text(shape_));
}

NDArray NDArray::vector(std::vector<double> v) {
  // The length is read in its own statement because `v` is moved from on the next line.
  Shape s{v.size()};
  return NDArray(s, std::move(v));
}

// Copies the rows one after another into row-major order. No rows at all gives shape (0, 0), and
// the first row sets the length the others must match.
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
// Folds the indices from the first axis to the last: in shape (2, 3), index (1, 2) gives 0 * 2 + 1
// = 1, then 1 * 3 + 2 = 5. An empty index on a zero-dimensional array gives 0, its single value.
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

// Turns the -1 entry into a size, then leaves the final count check to reshaped. With 12 values
// and dims {3, -1}, `known` is 3 and the open dimension becomes 4.
NDArray NDArray::reshape(const std::vector<std::int64_t>& dims) const {
  Shape s;
  int infer = -1;
  std::size_t known = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("can only specify one unknown dimension");
      infer = static_cast<int>(i);
      // A placeholder that keeps later dimensions at their positions; it is filled in once the
      // product of the others is known.
      s.push_back(0);
    } else if (dims[i] < 0) {
      throw std::invalid_argument("negative dimensions not allowed");
    } else {
      s.push_back(static_cast<std::size_t>(dims[i]));
      known *= static_cast<std::size_t>(dims[i]);
    }
  }
  if (infer >= 0) {
    // A known product of 0 fits any size for the open dimension, so it is refused, which also
    // keeps the modulo from dividing by zero.
    if (known == 0 || size() % known != 0)
      throw std::invalid_argument("cannot reshape array of size " + std::to_string(size()) +
                                  " into shape with an unknown dimension");
    s[static_cast<std::size_t>(infer)] = size() / known;
  }
  return reshaped(s);
}

// Row-major order does not depend on where the axis boundaries lie, so changing the shape of a
// copy is enough. The result owns its values and is not a view.
NDArray NDArray::reshaped(const Shape& shape) const {
  if (shape_size(shape) != size())
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(size()) +
                                " into shape " + shape_text(shape));
  NDArray out = *this;
  out.shape_ = shape;
  return out;
}

NDArray NDArray::transpose() const {
  std::vector<int> axes(ndim());
  for (std::size_t i = 0; i < ndim(); ++i) axes[i] = static_cast<int>(ndim() - 1 - i);
  return transpose(axes);
}

// Output axis i is input axis axes[i]. The values are written in output order while `src` jumps
// through the input by the permuted strides. For shape (2, 3) with axes {1, 0}, the input strides
// (3, 1) become (1, 3), so the output rows read positions 0 3, 1 4 and 2 5.
NDArray NDArray::transpose(const std::vector<int>& axes) const {
  const std::size_t r = ndim();
  if (axes.size() != r) throw std::invalid_argument("axes don't match array");
  std::vector<std::size_t> perm(r);
  // With the right number of axes and no repeats, `perm` must name each input axis once. Negative
  // axes are normalised first, so 1 and -1 in a rank-2 array count as a repeat.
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
  // Rank 0 has no last axis, so out_shape[r - 1] below would be out of bounds; its one value is
  // copied directly.
  if (r == 0 || n == 0) {
    if (n != 0) out.data_[0] = data_[0];
    return out;
  }
  const std::size_t len = out_shape[r - 1], step = strides[r - 1];
  const double* from = data_.data();
  double* to = out.data_.data();
  std::vector<std::size_t> idx(r, 0);
  std::size_t src = 0;
  for (std::size_t i = 0; i < n; i += len) {
    for (std::size_t j = 0; j < len; ++j) to[i + j] = from[src + j * step];
    // Steps the outer index like an odometer. An axis that reaches its end takes back the whole
    // distance it added to `src`, resets to 0 and carries into the axis before it. The last axis
    // is skipped, as the inner loop has covered it.
    for (std::size_t d = r - 1; d-- > 0;) {
      ++idx[d];
      src += strides[d];
      if (idx[d] < out_shape[d]) break;
      src -= strides[d] * out_shape[d];
      idx[d] = 0;
    }
  }
  return out;
}

// For rank 3, -1 becomes 2 and -3 becomes 0, while 3 and -4 throw. Rank 0 has no valid axis, so it
// throws for any value.
std::size_t normalize_axis(int axis, std::size_t ndim) {
  const long n = static_cast<long>(ndim);
  long a = axis;
  if (a < -n || a >= n)
    throw std::invalid_argument("axis " + std::to_string(axis) +
                                " is out of bounds for array of dimension " + std::to_string(n));
  return static_cast<std::size_t>(a < 0 ? a + n : a);
}

// Lines the shapes up at their last axes and treats missing leading axes as 1: (4, 1, 3) with (2,
// 3) gives (4, 2, 3).
Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (std::size_t i = 0; i < r; ++i) {
    std::size_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    std::size_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      throw std::invalid_argument("operands could not be broadcast together with shapes " +
                                  shape_text(a) + " " + shape_text(b));
    // Picking the side that is not 1, rather than the larger one, lets a 1 stretch to 0, so
    // broadcasting against an empty axis gives an empty axis.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

namespace detail {
// `in` must already broadcast to `out` and must not have more axes, or `od` would wrap. For in (2,
// 1, 3) and out (5, 2, 4, 3) the result is (0, 3, 0, 1): the added axis and the size-1 axis stay
// in place while the others step through the input.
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
  // The common shape may be larger than the target, as with (3) against (1); only the input may
  // stretch, so that case is refused.
  if (check != shape)
    throw std::invalid_argument("operands could not be broadcast together with remapped shapes " +
                                shape_text(a.shape()) + " " + shape_text(shape));
  // The second array supplies nothing but the target shape to zip; its zeros are ignored by the
  // lambda.
  return zip(a, NDArray(shape), [](double x, double) { return x; });
}

// The array-with-array operators go through zip, so the operands broadcast, and shapes that cannot
// be combined throw.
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
// The scalar overloads use map, so the result keeps the array's shape and no broadcasting takes
// place.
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
// The scalar stays on the left inside the lambda, which matters for subtraction and division.
NDArray operator-(double a, const NDArray& b) {
  return map(b, [a](double x) { return a - x; });
}
NDArray operator*(double a, const NDArray& b) {
  return map(b, [a](double x) { return a * x; });
}
NDArray operator/(double a, const NDArray& b) {
  return map(b, [a](double x) { return a / x; });
}
// Negates each value directly, so 0.0 becomes -0.0, which subtracting from 0.0 would not give.
NDArray operator-(const NDArray& a) {
  return map(a, [](double x) { return -x; });
}

// An empty axis list reduces every axis. The sum is built with reduced axes kept at size 1, so
// broadcast_strides maps an input index to its output, and those axes are dropped at the end if
// not wanted. Summing over an empty axis leaves the initial 0.0.
NDArray sum(const NDArray& a, const std::vector<int>& axes, bool keepdims) {
  const std::size_t r = a.ndim();
  std::vector<bool> reduce(r, axes.empty());
  std::vector<bool> given(r, false);
  for (int ax : axes) {
    std::size_t n = normalize_axis(ax, r);
    // The test is on normalised axes, so {0, -2} on a rank-2 array is a duplicate.
    if (given[n]) throw std::invalid_argument("duplicate value in 'axis'");
    given[n] = reduce[n] = true;
  }
  Shape kept(r);
  for (std::size_t d = 0; d < r; ++d) kept[d] = reduce[d] ? 1 : a.shape()[d];
  NDArray out(kept, 0.0);
  const std::size_t n = a.size();
  if (r == 0) {
    out[0] += a[0];
  } else if (n != 0) {
    // Row by row along the last axis; every output still takes its inputs in index order.
    auto so = detail::broadcast_strides(kept, a.shape());
    const std::size_t len = a.shape()[r - 1];
    const double* src = a.data();
    double* dst = out.data();
    std::vector<std::size_t> idx(r, 0);
    std::size_t io = 0;
    for (std::size_t i = 0; i < n; i += len) {
      // Stride 0 means the whole row goes into one output; `acc` starts from the stored value so
      // that sums over several rows carry on. Otherwise the row is added element by element. Shape
      // (2, 3) summed over axis 1 has strides (1, 0) and takes this branch; over axis 0 they are
      // (0, 1) and both rows add into the same three outputs.
      if (so[r - 1] == 0) {
        double acc = dst[io];
        for (std::size_t j = 0; j < len; ++j) acc += src[i + j];
        dst[io] = acc;
      } else {
        for (std::size_t j = 0; j < len; ++j) dst[io + j] += src[i + j];
      }
      // The same odometer step as in transpose, here moving the output offset; on reduced axes the
      // stride is 0 and the offset stays.
      for (std::size_t d = r - 1; d-- > 0;) {
        ++idx[d];
        io += so[d];
        if (idx[d] < a.shape()[d]) break;
        io -= so[d] * a.shape()[d];
        idx[d] = 0;
      }
    }
  }
  if (keepdims) return out;
  Shape dropped;
  for (std::size_t d = 0; d < r; ++d)
    if (!reduce[d]) dropped.push_back(a.shape()[d]);
  // Dropping axes of size 1 leaves the value count unchanged, so the reshape fits.
  return out.reshaped(dropped);
}

double sum_all(const NDArray& a) {
  double s = 0.0;
  for (double v : a.values()) s += v;
  return s;
}

// Treats the array as outer blocks of `len` slices with `inner` values each, so element k along
// the axis sits at (o * len + k) * inner + in. An empty axis throws because a maximum has no
// neutral starting value here.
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
        // NaN wins and then stays: no comparison with a NaN `m` is true, so only another NaN can
        // replace it.
        if (v > m || std::isnan(v)) m = v;
      }
      out[o * inner + in] = m;
    }
  if (keepdims) return out;
  Shape dropped = a.shape();
  dropped.erase(dropped.begin() + static_cast<long>(ax));
  return out.reshaped(dropped);
}

namespace {

// Two doubles added or multiplied lane by lane: each lane rounds as the scalar operation does.
typedef double Pair __attribute__((vector_size(16)));

// Copying through memcpy allows any address that holds doubles, while dereferencing a Pair pointer
// would require 16-byte alignment.
Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// c (m x n, row-major) = a (m x k; element (i, kk) at a[i * rs + kk * cs]) times b (k x n,
// row-major). Every element is summed from 0.0 over kk in increasing order, as
// c[i][j] = ((0.0 + a[i][0] b[0][j]) + a[i][1] b[1][j]) + ...; only the grouping of
// elements into registers differs from the plain triple loop.
void multiply_block(const double* a, std::size_t rs, std::size_t cs, const double* b, double* c,
                    std::size_t m, std::size_t k, std::size_t n) {
  // An empty inner dimension sums nothing; its operands may have no storage at all.
  if (k == 0) {
    std::fill(c, c + m * n, 0.0);
    return;
  }
  // Columns up to the last multiple of 4 go through the paired code, the rest through scalar
  // loops: for n = 10, columns 0 to 7 and then 8 and 9.
  const std::size_t n4 = n - n % 4;
  std::size_t i = 0;
  // Tiles of 4 rows by 4 columns, their sums held in registers.
  for (; i + 4 <= m; i += 4) {
    const double* a0 = a + i * rs;
    const double* a1 = a0 + rs;
    const double* a2 = a1 + rs;
    const double* a3 = a2 + rs;
    for (std::size_t j = 0; j < n4; j += 4) {
      // c10 and c11 hold columns 0-1 and 2-3 of the tile's row 1, and so on. The sums start at
      // zero and are stored once after the `kk` loop, so `c` is overwritten, needs no clearing,
      // and must not overlap the inputs.
      Pair c00 = {}, c01 = {}, c10 = {}, c11 = {}, c20 = {}, c21 = {}, c30 = {}, c31 = {};
      for (std::size_t kk = 0; kk < k; ++kk) {
        const double* bk = b + kk * n + j;
        const Pair b0 = load_pair(bk), b1 = load_pair(bk + 2);
        const std::size_t at = kk * cs;
        // Each factor from `a` fills both lanes, so one multiplication covers two neighbouring
        // columns of `b`.
        const Pair x0 = {a0[at], a0[at]}, x1 = {a1[at], a1[at]};
        const Pair x2 = {a2[at], a2[at]}, x3 = {a3[at], a3[at]};
        c00 += x0 * b0;
        c01 += x0 * b1;
        c10 += x1 * b0;
        c11 += x1 * b1;
        c20 += x2 * b0;
        c21 += x2 * b1;
        c30 += x3 * b0;
        c31 += x3 * b1;
      }
      double* ci = c + i * n + j;
      store_pair(ci, c00);
      store_pair(ci + 2, c01);
      store_pair(ci + n, c10);
      store_pair(ci + n + 2, c11);
      store_pair(ci + 2 * n, c20);
      store_pair(ci + 2 * n + 2, c21);
      store_pair(ci + 3 * n, c30);
      store_pair(ci + 3 * n + 2, c31);
    }
    // Leftover columns of the same four rows, with the same order of additions as in the tiles.
    for (std::size_t j = n4; j < n; ++j) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t kk = 0; kk < k; ++kk) {
        const double bv = b[kk * n + j];
        const std::size_t at = kk * cs;
        s0 += a0[at] * bv;
        s1 += a1[at] * bv;
        s2 += a2[at] * bv;
        s3 += a3[at] * bv;
      }
      c[i * n + j] = s0;
      c[(i + 1) * n + j] = s1;
      c[(i + 2) * n + j] = s2;
      c[(i + 3) * n + j] = s3;
    }
  }
  // Rows left after the groups of four are done singly: for m = 6, rows 4 and 5.
  for (; i < m; ++i) {
    const double* a0 = a + i * rs;
    for (std::size_t j = 0; j < n4; j += 4) {
      Pair c00 = {}, c01 = {};
      for (std::size_t kk = 0; kk < k; ++kk) {
        const double av = a0[kk * cs];
        const Pair x0 = {av, av};
        c00 += x0 * load_pair(b + kk * n + j);
        c01 += x0 * load_pair(b + kk * n + j + 2);
      }
      store_pair(c + i * n + j, c00);
      store_pair(c + i * n + j + 2, c01);
    }
    for (std::size_t j = n4; j < n; ++j) {
      double s0 = 0.0;
      for (std::size_t kk = 0; kk < k; ++kk) s0 += a0[kk * cs] * b[kk * n + j];
      c[i * n + j] = s0;
    }
  }
}

}  // namespace

// Splits each operand into leading batch axes and a final matrix, broadcasts the batch axes and
// runs one multiply_block per output matrix. Shapes (5, 1, 2, 3) and (4, 3, 6) have batch shape
// (5, 4) and give (5, 4, 2, 6).
NDArray matmul(const NDArray& a_in, const NDArray& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0)
    throw std::invalid_argument("matmul: input operand does not have enough dimensions");
  const bool a1 = a_in.ndim() == 1, b1 = b_in.ndim() == 1;
  // Only promoted 1-D operands are copied; the others are read in place.
  NDArray a_promoted, b_promoted;
  // A 1-D left operand becomes a single row and a 1-D right operand a single column, so the code
  // below can rely on two trailing axes.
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
  // With no batch axes the empty shape counts as 1, so a plain matrix product runs the loop once.
  const std::size_t nb = shape_size(batch);
  // These strides count whole matrices rather than values, which is why the offsets are multiplied
  // by the matrix size below. For batch shapes (5, 1) and (4) they are (1, 0) and (0, 1).
  auto stra = detail::broadcast_strides(ba, batch);
  auto strb = detail::broadcast_strides(bb, batch);
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  NDArray out(out_shape);
  std::vector<std::size_t> idx(batch.size(), 0);
  std::size_t offa = 0, offb = 0;
  for (std::size_t bi = 0; bi < nb; ++bi) {
    const double* pa = a.data() + offa * m * k;
    const double* pb = b.data() + offb * k * n;
    double* po = out.data() + bi * m * n;
    multiply_block(pa, k, 1, pb, po, m, k, n);
    // Advances both operands' matrix offsets together; an operand with stride 0 on an axis reuses
    // the same matrix.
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
  // Takes out the axes that promotion added. With two 1-D operands both go, and the product is a
  // zero-dimensional array.
  if (a1 || b1) {
    Shape s = batch;
    if (!a1) s.push_back(m);
    if (!b1) s.push_back(n);
    return out.reshaped(s);
  }
  return out;
}

NDArray matmul_transposed_a(const NDArray& a, const NDArray& b) {
  if (a.ndim() != 2 || b.ndim() != 2)
    throw std::invalid_argument("matmul_transposed_a takes 2-D operands");
  const std::size_t k = a.shape()[0], m = a.shape()[1];
  const std::size_t k2 = b.shape()[0], n = b.shape()[1];
  if (k != k2)
    throw std::invalid_argument("matmul: mismatch in core dimension, shapes " + shape_text({m, k}) +
                                " and " + shape_text(b.shape()));
  NDArray out({m, n});
  // Element (i, kk) of the transposed operand lies at a[kk * m + i], hence row stride 1 and column
  // stride m.
  multiply_block(a.data(), 1, m, b.data(), out.data(), m, k, n);
  return out;
}

// Arrays with fewer than two axes come back as an unchanged copy.
NDArray swap_last_two(const NDArray& a) {
  if (a.ndim() < 2) return a;
  std::vector<int> axes(a.ndim());
  for (std::size_t i = 0; i < a.ndim(); ++i) axes[i] = static_cast<int>(i);
  std::swap(axes[a.ndim() - 1], axes[a.ndim() - 2]);
  return a.transpose(axes);
}

// Bounds are clamped rather than rejected: on an axis of length 5, a stop of 9 becomes 5, and a
// start beyond the stop gives an empty slab.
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

// The source must match the target on every other axis; nothing is broadcast. The checks come
// before the first write, so a throw leaves `dst` unchanged.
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

// Adds up the lengths along the axis, then lets assign_slice place each part and reject differing
// dimensions on the other axes. Shapes (2, 3) and (2, 1) along axis 1 give (2, 4), written at
// offsets 0 and 3.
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

// Normalised against the rank of the result, so -1 appends an axis: shape (3) becomes (3, 1).
NDArray expand_dims(const NDArray& a, int axis) {
  std::size_t ax = normalize_axis(axis, a.ndim() + 1);
  Shape s = a.shape();
  s.insert(s.begin() + static_cast<long>(ax), 1);
  return a.reshaped(s);
}

namespace {
// Recurses one axis per level. `pos` is shared by reference across the calls, so the innermost
// level reads the values in storage order. An axis of length 0 prints as [], and a
// zero-dimensional array as a bare number.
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
