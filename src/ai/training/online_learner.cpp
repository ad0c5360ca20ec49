/*
 * Collects feature vectors from the running node and trains the VAE on small batches of them.
 * Normal and anomalous vectors go to separate replay buffers and borderline scores to a bounded
 * list of hard negatives. The caller asks should_train and then calls train_step, which samples
 * the normal buffer, mixes in hard negatives, and trains at a rate scaled by the plateau detector.
 * The resulting loss feeds that detector and so sets the rate of the next step.
 */
#include "ai/training/online_learner.h"

#include <algorithm>
#include <cmath>

#include "ai/engine/random.h"
#include "protocol/ai.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace {
utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.training");
  return l;
}
}  // namespace

OnlineLearner::OnlineLearner(std::shared_ptr<models::VAE> vae,
                             std::shared_ptr<models::MetaEnsemble> meta, const utils::Clock& clock)
    : vae_(std::move(vae)), meta_(std::move(meta)), clock_(clock) {}

// total_samples_ counts every vector ever added, not what the buffer still holds, because
// should_train takes its rhythm from it. Anomalies are not counted there.
void OnlineLearner::add_confirmed_transactions(const std::vector<FeatureVector>& vectors) {
  for (const auto& v : vectors) normal_buffer_.add(v, 1.0);
  total_samples_ += static_cast<std::int64_t>(vectors.size());
}

void OnlineLearner::add_anomaly_data(const std::vector<FeatureVector>& vectors, double priority) {
  if (!std::isfinite(priority) || priority < 0.0)
    throw std::invalid_argument("priority must be finite and non-negative");
  for (const auto& v : vectors) anomaly_buffer_.add(v, priority);
}

// The negated range test also turns away a NaN score. Both bounds are inclusive, and the oldest
// entries leave first when the list is full.
void OnlineLearner::record_hard_negative(const FeatureVector& features, double final_score) {
  if (!(final_score >= protocol::HARD_NEGATIVE_MIN_SCORE &&
        final_score <= protocol::HARD_NEGATIVE_MAX_SCORE))
    return;
  hard_negatives_.push_back(features);
  while (hard_negatives_.size() > static_cast<std::size_t>(protocol::HARD_NEGATIVE_BUFFER_SIZE))
    hard_negatives_.pop_front();
}

// Opens a span of 64 in each 100 samples, since batches of vectors can jump over an exact
// multiple: with a full enough buffer, totals 200 to 263 pass and 264 to 299 do not.
bool OnlineLearner::should_train() const {
  return normal_buffer_.size() >= kBatchSize && total_samples_ % kTrainInterval < 64;
}

// Uses find, because operator[] would insert an empty slot for an unknown name.
engine::Adam* OnlineLearner::optimizer(const std::string& name) {
  auto it = optimizers_.find(name);
  return it == optimizers_.end() ? nullptr : it->second.get();
}

// The optimiser is kept between steps, since Adam's running moment estimates would be lost if it
// were rebuilt each time.
engine::Adam& OnlineLearner::optimizer_for(const std::string& name, const engine::Model& model) {
  auto& slot = optimizers_[name];
  if (!slot) slot = std::make_unique<engine::Adam>(model.parameters(), kLearningRate);
  return *slot;
}

OnlineLearningMetrics OnlineLearner::train_step() {
  const double start = clock_.monotonic();
  std::vector<FeatureVector> batch;
  {
    // The seed depends on the step count, so each step has its own. The scope covers the sampling
    // and the draw below and ends before the networks train.
    engine::DeterministicScope scope(engine::AI_CONSENSUS_SEED + step_count_);
    auto sampled = normal_buffer_.sample(kBatchSize);
    // Too few rows for a step: the zero-loss result is returned but not stored, and no counter
    // moves.
    if (!sampled || sampled->size() < 4)
      return OnlineLearningMetrics{step_count_, 0.0, 0.0, 0, 0.0, clock_.wall()};
    batch = std::move(*sampled);
    if (!hard_negatives_.empty()) {
      // At least one and at most all of the hard negatives; a ratio of 0.1 would give floor(6.4) =
      // 6. They come on top of the sampled rows, so a batch can exceed kBatchSize.
      const std::size_t want = std::min(
          hard_negatives_.size(),
          std::max<std::size_t>(
              1, static_cast<std::size_t>(std::floor(static_cast<double>(kBatchSize) *
                                                     protocol::HARD_NEGATIVE_BATCH_RATIO))));
      for (std::size_t i : weighted_draw(std::vector<double>(hard_negatives_.size(), 1.0), want))
        batch.push_back(hard_negatives_[i]);
    }
  }
  double vae_loss = 0.0, meta_loss = 0.0;
  if (vae_) {
    engine::Adam& opt = optimizer_for("vae", *vae_);
    // Computed from the base rate each time, so boosts do not pile up in the optimiser itself.
    opt.lr = kLearningRate * plateau_.lr_multiplier();
    vae_loss = vae_->train_step(batch, opt);
  }
  if (meta_ && anomaly_buffer_.size() > 0) {
    // No labelled examples reach the meta-ensemble here: its step trains nothing.
    optimizer_for("meta", *meta_);
    meta_loss = 0.0;
  }
  // Shared state changes only from here on, after the networks have run, so an exception above
  // leaves the counters as they were. Without a VAE the loss is 0, which the detector does not
  // treat as a plateau.
  plateau_.update(vae_loss + meta_loss);
  curriculum_.advance();
  ++step_count_;
  // The step has already been counted, so the first completed step reports 1.
  OnlineLearningMetrics m{step_count_,
                          vae_loss,
                          meta_loss,
                          static_cast<std::int64_t>(batch.size()),
                          clock_.monotonic() - start,
                          clock_.wall()};
  metrics_.push_back(m);
  while (metrics_.size() > kMaxMetrics) metrics_.pop_front();
  log().debug(utils::strprintf("Online step %lld: vae_loss=%s, samples=%lld, lr_multiplier=%s",
                               static_cast<long long>(m.step), utils::double_text(vae_loss).c_str(),
                               static_cast<long long>(m.samples_used),
                               utils::double_text(plateau_.lr_multiplier()).c_str()));
  return m;
}

utils::json::Value OnlineLearner::get_stats() const {
  utils::json::Object o;
  o.set("step", static_cast<long long>(step_count_));
  o.set("total_samples", static_cast<long long>(total_samples_));
  o.set("normal_buffer_size", static_cast<long long>(normal_buffer_.size()));
  o.set("anomaly_buffer_size", static_cast<long long>(anomaly_buffer_.size()));
  // Null until a step has completed, which tells no training apart from a loss of 0.
  o.set("last_vae_loss",
        metrics_.empty() ? utils::json::Value() : utils::json::Value(metrics_.back().vae_loss));
  o.set("hard_negative_count", static_cast<long long>(hard_negatives_.size()));
  o.set("curriculum_phase", curriculum_.phase());
  o.set("plateau_lr_multiplier", plateau_.lr_multiplier());
  o.set("is_plateau", plateau_.is_plateau());
  return o;
}

}  // namespace tessaron::ai::training
