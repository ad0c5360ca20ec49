/*
 * Checks the per-address limits at their edges: the one-second burst, the sustained minute, the
 * day, the ban after repeated refusals and the cap on tracked addresses. Time moves only when a
 * test advances the manual clock, so a window can be probed a millisecond before and after it
 * ends.
 */
#include "rpc/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tessaron::rpc {
namespace {

struct Strict {
  utils::ManualClock clock;
  RateLimiter limiter{RateLimiterOptions{}, clock};
  // n requests from the address, evenly over `seconds`; the admitted count.
  int burst(int n, double seconds = 0.0, std::string_view who = "1.1.1.1") {
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      admitted += limiter.is_allowed(who) ? 1 : 0;
      // Moves on after every request, refused or not: burst(500, 50.0) sends one each 0.1 s and
      // ends at 50 s, while zero seconds puts them all in one instant.
      clock.advance(seconds / n);
    }
    return admitted;
  }
};

TEST(RateLimiter, BurstLimitIsExact) {
  Strict s;
  EXPECT_EQ(s.burst(100), 100);
  EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
  EXPECT_TRUE(s.limiter.is_allowed("2.2.2.2"));
  s.clock.advance(0.999);
  EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));  // the 100th newest is still inside
  s.clock.advance(0.002);
  EXPECT_TRUE(s.limiter.is_allowed("1.1.1.1"));
}

TEST(RateLimiter, TenthRefusalBansWithoutCountingThenStartsAgain) {
  Strict s;
  test::LogCapture logs;
  s.burst(100);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
  EXPECT_EQ(s.limiter.banned(), 0u);
  EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));  // the tenth refusal bans
  EXPECT_EQ(s.limiter.banned(), 1u);
  EXPECT_TRUE(logs.contains("IP 1.1.1.1 banned for 15 min (repeated rate limit violations)"));
  // The ban lasts 900 seconds from the tenth refusal. The 50 calls at 899 s are refused without
  // adding to the count, and at 900.5 s the address starts afresh.
  s.clock.advance(899.0);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
  s.clock.advance(1.5);
  // After the ban: a fresh count, so nine refusals do not ban again.
  EXPECT_EQ(s.burst(100), 100);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
  EXPECT_EQ(s.limiter.banned(), 0u);
}

TEST(RateLimiter, ViolationsFarApartStillAddUp) {
  Strict s;
  for (int round = 0; round < 10; ++round) {
    s.burst(100);
    EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
    s.clock.advance(3600.0);  // an hour between refusals
  }
  // The clock is already an hour past the tenth refusal, longer than a ban lasts, yet it is still
  // counted. Time alone does not lower banned(); in the test above it was back to 0 after the
  // address had called again.
  EXPECT_EQ(s.limiter.banned(), 1u);
}

TEST(RateLimiter, SustainedLimitPerMinute) {
  Strict s;
  EXPECT_EQ(s.burst(500, 50.0), 500);  // 10 per second
  EXPECT_FALSE(s.limiter.is_allowed("1.1.1.1"));
  // At 50 s all 500 admissions were inside the minute; at 60.5 s those from the first half second
  // have left it.
  s.clock.set_monotonic(s.clock.monotonic() + 10.5);  // the first admission leaves the window
  EXPECT_TRUE(s.limiter.is_allowed("1.1.1.1"));
}

TEST(RateLimiter, DailyLimitCountsMinuteBuckets) {
  utils::ManualClock clock(0.0, 6000.0);  // minute aligned
  RateLimiter limiter(RateLimiterOptions{.max_requests = 1000, .max_daily = 1000}, clock);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(limiter.is_allowed("d"));
    if (i % 5 == 4) clock.advance(1.0);  // 5 per second keeps burst and sustained quiet
  }
  // The 1000 requests took 200 seconds, the last at 6199. At 6260 the burst and minute windows are
  // empty, so only the daily limit can refuse. A day after the start, the first minute's 300
  // requests drop out together.
  clock.advance(60.0);
  EXPECT_FALSE(limiter.is_allowed("d"));
  clock.set_monotonic(6000.0 + 86400.0);  // the first minute's bucket is one day old
  EXPECT_TRUE(limiter.is_allowed("d"));
}

TEST(RateLimiter, RelaxedModeNeverBans) {
  utils::ManualClock clock;
  RateLimiter limiter(RateLimiterOptions{.max_requests = 10000,
                                         .max_daily = 10000000,
                                         .ban_enabled = false,
                                         .sustained_limit = 50000},
                      clock);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(limiter.is_allowed("x"));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.is_allowed("x"));
  EXPECT_EQ(limiter.banned(), 0u);
  clock.advance(1.01);
  EXPECT_TRUE(limiter.is_allowed("x"));
}

TEST(RateLimiter, TableStaysAtItsCapAndKeepsBans) {
  utils::ManualClock clock;
  RateLimiter limiter(RateLimiterOptions{.max_addresses = 1000}, clock);
  for (int i = 0; i < 100; ++i) limiter.is_allowed("banned");
  for (int i = 0; i < 10; ++i) limiter.is_allowed("banned");
  ASSERT_EQ(limiter.banned(), 1u);
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_TRUE(limiter.is_allowed(std::to_string(i)));
    if (i % 1000 == 0) clock.advance(0.001);
  }
  EXPECT_EQ(limiter.tracked(), 1000u);
  // Only about a second has passed, so the ban still runs. Had the million newcomers pushed it
  // out, this address would look new and be admitted.
  EXPECT_FALSE(limiter.is_allowed("banned"));
}

TEST(RateLimiter, CleanupDropsQuietAddresses) {
  utils::ManualClock clock;
  RateLimiter limiter(RateLimiterOptions{}, clock);
  for (int i = 0; i < 50; ++i) limiter.is_allowed("q" + std::to_string(i));
  // A day plus just over a minute, so that even the last minute bucket of the old addresses has
  // expired.
  clock.advance(86400.0 + 61.0);
  limiter.is_allowed("fresh");
  EXPECT_EQ(limiter.tracked(), 1u);
}

}  // namespace
}  // namespace tessaron::rpc
