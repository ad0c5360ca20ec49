#pragma once
// Contrastive pre-training of the learned anomaly network: collects confirmed vectors until
// it has enough, trains the encoder through the contrastive learner for a number of epochs,
// then fine-tunes the whole VAE on reconstruction. Runs once; afterwards it is complete.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ai/models/contrastive.h"
#include "ai/models/vae.h"
#include "ai/training/replay_buffer.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai::training {

struct PretrainingConfig {
  std::int64_t epochs = 50;
  std::int64_t batch_size = 64;
  double learning_rate = 0.001;
  std::int64_t min_samples = 100;
  double mask_ratio = 0.15;
  double noise_std = 0.05;
  double temperature = 0.5;
  std::int64_t warmup_epochs = 5;
  std::int64_t reconstruction_finetune_epochs = 10;
};

struct PretrainingMetrics {
  std::int64_t epoch = 0;
  double loss = 0.0;
  double learning_rate = 0.0;
  double elapsed_time = 0.0;
  double timestamp = 0.0;
};

class ContrastivePretrainer {
 public:
  // Newest samples kept: a pre-training that keeps failing is fed for ever.
  static constexpr std::size_t kMaxSamples = 10000;

  ContrastivePretrainer(std::shared_ptr<models::VAE> vae, PretrainingConfig config = {},
                        const utils::Clock& clock = utils::system_clock());

  bool is_complete() const { return complete_; }
  std::size_t num_samples() const { return samples_.size(); }
  std::vector<PretrainingMetrics> metrics_history() const {
    return {history_.begin(), history_.end()};
  }
  void add_sample(const FeatureVector& v);
  void add_samples(const std::vector<FeatureVector>& vs);
  bool should_pretrain() const;
  // Throws std::runtime_error with too few samples; errors of the steps end the run without
  // marking it complete.
  std::vector<PretrainingMetrics> pretrain();
  utils::json::Value get_stats() const;
  const PretrainingConfig& config() const { return config_; }
  models::ContrastiveLearner& learner() { return learner_; }

 private:
  std::shared_ptr<models::VAE> vae_;
  PretrainingConfig config_;
  const utils::Clock& clock_;
  models::ContrastiveLearner learner_;
  std::deque<FeatureVector> samples_;
  bool complete_ = false;
  std::deque<PretrainingMetrics> history_;
  std::int64_t runs_ = 0;
};

}  // namespace tessaron::ai::training
