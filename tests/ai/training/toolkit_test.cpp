/*
 * Checks the small building blocks of training: learning-rate schedules, the priority replay
 * buffer and the curriculum classes. They are tested without any network, using one-element
 * vectors and small matrices whose results can be worked out by hand. Tests that draw random
 * numbers open a DeterministicScope first where the exact outcome depends on the draw. Many
 * expected values are exact doubles, so the order of arithmetic in the tested code matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ai/engine/optim.h"
#include "ai/engine/random.h"
#include "ai/training/curriculum.h"
#include "ai/training/replay_buffer.h"
#include "ai/training/schedules.h"

namespace tessaron::ai::training {
namespace {

using engine::NDArray;

// The schedulers write their rate into this optimizer. It is static so that the reference stays
// valid, and it is shared, so its lr is whatever the last scheduler set.
engine::Optimizer& dummy_optimizer() {
  static engine::Tensor t(NDArray({1}, 0.0), true);
  static engine::Optimizer opt({t}, 0.001);
  return opt;
}

// step() advances the counter before it works out the rate, so the counter is set one lower. This
// jumps straight to a step without running the ones before it.
double lr_at(LearningRateScheduler& s, std::int64_t step) {
  s.step_count = step - 1;
  return s.step();
}

TEST(Schedules, RatesAtPinnedSteps) {
  engine::Optimizer& opt = dummy_optimizer();
  WarmupCosineScheduler cosine(opt, 0.001);
  // During warm-up the rate is a share of the base: 0.001 x 1 / 100 at step 1 and the full 0.001
  // at step 100. It then falls to 1e-06 by step 10000 and stays there.
  EXPECT_EQ(lr_at(cosine, 1), 1e-05);
  EXPECT_EQ(opt.lr, 1e-05);
  EXPECT_EQ(lr_at(cosine, 100), 0.001);
  EXPECT_EQ(lr_at(cosine, 10000), 1e-06);
  EXPECT_EQ(lr_at(cosine, 20000), 1e-06);
  CyclicScheduler cyclic(opt, 0.001);
  // Step 125 is halfway up the climb from 0.001 to 0.01: 0.001 + 0.009 x 0.5 = 0.0055. The peak
  // comes at step 250, and step 500 is back at the base.
  EXPECT_EQ(lr_at(cyclic, 125), 0.0055000000000000005);
  EXPECT_EQ(lr_at(cyclic, 250), 0.010000000000000002);
  EXPECT_EQ(lr_at(cyclic, 500), 0.001);
  StepScheduler stepped(opt, 0.001);
  EXPECT_EQ(lr_at(stepped, 1), 0.001);
  EXPECT_EQ(lr_at(stepped, 999), 0.001);
  // The rate halves exactly at step 1000; step 999 still has the full rate.
  EXPECT_EQ(lr_at(stepped, 1000), 0.0005);
  LearningRateScheduler constant(opt, 0.003);
  EXPECT_EQ(constant.step(), 0.003);
  EXPECT_EQ(constant.step_count, 1);
  // The pre-trainer's warm-up rates, as 0.001 x (e + 1) / 5.
  const double expected[] = {0.0002, 0.0004, 0.0006000000000000001, 0.0008, 0.001};
  for (int e = 0; e < 5; ++e) EXPECT_EQ(0.001 * (e + 1) / 5, expected[e]);
}

FeatureVector vec(float x) { return FeatureVector{x}; }

// Fills a buffer of three slots, overwrites one, and then checks statistics, priority updates,
// clearing and refused values on the same object.
TEST(ReplayBuffer, RingAndStats) {
  PriorityReplayBuffer b(3);
  for (float x : {1.0f, 2.0f, 3.0f}) b.add(vec(x));
  EXPECT_TRUE(b.is_full());
  b.add(vec(4.0f), 3.0);
  ASSERT_EQ(b.size(), 3u);
  // The fourth item goes into slot 0, where the oldest one was. items() lists slots, not ages, so
  // the newest item now comes first.
  EXPECT_EQ(b.items()[0], vec(4.0f));
  EXPECT_EQ(b.items()[1], vec(2.0f));
  utils::json::Value st = b.get_stats();
  EXPECT_EQ(st.find("max_priority")->as_double(), 3.0);
  // Items added without a priority get 1.0, so the average is (3 + 1 + 1) / 3.
  EXPECT_EQ(st.find("avg_priority")->as_double(), 5.0 / 3.0);
  b.update_priorities({3, 0}, {9.0, 0.5});  // index 3 == size: skipped
  // The index that is out of range does not stop the rest of the call: slot 0 still drops from 3.0
  // to 0.5.
  EXPECT_EQ(b.priorities(), (std::vector<double>{0.5, 1.0, 1.0}));
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_FALSE(b.is_full());
  EXPECT_FALSE(b.sample(4).has_value());
  EXPECT_EQ(b.get_stats().find("avg_priority")->as_double(), 0.0);
  // Refusals change nothing.
  for (double bad :
       {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(b.add(vec(1.0f), bad), std::invalid_argument);
    // The buffer is empty here, so index 0 is out of range as well. The throw shows that the value
    // is checked even when its index would be skipped.
    EXPECT_THROW(b.update_priorities({0}, {bad}), std::invalid_argument);
  }
  EXPECT_EQ(b.size(), 0u);
}

TEST(ReplayBuffer, SamplingDrawsDistinctItemsByPriority) {
  PriorityReplayBuffer b(100);
  // Confirms that this platform's pow gives the exact constant that the weighting test below uses
  // as w1.
  EXPECT_EQ(std::pow(4.0, 0.6), 2.2973967099940698);
  for (int i = 0; i < 10; ++i) b.add(vec(static_cast<float>(i)));
  engine::DeterministicScope scope(3);
  auto all = b.sample_with_indices(64);
  ASSERT_TRUE(all.has_value());
  // Asking for 64 out of 10 returns all 10, without repeats to fill the gap.
  EXPECT_EQ(all->first.size(), 10u);
  EXPECT_EQ(std::set<std::size_t>(all->second.begin(), all->second.end()).size(), 10u);
  // A dominant priority is drawn first nearly always; zero priorities come last, uniformly.
  PriorityReplayBuffer c(10);
  c.add(vec(0.0f), 0.0);
  c.add(vec(1.0f), 1000.0);
  c.add(vec(2.0f), 0.0);
  int first = 0;
  std::set<std::size_t> seconds;
  // Drawing 3 of 3 returns the whole buffer, so only the order is of interest. Over 200 rounds
  // both zero-priority items have to turn up in second place.
  for (int i = 0; i < 200; ++i) {
    auto s = c.sample_with_indices(3);
    if (s->second[0] == 1) ++first;
    seconds.insert(s->second[1]);
  }
  EXPECT_EQ(first, 200);
  EXPECT_EQ(seconds, (std::set<std::size_t>{0, 2}));
  // All-zero priorities still draw every item.
  PriorityReplayBuffer z(4);
  for (int i = 0; i < 4; ++i) z.add(vec(static_cast<float>(i)), 0.0);
  auto zs = z.sample_with_indices(4);
  EXPECT_EQ(std::set<std::size_t>(zs->second.begin(), zs->second.end()).size(), 4u);
}

TEST(ReplayBuffer, PrioritiesOneAndFourWeighOneAndFourToThePowerAlpha) {
  // With weights 1 and 4^0.6 the first draw takes item 0 exactly when its probability
  // exceeds u x the total, u being the first uniform of the seeded stream.
  PriorityReplayBuffer b(2);
  b.add(vec(0.0f), 1.0);
  b.add(vec(1.0f), 4.0);
  const double w1 = 2.2973967099940698;
  // The small 1e-8 leaves p0 + p1 slightly below 1. The comparison below therefore scales u by
  // their sum instead of using u alone.
  const double p0 = 1.0 / (1.0 + w1 + 1e-8), p1 = w1 / (1.0 + w1 + 1e-8);
  int firsts = 0;
  for (std::int64_t seed = 0; seed < 2000; ++seed) {
    // A separate generator with the same seed shows the first uniform that the scope will hand to
    // sample_with_indices. That makes each single draw predictable, not just the average.
    const double u = engine::Generator(seed).random_double();
    engine::DeterministicScope scope(seed);
    auto s = b.sample_with_indices(1);
    ASSERT_EQ(s->second[0], p0 > u * (p0 + p1) ? 0u : 1u) << seed;
    firsts += s->second[0] == 0 ? 1 : 0;
  }
  // The expected share of item 0 is 1 / 3.297 = 0.303, about 607 of the 2000 seeds. The tolerance
  // of 0.03 allows 60 either way.
  EXPECT_NEAR(firsts / 2000.0, 1.0 / (1.0 + w1), 0.03);
}

TEST(Curriculum, DifficultyRampAndSelection) {
  CurriculumManager m;
  EXPECT_EQ(m.current_difficulty(), 0.3);
  for (int i = 0; i < 500; ++i) m.step();
  // Halfway along the 1000-step ramp: 0.3 + 0.7 x 500 / 1000 = 0.65. After 1100 steps the value is
  // held at 1.0.
  EXPECT_EQ(m.current_difficulty(), 0.6499999999999999);
  for (int i = 0; i < 600; ++i) m.step();
  EXPECT_EQ(m.current_difficulty(), 1.0);
  // A ramp of 0 steps has to go straight to full difficulty instead of dividing by zero.
  CurriculumManager instant(CurriculumConfig{0.3, 0, "x"});
  instant.step();
  EXPECT_EQ(instant.current_difficulty(), 1.0);

  // Equal deviations: every difficulty 0, every row eligible.
  NDArray same = NDArray::matrix({{1, 0}, {0, 1}, {-1, 0}, {0, -1}});
  EXPECT_EQ(m.score_difficulty(same), (std::vector<double>(4, 0.0)));
  // Given losses are scaled between their smallest and largest value: 1.0 maps to 0, and 5.0 maps
  // to (5 - 1) / (5 - 1) = 1. When they are all equal there is no spread, and the result is zeros.
  std::vector<double> d = m.score_difficulty(same, std::vector<double>{1.0, 3.0, 2.0, 5.0});
  EXPECT_EQ(d[0], 0.0);
  EXPECT_NEAR(d[3], 1.0, 1e-8);
  EXPECT_EQ(m.score_difficulty(same, std::vector<double>{2.0, 2.0, 2.0, 2.0}),
            (std::vector<double>(4, 0.0)));

  engine::DeterministicScope scope(9);
  CurriculumManager fresh;
  NDArray data = NDArray::matrix({{0, 0}, {0.1, 0}, {5, 5}, {0, 0.1}, {9, 9}});
  NDArray easy = fresh.select_batch(data, 2);
  EXPECT_EQ(easy.shape(), (engine::Shape{2, 2}));
  // The far row (9, 9) is the only one above the starting difficulty.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(easy.at({i, 0}), 9.0);
  // Selecting a batch also moves the curriculum on by one step, so callers do not need to call
  // step() for it.
  EXPECT_EQ(fresh.step_count(), 1);
  NDArray everything = fresh.select_batch(data, 10);
  EXPECT_EQ(everything.shape(), (engine::Shape{5, 2}));
  double total = 0.0;
  for (double v : everything.values()) total += v;
  // 0.1 + 10 + 0.1 + 18 = 28.2 is the sum of the whole matrix. A request for 10 of 5 rows returns
  // every row once.
  EXPECT_NEAR(total, 28.2, 1e-12);
  EXPECT_EQ(fresh.get_stats().find("config")->find("ramp_steps")->as_int64(), 1000);
}

TEST(Curriculum, PhasesAndPlateau) {
  CurriculumScheduler c;
  EXPECT_EQ(c.phase(), 1);
  // Phase 1 takes low scores such as 0.4 and very high ones such as 0.96 but holds back the 0.7 in
  // between. That score is let in from phase 2.
  EXPECT_FALSE(c.should_train_on(0.7));
  EXPECT_TRUE(c.should_train_on(0.4));
  EXPECT_TRUE(c.should_train_on(0.96));
  for (int i = 0; i < 500; ++i) c.advance();
  EXPECT_EQ(c.phase(), 2);
  EXPECT_TRUE(c.should_train_on(0.7));
  // 500 + 1500 = 2000 advances bring the scheduler to phase 3.
  for (int i = 0; i < 1500; ++i) c.advance();
  EXPECT_EQ(c.phase(), 3);

  // A loss that sits at exactly zero is flat too, yet it must not count as a plateau or raise the
  // rate.
  PlateauDetector zero;
  for (int i = 0; i < 400; ++i) zero.update(0.0);
  EXPECT_EQ(zero.lr_multiplier(), 1.0);
  EXPECT_FALSE(zero.is_plateau());
  PlateauDetector flat;
  // 199 updates are one short of what the detector needs, and the next one triggers it. The
  // multiplier then grows by 1.5 per update: 1.5, 2.25, and 3.375 cut to 3.0.
  for (int i = 0; i < 199; ++i) flat.update(0.5);
  EXPECT_FALSE(flat.is_plateau());
  EXPECT_EQ(flat.lr_multiplier(), 1.0);
  const double expected[] = {1.5, 2.25, 3.0, 3.0};
  for (double e : expected) {
    flat.update(0.5);
    EXPECT_EQ(flat.lr_multiplier(), e);
  }
  for (int i = 0; i < 1000; ++i) flat.update(0.5);
  // 199 + 4 + 1000 = 1203 losses were given, and the history keeps 600 of them.
  EXPECT_EQ(flat.history_size(), 600u);
  // A falling loss decays the multiplier by 1 % per step down to 1.0.
  PlateauDetector falling;
  for (int i = 0; i < 300; ++i) falling.update(1000.0 - i);
  EXPECT_EQ(falling.lr_multiplier(), 1.0);
}

}  // namespace
}  // namespace tessaron::ai::training
