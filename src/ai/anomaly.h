#pragma once
// Anomaly model: a small list-based autoencoder over the 35 features, a fixed rule score until
// it has seen 100 training samples, and an optional learned VAE from 500 samples on.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ai/features.h"
#include "ai/learned.h"
#include "ai/random_source.h"
#include "utils/json.h"

namespace tessaron::ai {

double relu(double v);
double tanh_activation(double v);
double sigmoid(double v);

struct NeuralLayer {
  std::vector<std::vector<double>> weights;  // output_size rows of input_size
  std::vector<double> biases;
  std::size_t input_size = 0;
  std::size_t output_size = 0;

  // Weights row by row from N(0, sqrt(2 / (in + out))); biases 0.
  void initialize(std::size_t in, std::size_t out, NormalSource& rng);
  std::vector<double> forward(const std::vector<double>& input) const;
};

class Autoencoder {
 public:
  static constexpr std::size_t kHistory = 10000;
  static constexpr std::int64_t kTrainedAt = 100;

  explicit Autoencoder(std::size_t input_size = TransactionFeatures::kSize,
                       std::shared_ptr<NormalSource> rng = general_random(),
                       const LearnedNetworks& networks = default_networks());

  std::vector<double> encode(const std::vector<double>& x) const;
  std::vector<double> decode(const std::vector<double>& z) const;
  struct Reconstruction {
    std::vector<double> output;
    double error = 0.0;
  };
  Reconstruction forward(const std::vector<double>& x) const;

  double compute_anomaly_score(const TransactionFeatures& features);
  void train_step(const std::vector<std::vector<double>>& batch, double learning_rate = 0.001);
  utils::json::Value get_stats() const;

  // The rule score that answers until the model is trained.
  static double heuristic_score(const TransactionFeatures& f);
  // Components above 1 in magnitude become +-1.
  static std::vector<double> normalise(std::vector<double> v);

  bool trained() const { return trained_; }
  std::int64_t training_samples() const { return training_samples_; }
  double mean_error() const { return mean_error_; }
  double std_error() const { return std_error_; }
  bool has_network() const { return vae_ != nullptr; }
  // The learned network, for the training toolkit; nullptr without one.
  LearnedVAE* network() { return vae_.get(); }
  bool neural_active() const { return use_neural_; }
  std::int64_t neural_errors() const { return neural_errors_; }
  const std::vector<NeuralLayer*> layers();
  // Score of an error once trained; for tests of the z rule.
  double score_from_error(double error) const;

 private:
  double error_of(const std::vector<double>& x, const std::vector<double>& y) const;

  std::size_t input_size_;
  std::shared_ptr<NormalSource> rng_;
  NeuralLayer enc1_, enc2_, enc3_, dec1_, dec2_, dec3_;
  bool trained_ = false;
  std::int64_t training_samples_ = 0;
  double mean_error_ = 0.0;
  double std_error_ = 1.0;
  std::deque<double> error_history_;
  std::unique_ptr<LearnedVAE> vae_;
  bool use_neural_ = false;
  std::int64_t neural_threshold_ = 500;
  std::int64_t neural_errors_ = 0;
  std::int64_t consecutive_failures_ = 0;
};

}  // namespace tessaron::ai
