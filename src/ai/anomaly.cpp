/*
 * Scores a transaction's features for oddness on a scale from 0 to 1. The clipped features go to
 * the optional VAE once it is active; otherwise a trained model scores the autoencoder's
 * reconstruction error and an untrained one applies fixed rules. train_step moves the model
 * between these paths: it keeps the error history whose mean and deviation score_from_error reads,
 * and counts samples towards both thresholds. An exception from the VAE is logged and counted, and
 * the other paths carry on.
 */
#include "ai/anomaly.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "utils/logging.h"

namespace tessaron::ai {

namespace {

utils::Logger& logger() { return utils::get_logger("ai.anomaly"); }

std::vector<double> apply(std::vector<double> v, double (*fn)(double)) {
  for (double& x : v) x = fn(x);
  return v;
}

FloatRows to_float_rows(const std::vector<std::vector<double>>& rows) {
  FloatRows out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.begin(), r.end());
  return out;
}

}  // namespace

double relu(double v) { return std::max(0.0, v); }
double tanh_activation(double v) { return std::tanh(v); }
// exp overflows a double beyond about 709, so the exponent is held within 500 either way and stays
// finite.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-std::clamp(v, -500.0, 500.0))); }

void NeuralLayer::initialize(std::size_t in, std::size_t out, NormalSource& rng) {
  input_size = in;
  output_size = out;
  double scale = std::sqrt(2.0 / static_cast<double>(in + out));
  weights.assign(out, std::vector<double>(in, 0.0));
  for (std::size_t j = 0; j < out; ++j) {
    for (std::size_t i = 0; i < in; ++i) weights[j][i] = rng.normal(0.0, scale);
  }
  biases.assign(out, 0.0);
}

std::vector<double> NeuralLayer::forward(const std::vector<double>& input) const {
  if (input.size() != input_size) throw std::invalid_argument("layer input size mismatch");
  std::vector<double> out(output_size);
  for (std::size_t j = 0; j < output_size; ++j) {
    double acc = biases[j];
    const auto& row = weights[j];
    for (std::size_t i = 0; i < input_size; ++i) acc += row[i] * input[i];
    out[j] = acc;
  }
  return out;
}

// A null rng falls back to general_random(). The layers draw their weights in the order below, so
// a source that repeats its numbers rebuilds the same network.
Autoencoder::Autoencoder(std::size_t input_size, std::shared_ptr<NormalSource> rng,
                         const LearnedNetworks& networks)
    : input_size_(input_size), rng_(rng ? std::move(rng) : general_random()) {
  enc1_.initialize(input_size_, 16, *rng_);
  enc2_.initialize(16, 8, *rng_);
  enc3_.initialize(8, 4, *rng_);
  dec1_.initialize(4, 8, *rng_);
  dec2_.initialize(8, 16, *rng_);
  dec3_.initialize(16, input_size_, *rng_);
  vae_ = build_optional<LearnedVAE>([&] { return networks.make_vae(); });
}

const std::vector<NeuralLayer*> Autoencoder::layers() {
  return {&enc1_, &enc2_, &enc3_, &dec1_, &dec2_, &dec3_};
}

std::vector<double> Autoencoder::encode(const std::vector<double>& x) const {
  auto h = apply(enc1_.forward(x), relu);
  h = apply(enc2_.forward(h), relu);
  return apply(enc3_.forward(h), tanh_activation);
}

std::vector<double> Autoencoder::decode(const std::vector<double>& z) const {
  auto h = apply(dec1_.forward(z), relu);
  h = apply(dec2_.forward(h), relu);
  // The last layer has no activation: normalised inputs can be negative, and ReLU would cut those
  // off.
  return dec3_.forward(h);
}

// Mean squared difference; y must be at least as long as x. In forward this holds because dec3_
// returns input_size_ values and enc1_ throws on any other input length.
double Autoencoder::error_of(const std::vector<double>& x, const std::vector<double>& y) const {
  utils::NeumaierSum s;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double d = x[i] - y[i];
    s.add(d * d);
  }
  return s.result() / static_cast<double>(x.size());
}

Autoencoder::Reconstruction Autoencoder::forward(const std::vector<double>& x) const {
  Reconstruction r;
  r.output = decode(encode(x));
  r.error = error_of(x, r.output);
  return r;
}

std::vector<double> Autoencoder::normalise(std::vector<double> v) {
  for (double& x : v) {
    if (x > 1.0) {
      x = 1.0;
    } else if (x < -1.0) {
      x = -1.0;
    } else if (x == 0.0) {
      // Negative zero also equals 0.0, so this drops its sign. A NaN fails all three comparisons
      // and passes through unchanged.
      x = 0.0;
    }
  }
  return v;
}

// The measures add up, with one tier at most from each pair. A balance ratio of 0.95, a deviation
// of 3 and a burst give 0.3 + 0.1 + 0.2 = 0.6. All rules together would reach 1.2, hence the final
// cap.
double Autoencoder::heuristic_score(const TransactionFeatures& f) {
  double score = 0.0;
  if (f.sender_balance_ratio > 0.9) {
    score += 0.3;
  } else if (f.sender_balance_ratio > 0.5) {
    score += 0.1;
  }
  if (f.sender_value_deviation > 5.0) {
    score += 0.2;
  } else if (f.sender_value_deviation > 2.0) {
    score += 0.1;
  }
  if (f.is_burst) score += 0.2;
  if (f.sender_nonce < 3 && f.sender_balance_ratio > 0.5) score += 0.15;
  if (f.sender_reputation < 0.5) score += 0.2;
  if (f.gas_price_vs_median > 10) score += 0.15;
  return std::min(score, 1.0);
}

// Logistic curve over the error's distance from the mean, counted in deviations and centred at 2:
// z = 2 gives 0.5, z = 0 about 0.12 and z = 5 about 0.95. The 1e-10 floor avoids a division by
// zero.
double Autoencoder::score_from_error(double error) const {
  double z = (error - mean_error_) / std::max(std_error_, 1e-10);
  double e = std::clamp(2.0 - z, -500.0, 500.0);
  return std::clamp(1.0 / (1.0 + std::exp(e)), 0.0, 1.0);
}

double Autoencoder::compute_anomaly_score(const TransactionFeatures& features) {
  std::vector<double> x = normalise(features.to_vector());
  if (use_neural_ && vae_) {
    try {
      double s = vae_->compute_anomaly_score(to_float_rows({x}));
      consecutive_failures_ = 0;
      return std::clamp(s, 0.0, 1.0);
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("VAE scoring error (neural fallback): %s", e.what()));
      ++neural_errors_;
      // The eleventh failure in a row turns the network off; one success before that restarts the
      // count.
      if (++consecutive_failures_ > 10) use_neural_ = false;
    }
  }
  // The reconstruction error matters only once trained; the untrained answer skips the pass.
  if (!trained_ || std_error_ == 0.0) return heuristic_score(features);
  return score_from_error(forward(x).error);
}

void Autoencoder::train_step(const std::vector<std::vector<double>>& batch, double learning_rate) {
  std::vector<std::vector<double>> normalised;
  normalised.reserve(batch.size());
  for (const auto& v : batch) {
    normalised.push_back(normalise(v));
    // The error is taken before the weights change below. Only the newest kHistory errors stay,
    // while training_samples_ goes on counting.
    error_history_.push_back(forward(normalised.back()).error);
    if (error_history_.size() > kHistory) error_history_.pop_front();
    ++training_samples_;
  }
  if (!error_history_.empty()) {
    double n = static_cast<double>(error_history_.size());
    utils::NeumaierSum sum;
    for (double e : error_history_) sum.add(e);
    mean_error_ = sum.result() / n;
    utils::NeumaierSum sq;
    for (double e : error_history_) {
      double d = e - mean_error_;
      sq.add(d * d);
    }
    // Population deviation: errors 1 and 3 give mean 2 and deviation 1. Equal errors give 0, for
    // which compute_anomaly_score stays with the rules.
    std_error_ = std::sqrt(sq.result() / n);
  }
  for (NeuralLayer* layer : layers()) {
    for (std::size_t j = 0; j < layer->output_size; ++j) {
      for (double& w : layer->weights[j]) w += rng_->normal(0.0, learning_rate);
      layer->biases[j] += rng_->normal(0.0, 0.1 * learning_rate);
    }
  }
  if (training_samples_ >= kTrainedAt) trained_ = true;
  if (vae_ && !batch.empty()) {
    try {
      // Trains on the clipped rows, the same range the network gets when scoring. A failure here
      // raises neural_errors_ but leaves consecutive_failures_ alone.
      vae_->train_step(to_float_rows(normalised));
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("VAE training error (neural fallback): %s", e.what()));
      ++neural_errors_;
    }
  }
  if (training_samples_ >= neural_threshold_ && vae_) use_neural_ = true;
}

utils::json::Value Autoencoder::get_stats() const {
  utils::json::Object o;
  o.set("trained", trained_);
  o.set("training_samples", static_cast<long long>(training_samples_));
  o.set("mean_error", mean_error_);
  o.set("std_error", std_error_);
  o.set("neural_active", use_neural_);
  o.set("neural_errors", static_cast<long long>(neural_errors_));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::ai
