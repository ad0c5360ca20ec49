/*
 * Feeds hand-made network samples to the guardian and checks the signals, the combined risk and
 * the transaction modifier drawn from it. The static level functions are tested with plain ratios,
 * the signals with whole sample histories. The number and order of samples matter: recent samples
 * are weighed against earlier ones or a moving average, and several signals stay at 0 while the
 * history is short.
 */
#include "ai/stability.h"

#include <gtest/gtest.h>

#include "utils/numeric.h"

namespace tessaron::ai {
namespace {

NetworkMetrics sample(double tx_rate = 0, double avg_value = 1000, long volume = 0,
                      long senders = 0, double gas = 0, long mempool = 0, double fullness = 0) {
  NetworkMetrics m;
  m.tx_rate = tx_rate;
  m.avg_value = avg_value;
  m.total_volume = volume;
  m.unique_senders = senders;
  m.avg_gas_price = gas;
  m.mempool_size = mempool;
  m.block_fullness = fullness;
  return m;
}

TEST(Stability, NeumaierMean) {
  std::vector<double> rates{0.6, 0.7, 0.8};
  EXPECT_EQ(utils::neumaier_sum(rates) / 3, 0.7000000000000001);
  // The plain sum stops at 2.0999999999999996 while the compensated one gives 2.1, so exact
  // comparisons notice which sum is used.
  EXPECT_EQ((0.6 + 0.7 + 0.8) / 3, 0.6999999999999998);
}

TEST(Stability, FreshGuardian) {
  StabilityGuardian g;
  EXPECT_EQ(g.get_transaction_risk_modifier(), 0.0);
  EXPECT_EQ(g.assess_network_risk(), 0.0);
  g.update_metrics(sample(0, 0, 0, 0, 100));
  // The average starts at 0 and takes a tenth of the new sample: 0.1 * 100 = 10.
  EXPECT_EQ(g.ema_gas(), 10.0);
}

TEST(Stability, VolumeSpike) {
  StabilityGuardian g;
  for (int i = 0; i < 5; ++i) g.update_metrics(sample(0, 1000, 0));
  for (int i = 0; i < 4; ++i) g.update_metrics(sample(0, 1000, 1));
  EXPECT_EQ(g.volume_spike(), 0.0);  // nine samples
  g.update_metrics(sample(0, 1000, 0));
  EXPECT_EQ(g.volume_spike(), 0.3);  // 4 / 1 > 3
}

TEST(Stability, DetectorLevels) {
  struct Case {
    double ratio;
    double volume, gas, spam_low, spam_high;
  };
  // A ratio equal to a limit stays on the lower level: gas gives 0.8 at 21 but 0.5 at 20, volume
  // 0.9 at 12 but 0.6 at 10. The flag of spam_level lifts the top level from 0.4 to 0.9 and
  // changes nothing in the rows at 10 or below.
  for (const Case& c : std::vector<Case>{{21, 0.9, 0.8, 0.9, 0.4},
                                         {20, 0.9, 0.5, 0.9, 0.4},
                                         {12, 0.9, 0.5, 0.9, 0.4},
                                         {10, 0.6, 0.3, 0.4, 0.4},
                                         {5, 0.3, 0.0, 0.2, 0.2},
                                         {3, 0.0, 0.0, 0.0, 0.0}}) {
    EXPECT_EQ(StabilityGuardian::volume_level(c.ratio), c.volume) << c.ratio;
    EXPECT_EQ(StabilityGuardian::gas_level(c.ratio), c.gas) << c.ratio;
    EXPECT_EQ(StabilityGuardian::spam_level(c.ratio, true), c.spam_low) << c.ratio;
    EXPECT_EQ(StabilityGuardian::spam_level(c.ratio, false), c.spam_high) << c.ratio;
  }
  EXPECT_EQ(StabilityGuardian::congestion_level(0.96, 5001), 0.7);
  EXPECT_EQ(StabilityGuardian::congestion_level(0.96, 5000), 0.4);
  EXPECT_EQ(StabilityGuardian::congestion_level(0.9, 9000), 0.0);
}

TEST(Stability, HighestLevelsCombine) {
  double top = StabilityGuardian::combine(0.9, 0.8, 0.9, 0.7, 0.7);
  // 0.81 is neither the largest input nor the plain mean, which would be 0.8. Times 0.3 it becomes
  // the transaction modifier for these levels.
  EXPECT_EQ(top, 0.81);
  EXPECT_EQ(top * 0.3, 0.243);
}

TEST(Stability, SpamFloodFromSamples) {
  StabilityGuardian g;
  for (int i = 0; i < 40; ++i) g.update_metrics(sample(0.0, 50));
  for (int i = 0; i < 5; ++i) g.update_metrics(sample(4.0, 50));
  // The moving average follows the samples, so the mean of five stays near 2.4 times it.
  EXPECT_EQ(g.spam_flood(), 0.0);
}

TEST(Stability, SignalsFromSamples) {
  StabilityGuardian g;
  for (int i = 0; i < 95; ++i) g.update_metrics(sample(1, 1, 1, 1, 10, 6000, 0.99));
  for (int i = 0; i < 5; ++i) g.update_metrics(sample(100, 1, 100, 1, 10, 6000, 0.99));
  EXPECT_EQ(g.volume_spike(), 0.9);
  EXPECT_EQ(g.coordinated_activity(), 0.7);
  EXPECT_EQ(g.congestion_attack(), 0.7);
  // Gas and spam are read back from the guardian, so this checks how the five levels are combined,
  // not those two levels themselves.
  double expected = StabilityGuardian::combine(0.9, g.gas_manipulation(), g.spam_flood(), 0.7, 0.7);
  EXPECT_EQ(g.assess_network_risk(), expected);
  EXPECT_EQ(g.get_transaction_risk_modifier(), expected * 0.3);
}

TEST(Stability, CoordinatedByNewAccounts) {
  StabilityGuardian g;
  for (int i = 0; i < 51; ++i) g.record_new_account();
  for (int i = 0; i < 4; ++i) g.update_metrics(sample(5, 1000, 0, 1));
  EXPECT_EQ(g.coordinated_activity(), 0.0);  // four samples
  g.update_metrics(sample(5, 1000, 0, 1));
  // The signal needs more than 50 new accounts and at least five samples; h below stops at 50
  // accounts and stays at 0.
  EXPECT_EQ(g.coordinated_activity(), 0.5);
  StabilityGuardian h;
  for (int i = 0; i < 50; ++i) h.record_new_account();
  for (int i = 0; i < 5; ++i) h.update_metrics(sample(5, 1000, 0, 1));
  EXPECT_EQ(h.coordinated_activity(), 0.0);
}

TEST(Stability, CongestionThresholds) {
  StabilityGuardian g;
  for (double f : {0.9, 0.9, 0.9, 0.9, 0.95}) g.update_metrics(sample(0, 1000, 0, 0, 0, 1001, f));
  EXPECT_EQ(g.congestion_attack(), 0.4);
  StabilityGuardian h;
  for (int i = 0; i < 5; ++i) h.update_metrics(sample(0, 1000, 0, 0, 0, 1001, 0.9));
  EXPECT_EQ(h.congestion_attack(), 0.0);  // 0.9 is not above 0.9
}

TEST(Stability, FewerThanThreeSamplesKeepLevel) {
  StabilityGuardian g;
  g.update_metrics(sample());
  g.update_metrics(sample());
  EXPECT_EQ(g.assess_network_risk(), 0.0);
  auto s = g.get_stats();
  EXPECT_EQ(s.find("history_length")->as_int64(), 2);
}

}  // namespace
}  // namespace tessaron::ai
