#pragma once
// Keeps the gate's anomaly model learning from confirmed transactions.

#include <cstdint>
#include <deque>
#include <vector>

#include "ai/features.h"
#include "ai/validation_gate.h"
#include "core/transaction.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai {

struct TrainingMetrics {
  std::int64_t epoch = 0;
  std::int64_t samples_processed = 0;
  double mean_loss = 0.0;
  double training_time = 0.0;
  double timestamp = 0.0;
};

// The contrastive pre-trainer of the learned VAE, as the trainer feeds and runs it.
class PretrainerPort {
 public:
  virtual ~PretrainerPort() = default;
  virtual void add_sample(const std::vector<float>& features) = 0;
  virtual bool is_complete() const = 0;
  virtual bool should_pretrain() const = 0;
  virtual void pretrain() = 0;
};

class AITrainer {
 public:
  static constexpr std::size_t buffer_limit = 10000;
  static constexpr std::size_t max_metrics_history = 1000;
  static constexpr std::size_t batch_size = 64;
  static constexpr double learning_rate = 0.001;
  static constexpr std::size_t min_samples_for_training = 100;
  static constexpr std::int64_t training_interval = 1000;

  // The online learner and the pre-trainer are optional (the pre-trainer exists only over a
  // learned VAE); without them the neural path has nothing to feed.
  AITrainer(AnomalyModel& anomaly_detector, FeatureExtractor& feature_extractor,
            const utils::Clock& clock = utils::system_clock(),
            OnlineLearnerPort* online_learner = nullptr, PretrainerPort* pretrainer = nullptr);

  void add_training_data(const std::vector<core::Transaction>& txs);
  bool should_train() const;
  TrainingMetrics train_step();
  // Runs the pre-training when it is due; its errors reach the caller.
  void pretrain_if_ready();
  utils::json::Object get_stats() const;

  std::int64_t current_epoch() const { return current_epoch_; }
  std::int64_t total_samples() const { return total_samples_; }
  std::size_t buffer_size() const { return training_buffer_.size(); }
  const std::deque<TrainingMetrics>& metrics_history() const { return metrics_history_; }
  std::int64_t neural_errors() const { return neural_errors_; }

 private:
  AnomalyModel& anomaly_detector_;
  FeatureExtractor& feature_extractor_;
  const utils::Clock& clock_;
  OnlineLearnerPort* online_learner_;
  PretrainerPort* pretrainer_;
  std::deque<std::vector<double>> training_buffer_;
  std::int64_t current_epoch_ = 0;
  std::int64_t total_samples_ = 0;
  std::deque<TrainingMetrics> metrics_history_;
  std::int64_t neural_errors_ = 0;
};

}  // namespace tessaron::ai
