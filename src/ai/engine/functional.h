#pragma once
// Stateless helpers on plain arrays for sequence and embedding models.

#include <cstdint>
#include <optional>
#include <vector>

#include "ai/engine/ndarray.h"

namespace tessaron::ai::engine {

NDArray positional_encoding(std::int64_t seq_len, std::int64_t d_model);
NDArray create_causal_mask(std::int64_t seq_len);
// Cuts longer sequences at the end and pads shorter ones at the end.
NDArray pad_sequences(const std::vector<std::vector<double>>& sequences,
                      std::optional<std::int64_t> max_len = std::nullopt, double pad_value = 0.0);
// Integer sequences keep their type: the pad value is truncated toward zero.
std::vector<std::vector<std::int64_t>> pad_sequences(
    const std::vector<std::vector<std::int64_t>>& sequences,
    std::optional<std::int64_t> max_len = std::nullopt, double pad_value = 0.0);
// Indices are truncated toward zero.
NDArray one_hot(const NDArray& indices, std::int64_t num_classes);
NDArray cosine_similarity(const NDArray& a, const NDArray& b, double eps = 1e-08);
NDArray l2_normalize(const NDArray& x, int axis = -1, double eps = 1e-08);
NDArray softmax(const NDArray& x, int axis = -1);
NDArray log_softmax(const NDArray& x, int axis = -1);
// Both of one array, sharing their work; each equals the function's own result.
struct SoftmaxPair {
  NDArray probs, log_probs;
};
SoftmaxPair softmax_and_log(const NDArray& x, int axis = -1);
NDArray gelu(const NDArray& x);
NDArray gelu_approx(const NDArray& x);

}  // namespace tessaron::ai::engine
