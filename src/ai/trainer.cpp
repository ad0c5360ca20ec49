/*
 * Turns confirmed transactions into feature vectors, keeps the newest in a bounded buffer and
 * trains the anomaly model on the latest of them. The same rows, narrowed to float, go to the
 * optional pre-trainer and online learner. Callers add data, ask should_train and then call
 * train_step, which does not check that condition itself. Exceptions from the optional parts are
 * logged and counted there, so the anomaly model's path goes on without them.
 */
#include "ai/trainer.h"

#include <exception>

#include "utils/logging.h"

namespace tessaron::ai {

namespace {
utils::Logger& log() {
  // Looked up once, on first use.
  static utils::Logger& l = utils::get_logger("ai.trainer");
  return l;
}
}  // namespace

AITrainer::AITrainer(AnomalyModel& anomaly_detector, FeatureExtractor& feature_extractor,
                     const utils::Clock& clock, OnlineLearnerPort* online_learner,
                     PretrainerPort* pretrainer)
    : anomaly_detector_(anomaly_detector),
      feature_extractor_(feature_extractor),
      clock_(clock),
      online_learner_(online_learner),
      pretrainer_(pretrainer) {}

void AITrainer::add_training_data(const std::vector<core::Transaction>& txs) {
  FloatRows rows;
  rows.reserve(txs.size());
  for (const auto& tx : txs) {
    std::vector<double> v = feature_extractor_.extract(tx).to_vector();
    // The float copy must come before the move on the next line empties v.
    rows.emplace_back(v.begin(), v.end());
    training_buffer_.push_back(std::move(v));
    if (training_buffer_.size() > buffer_limit) training_buffer_.pop_front();
  }
  // Counts every sample added, including those the buffer has since dropped.
  total_samples_ += static_cast<std::int64_t>(txs.size());
  // One try covers both consumers: if the pre-trainer throws, the online learner misses this
  // batch, but the buffer and the total are already up to date.
  try {
    if (pretrainer_ != nullptr && !pretrainer_->is_complete())
      for (const auto& r : rows) pretrainer_->add_sample(r);
    if (online_learner_ != nullptr) online_learner_->add_confirmed_transactions(rows);
  } catch (const std::exception& e) {
    log().debug(std::string("Neural training data pipeline error: ") + e.what());
    ++neural_errors_;
  }
}

bool AITrainer::should_train() const {
  // True shortly after the total passes a multiple of 1000: 1030 leaves 30 and passes, 1070 leaves
  // 70 and does not.
  return training_buffer_.size() >= min_samples_for_training &&
         total_samples_ % training_interval < static_cast<std::int64_t>(batch_size);
}

TrainingMetrics AITrainer::train_step() {
  const double start = clock_.monotonic();
  // A buffer shorter than a batch is used whole. The rows are copied and stay buffered, so a later
  // step can train on them again.
  const std::size_t n = std::min(batch_size, training_buffer_.size());
  std::vector<std::vector<double>> batch(training_buffer_.end() - static_cast<std::ptrdiff_t>(n),
                                         training_buffer_.end());
  anomaly_detector_.train_step(batch, learning_rate);
  ++current_epoch_;
  // Built before the neural work below, so the training time covers the anomaly model alone.
  TrainingMetrics m{current_epoch_, static_cast<std::int64_t>(n), anomaly_detector_.mean_error(),
                    clock_.monotonic() - start, clock_.wall()};
  metrics_history_.push_back(m);
  if (metrics_history_.size() > max_metrics_history) metrics_history_.pop_front();
  {
    try {
      // If pre-training throws, the online learner's step is skipped this time.
      if (pretrainer_ != nullptr && pretrainer_->should_pretrain()) pretrainer_->pretrain();
      if (online_learner_ != nullptr && online_learner_->should_train())
        online_learner_->train_step();
    } catch (const std::exception& e) {
      log().debug(std::string("Neural train_step error: ") + e.what());
      ++neural_errors_;
    }
  }
  return m;
}

void AITrainer::pretrain_if_ready() {
  if (pretrainer_ != nullptr && pretrainer_->should_pretrain()) pretrainer_->pretrain();
}

utils::json::Object AITrainer::get_stats() const {
  utils::json::Object o;
  o.set("current_epoch", static_cast<long long>(current_epoch_));
  o.set("total_samples", static_cast<long long>(total_samples_));
  o.set("buffer_size", static_cast<long long>(training_buffer_.size()));
  o.set("model_trained", anomaly_detector_.trained());
  o.set("mean_loss", anomaly_detector_.mean_error());
  utils::json::Object neural;
  // Without the optional parts this reports false, and the step count below is 0.
  neural.set("pretraining_complete", pretrainer_ != nullptr && pretrainer_->is_complete());
  neural.set("online_learner_step",
             static_cast<long long>(online_learner_ ? online_learner_->step_count() : 0));
  o.set("neural_training", std::move(neural));
  o.set("neural_errors", static_cast<long long>(neural_errors_));
  return o;
}

}  // namespace tessaron::ai
