/*
 * Trains a VAE ahead of normal use on collected samples, in two passes. Samples gather in a
 * bounded queue until should_pretrain reports enough of them. pretrain then copies them into one
 * matrix, runs the contrastive epochs with a rate warm-up, and finishes with reconstruction epochs
 * on the VAE through the same optimiser. Each epoch visits the rows in a fresh order from the
 * process-wide generator, which is seeded per run.
 */
#include "ai/training/pretrainer.h"

#include <stdexcept>
#include <string>

#include "ai/engine/optim.h"
#include "ai/engine/random.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace {
utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.training");
  return l;
}

// A permutation drawn from the process-wide generator.
std::vector<std::int64_t> process_permutation(std::size_t n) {
  // The state is written back after the draw; without that, each epoch would get the same order.
  engine::Generator g;
  g.set_state(engine::process_rng::get_state());
  std::vector<std::int64_t> p = g.permutation(n);
  engine::process_rng::set_state(g.state());
  return p;
}

// Copies the rows named by order[begin] up to but not including order[end]. With order {3, 0, 2},
// begin 1 and end 3, the batch holds rows 0 and 2.
engine::NDArray batch_rows(const engine::NDArray& all, const std::vector<std::int64_t>& order,
                           std::size_t begin, std::size_t end) {
  const std::size_t d = all.shape()[1];
  engine::NDArray b({end - begin, d});
  for (std::size_t r = begin; r < end; ++r)
    for (std::size_t j = 0; j < d; ++j)
      b[(r - begin) * d + j] = all[static_cast<std::size_t>(order[r]) * d + j];
  return b;
}
}  // namespace

// The null check sits inside the initialiser because the encoder is fetched there, before the
// constructor body could test the pointer.
ContrastivePretrainer::ContrastivePretrainer(std::shared_ptr<models::VAE> vae,
                                             PretrainingConfig config, const utils::Clock& clock)
    : vae_(std::move(vae)),
      config_(config),
      clock_(clock),
      learner_((vae_ ? *vae_ : throw std::invalid_argument("pre-training needs a VAE")).encoder(),
               config.temperature) {
  // A batch size of 0 is refused as well, since the batch loops advance by it and would never end.
  if (config_.batch_size <= 0 || config_.epochs < 0 || config_.warmup_epochs < 0 ||
      config_.reconstruction_finetune_epochs < 0)
    throw std::invalid_argument("pre-training sizes must not be negative");
  learner_.mask_ratio = config_.mask_ratio;
  learner_.noise_std = config_.noise_std;
}

void ContrastivePretrainer::add_sample(const FeatureVector& v) {
  samples_.push_back(v);
  while (samples_.size() > kMaxSamples) samples_.pop_front();
}

void ContrastivePretrainer::add_samples(const std::vector<FeatureVector>& vs) {
  for (const auto& v : vs) add_sample(v);
}

// Turns false for good after a completed run. pretrain itself does not look at that flag, so a
// direct call can run again.
bool ContrastivePretrainer::should_pretrain() const {
  return !complete_ && static_cast<std::int64_t>(samples_.size()) >= config_.min_samples;
}

std::vector<PretrainingMetrics> ContrastivePretrainer::pretrain() {
  const auto have = static_cast<std::int64_t>(samples_.size());
  if (have < config_.min_samples)
    throw std::runtime_error("Not enough samples for pre-training. Have " + std::to_string(have) +
                             ", need " + std::to_string(config_.min_samples) + ".");
  log().info(utils::strprintf("Contrastive pre-training started on %lld samples",
                              static_cast<long long>(have)));
  // The scope lasts for the whole run, covering the shuffles and both training passes. The run
  // counter is part of the seed, so a repeated run draws differently.
  engine::DeterministicScope scope(engine::AI_CONSENSUS_SEED + runs_);
  ++runs_;
  const std::size_t n = samples_.size(), d = vae_->input_dim;
  engine::NDArray all({n, d});
  for (std::size_t i = 0; i < n; ++i) {
    // Checked while the matrix is filled, so a sample of the wrong length stops the run before any
    // weight changes.
    if (samples_[i].size() != d) throw std::invalid_argument("sample of the wrong size");
    for (std::size_t j = 0; j < d; ++j) all[i * d + j] = static_cast<double>(samples_[i][j]);
  }
  // One optimiser holds the parameters of both the contrastive learner and the VAE, as the
  // reconstruction pass below goes on using it.
  std::vector<engine::Tensor> params = learner_.parameters();
  for (const auto& t : vae_->parameters()) params.push_back(t);
  engine::Adam optimizer(params, 0.001);
  const auto bs = static_cast<std::size_t>(config_.batch_size);
  std::vector<PretrainingMetrics> run;
  for (std::int64_t e = 0; e < config_.epochs; ++e) {
    const double start = clock_.monotonic();
    // Linear warm-up: with 5 warm-up epochs and a rate of 0.001, epoch 0 runs at 0.0002 and epoch
    // 4 at the full rate. The test also rules out dividing by zero, as no epoch is below a warm-up
    // of 0.
    if (e < config_.warmup_epochs)
      optimizer.lr = config_.learning_rate * static_cast<double>(e + 1) /
                     static_cast<double>(config_.warmup_epochs);
    std::vector<std::int64_t> order = process_permutation(n);
    std::vector<double> losses;
    for (std::size_t b = 0; b < n; b += bs) {
      const std::size_t end = std::min(n, b + bs);
      // The last batch may be short: 130 samples in batches of 64 leave 2 rows, which are skipped
      // if the learner needs more. The next shuffle can place those rows elsewhere.
      if (end - b < models::ContrastiveLearner::kMinRows) continue;
      losses.push_back(learner_.train_step(batch_rows(all, order, b, end), optimizer));
    }
    // Mean over the batches that ran; an epoch in which none was large enough reports 0.
    const double loss =
        losses.empty() ? 0.0 : utils::neumaier_sum(losses) / static_cast<double>(losses.size());
    PretrainingMetrics m{e, loss, optimizer.lr, clock_.monotonic() - start, clock_.wall()};
    run.push_back(m);
    history_.push_back(m);
    log().debug(utils::strprintf("Pre-training epoch %lld: loss=%s, lr=%s",
                                 static_cast<long long>(e), utils::double_text(loss).c_str(),
                                 utils::double_text(optimizer.lr).c_str()));
  }
  // Runs at the rate the contrastive epochs left behind. Its losses are not recorded, so history
  // and the returned metrics cover the contrastive epochs only.
  for (std::int64_t e = 0; e < config_.reconstruction_finetune_epochs; ++e) {
    std::vector<std::int64_t> order = process_permutation(n);
    for (std::size_t b = 0; b < n; b += bs) {
      const std::size_t end = std::min(n, b + bs);
      if (end - b < 2) continue;
      vae_->train_step(batch_rows(all, order, b, end), optimizer);
    }
  }
  // Set only once both passes are through; after an exception should_pretrain can still ask for
  // another try.
  complete_ = true;
  log().info(utils::strprintf("Contrastive pre-training complete: %lld samples, final loss %s",
                              static_cast<long long>(have),
                              run.empty() ? "none" : utils::double_text(run.back().loss).c_str()));
  return run;
}

utils::json::Value ContrastivePretrainer::get_stats() const {
  utils::json::Object o;
  o.set("is_complete", complete_);
  o.set("samples_collected", static_cast<long long>(samples_.size()));
  // The history is not cleared between runs, so this adds up the epochs of all of them.
  o.set("epochs_completed", static_cast<long long>(history_.size()));
  o.set("final_loss",
        history_.empty() ? utils::json::Value() : utils::json::Value(history_.back().loss));
  return o;
}

}  // namespace tessaron::ai::training
