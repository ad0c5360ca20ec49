/*
 * Checks when the trainer trains, what it hands to the detector and the online learner, and what
 * it reports. Two fakes record the calls, so no real model is trained. Transactions enter through
 * add_training_data, which counts them and fills a bounded buffer; should_train then judges the
 * totals, and train_step passes a batch on. The question has to follow each block, because the
 * training window is only a short stretch of every thousand samples.
 */
#include "ai/trainer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/transaction.h"
#include "utils/clock.h"

namespace tessaron::ai {
namespace {

using core::Transaction;

// Records the size of each batch and checks the learning rate on the way. trained() turns true
// with the first batch, and the fixed mean_error of 0.125 must reappear as the trainer's
// mean_loss.
struct CountingDetector : AnomalyModel {
  std::vector<std::size_t> batches;
  double compute_anomaly_score(const TransactionFeatures&) override { return 0.0; }
  void train_step(const std::vector<std::vector<double>>& b, double lr) override {
    EXPECT_EQ(lr, 0.001);
    batches.push_back(b.size());
  }
  bool trained() const override { return !batches.empty(); }
  double mean_error() const override { return 0.125; }
  utils::json::Value get_stats() const override { return utils::json::Object{}; }
};

// Always ready to train. With fail set, feeding and training both throw; otherwise rows and steps
// count what arrives.
struct FakeLearner : OnlineLearnerPort {
  std::size_t rows = 0;
  std::int64_t steps = 0;
  bool fail = false;
  void record_hard_negative(const std::vector<float>&, double) override {}
  void add_confirmed_transactions(const FloatRows& r) override {
    if (fail) throw std::runtime_error("boom");
    rows += r.size();
  }
  bool should_train() const override { return true; }
  void train_step() override {
    if (fail) throw std::runtime_error("boom");
    ++steps;
  }
  std::int64_t step_count() const override { return steps; }
};

// The transactions differ only in their running number, as the tests here depend on how many there
// are.
std::vector<Transaction> block(std::size_t n) {
  std::vector<Transaction> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(core::TxType::TRANSFER, static_cast<std::int64_t>(i), utils::Bytes(32, 0x11),
                     utils::Bytes(20, 0x22), utils::BigInt(5), 1, 21000, utils::Bytes{},
                     utils::Bytes{}, 1750000000.5);
  }
  return out;
}

// Feeds blocks as the chain does and reports which of them trained.
std::vector<bool> feed(AITrainer& t, const std::vector<std::size_t>& sizes) {
  std::vector<bool> trained;
  for (std::size_t n : sizes) {
    t.add_training_data(block(n));
    const bool go = t.should_train();
    if (go) t.train_step();
    trained.push_back(go);
  }
  return trained;
}

TEST(AITrainer, TrainsInsideTheWindowOfEachThousand) {
  FeatureExtractor fe;
  CountingDetector det;
  AITrainer t(det, fe);
  EXPECT_EQ(feed(t, {50, 10}), (std::vector<bool>{false, false}));  // buffer below 100
  EXPECT_EQ(det.batches.size(), 0u);
  EXPECT_EQ(feed(t, {940, 10, 10, 44, 10}), (std::vector<bool>{true, true, true, false, false}));
  // 1000, 1010, 1020, then 1064 and 1074 are past the window.
  EXPECT_EQ(det.batches, (std::vector<std::size_t>{64, 64, 64}));
  EXPECT_EQ(t.current_epoch(), 3);

  FeatureExtractor fe2;
  CountingDetector det2;
  AITrainer skip(det2, fe2);
  // 990 lies late in the first thousand and 1070 is 70 past the next, so the second block jumps
  // over the window and nothing is trained; the samples are still counted.
  EXPECT_EQ(feed(skip, {990, 80}), (std::vector<bool>{false, false}));  // 990 -> 1070
  EXPECT_TRUE(det2.batches.empty());
  EXPECT_EQ(fe2.counter(), 1070);
}

TEST(AITrainer, BuffersAreBoundedAndStatsReport) {
  FeatureExtractor fe;
  CountingDetector det;
  utils::ManualClock clock;
  AITrainer t(det, fe, clock);
  t.add_training_data(block(10005));
  EXPECT_EQ(t.buffer_size(), 10000u);
  EXPECT_EQ(t.total_samples(), 10005);
  // The total keeps counting past the full buffer, and 10005 is 5 into a new thousand, inside the
  // window.
  EXPECT_TRUE(t.should_train());
  TrainingMetrics m = t.train_step();
  EXPECT_EQ(m.epoch, 1);
  EXPECT_EQ(m.samples_processed, 64);
  EXPECT_EQ(m.mean_loss, 0.125);
  EXPECT_EQ(m.timestamp, clock.wall());
  auto s = t.get_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // The keys are compared in iteration order, so reordering the stats breaks this as surely as
  // renaming one.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_epoch", "total_samples", "buffer_size",
                                            "model_trained", "mean_loss", "neural_training",
                                            "neural_errors"}));
  EXPECT_FALSE(s.find("neural_training")->as_object().find("pretraining_complete")->as_bool());
  EXPECT_EQ(s.find("neural_training")->as_object().find("online_learner_step")->as_int64(), 0);
}

TEST(AITrainer, EmptyBlockDoesNothing) {
  FeatureExtractor fe;
  CountingDetector det;
  AITrainer t(det, fe);
  t.add_training_data({});
  EXPECT_EQ(t.total_samples(), 0);
  EXPECT_EQ(fe.counter(), 0);
}

TEST(AITrainer, OnlineLearnerIsFedAndItsErrorsAreCounted) {
  FeatureExtractor fe;
  CountingDetector det;
  FakeLearner learner;
  AITrainer t(det, fe, utils::system_clock(), &learner);
  t.add_training_data(block(100));
  t.train_step();
  EXPECT_EQ(learner.rows, 100u);
  EXPECT_EQ(
      t.get_stats().find("neural_training")->as_object().find("online_learner_step")->as_int64(),
      1);
  learner.fail = true;
  t.add_training_data(block(3));
  t.train_step();
  // One error from adding the rows and one from the training step; neither escapes the trainer.
  EXPECT_EQ(t.neural_errors(), 2);
  EXPECT_EQ(t.buffer_size(), 103u);  // the detector's data stays
}

}  // namespace
}  // namespace tessaron::ai
