#pragma once
// Tensor with reverse-mode automatic differentiation. A result owns its inputs through
// `prev`; its backward rule reads the result's own gradient through the node handed to it,
// so no node ever owns itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/ndarray.h"

namespace tessaron::ai::engine {

struct TensorNode;
using BackwardFn = std::function<void(TensorNode& self)>;

struct TensorNode {
  NDArray data;
  NDArray grad;
  bool requires_grad = false;
  BackwardFn backward;  // empty for a leaf
  std::vector<std::shared_ptr<TensorNode>> prev;

  TensorNode(NDArray d, bool rg) : data(std::move(d)), grad(data.shape()), requires_grad(rg) {}
  ~TensorNode();
  TensorNode(const TensorNode&) = delete;
  TensorNode& operator=(const TensorNode&) = delete;

  // c.grad = c.grad + x, only while c requires gradients.
  void accumulate(const NDArray& x);
};

class Tensor {
 public:
  Tensor() : Tensor(NDArray()) {}
  Tensor(NDArray data, bool requires_grad = false);  // NOLINT: arrays convert implicitly
  Tensor(double value, bool requires_grad = false);  // NOLINT
  // An operation's result: requires gradients when `requires_grad` says so, else when any
  // child does. Children are kept once each, in the given order.
  static Tensor make_result(NDArray data, const std::vector<Tensor>& children, BackwardFn fn,
                            std::optional<bool> requires_grad = std::nullopt);

  static Tensor zeros(const Shape& shape, bool requires_grad = false);
  static Tensor ones(const Shape& shape, bool requires_grad = false);
  // Standard normals from the process-wide generator, row-major.
  static Tensor randn(const Shape& shape, bool requires_grad = false);

  NDArray& data() { return node_->data; }
  const NDArray& data() const { return node_->data; }
  NDArray& grad() { return node_->grad; }
  const NDArray& grad() const { return node_->grad; }
  bool requires_grad() const { return node_->requires_grad; }
  void set_requires_grad(bool rg) { node_->requires_grad = rg; }
  // Replaces the values (optimisers, state loading); the gradient is left as it is.
  void set_data(NDArray d) { node_->data = std::move(d); }

  const Shape& shape() const { return node_->data.shape(); }
  std::size_t ndim() const { return node_->data.ndim(); }
  std::size_t size() const { return node_->data.size(); }
  std::size_t length() const;
  double item() const;

  Tensor T() const { return transpose(); }
  Tensor detach() const { return Tensor(node_->data, false); }
  void zero_grad() { node_->grad = NDArray(node_->data.shape()); }
  void backward();

  Tensor sum() const;
  Tensor sum(const std::vector<int>& axes, bool keepdims = false) const;
  Tensor mean() const;
  Tensor mean(const std::vector<int>& axes, bool keepdims = false) const;
  Tensor reshape(const std::vector<std::int64_t>& dims) const;
  Tensor transpose() const;
  Tensor transpose(const std::vector<int>& axes) const;
  Tensor pow(double e) const;
  Tensor relu() const;
  Tensor exp() const;
  Tensor log() const;
  Tensor tanh() const;
  Tensor sigmoid() const;

  // Indexing drops the graph: the result is a leaf without gradients.
  Tensor operator[](std::int64_t i) const;
  Tensor slice(int axis, std::size_t start, std::size_t stop) const;

  // Element-wise comparisons as 1.0 / 0.0 arrays, outside the graph.
  NDArray eq(const Tensor& o) const;
  NDArray lt(const Tensor& o) const;
  NDArray gt(const Tensor& o) const;

  std::string to_string() const;

  TensorNode* id() const { return node_.get(); }
  const std::shared_ptr<TensorNode>& node() const { return node_; }
  bool same(const Tensor& o) const { return node_ == o.node_; }

 private:
  explicit Tensor(std::shared_ptr<TensorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<TensorNode> node_;
};

// Gradient of a broadcast result reduced to the shape of one operand.
NDArray unbroadcast(const NDArray& grad, const Shape& shape);

Tensor operator+(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, const Tensor& b);
Tensor operator-(const Tensor& a);
Tensor operator-(const Tensor& a, const Tensor& b);
Tensor operator/(const Tensor& a, const Tensor& b);
Tensor operator+(const Tensor& a, double b);
Tensor operator+(double a, const Tensor& b);
Tensor operator*(const Tensor& a, double b);
Tensor operator*(double a, const Tensor& b);
Tensor operator-(const Tensor& a, double b);
Tensor operator-(double a, const Tensor& b);
Tensor operator/(const Tensor& a, double b);
Tensor operator/(double a, const Tensor& b);
Tensor pow(const Tensor& a, double e);
Tensor matmul(const Tensor& a, const Tensor& b);

}  // namespace tessaron::ai::engine
