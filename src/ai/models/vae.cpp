/*
 * Trains a variational autoencoder and turns its reconstruction error into an anomaly score. Two
 * paths run through the same layers: a graph-building one that samples the latent, used for
 * training, and a plain-array one that decodes mu directly, used for errors and scores. Each
 * training step finishes by folding the batch's errors into the running statistics, which scoring
 * then reads to judge how unusual a new error is. Both paths clip rows first, so errors in
 * training and scoring are comparable.
 */
#include "ai/models/vae.h"

#include <cmath>
#include <stdexcept>

#include "ai/engine/activations.h"
#include "ai/engine/losses.h"
#include "utils/numeric.h"

namespace tessaron::ai::models {

VAEEncoder::VAEEncoder(std::size_t in, std::size_t latent)
    : engine::Model("VAEEncoder"),
      input_dim(in),
      latent_dim(latent),
      fc1(in, 32),
      fc2(32, 16),
      fc_mu(16, latent),
      fc_log_var(16, latent) {
  register_member("fc1", fc1);
  register_member("fc2", fc2);
  register_member("fc_mu", fc_mu);
  register_member("fc_log_var", fc_log_var);
}

std::pair<Tensor, Tensor> VAEEncoder::encode(const Tensor& x) const {
  Tensor h = fc2(fc1(x).relu()).relu();
  return {fc_mu(h), fc_log_var(h)};
}

Tensor VAEEncoder::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 1) throw std::invalid_argument("VAEEncoder takes one input");
  return encode(inputs[0]).first;
}

// Repeats the mu branch of encode() on plain arrays. A change to the layers or activations there
// has to be made here too, or scores would come from a different network than the one trained.
NDArray VAEEncoder::infer(const NDArray& x) const {
  NDArray h = relu_infer(dense_infer(fc2, relu_infer(dense_infer(fc1, x))));
  return dense_infer(fc_mu, h);
}

ErrorStats::ErrorStats()
    : mean(NDArray({1}, 0.0), false),
      deviation(NDArray({1}, 1.0), false),
      count(NDArray({1}, 0.0), false) {}

// The SeededBuild base is constructed before any layer, and built() runs once all members are
// registered, so the two enclose the whole construction.
VAE::VAE(std::size_t in, std::size_t latent)
    : engine::Model("VAE"),
      input_dim(in),
      latent_dim(latent),
      encoder_(in, latent),
      dec1_(latent, 16),
      dec2_(16, 32),
      dec3_(32, in) {
  register_member("encoder", encoder_);
  register_member("dec1", dec1_);
  register_member("dec2", dec2_);
  register_member("dec3", dec3_);
  register_member("error_stats", stats_);
  built();
}

VAE::Output VAE::forward_sampled(const Tensor& clipped) const {
  auto [mu, log_var] = encoder_.encode(clipped);
  Tensor eps = Tensor::randn(mu.shape());
  // exp(log_var / 2) is the standard deviation, so log_var 0 gives z = mu + eps. Keeping the
  // random draw in eps lets gradients reach both mu and log_var.
  Tensor z = mu + (log_var * 0.5).exp() * eps;
  Tensor recon = dec3_(dec2_(dec1_(z).relu()).relu());
  return {recon, mu, log_var};
}

Tensor VAE::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 1) throw std::invalid_argument("VAE takes one input");
  // Wrapping the clipped array in a new Tensor cuts the caller's graph: no gradient flows back to
  // the input.
  return forward_sampled(Tensor(clip_unit(inputs[0].data()))).recon;
}

NDArray VAE::decode_infer(const NDArray& z) const {
  return dense_infer(dec3_, relu_infer(dense_infer(dec2_, relu_infer(dense_infer(dec1_, z)))));
}

NDArray VAE::reconstruct(const NDArray& clipped) const {
  return decode_infer(encoder_.infer(clipped));
}

std::vector<double> VAE::row_errors(const NDArray& rows) const {
  if (rows.ndim() != 2 || rows.shape()[1] != input_dim)
    throw std::invalid_argument("VAE expects (n, " + std::to_string(input_dim) + ") rows");
  NDArray x = clip_unit(rows);
  NDArray r = reconstruct(x);
  const std::size_t n = rows.shape()[0], d = input_dim;
  std::vector<double> errors(n);
  std::vector<double> sq(d);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      const double diff = r[i * d + j] - x[i * d + j];
      sq[j] = diff * diff;
    }
    errors[i] = compensated_mean(sq);
  }
  return errors;
}

double VAE::compute_anomaly_score(const NDArray& rows) const {
  std::vector<double> errors = row_errors(rows);
  if (errors.empty()) throw std::invalid_argument("VAE scoring needs at least one row");
  const double mean = error_mean();
  // A first batch of one row leaves a deviation of 0; the floor keeps the division defined.
  const double dev = std::max(error_deviation(), 1e-8);
  std::vector<double> scores;
  scores.reserve(errors.size());
  for (double e : errors) {
    const double z = (e - mean) / dev;
    // An error equal to the mean (z = 0) scores about 0.12, z = 2 scores 0.5 and z = 4 about 0.88.
    scores.push_back(1.0 / (1.0 + std::exp(2.0 - z)));
  }
  const double s = compensated_mean(scores);
  if (!std::isfinite(s)) throw std::runtime_error("VAE produced a non-finite score");
  return s;
}

double VAE::compute_anomaly_score(const FloatRows& rows) const {
  return compute_anomaly_score(rows_matrix(rows, input_dim));
}

double VAE::train_step(const NDArray& rows, engine::Optimizer& optimizer) {
  if (rows.ndim() != 2 || rows.shape()[1] != input_dim || rows.shape()[0] == 0)
    throw std::invalid_argument("VAE training expects (n, " + std::to_string(input_dim) +
                                ") rows with n >= 1");
  double loss_value = 0.0;
  {
    // The seed moves with steps_, so each step draws different noise yet a rerun repeats it. The
    // scope closes before the statistics are updated, which need no draws. A throw inside leaves
    // steps_ as it was.
    engine::DeterministicScope scope(engine::AI_CONSENSUS_SEED + steps_);
    Tensor x(clip_unit(rows));
    Output out = forward_sampled(x);
    Tensor loss = engine::VAELoss(kl_weight)(out.recon, x, out.mu, out.log_var);
    loss_value = loss.item();
    check_finite_loss(loss_value, "VAE");
    zero_grad();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();
  }
  ++steps_;
  // Errors are measured again after the weight update and without sampling, the same way scoring
  // measures them.
  update_stats(row_errors(rows));
  return loss_value;
}

double VAE::train_step(const FloatRows& rows, engine::Optimizer& optimizer) {
  return train_step(rows_matrix(rows, input_dim), optimizer);
}

// Expects at least one error, which train_step ensures. A batch with a non-finite mean or variance
// leaves the statistics untouched.
void VAE::update_stats(const std::vector<double>& errors) {
  const double nb = static_cast<double>(errors.size());
  const double mb = compensated_mean(errors);
  std::vector<double> sq;
  sq.reserve(errors.size());
  for (double e : errors) sq.push_back((e - mb) * (e - mb));
  const double vb = compensated_mean(sq);
  if (!std::isfinite(mb) || !std::isfinite(vb)) return;
  double& mean = stats_.mean.data()[0];
  double& dev = stats_.deviation.data()[0];
  double& count = stats_.count.data()[0];
  // The count is saved with the weights, so a loaded one may exceed the window; it is capped
  // before use.
  const double na = std::min(count, kStatsWindow);
  if (na == 0.0) {
    mean = mb;
    dev = std::sqrt(vb);
  } else {
    // Chan's combination of (na, mean, var) with the batch.
    const double n = na + nb;
    const double delta = mb - mean;
    const double va = dev * dev;
    // Example: 2 rows of mean 1 and 2 rows of mean 3, both with deviation 0, give delta 2, m2 = 4
    // * 2 * 2 / 4 = 4, mean 2 and deviation 1.
    const double m2 = va * na + vb * nb + delta * delta * na * nb / n;
    mean = mean + delta * nb / n;
    dev = std::sqrt(m2 / n);
  }
  // At the cap, a batch of 250 rows weighs 250 / 1250, a fifth of the new mean.
  count = std::min(count + nb, kStatsWindow);
}

}  // namespace tessaron::ai::models
