#pragma once
// Pieces shared by the learned networks: seeded construction, graph-free inference of the
// engine's layers (same operations in the same order as their forward passes, so the bits
// agree), row clipping and the checks every score and loss passes.

#include <cstdint>
#include <optional>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/ndarray.h"
#include "ai/engine/random.h"
#include "ai/learned.h"

namespace tessaron::ai::models {

using engine::NDArray;
using engine::Tensor;

// Base of every network: its members are built while the process-wide and thread generators
// are pinned to the consensus seed; the derived constructor calls built() once its members
// exist, which restores both generators exactly.
class SeededBuild {
 protected:
  SeededBuild() { scope_.emplace(engine::AI_CONSENSUS_SEED); }
  void built() { scope_.reset(); }

 private:
  std::optional<engine::DeterministicScope> scope_;
};

// x @ W + b without a graph.
NDArray dense_infer(const engine::Dense& layer, const NDArray& x);
NDArray relu_infer(const NDArray& x);
// Self or cross attention without a graph; `weights` (batch, heads, q, k) when asked for.
NDArray attention_infer(const engine::MultiHeadAttention& mha, const NDArray& query,
                        const NDArray& key, const NDArray& value,
                        const std::optional<NDArray>& mask = std::nullopt,
                        NDArray* weights = nullptr);
// Hidden states (batch, seq, hidden) of an LSTM from zero initial states, without a graph.
NDArray lstm_infer(const engine::LSTM& lstm, const NDArray& x);

// Rows of 32-bit floats as an (n, cols) matrix; every row must have `cols` entries.
NDArray rows_matrix(const FloatRows& rows, std::size_t cols);
// Components above 1 in magnitude become +-1, as the anomaly model normalises.
NDArray clip_unit(const NDArray& x);

// A head output clamped to 0..1 (+0.0 for -0.0); a non-finite value throws.
double clamped_score(double head, const char* network);
// Throws std::runtime_error naming the network when the loss is not finite.
void check_finite_loss(double loss, const char* network);
// Neumaier mean of an array's elements (0.0 when empty).
double compensated_mean(const std::vector<double>& xs);
// Sign-keeping log scale: sign(v) * ln(1 + |v|).
double log_scaled(double v);
// True when every weight of the layer is exactly zero.
bool all_zero(const engine::Dense& layer);

}  // namespace tessaron::ai::models
