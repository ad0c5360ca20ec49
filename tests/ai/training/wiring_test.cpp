/*
 * Checks that the trainer really drives the neural learners through the ports that NeuralTraining
 * hands out. Blocks of transactions go into the trainer, one training step runs, and the effects
 * are read from the pre-trainer, the online learner and the trainer's statistics. The first test
 * uses real networks; the second uses none and expects the step to be counted all the same.
 */
#include <gtest/gtest.h>

#include "ai/gate_models.h"
#include "ai/models/package.h"
#include "ai/trainer.h"
#include "ai/training/neural_training.h"
#include "utils/clock.h"

namespace tessaron::ai::training {
namespace {

// Makes n transfers whose nonce, amount and timestamp follow from offset + i. A later block with a
// higher offset continues the series instead of repeating it. The sender bytes cycle through nine
// values.
std::vector<core::Transaction> block(std::size_t n, std::int64_t offset) {
  std::vector<core::Transaction> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(i) + offset;
    out.emplace_back(core::TxType::TRANSFER, k, utils::Bytes(32, static_cast<std::uint8_t>(k % 9)),
                     utils::Bytes(20, 0x22), utils::BigInt(5 + k), 1 + k % 4, 21000, utils::Bytes{},
                     utils::Bytes{}, 1750000000.5 + static_cast<double>(k));
  }
  return out;
}

TEST(NeuralTraining, TrainerFeedsAndRunsThePretrainerAndTheLearner) {
  utils::ManualClock clock;
  // The networks themselves, not the build's package: this holds in a build without them too.
  const models::CompiledNetworks nets;
  auto models = std::make_unique<DefaultRiskModels>(clock, nets);
  ASSERT_TRUE(models->autoencoder().has_network());
  // The neural side works on the models' own anomaly detector, so that object has to outlive it.
  // The null argument leaves out the meta ensemble.
  NeuralTraining neural(models->anomaly_detector(), nullptr, clock);
  ASSERT_NE(neural.pretrainer(), nullptr);
  FeatureExtractor fx;
  AITrainer trainer(models->anomaly_detector(), fx, clock, neural.learner_port(),
                    neural.pretrainer_port());
  trainer.add_training_data(block(1000, 0));
  ASSERT_TRUE(trainer.should_train());
  // A single step runs the whole pre-training and one online step. neural_errors staying at 0
  // below shows that neither failed along the way.
  trainer.train_step();
  EXPECT_TRUE(neural.pretrainer()->is_complete());
  EXPECT_EQ(neural.learner().step_count(), 1);
  utils::json::Object st = trainer.get_stats();
  EXPECT_TRUE(st.find("neural_training")->find("pretraining_complete")->as_bool());
  EXPECT_EQ(st.find("neural_training")->find("online_learner_step")->as_int64(), 1);
  EXPECT_EQ(st.find("neural_errors")->as_int64(), 0);
  // Once complete, the pre-trainer is fed no more.
  const std::size_t kept = neural.pretrainer()->num_samples();
  trainer.add_training_data(block(10, 1000));
  EXPECT_EQ(neural.pretrainer()->num_samples(), kept);
}

// Without networks there is nothing to pre-train, so both the pre-trainer and its port are null
// and the trainer has to cope with that. The learner still counts its step, with a loss of 0, and
// pre-training is reported as not complete.
TEST(NeuralTraining, WithoutNetworksTheLearnerStillCounts) {
  utils::ManualClock clock;
  AutoencoderModel model(std::make_unique<Autoencoder>(35, seeded_random(3), absent_networks()));
  NeuralTraining neural(model, nullptr, clock);
  EXPECT_EQ(neural.pretrainer(), nullptr);
  EXPECT_EQ(neural.pretrainer_port(), nullptr);
  FeatureExtractor fx;
  AITrainer trainer(model, fx, clock, neural.learner_port(), neural.pretrainer_port());
  trainer.add_training_data(block(1000, 0));
  trainer.train_step();
  EXPECT_EQ(neural.learner().step_count(), 1);
  EXPECT_EQ(neural.learner().metrics().back().vae_loss, 0.0);
  EXPECT_FALSE(
      trainer.get_stats().find("neural_training")->find("pretraining_complete")->as_bool());
}

}  // namespace
}  // namespace tessaron::ai::training
