/*
 * Exercises trust scoring: block and token events add points under a daily cap of 50, penalties
 * and decay subtract them, and the score decides level and mining multiplier. Most tests feed a
 * TrustManager events with explicit times, then read back the stored profiles, the stats and the
 * leaderboard. Event times drive the stored state, while the manager's clock matters only for
 * reads such as today's gains or the profile of an unknown address. That split is what lets two
 * nodes replay the same blocks at different wall times and agree.
 */
#include "core/trust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;

constexpr double kTrustT0 = 1750000000.0;  // inside UTC day 20254, which ends at 1750032000
constexpr double kDay = 86400.0;

// Puts n big-endian into the last four bytes, so the hex form ends in n's eight digits. The
// leaderboard test relies on this when it tells addresses apart by their last four characters.
crypto::Address trust_addr(std::uint32_t n) {
  crypto::Address a;
  a[0] = 0xa0;
  a[16] = static_cast<std::uint8_t>(n >> 24);
  a[17] = static_cast<std::uint8_t>(n >> 16);
  a[18] = static_cast<std::uint8_t>(n >> 8);
  a[19] = static_cast<std::uint8_t>(n);
  return a;
}

// `points` awards of one point each, 50 per day from `start`, so the score reaches `points`.
double mine_to(TrustManager& m, const crypto::Address& a, int points, double start = kTrustT0) {
  // Returns the time of the last award, so callers can place later events after it: 120 points
  // step a day at i = 50 and i = 100 and return start + 2 days. With 0 points no event is sent, so
  // no profile is stored. The address must have no gains yet on the days used, or the cap cuts the
  // score short.
  double t = start;
  for (int i = 0; i < points; ++i) {
    if (i > 0 && i % 50 == 0) t += kDay;
    m.on_block_mined(a, t);
  }
  return t;
}

TEST(TrustLevels, ThresholdsAndMultipliers) {
  // Scores on both sides of a threshold (99 and 100, 499 and 500, 9999 and 10000) show that a
  // level begins exactly at its threshold.
  struct Case {
    std::int64_t score;
    const char* name;
    double multiplier;
  } cases[] = {{0, "NEWCOMER", 1.0},   {99, "NEWCOMER", 1.0}, {100, "MEMBER", 1.1},
               {499, "MEMBER", 1.1},   {500, "TRUSTED", 1.3}, {2000, "VETERAN", 1.6},
               {9999, "VETERAN", 1.6}, {10000, "LEGEND", 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    const TrustLevel level = trust_level_for(c.score);
    EXPECT_EQ(trust_level_name(level), c.name);
    EXPECT_EQ(trust_level_multiplier(level), c.multiplier);
  }
}

// The fraction of a second is dropped before dividing: 1750031999.9 counts as 1750031999, the last
// second of day 20254, and one tenth of a second later day 20255 begins. NaN, infinity and times
// too large are refused, not converted.
TEST(TrustDay, WholeSecondsOverADay) {
  EXPECT_EQ(trust_day(1750031999.9), 20254);
  EXPECT_EQ(trust_day(1750032000.0), 20255);
  EXPECT_EQ(trust_day(0.5), 0);
  for (double bad : {std::nan(""), 1.0 / 0.0, 2e15}) {
    EXPECT_THROW(trust_day(bad), std::invalid_argument);
  }
}

TEST(Trust, DailyCapFollowsBlockTime) {
  // The clock stands at the time of the last of the 60 blocks, 59 * 12 = 708 seconds in, so the
  // daily gains read below belong to the same UTC day as the blocks.
  utils::ManualClock clock(kTrustT0 + 708);
  TrustManager m(clock);
  const crypto::Address a = trust_addr(1);
  for (int i = 0; i < 60; ++i) m.on_block_mined(a, kTrustT0 + 12.0 * i);
  EXPECT_EQ(m.get_score(a), 50);
  EXPECT_EQ(m.find(a)->blocks_mined, 60);
  EXPECT_EQ(m.get_daily_gains(a), 50);
  EXPECT_EQ(m.get_stats().at("total_score_awarded"), json::Value(50));
  // A capped-out award counts the block but leaves the score and the last activity.
  m.on_block_mined(a, 1750031999.9);
  EXPECT_EQ(m.get_score(a), 50);
  EXPECT_EQ(m.find(a)->blocks_mined, 61);
  // The 50th block, i = 49, was the last to earn a point, so the activity time stays at 588
  // seconds although later blocks were counted.
  EXPECT_EQ(m.find(a)->last_active, kTrustT0 + 12.0 * 49);
  m.on_block_mined(a, 1750032000.0);
  EXPECT_EQ(m.get_score(a), 51);
  // The clock still stands in day 20254 while the gains record has moved on to day 20255, hence
  // the 0 that follows; once the clock reaches the new day, the same record reads 1.
  EXPECT_EQ(m.find(a)->last_active, 1750032000.0);
  // Today's gains are read by the clock: a record of another day counts 0.
  EXPECT_EQ(m.get_daily_gains(a), 0);
  clock.set_wall(1750032000.0);
  EXPECT_EQ(m.get_daily_gains(a), 1);
}

TEST(Trust, TokenCreatedTakesWhatTheCapLeaves) {
  TrustManager m;
  const crypto::Address a = trust_addr(2);
  // The 48 blocks leave 2 of the day's 50 points, and the token's award fills exactly those. The
  // awarded total counts points granted after the cap, so it too stops at 50.
  for (int i = 0; i < 48; ++i) m.on_block_mined(a, kTrustT0 + i);
  m.on_token_created(a, kTrustT0 + 100);
  EXPECT_EQ(m.get_score(a), 50);
  EXPECT_EQ(m.find(a)->tokens_created, 1);
  EXPECT_EQ(m.get_stats().at("total_score_awarded"), json::Value(50));
}

TEST(Trust, PenaltiesFloorTheScoreButCountInFull) {
  TrustManager m;
  const crypto::Address a = trust_addr(3);
  // A score of 15 is less than the 20 point penalty, so the score stops at 0 while the penalty
  // total still grows by 20. Unlike a capped-out award, the penalty moves the last activity.
  mine_to(m, a, 15);
  m.on_suspicious_tx(a, kTrustT0 + 500);
  EXPECT_EQ(m.get_score(a), 0);
  EXPECT_EQ(m.find(a)->penalties_received, 1);
  EXPECT_EQ(m.find(a)->last_active, kTrustT0 + 500);
  EXPECT_EQ(m.get_stats().at("total_penalties"), json::Value(20));

  // The score is already 0 here, so these events show up only in the totals: 20, then 30, 80 and
  // 85.
  struct Case {
    void (TrustManager::*event)(const crypto::Address&, double);
    std::int64_t points;
  } cases[] = {{&TrustManager::on_quarantined_tx, 10},
               {&TrustManager::on_slashed, 50},
               {&TrustManager::on_spam_detected, 5}};
  std::int64_t total = 20;
  for (const Case& c : cases) {
    (m.*c.event)(a, kTrustT0 + 600);
    total += c.points;
    EXPECT_EQ(m.get_stats().at("total_penalties"), json::Value(total));
  }
  EXPECT_EQ(m.find(a)->penalties_received, 4);
}

TEST(Trust, LevelFollowsEveryChange) {
  TrustManager m;
  const crypto::Address a = trust_addr(4);
  // 100 points take two days under the cap, and t is the time of the last award. The penalty of 10
  // then brings the score to 90, below the MEMBER threshold, and level, multiplier and
  // distribution must all follow.
  const double t = mine_to(m, a, 100);
  EXPECT_EQ(m.get_level(a), TrustLevel::MEMBER);
  EXPECT_EQ(m.get_mining_multiplier(a), 1.1);
  m.on_quarantined_tx(a, t + 1);
  EXPECT_EQ(m.get_score(a), 90);
  EXPECT_EQ(m.get_level(a), TrustLevel::NEWCOMER);
  EXPECT_EQ(m.get_mining_multiplier(a), 1.0);
  const json::Object levels = m.get_stats().at("level_distribution").as_object();
  EXPECT_EQ(levels.at("NEWCOMER"), json::Value(1));
  EXPECT_EQ(levels.at("MEMBER"), json::Value(0));
}

TEST(Trust, DecaySubtractsAgainForTheWholeTime) {
  TrustManager m;
  const crypto::Address a = trust_addr(5);
  mine_to(m, a, 10);
  const double last = m.find(a)->last_active;
  EXPECT_EQ(m.apply_decay(a, last + 29.9 * kDay), 10);  // not a full period yet
  // 65 days hold two full decay periods, so two points go. Decay leaves last_active alone, so a
  // second call at the same time counts the same two periods again: 10, 8, 6. Callers therefore
  // decide how often a profile decays.
  EXPECT_EQ(m.apply_decay(a, last + 65 * kDay), 8);
  EXPECT_EQ(m.apply_decay(a, last + 65 * kDay), 6);
  EXPECT_EQ(m.find(a)->last_active, last);
  EXPECT_EQ(m.get_stats().at("average_score"), json::Value(6.0));

  // A profile whose last activity was left at its default does not decay, however late the time
  // given.
  TrustProfile never_active;
  never_active.score = 7;
  EXPECT_EQ(never_active.apply_decay(kTrustT0 + 1e9), 7);
  TrustProfile far;
  far.score = 3;
  far.last_active = 1.0;
  // The elapsed periods far outnumber the 3 points, and the score stops at 0 instead of going
  // negative.
  EXPECT_EQ(far.apply_decay(1e15), 0);
}

TEST(Trust, ReadsStoreNothing) {
  utils::ManualClock clock(kTrustT0 + 42);
  TrustManager m(clock);
  const crypto::Address a = trust_addr(6);
  EXPECT_EQ(m.get_score(a), 0);
  EXPECT_EQ(m.get_level(a), TrustLevel::NEWCOMER);
  EXPECT_EQ(m.get_daily_gains(a), 0);
  EXPECT_EQ(m.apply_decay(a, kTrustT0 + 1e8), 0);
  // An unknown address yields a temporary profile stamped with the manager's clock. The lookup and
  // size checks after it show that neither this call nor the reads and the decay above left an
  // entry behind.
  const TrustProfile fresh = m.get_profile(a);
  EXPECT_EQ(fresh.address, a);
  EXPECT_EQ(fresh.created_at, kTrustT0 + 42);
  EXPECT_EQ(fresh.last_active, kTrustT0 + 42);
  EXPECT_EQ(m.find(a), nullptr);
  EXPECT_EQ(m.size(), 0u);
  const json::Object stats = m.get_stats();
  EXPECT_EQ(stats.at("total_profiles"), json::Value(0));
  // Without profiles the average is the integer 0 and every level counts 0.
  EXPECT_TRUE(stats.at("average_score").is_int());
  EXPECT_EQ(stats.at("average_score"), json::Value(0));
  for (const auto& [name, count] : stats.at("level_distribution").as_object()) {
    EXPECT_EQ(count, json::Value(0)) << name;
  }
  EXPECT_TRUE(m.get_leaderboard().empty());
}

TEST(Trust, AverageScoreRoundsTheExactQuotientHalfToEven) {
  // 1/8 is exactly 0.125, a true tie, and goes to the even 0.12. 1/40 and 3/40 only look like
  // ties: as doubles they lie just above 0.025 and just below 0.075, so they give 0.03 and 0.07.
  // Scaling by 100 before rounding could lose that difference.
  struct Case {
    int profiles;
    int points;  // awarded to the first profile
    double average;
  } cases[] = {{8, 1, 0.12}, {40, 1, 0.03}, {40, 3, 0.07}, {3, 2, 0.67}, {1, 5, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.points) + " over " + std::to_string(c.profiles));
    TrustManager m;
    mine_to(m, trust_addr(0), c.points);
    // A penalty on a new address stores a profile with score 0, which enlarges the divisor without
    // changing the sum.
    for (int i = 1; i < c.profiles; ++i) m.on_spam_detected(trust_addr(i), kTrustT0);
    const json::Value average = m.get_stats().at("average_score");
    ASSERT_TRUE(average.is_double());
    EXPECT_EQ(average.as_double(), c.average);
  }
}

TEST(Trust, StatsForm) {
  TrustManager m;
  m.on_block_mined(trust_addr(1), kTrustT0);
  // The text form lists keys alphabetically, while iterating the object gives them in insertion
  // order; the two checks here pin both orders.
  EXPECT_EQ(json::to_json(m.get_stats()),
            "{\"average_score\": 1.0, \"daily_cap\": 50, \"level_distribution\": {\"LEGEND\": 0, "
            "\"MEMBER\": 0, \"NEWCOMER\": 1, \"TRUSTED\": 0, \"VETERAN\": 0}, "
            "\"multiplier_range\": {\"max\": 2.0, \"min\": 1.0}, \"total_penalties\": 0, "
            "\"total_profiles\": 1, \"total_score_awarded\": 1}");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.get_stats()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "total_profiles", "total_score_awarded", "total_penalties", "average_score",
                      "level_distribution", "daily_cap", "multiplier_range"}));
}

TEST(Trust, SameBlocksAtOtherWallTimesGiveEqualProfiles) {
  utils::ManualClock live(kTrustT0);
  // This clock starts three days ahead and gains only 14.4 seconds over the whole run. The
  // profiles compared below include created_at and last_active, so they match only if stored times
  // come from the events and not from the clock.
  utils::ManualClock syncing(kTrustT0 + 3 * kDay);
  TrustManager a(live);
  TrustManager b(syncing);
  for (int block = 0; block < 2 * 7200; ++block) {  // two days of 12-second blocks
    const double t = kTrustT0 + 12.0 * block;
    live.set_wall(t);
    syncing.advance(0.001);
    for (TrustManager* m : {&a, &b}) {
      m->on_block_mined(trust_addr(block % 3), t);
      if (block % 50 == 0) m->on_suspicious_tx(trust_addr(7), t);
    }
  }
  // The run starts 54400 seconds into a UTC day, so its 48 hours touch three days. This address
  // mines every third block, far more than 50 a day, and so reaches the cap on all three: 3 * 50.
  EXPECT_EQ(a.get_score(trust_addr(0)), 150);  // three UTC days touched
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a.profiles()[i].to_dict(), b.profiles()[i].to_dict());
  }
  EXPECT_EQ(a.get_stats(), b.get_stats());
}

TEST(Trust, LeaderboardIsStableAndCounted) {
  TrustManager m;
  // Scores 5, 9, 5, 9, 1, 0 in storage order.
  const int scores[] = {5, 9, 5, 9, 1, 0};
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Mining 0 points would store nothing, so a penalty creates the profile that holds score 0.
    if (scores[i] == 0) m.on_spam_detected(trust_addr(i), kTrustT0);
    mine_to(m, trust_addr(i), scores[i]);
  }
  const auto order = [&](std::int64_t count) {
    std::vector<std::string> out;
    for (const json::Value& p : m.get_leaderboard(count)) {
      // An address is 40 hex digits, so this keeps the last four.
      out.push_back(p.find("address")->as_string().substr(36));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Equal scores keep storage order: 0001 before 0003, and 0000 before 0002.
  EXPECT_EQ(order(20), (V{"0001", "0003", "0000", "0002", "0004", "0005"}));
  EXPECT_EQ(order(3), (V{"0001", "0003", "0000"}));
  EXPECT_EQ(order(1), (V{"0001"}));
  EXPECT_EQ(order(0), V{});
  // A negative count drops that many from the end: 6 - 2 leaves the first four. Dropping all six
  // or more gives an empty list.
  EXPECT_EQ(order(-2), (V{"0001", "0003", "0000", "0002"}));
  EXPECT_EQ(order(-6), V{});
  EXPECT_EQ(order(-100), V{});
}

TEST(Trust, LeaderboardMatchesAStableSortOnRandomScores) {
  std::mt19937_64 rng(7);
  TrustManager m;
  for (std::uint32_t i = 0; i < 400; ++i) {
    // Only eight different scores over 400 profiles make long runs of ties, so an unstable
    // selection would show up against the stable sort.
    const int points = static_cast<int>(rng() % 8);
    if (points == 0) m.on_spam_detected(trust_addr(i), kTrustT0);
    mine_to(m, trust_addr(i), points);
  }
  std::vector<TrustProfile> sorted = m.profiles();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TrustProfile& a, const TrustProfile& b) { return a.score > b.score; });
  for (std::int64_t count : {1, 7, 20, 399, 400, 401, -1, -399}) {
    SCOPED_TRACE(count);
    const json::Array board = m.get_leaderboard(count);
    // Counts above 400 are cut to 400, and negative ones leave 400 + count entries: -1 gives 399
    // and -399 gives 1.
    const std::size_t n = count >= 0 ? std::min<std::size_t>(count, 400) : 400 + count;
    ASSERT_EQ(board.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(board[i], json::Value(sorted[i].to_dict()));
  }
}

// The running totals behind get_stats equal a recount of the stored profiles.
TEST(Trust, RunningTotalsEqualARecount) {
  std::mt19937_64 rng(11);
  TrustManager m;
  std::int64_t penalties = 0;
  double t = kTrustT0;
  for (int step = 0; step < 20000; ++step) {
    const crypto::Address a = trust_addr(static_cast<std::uint32_t>(rng() % 60));
    // Time only moves forward, by up to 3999 seconds a step, so the run crosses many day
    // boundaries and the cap is reset along the way.
    t += static_cast<double>(rng() % 4000);
    switch (rng() % 8) {
      case 0:
        m.on_suspicious_tx(a, t);
        penalties += 20;
        break;
      case 1:
        m.on_slashed(a, t);
        penalties += 50;
        break;
      case 2:
        // Decay lowers scores but is not a penalty, so the expected penalty total stays as it is.
        // The address may not be stored yet, in which case no profile appears.
        m.apply_decay(a, t + static_cast<double>(rng() % 200) * kDay);
        break;
      case 3:
        m.on_token_created(a, t);
        break;
      default:
        m.on_block_mined(a, t);
    }
    // The recount runs after each 1000 steps, which walks the profiles 20 times in all instead of
    // at every step.
    if (step % 1000 != 999) continue;
    std::int64_t sum = 0;
    std::int64_t levels[kTrustLevelCount] = {};
    for (const TrustProfile& p : m.profiles()) {
      sum += p.score;
      // The level is stored beside the score, so a change that updates one without the other is
      // caught here.
      ASSERT_EQ(p.level, trust_level_for(p.score));
      ++levels[static_cast<std::size_t>(p.level)];
    }
    const json::Object stats = m.get_stats();
    EXPECT_EQ(stats.at("total_penalties"), json::Value(penalties));
    EXPECT_EQ(stats.at("average_score"),
              json::Value(utils::round_half_even(
                  utils::quotient_to_double(sum, static_cast<std::int64_t>(m.size())), 2)));
    for (std::size_t i = 0; i < kTrustLevelCount; ++i) {
      EXPECT_EQ(stats.at("level_distribution")
                    .as_object()
                    .at(trust_level_name(static_cast<TrustLevel>(i))),
                json::Value(levels[i]));
    }
  }
}

TEST(TrustProfile, ObjectFormRoundTrips) {
  TrustProfile p;
  p.address = trust_addr(9);
  p.score = 2100;
  p.level = TrustLevel::VETERAN;
  // The counters all differ, so two fields swapped in writing or reading would change the result.
  p.blocks_mined = 3;
  p.games_completed = 4;
  p.dao_votes = 5;
  p.tokens_created = 6;
  p.penalties_received = 7;
  p.last_active = kTrustT0 + 0.5;
  p.created_at = kTrustT0;
  const json::Object form = p.to_dict();
  EXPECT_EQ(json::to_json_compact(form),
            "{\"address\":\"a0000000000000000000000000000000"
            "00000009\",\"score\":2100,"
            "\"level\":\"VETERAN\",\"level_value\":3,\"mining_multiplier\":1.6,"
            "\"blocks_mined\":3,\"games_completed\":4,\"dao_votes\":5,\"tokens_created\":6,"
            "\"penalties_received\":7,\"last_active\":1750000000.5,\"created_at\":1750000000.0}");
  EXPECT_EQ(TrustProfile::from_dict(form).to_dict(), form);

  // The level is taken as stored, the rest defaults.
  const TrustProfile sparse = TrustProfile::from_dict(
      json::Object{{"address", "a000000000000000000000000000000000000009"}, {"level_value", 4}});
  // Level 4 stands beside a score of 0, which shows that reading does not recompute the level from
  // the score.
  EXPECT_EQ(sparse.level, TrustLevel::LEGEND);
  EXPECT_EQ(sparse.score, 0);
  EXPECT_EQ(sparse.created_at, 0.0);

  // Refused in turn: a missing address, a short one, a level value one past LEGEND (4), a negative
  // score, a time that is not a number, and a value that is not an object.
  for (const json::Value& bad : {
           json::Value(json::Object{}),
           json::Value(json::Object{{"address", "a0"}}),
           json::Value(json::Object{{"address", "a000000000000000000000000000000000000009"},
                                    {"level_value", 5}}),
           json::Value(json::Object{{"address", "a000000000000000000000000000000000000009"},
                                    {"score", -1}}),
           json::Value(json::Object{{"address", "a000000000000000000000000000000000000009"},
                                    {"last_active", "soon"}}),
           json::Value("profile"),
       }) {
    EXPECT_THROW(TrustProfile::from_dict(bad), std::invalid_argument) << json::to_json(bad);
  }
}

TEST(Trust, BadEventTimesAreRefusedBeforeAnythingIsStored) {
  TrustManager m;
  // The time has to be checked before the profile is created; otherwise a refused first event
  // would leave an empty profile that counts in the average and the level distribution.
  EXPECT_THROW(m.on_block_mined(trust_addr(1), std::nan("")), std::invalid_argument);
  EXPECT_THROW(m.on_suspicious_tx(trust_addr(1), 1.0 / 0.0), std::invalid_argument);
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace tessaron::core
