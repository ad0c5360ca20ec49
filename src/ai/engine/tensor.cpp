/*
 * Runs array operations and records them as a graph, so that gradients can later flow back from a
 * scalar result. An operation computes its array at once and hands make_result() its inputs with a
 * rule that turns the result's gradient into shares for those inputs. The rules hold raw node
 * pointers, valid because the result's prev list owns the nodes. backward() orders the graph,
 * seeds the root and runs the rules from the root towards the leaves. Shares are added to what a
 * gradient already holds, so independent passes need zero_grad() between them.
 */
#include "ai/engine/tensor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "ai/engine/random.h"

namespace tessaron::ai::engine {

// The default member destruction would recurse once per graph level and could exhaust the call
// stack on a deep graph.
TensorNode::~TensorNode() {
  // Tear a long chain down iteratively: take over every child that nobody else holds.
  std::vector<std::shared_ptr<TensorNode>> stack = std::move(prev);
  prev.clear();
  while (!stack.empty()) {
    std::shared_ptr<TensorNode> n = std::move(stack.back());
    stack.pop_back();
    // A count of one means this local pointer is the last owner. The children must be moved out
    // before n dies at the end of the loop body, so that its own destructor finds nothing to
    // descend into. A node still held elsewhere only loses this reference.
    if (n && n.use_count() == 1) {
      for (auto& c : n->prev) stack.push_back(std::move(c));
      n->prev.clear();
      n->backward = nullptr;
    }
  }
}

void TensorNode::accumulate(const NDArray& x) {
  // This check lets a rule such as the one in operator+ pass its share on without testing the flag
  // itself.
  if (!requires_grad) return;
  if (x.shape() == grad.shape()) {
    double* g = grad.data();
    const double* v = x.data();
    for (std::size_t i = 0, n = grad.size(); i < n; ++i) g[i] = g[i] + v[i];
  } else {
    grad = grad + x;
  }
}

Tensor::Tensor(NDArray data, bool requires_grad)
    : node_(std::make_shared<TensorNode>(std::move(data), requires_grad)) {}

Tensor::Tensor(double value, bool requires_grad) : Tensor(NDArray::scalar(value), requires_grad) {}

Tensor Tensor::make_result(NDArray data, const std::vector<Tensor>& children, BackwardFn fn,
                           std::optional<bool> requires_grad) {
  bool rg = false;
  if (requires_grad) {
    rg = *requires_grad;
  } else {
    for (const auto& c : children) rg = rg || c.requires_grad();
  }
  auto node = std::make_shared<TensorNode>(std::move(data), rg);
  // For x * x the node is owned once, while the rule still holds two pointers to it and adds two
  // shares.
  for (const auto& c : children) {
    bool dup = false;
    for (const auto& p : node->prev) dup = dup || p == c.node_;
    if (!dup) node->prev.push_back(c.node_);
  }
  // The rule is stored even when rg is false; the walk still calls it, and the gradient checks in
  // this file's rules or in accumulate() leave inputs that need no gradient unchanged.
  node->backward = std::move(fn);
  return Tensor(std::move(node));
}

Tensor Tensor::zeros(const Shape& shape, bool rg) { return Tensor(NDArray(shape, 0.0), rg); }
Tensor Tensor::ones(const Shape& shape, bool rg) { return Tensor(NDArray(shape, 1.0), rg); }
Tensor Tensor::randn(const Shape& shape, bool rg) { return Tensor(process_rng::randn(shape), rg); }

std::size_t Tensor::length() const {
  if (ndim() == 0) throw std::invalid_argument("len() of unsized object");
  return shape()[0];
}

double Tensor::item() const { return data().item(); }

void Tensor::backward() {
  // One element is enough whatever the rank, so shapes (), (1,) and (1, 1) are all accepted.
  if (size() != 1)
    throw std::runtime_error("backward() can only be called on a scalar tensor, but got shape " +
                             shape_text(shape()));
  // Iterative post-order walk.
  std::vector<TensorNode*> order;
  // Nodes are marked when pushed, so an input shared by several operations enters the order once
  // and its rule runs once.
  std::unordered_set<TensorNode*> visited;
  std::vector<std::pair<TensorNode*, std::size_t>> stack;
  visited.insert(id());
  stack.emplace_back(id(), 0);
  while (!stack.empty()) {
    // These references point into the stack's storage, and emplace_back may move it; next is
    // therefore advanced before the push and neither is used after it.
    auto& [n, next] = stack.back();
    if (next < n->prev.size()) {
      TensorNode* c = n->prev[next++].get();
      if (visited.insert(c).second) stack.emplace_back(c, 0);
    } else {
      // A node is listed only after its inputs. For y = a * b + a the order is a, b, the product,
      // y.
      order.push_back(n);
      stack.pop_back();
    }
  }
  node_->grad = NDArray(shape(), 1.0);
  // Going through the order in reverse runs every user of a node before the node's own rule, so
  // self.grad is complete when read. In the example above, a has received its shares from both the
  // sum and the product by its turn.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if ((*it)->backward) (*it)->backward(**it);
}

// An operand element that was stretched feeds several outputs, so its gradient is the sum over
// them. A (2, 3) gradient becomes (3,) by summing away axis 0, or (2, 1) by summing axis 1 and
// keeping it.
NDArray unbroadcast(const NDArray& grad, const Shape& shape) {
  if (grad.shape() == shape) return grad;
  NDArray g = grad;
  while (g.ndim() > shape.size()) g = sum(g, {0}, false);
  // The summed axis stays with size one, so the later values of d still line up with shape.
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (shape[d] == 1 && g.shape()[d] != 1) g = sum(g, {static_cast<int>(d)}, true);
  return g;
}

// ---- arithmetic ----

Tensor operator+(const Tensor& a, const Tensor& b) {
  TensorNode* pa = a.id();
  TensorNode* pb = b.id();
  // Both partial derivatives are one, so each operand gets the gradient unchanged apart from its
  // shape. For a + a both pointers are equal and the two calls add up to twice the gradient.
  return Tensor::make_result(a.data() + b.data(), {a, b}, [pa, pb](TensorNode& self) {
    pa->accumulate(unbroadcast(self.grad, pa->data.shape()));
    pb->accumulate(unbroadcast(self.grad, pb->data.shape()));
  });
}

Tensor operator*(const Tensor& a, const Tensor& b) {
  TensorNode* pa = a.id();
  TensorNode* pb = b.id();
  // Each factor's share is the gradient times the other factor, read when backward() runs: values
  // replaced through set_data() in the meantime enter the gradient. The flags are tested first to
  // save the product for constants.
  return Tensor::make_result(a.data() * b.data(), {a, b}, [pa, pb](TensorNode& self) {
    if (pa->requires_grad) pa->accumulate(unbroadcast(self.grad * pb->data, pa->data.shape()));
    if (pb->requires_grad) pb->accumulate(unbroadcast(self.grad * pa->data, pb->data.shape()));
  });
}

// Negation, subtraction and division are composed from +, * and pow, so they need no rules of
// their own; plain numbers become leaves without gradients.
Tensor operator-(const Tensor& a) { return a * Tensor(-1.0); }
Tensor operator-(const Tensor& a, const Tensor& b) { return a + (-b); }
// Division by zero follows from pow giving infinity: 1 / 0 is infinite and 0 / 0 is 0 times
// infinity, a NaN.
Tensor operator/(const Tensor& a, const Tensor& b) { return a * b.pow(-1.0); }
Tensor operator+(const Tensor& a, double b) { return a + Tensor(b); }
Tensor operator+(double a, const Tensor& b) { return b + Tensor(a); }
Tensor operator*(const Tensor& a, double b) { return a * Tensor(b); }
Tensor operator*(double a, const Tensor& b) { return b * Tensor(a); }
Tensor operator-(const Tensor& a, double b) { return a + Tensor(-b); }
Tensor operator-(double a, const Tensor& b) { return (-b) + Tensor(a); }
Tensor operator/(const Tensor& a, double b) { return a * Tensor(1.0 / b); }
Tensor operator/(double a, const Tensor& b) { return Tensor(a) * b.pow(-1.0); }
Tensor pow(const Tensor& a, double e) { return a.pow(e); }

Tensor Tensor::pow(double e) const {
  TensorNode* px = id();
  NDArray out = map(data(), [e](double v) { return std::pow(v, e); });
  return make_result(std::move(out), {*this}, [px, e](TensorNode& self) {
    if (!px->requires_grad) return;
    // The local derivative is e * v^(e-1): for v = 3 and e = 2 the output is 9 and the factor 6.
    NDArray d = map(px->data, [e](double v) { return e * std::pow(v, e - 1.0); });
    px->accumulate(unbroadcast(self.grad * d, px->data.shape()));
  });
}

Tensor matmul(const Tensor& a, const Tensor& b) {
  TensorNode* pa = a.id();
  TensorNode* pb = b.id();
  // With a of shape (2, 3) and b of shape (3, 4) the gradient is (2, 4). Multiplying it by b
  // transposed gives (2, 3) for a, and a transposed times it gives (3, 4) for b. unbroadcast()
  // then sums any leading axes that were stretched.
  return Tensor::make_result(matmul(a.data(), b.data()), {a, b}, [pa, pb](TensorNode& self) {
    if (pa->requires_grad)
      pa->accumulate(unbroadcast(matmul(self.grad, swap_last_two(pb->data)), pa->data.shape()));
    if (pb->requires_grad) {
      if (pa->data.ndim() == 2 && self.grad.ndim() == 2)
        pb->accumulate(unbroadcast(matmul_transposed_a(pa->data, self.grad), pb->data.shape()));
      else
        pb->accumulate(unbroadcast(matmul(swap_last_two(pa->data), self.grad), pb->data.shape()));
    }
  });
}

// ---- reductions and shape operations ----

Tensor Tensor::sum() const {
  TensorNode* px = id();
  // Every element counts once in the total, so each receives the scalar gradient as it is.
  return make_result(NDArray::scalar(sum_all(data())), {*this}, [px](TensorNode& self) {
    if (px->requires_grad) px->accumulate(broadcast_to(self.grad, px->data.shape()));
  });
}

Tensor Tensor::sum(const std::vector<int>& axes, bool keepdims) const {
  // No axes means all of them; the result is then a scalar and keepdims has no effect.
  if (axes.empty()) return sum();
  TensorNode* px = id();
  NDArray out = engine::sum(data(), axes, keepdims);
  return make_result(std::move(out), {*this}, [px, axes, keepdims](TensorNode& self) {
    if (!px->requires_grad) return;
    NDArray g = self.grad;
    const std::size_t r = px->data.ndim();
    // Dropped axes must return with size one before the gradient can spread over the input. For
    // input (2, 3, 4) and axes 0 and 2, the gradient goes from (3,) to (1, 3) to (1, 3, 1).
    if (!keepdims) {
      std::vector<std::size_t> ax;
      for (int a : axes) ax.push_back(normalize_axis(a, r));
      // Ascending order makes each position valid at its insertion; axis 2 could not be inserted
      // into (3,) first. Negative axes are normalized beforehand so that they sort by real
      // position.
      std::sort(ax.begin(), ax.end());
      for (std::size_t a : ax) g = expand_dims(g, static_cast<int>(a));
    }
    px->accumulate(broadcast_to(g, px->data.shape()));
  });
}

Tensor Tensor::mean() const {
  if (size() == 0) throw std::invalid_argument("mean of an empty tensor: division by zero");
  return sum() * (1.0 / static_cast<double>(size()));
}

Tensor Tensor::mean(const std::vector<int>& axes, bool keepdims) const {
  if (axes.empty()) return mean();
  std::size_t n = 1;
  // Counts the elements behind each mean: shape (2, 3, 4) over axes 0 and 2 gives 8.
  for (int a : axes) n *= shape()[normalize_axis(a, ndim())];
  if (n == 0) throw std::invalid_argument("mean over zero elements: division by zero");
  return sum(axes, keepdims) * (1.0 / static_cast<double>(n));
}

Tensor Tensor::reshape(const std::vector<std::int64_t>& dims) const {
  TensorNode* px = id();
  return make_result(data().reshape(dims), {*this}, [px](TensorNode& self) {
    if (px->requires_grad) px->accumulate(self.grad.reshaped(px->data.shape()));
  });
}

Tensor Tensor::transpose() const {
  TensorNode* px = id();
  return make_result(data().transpose(), {*this}, [px](TensorNode& self) {
    if (px->requires_grad) px->accumulate(self.grad.transpose());
  });
}

Tensor Tensor::transpose(const std::vector<int>& axes) const {
  TensorNode* px = id();
  NDArray out = data().transpose(axes);
  // The gradient needs the opposite permutation. Axes {2, 0, 1} turn (2, 3, 4) into (4, 2, 3); the
  // inverse {1, 2, 0} turns it back.
  std::vector<int> inverse(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i)
    inverse[normalize_axis(axes[i], axes.size())] = static_cast<int>(i);
  return make_result(std::move(out), {*this}, [px, inverse](TensorNode& self) {
    if (px->requires_grad) px->accumulate(self.grad.transpose(inverse));
  });
}

// ---- element-wise functions ----

namespace {
// NaN fails both comparisons and passes through unchanged.
double clip(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

Tensor Tensor::relu() const {
  TensorNode* px = id();
  NDArray out = map(data(), [](double v) { return v > 0.0 ? v : 0.0; });
  return make_result(std::move(out), {*this}, [px](TensorNode& self) {
    if (!px->requires_grad) return;
    // The slope at exactly zero is taken as 0.
    px->accumulate(zip(self.grad, px->data, [](double g, double x) { return x > 0.0 ? g : 0.0; }));
  });
}

Tensor Tensor::exp() const {
  TensorNode* px = id();
  // The bound keeps the result finite, since e^500 is about 1.4e217 while a double ends near
  // 1.8e308.
  NDArray out = map(data(), [](double v) { return std::exp(clip(v, -500.0, 500.0)); });
  // Taken before out is moved into the result, because exp is its own derivative and the rule
  // multiplies by these values.
  NDArray kept = out;
  return make_result(std::move(out), {*this}, [px, kept](TensorNode& self) {
    if (px->requires_grad) px->accumulate(self.grad * kept);
  });
}

Tensor Tensor::log() const {
  TensorNode* px = id();
  // The floor keeps log finite for zero and negative input, about -27.6 at the lowest. The rule
  // divides by the floored value, so the factor never exceeds about 1e12.
  NDArray s = map(data(), [](double v) { return std::max(v, 1e-12); });
  NDArray out = map(s, [](double v) { return std::log(v); });
  return make_result(std::move(out), {*this}, [px, s](TensorNode& self) {
    if (px->requires_grad) px->accumulate(self.grad / s);
  });
}

Tensor Tensor::tanh() const {
  TensorNode* px = id();
  NDArray t = map(data(), [](double v) { return std::tanh(v); });
  NDArray out = t;
  return make_result(std::move(out), {*this}, [px, t](TensorNode& self) {
    if (!px->requires_grad) return;
    // The derivative comes from the output alone: 1 - t * t, which is 0.75 for t = 0.5.
    px->accumulate(zip(self.grad, t, [](double g, double v) { return g * (1.0 - v * v); }));
  });
}

Tensor Tensor::sigmoid() const {
  TensorNode* px = id();
  NDArray s = map(data(), [](double v) { return 1.0 / (1.0 + std::exp(-clip(v, -500.0, 500.0))); });
  NDArray out = s;
  return make_result(std::move(out), {*this}, [px, s](TensorNode& self) {
    if (!px->requires_grad) return;
    // The slope is s * (1 - s), at its largest 0.25 where the input is 0 and s is 0.5.
    px->accumulate(zip(self.grad, s, [](double g, double v) { return g * v * (1.0 - v); }));
  });
}

// ---- indexing, comparisons, text ----

Tensor Tensor::operator[](std::int64_t i) const {
  const std::size_t n = length();
  // The bounds are compared as signed numbers; against an unsigned size a negative index would
  // turn into a huge one.
  const std::int64_t sn = static_cast<std::int64_t>(n);
  if (i < -sn || i >= sn)
    throw std::out_of_range("index " + std::to_string(i) +
                            " is out of bounds for axis 0 with size " + std::to_string(n));
  // Negative indexes count from the end: with length 4, -1 selects 3 and -4 selects 0.
  std::size_t k = static_cast<std::size_t>(i < 0 ? i + sn : i);
  return Tensor(squeeze_axis(engine::slice(data(), 0, k, k + 1), 0), false);
}

Tensor Tensor::slice(int axis, std::size_t start, std::size_t stop) const {
  return Tensor(engine::slice(data(), axis, start, stop), false);
}

// Equality is exact, without tolerance, and NaN yields 0.0 even against itself.
NDArray Tensor::eq(const Tensor& o) const {
  return zip(data(), o.data(), [](double a, double b) { return a == b ? 1.0 : 0.0; });
}
NDArray Tensor::lt(const Tensor& o) const {
  return zip(data(), o.data(), [](double a, double b) { return a < b ? 1.0 : 0.0; });
}
NDArray Tensor::gt(const Tensor& o) const {
  return zip(data(), o.data(), [](double a, double b) { return a > b ? 1.0 : 0.0; });
}

std::string Tensor::to_string() const {
  std::string s = "Tensor(" + array_text(data());
  if (requires_grad()) s += ", requires_grad=True";
  return s + ")";
}

}  // namespace tessaron::ai::engine
