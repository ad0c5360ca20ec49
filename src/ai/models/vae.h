#pragma once
// Variational autoencoder over the 35 transaction features: 35-32-16-(mu, log-var 8)-16-32-35.
// Rows are clipped to -1..1 first, as the anomaly model normalises, so raw and normalised
// vectors meet one scale. The score comes from mu (no sampling): the reconstruction error's z
// against the running mean and deviation of the training errors, through 1/(1+e^(2-z)).

#include <cstdint>
#include <utility>
#include <vector>

#include "ai/engine/model.h"
#include "ai/engine/optim.h"
#include "ai/learned.h"
#include "ai/models/common.h"
#include "protocol/ai.h"

namespace tessaron::ai::models {

// Encoding half; a sub-model of the VAE that the contrastive learner trains too.
class VAEEncoder : public engine::Model {
 public:
  VAEEncoder(std::size_t input_dim, std::size_t latent_dim);
  // (mu, log_var) of rows already clipped.
  std::pair<Tensor, Tensor> encode(const Tensor& x) const;
  // mu.
  Tensor forward(const std::vector<Tensor>& inputs) override;
  // mu without a graph.
  NDArray infer(const NDArray& x) const;

  std::size_t input_dim, latent_dim;
  engine::Dense fc1, fc2, fc_mu, fc_log_var;
};

// Running mean and deviation of the training errors: saved with the weights, never trained
// (their tensors do not require gradients, so no optimiser holds them).
class ErrorStats : public engine::Layer {
 public:
  ErrorStats();
  std::vector<Tensor> parameters() const override { return {mean, deviation, count}; }
  std::string class_name() const override { return "ErrorStats"; }
  std::string to_string() const override { return "ErrorStats()"; }

  Tensor mean, deviation, count;
};

class VAE : private SeededBuild, public engine::Model {
 public:
  // Rows the running statistics weigh at most, so they keep following the model.
  static constexpr double kStatsWindow = 1000.0;

  explicit VAE(std::size_t input_dim = static_cast<std::size_t>(protocol::AI_FEATURE_DIM),
               std::size_t latent_dim = static_cast<std::size_t>(protocol::AI_VAE_LATENT_DIM));

  VAEEncoder& encoder() { return encoder_; }
  // (reconstruction, mu, log_var) with a sampled latent; draws from the process generator.
  struct Output {
    Tensor recon, mu, log_var;
  };
  Output forward_sampled(const Tensor& clipped) const;
  Tensor forward(const std::vector<Tensor>& inputs) override;
  // Reconstruction from mu, without a graph or a draw.
  NDArray reconstruct(const NDArray& clipped) const;
  // Mean squared reconstruction error of each row (rows clipped here).
  std::vector<double> row_errors(const NDArray& rows) const;

  // Mean score of the rows (each clipped); draws nothing.
  double compute_anomaly_score(const NDArray& rows) const;
  double compute_anomaly_score(const FloatRows& rows) const;
  // One optimiser step on the batch inside the seeded scope of this step; returns the loss. A
  // non-finite loss throws before any step.
  double train_step(const NDArray& rows, engine::Optimizer& optimizer);
  double train_step(const FloatRows& rows, engine::Optimizer& optimizer);

  double error_mean() const { return stats_.mean.data()[0]; }
  double error_deviation() const { return stats_.deviation.data()[0]; }
  std::int64_t steps() const { return steps_; }

  std::size_t input_dim, latent_dim;
  // Weight of the KL term in the training loss: a light one keeps the latent informative over
  // the mostly sparse features (a full one collapses it and the errors stop separating).
  double kl_weight = 0.1;

 private:
  NDArray decode_infer(const NDArray& z) const;
  void update_stats(const std::vector<double>& errors);

  VAEEncoder encoder_;
  engine::Dense dec1_, dec2_, dec3_;
  ErrorStats stats_;
  std::int64_t steps_ = 0;
};

}  // namespace tessaron::ai::models
