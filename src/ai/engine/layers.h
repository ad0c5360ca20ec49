/*
 * Declares the building blocks of a network, each with its own forward, behind a small base
 * interface that lets a model handle them without knowing the concrete type. forward stays out of
 * that interface because the layers differ in what they take and return: one tensor, an index
 * array, or a sequence with two states. A model names saved arrays by their position in
 * parameters(), so reordering such a list changes which array is loaded into which tensor. Mode
 * changes arrive through has_training and set_training, which BatchNorm and Dropout override.
 */
#pragma once
// Trainable layers. Parameters are created, and random values drawn from the process-wide
// generator, in the order each class lists them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {

class Layer {
 public:
  // Virtual because layers are handled through Layer pointers, and deleting one through the base
  // must run the derived destructor.
  virtual ~Layer() = default;
  // The trainable tensors in their fixed order, whatever their flags.
  virtual std::vector<Tensor> parameters() const = 0;
  virtual std::string class_name() const = 0;
  virtual std::string to_string() const = 0;
  // Only BatchNorm and Dropout carry a training flag.
  virtual bool has_training() const { return false; }
  // The default does nothing, so layers without a mode need no override. Model checks has_training
  // first and doesn't reach this version.
  virtual void set_training(bool) {}
};

class Dense : public Layer {
 public:
  Dense(std::size_t in_features, std::size_t out_features, bool bias = true);
  Tensor forward(const Tensor& x) const;
  Tensor operator()(const Tensor& x) const { return forward(x); }
  // Loading in model.cpp writes through the returned Tensor copies, so they must refer to the
  // layer's own tensors and not to duplicates of the data.
  std::vector<Tensor> parameters() const override;
  std::string class_name() const override { return "Dense"; }
  std::string to_string() const override;

  std::size_t in_features, out_features;
  Tensor weight;
  // Optional because the constructor can be asked for no bias, so test it before use. When it is
  // absent, a position in parameters() must not be reserved for it with an unusable tensor.
  std::optional<Tensor> bias;
};

class LayerNorm : public Layer {
 public:
  explicit LayerNorm(std::size_t normalized_shape, double eps = 1e-05);
  Tensor forward(const Tensor& x) const;
  Tensor operator()(const Tensor& x) const { return forward(x); }
  // The position gives the key: gamma is saved as param_0 and beta as param_1 under the layer's
  // name.
  std::vector<Tensor> parameters() const override { return {gamma, beta}; }
  std::string class_name() const override { return "LayerNorm"; }
  std::string to_string() const override;

  std::size_t normalized_shape;
  double eps;
  Tensor gamma, beta;
};

class BatchNorm : public Layer {
 public:
  explicit BatchNorm(std::size_t num_features, double eps = 1e-05, double momentum = 0.1);
  // Not const, unlike forward in the other layers, so a const BatchNorm can't be called.
  Tensor forward(const Tensor& x);
  Tensor operator()(const Tensor& x) { return forward(x); }
  std::vector<Tensor> parameters() const override { return {gamma, beta}; }
  std::string class_name() const override { return "BatchNorm"; }
  std::string to_string() const override;
  bool has_training() const override { return true; }
  void set_training(bool t) override { training = t; }
  // Returns the concrete type so that calls can be chained. train and eval are not in Layer; code
  // holding a Layer pointer uses set_training.
  BatchNorm& train(bool mode = true) {
    training = mode;
    return *this;
  }
  BatchNorm& eval() { return train(false); }

  std::size_t num_features;
  double eps, momentum;
  // A new layer starts in training mode, so eval has to be called, here or on the owning model,
  // before inference.
  bool training = true;
  Tensor gamma, beta;
  NDArray running_mean, running_var;  // not parameters: never saved
};

class Dropout : public Layer {
 public:
  explicit Dropout(double p = 0.5);
  Tensor forward(const Tensor& x) const;
  Tensor operator()(const Tensor& x) const { return forward(x); }
  // With no tensors the layer adds no keys to a state dictionary and nothing to a parameter count.
  std::vector<Tensor> parameters() const override { return {}; }
  std::string class_name() const override { return "Dropout"; }
  std::string to_string() const override;
  bool has_training() const override { return true; }
  void set_training(bool t) override { training = t; }
  Dropout& train(bool mode = true) {
    training = mode;
    return *this;
  }
  Dropout& eval() { return train(false); }

  double p;
  bool training = true;
};

class Embedding : public Layer {
 public:
  Embedding(std::size_t num_embeddings, std::size_t embedding_dim);
  // Index values are truncated toward zero; -n..-1 count from the end.
  Tensor forward(const NDArray& indices) const;
  // Only the raw values are passed on, so the index tensor doesn't enter the graph and receives no
  // gradient.
  Tensor forward(const Tensor& indices) const { return forward(indices.data()); }
  Tensor operator()(const Tensor& indices) const { return forward(indices); }
  std::vector<Tensor> parameters() const override { return {weight}; }
  std::string class_name() const override { return "Embedding"; }
  std::string to_string() const override;

  std::size_t num_embeddings, embedding_dim;
  Tensor weight;
};

class Conv1D : public Layer {
 public:
  Conv1D(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_size,
         std::size_t stride = 1, std::size_t padding = 0, bool bias = true);
  Tensor forward(const Tensor& x) const;
  Tensor operator()(const Tensor& x) const { return forward(x); }
  std::vector<Tensor> parameters() const override;
  std::string class_name() const override { return "Conv1D"; }
  std::string to_string() const override;

  std::size_t in_channels, out_channels, kernel_size, stride, padding;
  Tensor weight;
  std::optional<Tensor> bias;
};

// Passing h_n and c_n as h0 and c0 of a later call carries the state forward, while backward stops
// at the boundary between the two calls.
struct LSTMOutput {
  Tensor output;    // (batch, seq_len, hidden)
  Tensor h_n, c_n;  // leaves without gradients
};

class LSTM : public Layer {
 public:
  LSTM(std::size_t input_size, std::size_t hidden_size);
  LSTMOutput forward(const Tensor& x, const std::optional<Tensor>& h0 = std::nullopt,
                     const std::optional<Tensor>& c0 = std::nullopt) const;
  // The defaults are repeated here because this operator passes its own arguments on. Keep them
  // equal to those of forward.
  LSTMOutput operator()(const Tensor& x, const std::optional<Tensor>& h0 = std::nullopt,
                        const std::optional<Tensor>& c0 = std::nullopt) const {
    return forward(x, h0, c0);
  }
  std::vector<Tensor> parameters() const override { return {W_ih, W_hh, bias_ih, bias_hh}; }
  std::string class_name() const override { return "LSTM"; }
  std::string to_string() const override;

  std::size_t input_size, hidden_size;
  Tensor W_ih, W_hh, bias_ih, bias_hh;
};

class MultiHeadAttention : public Layer {
 public:
  MultiHeadAttention(std::size_t d_model, std::size_t num_heads);
  // Positions where the mask is non-zero are hidden.
  Tensor forward(const Tensor& query, const Tensor& key, const Tensor& value,
                 const std::optional<NDArray>& mask = std::nullopt) const;
  Tensor operator()(const Tensor& query, const Tensor& key, const Tensor& value,
                    const std::optional<NDArray>& mask = std::nullopt) const {
    return forward(query, key, value, mask);
  }
  std::vector<Tensor> parameters() const override;
  std::string class_name() const override { return "MultiHeadAttention"; }
  std::string to_string() const override;

  std::size_t d_model, num_heads, d_k;
  // Members are initialised in declaration order, so the sizes above are set before these four are
  // built, and W_q to W_o draw their random values in this order. A model sees the whole attention
  // block as one Layer and reaches these tensors only through parameters().
  Dense W_q, W_k, W_v, W_o;
};

}  // namespace tessaron::ai::engine
