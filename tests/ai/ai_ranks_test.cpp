/*
 * Checks how validators climb and fall through the ranks as scores, uptime and active days
 * accumulate. Promotion is tried on each score or uptime update and moves one rank at most, while
 * demotion happens only when it is asked for. The last test runs the batch scoring call beside
 * single calls on random input and requires equal profiles. A manual clock supplies the days, so
 * each threshold can be met or missed exactly.
 */
#include "ai/ai_ranks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ai_test_util.h"
#include "utils/bytes.h"

namespace tessaron::ai {
namespace {

using testing::address;

constexpr double kDay = 86400.0;

// The validator is registered at the clock's starting time, so advancing the clock afterwards sets
// its active days directly. Members are initialised before the constructor body runs, so m and a
// are ready for that call.
struct RanksFixture {
  utils::ManualClock clock;
  AIRankManager m{clock};
  const crypto::Address a = address(1);
  RanksFixture() { m.register_validator(a); }
  // The accurate scores come first, so accuracy starts at 1 and falls to accurate / n on the last
  // call. A promotion can therefore come before the final score.
  void scores(int n, int accurate) {
    for (int i = 0; i < n; ++i) m.record_score(a, i < accurate);
  }
  const AIValidatorProfile& p() const { return *m.get_profile(a); }
};

TEST(AIRanks, PersianNamesAreExactUtf8) {
  // Comparing bytes instead of a literal catches a changed code point that looks the same on
  // screen.
  EXPECT_EQ(utils::to_hex(utils::Bytes(RANK_NAMES_FA[0].begin(), RANK_NAMES_FA[0].end())),
            "d8b3d8b1d8a8d8a7d8b2");
  EXPECT_EQ(rank_name_fa(AIRank::O7_GENERAL), "ژنرال");
  EXPECT_EQ(rank_name(AIRank::E4_STAFF_SGT), "E4_STAFF_SGT");
  EXPECT_EQ(reward_multiplier(AIRank::O5_COLONEL), 4.0);
}

TEST(AIRanks, PromotionNeedsEveryRequirement) {
  // The first row meets each requirement of the second rank exactly: 1000 scores, 70 % accuracy,
  // 24 hours and 7 days. Each later row lowers one value just below its minimum, so that
  // requirement alone must hold the promotion back.
  struct {
    int accurate;
    double uptime;
    double days;
    AIRank want;
  } cases[] = {
      {700, 24, 7, AIRank::E2_CORPORAL},
      {699, 24, 7, AIRank::E1_PRIVATE},
      {700, 23.9, 7, AIRank::E1_PRIVATE},
      {700, 24, 6.9, AIRank::E1_PRIVATE},  // 6 whole days
  };
  for (const auto& c : cases) {
    RanksFixture fx;
    fx.m.update_uptime(fx.a, c.uptime);
    fx.clock.advance(c.days * kDay);
    // The accurate scores come last, so the set completes on the final score.
    for (int i = 0; i < 1000; ++i) fx.m.record_score(fx.a, i >= 1000 - c.accurate);
    EXPECT_EQ(fx.p().rank, c.want) << c.accurate << " " << c.uptime << " " << c.days;
  }
  RanksFixture fx;
  fx.clock.advance(6.9 * kDay);
  // Active days are rounded down to whole days, so 6.9 days count as 6 and miss a minimum of 7.
  EXPECT_EQ(fx.p().days_active(fx.clock.wall()), 6);
  EXPECT_EQ(fx.m.profile_dict(fx.p()).find("days_active")->as_int64(), 6);
}

TEST(AIRanks, OneRankPerUpdate) {
  RanksFixture fx;
  fx.clock.advance(200 * kDay);
  fx.scores(200000, 200000);
  EXPECT_EQ(fx.p().rank, AIRank::E1_PRIVATE);  // uptime 0 holds every promotion
  // The scores and days already suffice for several ranks, yet this single update grants just one.
  fx.m.update_uptime(fx.a, 3000);
  EXPECT_EQ(fx.p().rank, AIRank::E2_CORPORAL);
  fx.m.record_score(fx.a, true);
  EXPECT_EQ(fx.p().rank, AIRank::E3_SERGEANT);
  // Sending the same hours again still counts as an update and lifts the validator to E4. The
  // score after it then reaches O1, which makes four promotions in all.
  fx.m.update_uptime(fx.a, 3000);
  fx.m.record_score(fx.a, true);
  EXPECT_EQ(fx.p().rank, AIRank::O1_LIEUTENANT);
  fx.m.record_score(fx.a, true);
  EXPECT_EQ(fx.p().rank, AIRank::O1_LIEUTENANT);  // O3 needs 500,000 scores
  EXPECT_EQ(fx.p().promotions, 4);
  fx.m.update_uptime(fx.a, 1);  // lowers the hours, never demotes
  EXPECT_EQ(fx.p().uptime_hours, 1.0);
  EXPECT_EQ(fx.p().rank, AIRank::O1_LIEUTENANT);
}

TEST(AIRanks, DemotionBelowNinetyPercentOfTheMinimum) {
  // Promoted on the first `first` scores, then scored on to an exact accuracy.
  struct {
    // In the first row (700 + 540) / 2000 is 0.62, below 0.9 x 0.7. In the third, (8000 + 6400) /
    // 20000 is 0.72, but 0.9 x 0.8 as doubles comes out slightly above 0.72, so the rank is lost.
    int first, first_accurate, more, more_accurate;
    AIRank promoted, want;
  } cases[] = {
      {1000, 700, 1000, 540, AIRank::E2_CORPORAL, AIRank::E1_PRIVATE},       // 0.62
      {1000, 700, 1000, 560, AIRank::E2_CORPORAL, AIRank::E2_CORPORAL},      // 0.63 = 0.9 x 0.7
      {10000, 8000, 10000, 6400, AIRank::E3_SERGEANT, AIRank::E2_CORPORAL},  // 0.72 < 0.72...01
      {10000, 8000, 10000, 6600, AIRank::E3_SERGEANT, AIRank::E3_SERGEANT},  // 0.73
  };
  for (const auto& c : cases) {
    RanksFixture fx;
    fx.clock.advance(40 * kDay);
    fx.m.update_uptime(fx.a, 200);
    fx.scores(c.first, c.first_accurate);
    fx.scores(c.more, c.more_accurate);
    // Recording scores never demotes: the rank holds here although accuracy has already dropped,
    // and changes only in the explicit check below.
    ASSERT_EQ(fx.p().rank, c.promoted);
    fx.m.check_demotion(fx.a);
    EXPECT_EQ(fx.p().rank, c.want) << fx.p().accuracy();
    // A demotion takes one rank and is counted once, and a profile that keeps its rank must show
    // no count.
    EXPECT_EQ(fx.p().demotions, c.want == c.promoted ? 0 : 1);
  }
  RanksFixture fx;
  fx.m.check_demotion(fx.a);  // E1 stays
  EXPECT_EQ(fx.p().rank, AIRank::E1_PRIVATE);
  EXPECT_EQ(fx.p().demotions, 0);
}

TEST(AIRanks, UnregisteredAddressesAreIgnored) {
  RanksFixture fx;
  // Each call must leave an unknown address unknown. Creating a profile on the way would show in
  // the lookup and in the total below.
  fx.m.record_score(address(2), true);
  fx.m.update_uptime(address(2), 5);
  fx.m.check_demotion(address(2));
  EXPECT_EQ(fx.m.get_profile(address(2)), nullptr);
  EXPECT_EQ(fx.m.total_validators(), 1u);
  EXPECT_EQ(fx.p().total_scored, 0);
}

TEST(AIRanks, StatsListEveryRank) {
  RanksFixture fx;
  fx.m.register_validator(address(2));
  const utils::json::Object s = fx.m.get_stats();
  EXPECT_EQ(s.find("total_validators")->as_int64(), 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.find("rank_distribution")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"E1_PRIVATE", "E2_CORPORAL", "E3_SERGEANT", "E4_STAFF_SGT",
                                      "O1_LIEUTENANT", "O3_CAPTAIN", "O5_COLONEL", "O7_GENERAL"}));
  EXPECT_EQ(s.find("rank_distribution")->find("E1_PRIVATE")->as_int64(), 2);
  // Ranks without holders are still listed with 0, so readers of the statistics find every key.
  EXPECT_EQ(s.find("rank_distribution")->find("O7_GENERAL")->as_int64(), 0);
  keys.clear();
  for (const auto& [k, v] : fx.m.profile_dict(fx.p())) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"address", "rank", "rank_name", "rank_name_fa",
                                      "total_scored", "accuracy", "uptime_hours", "days_active",
                                      "reward_multiplier", "promotions", "demotions"}));
  EXPECT_EQ(fx.m.get_by_rank(AIRank::E1_PRIVATE).size(), 2u);
  EXPECT_TRUE(fx.m.get_generals().empty());
}

// record_scores against the loop it replaces, on batches that cross promotion thresholds.
TEST(AIRanks, RecordScoresEqualsTheLoop) {
  // The fixed seed repeats the same batches on each run, so a reported round number is enough to
  // reproduce a failure.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    utils::ManualClock clock;
    // Both managers read the same clock and receive identical calls until the batches start, so a
    // later difference can come only from the batch call.
    AIRankManager batch(clock);
    AIRankManager loop(clock);
    std::vector<crypto::Address> registered;
    for (std::uint32_t i = 0; i < 6; ++i) registered.push_back(address(i));
    for (auto* m : {&batch, &loop}) {
      for (const auto& a : registered) m->register_validator(a);
    }
    clock.advance(static_cast<double>(rng() % 120) * kDay);
    for (const auto& a : registered) {
      const double hours = static_cast<double>(rng() % 400);
      batch.update_uptime(a, hours);
      loop.update_uptime(a, hours);
    }
    // Bring some profiles near a threshold first, with the loop in both.
    for (const auto& a : registered) {
      // Most rounds warm up with at most 1199 scores, around the first threshold of 1000. Every
      // third round multiplies by 8 and reaches up to 9592, so the batches can carry a profile
      // past 10,000.
      const int warm = static_cast<int>(rng() % 1200) * (round % 3 == 0 ? 8 : 1);
      for (int i = 0; i < warm; ++i) {
        const bool f = rng() % 10 < 8;
        batch.record_score(a, f);
        loop.record_score(a, f);
      }
    }
    for (int block = 0; block < 5; ++block) {
      std::vector<crypto::Address> addrs;
      // The address list can be empty, and so can the flags below. The batch call must then change
      // nothing, as the loop does.
      const int n = static_cast<int>(rng() % 9);
      for (int i = 0; i < n; ++i) {
        // Registered, repeated and unregistered addresses.
        addrs.push_back(rng() % 4 == 0 ? address(1000 + static_cast<std::uint32_t>(rng() % 5))
                                       : registered[rng() % registered.size()]);
      }
      std::vector<bool> flags(rng() % 3000);
      const int accuracy = static_cast<int>(rng() % 11);
      for (std::size_t i = 0; i < flags.size(); ++i)
        flags[i] = static_cast<int>(rng() % 10) < accuracy;
      const double now = clock.wall() + static_cast<double>(block);
      batch.record_scores(addrs, flags, now);
      // This is the order the batch must reproduce: every address gets the first flag before any
      // gets the second, and an address listed twice is scored twice per flag.
      for (bool f : flags) {
        for (const auto& a : addrs) loop.record_score(a, f, now);
      }
    }
    for (const auto& a : registered) {
      const AIValidatorProfile& x = *batch.get_profile(a);
      const AIValidatorProfile& y = *loop.get_profile(a);
      ASSERT_EQ(x.rank, y.rank) << round;
      ASSERT_EQ(x.total_scored, y.total_scored) << round;
      ASSERT_EQ(x.accurate_scores, y.accurate_scores) << round;
      ASSERT_EQ(x.promotions, y.promotions) << round;
      // Activity time must match too, including for profiles that a block did not touch.
      ASSERT_EQ(x.last_active, y.last_active) << round;
    }
    EXPECT_EQ(batch.total_validators(), registered.size());
  }
}

}  // namespace
}  // namespace tessaron::ai
