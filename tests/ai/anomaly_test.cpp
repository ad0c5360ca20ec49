/*
 * Checks the anomaly scorer along its three paths: fixed rules before training, a score from the
 * reconstruction error after 100 samples, and an optional learned network whose failures fall back
 * to the other two. Seeded random sources make the weights repeatable, and scores are mostly
 * compared as exact doubles, so even the order of additions in the rules matters. Fake network
 * packages that throw drive the failure counting.
 */
#include "ai/anomaly.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ai/score.h"

namespace tessaron::ai {
namespace {

std::vector<double> zeros() { return std::vector<double>(35, 0.0); }

TEST(Score, QuantizeTruncates) {
  struct Case {
    double in;
    std::int64_t out;
  };
  // Scaling by 10,000 happens in doubles before the cut. 0.57 becomes slightly less than 5700 and
  // truncates to 5699, while 0.44999999999999996 rounds up to exactly 4500 in the multiplication.
  // Input outside 0 to 1 is clamped.
  for (const Case& c : std::vector<Case>{{0.57, 5699},
                                         {0.3 + 0.15 + 0.2, 6499},
                                         {-0.1, 0},
                                         {0.0, 0},
                                         {1.2, 10000},
                                         {1.0, 10000},
                                         {0.9999, 9999},
                                         {0.44999999999999996, 4500}}) {
    EXPECT_EQ(quantize_score(c.in), c.out) << c.in;
  }
}

TEST(Anomaly, HeuristicTable) {
  struct Case {
    const char* name;
    TransactionFeatures f;
    double expected;
  };
  auto base = [] { return TransactionFeatures{}; };
  std::vector<Case> cases;
  {
    auto f = base();
    f.sender_balance_ratio = 1.0;
    cases.push_back({"ratio and new sender", f, 0.44999999999999996});
    // The same features are reused, so this row adds low reputation to the ratio and new-sender
    // rules already counted.
    f.sender_reputation = 0.1;
    cases.push_back({"plus low reputation", f, 0.6499999999999999});
  }
  {
    auto f = base();
    f.sender_balance_ratio = 0.6;
    f.sender_nonce = 3;
    cases.push_back({"medium ratio, nonce 3", f, 0.1});
  }
  {
    auto f = base();
    f.sender_value_deviation = 3.0;
    f.sender_nonce = 5;
    cases.push_back({"deviation above 2", f, 0.1});
  }
  {
    auto f = base();
    f.sender_balance_ratio = 1.0;
    f.sender_value_deviation = 6.0;
    f.is_burst = true;
    f.sender_reputation = 0.1;
    f.gas_price_vs_median = 11;
    cases.push_back({"all rules", f, 1.0});
  }
  {
    auto f = base();
    f.sender_nonce = 9;
    f.gas_price_vs_median = 10;  // not above 10
    cases.push_back({"clean", f, 0.0});
  }
  // Equality is exact: 0.3 + 0.15 gives 0.44999999999999996 in doubles, and a literal 0.45 would
  // not match it.
  for (const Case& c : cases) EXPECT_EQ(Autoencoder::heuristic_score(c.f), c.expected) << c.name;
}

TEST(Anomaly, UntrainedAnswersHeuristic) {
  Autoencoder ae(35, seeded_random(1));
  TransactionFeatures f;
  f.sender_balance_ratio = 1.0;
  EXPECT_EQ(ae.compute_anomaly_score(f), 0.44999999999999996);
}

TEST(Anomaly, NormaliseClampsMagnitudes) {
  // Values beyond 1 in magnitude are cut to 1 with their sign kept, and smaller ones pass
  // unchanged.
  auto v = Autoencoder::normalise({2.5, -3.0, 0.5, -0.25, 0.0, 1.0});
  EXPECT_EQ(v, (std::vector<double>{1.0, -1.0, 0.5, -0.25, 0.0, 1.0}));
}

TEST(Anomaly, TrainedAfterHundredSamples) {
  Autoencoder ae(35, seeded_random(2));
  // The threshold counts samples and not calls: 99 in one batch fall short, and a single further
  // one completes it.
  ae.train_step(std::vector<std::vector<double>>(99, zeros()));
  EXPECT_FALSE(ae.trained());
  EXPECT_EQ(ae.training_samples(), 99);
  ae.train_step({zeros()});
  EXPECT_TRUE(ae.trained());
}

TEST(Anomaly, IdenticalErrorsKeepHeuristic) {
  Autoencoder ae(35, seeded_random(3));
  // One batch: every error is measured with the same weights, so the deviation is 0.
  ae.train_step(std::vector<std::vector<double>>(100, zeros()));
  EXPECT_TRUE(ae.trained());
  // A deviation of 0 cannot serve as a divisor for a z-score, so a trained model still answers
  // with the rules here.
  EXPECT_EQ(ae.std_error(), 0.0);
  TransactionFeatures f;
  f.sender_balance_ratio = 1.0;
  EXPECT_EQ(ae.compute_anomaly_score(f), 0.44999999999999996);
}

TEST(Anomaly, ZScoreOfTwoGivesHalf) {
  Autoencoder ae(35, seeded_random(4));
  std::vector<std::vector<double>> batch;
  for (int i = 0; i < 120; ++i) {
    auto v = zeros();
    // Spreading values from 0 to 0.6 over changing positions makes the reconstruction errors
    // differ, which gives the deviation above 0 that this test needs.
    v[i % 35] = (i % 7) * 0.1;
    batch.push_back(v);
  }
  ae.train_step(batch);
  ASSERT_GT(ae.std_error(), 0.0);
  EXPECT_EQ(ae.score_from_error(ae.mean_error() + 2 * ae.std_error()), 0.5);
  EXPECT_LT(ae.score_from_error(ae.mean_error()), 0.5);
  double s = ae.compute_anomaly_score(TransactionFeatures{});
  EXPECT_GE(s, 0.0);
  EXPECT_LE(s, 1.0);
}

TEST(Anomaly, SeededSourceGivesSameWeights) {
  Autoencoder a(35, seeded_random(9));
  Autoencoder b(35, seeded_random(9));
  EXPECT_EQ(a.layers()[0]->weights, b.layers()[0]->weights);
  EXPECT_EQ(a.layers()[5]->weights.size(), 35u);
  EXPECT_EQ(a.layers()[5]->weights[0].size(), 16u);
  // Only one of the two equal models is trained, so the other serves as the record of the starting
  // weights.
  a.train_step({zeros()}, 0.01);
  EXPECT_NE(a.layers()[0]->weights, b.layers()[0]->weights);
  EXPECT_EQ(a.forward(zeros()).output.size(), 35u);
  EXPECT_EQ(a.encode(zeros()).size(), 4u);
}

TEST(Anomaly, FreshStats) {
  Autoencoder ae(35, seeded_random(5));
  EXPECT_EQ(utils::json::to_json(ae.get_stats()),
            "{\"mean_error\": 0.0, \"neural_active\": false, \"neural_errors\": 0, "
            "\"std_error\": 1.0, \"trained\": false, \"training_samples\": 0}");
}

// A network that fails every call: the list-based path answers and failures are counted.
class FailingVAE : public LearnedVAE {
 public:
  double compute_anomaly_score(const FloatRows&) override { throw std::runtime_error("boom"); }
  double train_step(const FloatRows&) override { throw std::runtime_error("boom"); }
};
class FailingPackage : public LearnedNetworks {
 public:
  std::unique_ptr<LearnedVAE> make_vae() const override { return std::make_unique<FailingVAE>(); }
};
class ThrowingPackage : public LearnedNetworks {
 public:
  std::unique_ptr<LearnedVAE> make_vae() const override { throw std::runtime_error("no"); }
};

TEST(Anomaly, NetworkFailuresFallBackAndSwitchOff) {
  FailingPackage pkg;
  Autoencoder ae(35, seeded_random(6), pkg);
  ASSERT_TRUE(ae.has_network());
  // One failing call counts as one error, however many samples it carries. The samples are
  // identical, so the deviation is 0 and the scores below must equal the rules.
  ae.train_step(std::vector<std::vector<double>>(500, zeros()));
  EXPECT_EQ(ae.neural_errors(), 1);
  EXPECT_TRUE(ae.neural_active());
  TransactionFeatures f;
  // The training failure is already counted, so 11 failing scores bring the total to 12, by which
  // point the network is off.
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(ae.compute_anomaly_score(f), Autoencoder::heuristic_score(f));
  EXPECT_FALSE(ae.neural_active());
  EXPECT_EQ(ae.neural_errors(), 12);
  // Switching off is not permanent: one more training call makes the network active again.
  ae.train_step({zeros()});
  EXPECT_TRUE(ae.neural_active());

  ThrowingPackage bad;
  // A package that throws while creating its network must not break construction; the model simply
  // runs without one.
  Autoencoder none(35, seeded_random(6), bad);
  EXPECT_FALSE(none.has_network());
  EXPECT_FALSE(Autoencoder(35, seeded_random(6)).has_network());
}

}  // namespace
}  // namespace tessaron::ai
