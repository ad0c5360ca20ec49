// The learned anomaly path end to end: normal synthetic samples through the pre-trainer and
// the online learner, then held-out samples of each class scored by the VAE.

#include <gtest/gtest.h>

#include <algorithm>

#include "ai/engine/state.h"
#include "ai/models/vae.h"
#include "ai/training/online_learner.h"
#include "ai/training/pretrainer.h"
#include "ai/training/synthetic.h"
#include "utils/clock.h"

namespace tessaron::ai::training {
namespace {

// Each trait divided by its table maximum, at the position of its nearest transaction feature.
constexpr struct {
  // A key looked up by name in a generated sample, so it has to match the generator's JSON
  // spelling exactly.
  const char* trait;
  double maximum;
  // Index into the 35-entry vector that features_of builds, so it must stay below 35. No two rows
  // share a position; if they did, the later row would overwrite the earlier one.
  std::size_t position;
} kTraits[] = {
    {"value_normalized", 1.0, 8},        // value_log
    {"gas_ratio", 10.0, 10},             // gas_price_ratio
    {"nonce_gap", 50.0, 1},              // sender_nonce
    {"sender_age_blocks", 100000.0, 5},  // sender_age
    {"recipient_known", 1.0, 28},        // recipient_popularity
    {"contract_call", 1.0, 20},          // is_contract_interaction
    {"data_size", 50000.0, 19},          // data_size
    {"time_since_last_tx", 3600.0, 13},  // time_since_last_tx
};

// Starts from zeros, so the 27 positions that the table does not name stay at 0. A data_size of
// 5000, for example, becomes 5000 / 50000 = 0.1 at index 19.
FeatureVector features_of(const utils::json::Value& s) {
  FeatureVector v(35, 0.0f);
  for (const auto& t : kTraits)
    v[t.position] = static_cast<float>(s.find(t.trait)->as_number() / t.maximum);
  return v;
}

struct Outcome {
  engine::StateDict state;
  std::vector<std::vector<double>> scores;  // per class, 200 held-out samples
};

// Builds the dataset, the VAE, the clock and both trainers afresh on each call. Two calls can
// therefore be compared bit for bit.
Outcome run() {
  utils::json::Value ds = generate_dataset(42);
  std::vector<FeatureVector> by_class[3];
  for (const auto& s : ds.find("samples")->as_array())
    by_class[s.find("label")->as_int64()].push_back(features_of(s));
  auto vae = std::make_shared<models::VAE>();
  utils::ManualClock clock;
  ContrastivePretrainer pre(vae, {}, clock);
  // Only normal samples are used for training, and only the first 1000 of them. The scoring loop
  // below depends on this split.
  std::vector<FeatureVector> train(by_class[0].begin(), by_class[0].begin() + 1000);
  pre.add_samples(train);
  pre.pretrain();
  OnlineLearner online(vae, nullptr, clock);
  online.add_confirmed_transactions(train);
  for (int i = 0; i < 20; ++i) online.train_step();
  Outcome out{vae->state_dict(), {}};
  for (int c = 0; c < 3; ++c) {
    // Normal samples 0 to 999 were trained on, so scoring starts at 1000 for class 0. The other
    // two classes were never trained on and can start at 0. Class 0 needs at least 1200 samples
    // for this.
    const std::size_t from = c == 0 ? 1000 : 0;
    std::vector<double> scores;
    for (std::size_t i = from; i < from + 200; ++i)
      scores.push_back(vae->compute_anomaly_score(FloatRows{by_class[c][i]}));
    out.scores.push_back(std::move(scores));
  }
  return out;
}

double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Probability that an anomalous sample outscores a normal one (ties count half).
double auc(const std::vector<double>& normal, const std::vector<double>& anomalous) {
  // For example, normals {1, 2} against one anomaly of 2 give 1 + 0.5 = 1.5 wins over 2 pairs,
  // which is 0.75.
  double wins = 0.0;
  for (double a : anomalous)
    for (double n : normal) wins += a > n ? 1.0 : (a == n ? 0.5 : 0.0);
  return wins / static_cast<double>(normal.size() * anomalous.size());
}

TEST(LearnedAnomalyGolden, SeparatesTheClassesWithPinnedBits) {
  Outcome a = run();
  const auto& s = a.scores;
  EXPECT_LT(mean(s[0]), mean(s[1]));
  EXPECT_LT(mean(s[1]), mean(s[2]));
  // Both anomalous classes are pooled, so the 200 normal scores are compared with 400 anomalous
  // ones, 80,000 pairs in total.
  std::vector<double> anomalous = s[1];
  anomalous.insert(anomalous.end(), s[2].begin(), s[2].end());
  EXPECT_GE(auc(s[0], anomalous), 0.95);
  EXPECT_EQ(engine::compute_checksum(a.state),
            "2b6664cf11029384816a0d106f86105ea91c59b716b89f0e6e27ca233edd474e");
  // These are compared with EXPECT_EQ, without a tolerance, so even a reordered floating-point sum
  // in training or scoring can fail the test.
  const double pinned[3][3] = {{0.08604901806669178, 0.09436933003743078, 0.08806146995986587},
                               {0.12861488977282662, 0.11378890409915958, 0.1264113122889536},
                               {0.13757868432815398, 0.12368682245569286, 0.13724562385974975}};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s[c][i], pinned[c][i]) << c << " " << i;
  // A second run in the same process shows that nothing left over from the first, such as global
  // generator state, reaches the result.
  Outcome b = run();
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.scores, b.scores);
}

}  // namespace
}  // namespace tessaron::ai::training
