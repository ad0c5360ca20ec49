#pragma once
// Keeps the learned anomaly network learning while the node runs: confirmed vectors in a
// replay buffer, anomalous ones in another, hard negatives beside them, one step on a sampled
// batch at regular points of the sample count. Runs without any network too (zero losses).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/optim.h"
#include "ai/models/meta_ensemble.h"
#include "ai/models/vae.h"
#include "ai/training/curriculum.h"
#include "ai/training/replay_buffer.h"
#include "ai/validation_gate.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai::training {

struct OnlineLearningMetrics {
  std::int64_t step = 0;
  double vae_loss = 0.0;
  double meta_loss = 0.0;
  std::int64_t samples_used = 0;
  double elapsed_time = 0.0;
  double timestamp = 0.0;
};

class OnlineLearner {
 public:
  static constexpr std::size_t kBatchSize = 64;
  static constexpr double kLearningRate = 0.001;
  static constexpr std::int64_t kTrainInterval = 100;
  static constexpr std::size_t kMaxMetrics = 1000;

  OnlineLearner(std::shared_ptr<models::VAE> vae = nullptr,
                std::shared_ptr<models::MetaEnsemble> meta_ensemble = nullptr,
                const utils::Clock& clock = utils::system_clock());

  void add_confirmed_transactions(const std::vector<FeatureVector>& vectors);
  // Refuses a bad priority (std::invalid_argument) before adding any vector.
  void add_anomaly_data(const std::vector<FeatureVector>& vectors, double priority = 2.0);
  void record_hard_negative(const FeatureVector& features, double final_score);
  bool should_train() const;
  // Errors of the networks reach the caller; a failed step changes no counter.
  OnlineLearningMetrics train_step();
  utils::json::Value get_stats() const;

  std::int64_t step_count() const { return step_count_; }
  std::int64_t total_samples() const { return total_samples_; }
  const PriorityReplayBuffer& normal_buffer() const { return normal_buffer_; }
  const PriorityReplayBuffer& anomaly_buffer() const { return anomaly_buffer_; }
  std::size_t hard_negative_count() const { return hard_negatives_.size(); }
  const CurriculumScheduler& curriculum() const { return curriculum_; }
  const PlateauDetector& plateau_detector() const { return plateau_; }
  const std::deque<OnlineLearningMetrics>& metrics() const { return metrics_; }
  // The optimiser made on first use for "vae" or "meta"; nullptr before.
  engine::Adam* optimizer(const std::string& name);

 private:
  engine::Adam& optimizer_for(const std::string& name, const engine::Model& model);

  std::shared_ptr<models::VAE> vae_;
  std::shared_ptr<models::MetaEnsemble> meta_;
  const utils::Clock& clock_;
  std::map<std::string, std::unique_ptr<engine::Adam>> optimizers_;
  PriorityReplayBuffer normal_buffer_{10000};
  PriorityReplayBuffer anomaly_buffer_{2000};
  std::deque<FeatureVector> hard_negatives_;
  CurriculumScheduler curriculum_;
  PlateauDetector plateau_;
  std::int64_t step_count_ = 0;
  std::int64_t total_samples_ = 0;
  std::deque<OnlineLearningMetrics> metrics_;
};

// The learner as the gate and the anomaly-model trainer feed it.
class OnlineLearnerLink final : public OnlineLearnerPort {
 public:
  explicit OnlineLearnerLink(OnlineLearner& learner) : learner_(learner) {}
  void record_hard_negative(const std::vector<float>& features, double score) override {
    learner_.record_hard_negative(features, score);
  }
  void add_confirmed_transactions(const FloatRows& rows) override {
    learner_.add_confirmed_transactions(rows);
  }
  bool should_train() const override { return learner_.should_train(); }
  void train_step() override { learner_.train_step(); }
  std::int64_t step_count() const override { return learner_.step_count(); }

 private:
  OnlineLearner& learner_;
};

}  // namespace tessaron::ai::training
