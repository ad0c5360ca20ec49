/*
 * Drives GasOracle with made-up block use and checks the base fee it returns, the history it keeps
 * and the tips and statistics it derives from both. Each update moves the fee by how full the
 * block was, holds it between 1 and 1000 and adds one history entry. The fee depends on all
 * updates before it, so tests first feed full blocks to reach a known fee, then probe one more
 * step. Expected values are exact integers, so a change in rounding shows up here.
 */
#include "chain/gas_oracle.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/clock.h"

namespace tessaron::chain {
namespace {

constexpr std::int64_t kLimit = 30000000;

// Heights run from 0 and each block carries one transaction. With the default limit, passing
// kLimit as the use means a completely full block.
void feed(GasOracle& o, int blocks, std::int64_t used, std::int64_t limit = kLimit) {
  for (int i = 0; i < blocks; ++i) o.update_base_fee(used, limit, i, 1);
}

TEST(GasOracle, FreshSuggestsFloor) {
  GasOracle o;
  FeeSuggestion s = o.get_fee_suggestion();
  EXPECT_EQ(s.base_fee, 1);
  // Tips are a tenth, a quarter and a half of the base fee in the test at fee 40; at fee 1 these
  // would fall below 1, so a minimum of 1 shows here.
  EXPECT_EQ(s.priority_fee_low, 1);
  EXPECT_EQ(s.priority_fee_medium, 1);
  EXPECT_EQ(s.priority_fee_high, 1);
}

TEST(GasOracle, BaseFeeSteps) {
  struct Case {
    const char* name;
    int full_blocks;  // raise from 1 first
    std::int64_t used;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"half use at the floor stays at 1", 0, kLimit / 2, 1},
      {"full block from 1 raises by the minimum step", 0, kLimit, 2},
      {"half use lowers by 1", 9, kLimit / 2, 9},
      {"40 full blocks from 1", 39, kLimit, 51},
      {"hostile use clamps at the ceiling", 0, std::numeric_limits<std::int64_t>::max(), 1000},
      {"negative use clamps at the floor", 20, std::numeric_limits<std::int64_t>::min(), 1},
  };
  for (const Case& c : cases) {
    // A new oracle for each case, because the result depends on the starting fee: 9 full blocks
    // lift it from 1 to 10, and half use then gives 9.
    GasOracle o;
    feed(o, c.full_blocks, kLimit);
    EXPECT_EQ(o.update_base_fee(c.used, kLimit), c.expected) << c.name;
  }
}

TEST(GasOracle, CeilingAndEmptyBlockFromIt) {
  GasOracle o;
  feed(o, 400, kLimit);
  EXPECT_EQ(o.base_fee(), 1000);
  // One empty block takes 62 off 1000, so the fee leaves the ceiling gradually.
  EXPECT_EQ(o.update_base_fee(0, kLimit), 938);
}

TEST(GasOracle, ZeroLimitChangesNothing) {
  GasOracle o;
  feed(o, 3, kLimit);
  // Three full blocks gave 1, 2, 3, 4. A limit of zero or less returns that 4 again and adds no
  // history entry.
  EXPECT_EQ(o.update_base_fee(5, 0), 4);
  EXPECT_EQ(o.update_base_fee(5, -1), 4);
  EXPECT_EQ(o.history().size(), 3u);
}

TEST(GasOracle, HistoryKeepsNewest256) {
  utils::ManualClock clock(1750000000.0);
  GasOracle o(clock);
  // Use 1 of 2 gives a utilization of 0.5. Of heights 0 to 299 the newest 256 stay, so the oldest
  // is 300 - 256 = 44.
  for (int i = 0; i < 300; ++i) o.update_base_fee(1, 2, i, i % 3);
  ASSERT_EQ(o.history().size(), 256u);
  EXPECT_EQ(o.history().front().height, 44);
  EXPECT_EQ(o.history().back().height, 299);
  EXPECT_EQ(o.history().back().timestamp, 1750000000.0);
  EXPECT_TRUE(o.get_fee_history(0).as_array().empty());
  EXPECT_TRUE(o.get_fee_history(-3).as_array().empty());
  const utils::json::Value history = o.get_fee_history(2);
  const auto& last = history.as_array();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].find("height")->as_int64(), 298);
  EXPECT_EQ(last[1].find("tx_count")->as_int64(), 299 % 3);
  EXPECT_EQ(last[1].find("utilization")->as_double(), 0.5);
  EXPECT_EQ(o.get_fee_history(1000).as_array().size(), 256u);
}

TEST(GasOracle, UtilizationFourDecimals) {
  GasOracle o;
  o.update_base_fee(1, 3, 1);
  o.update_base_fee(7, 10000, 2);
  o.update_base_fee(14, 10000, 3);
  const utils::json::Value history = o.get_fee_history(3);
  const auto& h = history.as_array();
  EXPECT_EQ(h[0].find("utilization")->as_double(), 0.3333);
  EXPECT_EQ(h[1].find("utilization")->as_double(), 0.0007);

  // A separate oracle, so the 0.3333 entry above does not enter the average.
  GasOracle two;
  two.update_base_fee(7, 10000);
  two.update_base_fee(14, 10000);
  // (0.0007 + 0.0014) / 2 lies just below 0.00105.
  EXPECT_EQ(two.get_stats().find("avg_utilization")->as_double(), 0.001);
  utils::json::Value stats = two.get_stats();
  EXPECT_EQ(stats.find("history_size")->as_int64(), 2);
  EXPECT_EQ(stats.find("fee_floor")->as_int64(), 1);
  EXPECT_EQ(stats.find("fee_ceiling")->as_int64(), 1000);
  // With no history the average is 0.0 and nothing is divided by zero.
  EXPECT_EQ(GasOracle().get_stats().find("avg_utilization")->as_double(), 0.0);
}

TEST(GasOracle, PriorityAtBaseFee40) {
  GasOracle o;
  // 35 full blocks add 39, not 35, because the step grows beyond 1 as the fee rises.
  feed(o, 35, kLimit);
  ASSERT_EQ(o.base_fee(), 40);
  FeeSuggestion s = o.get_fee_suggestion();
  EXPECT_EQ(s.priority_fee_low, 4);
  EXPECT_EQ(s.priority_fee_medium, 10);
  EXPECT_EQ(s.priority_fee_high, 20);
  // The bounds relate to the base fee of 40: 120 is three times it, while 60 and 50 are the fee
  // plus the high and medium tips.
  EXPECT_EQ(o.estimate_priority(120), "urgent");
  EXPECT_EQ(o.estimate_priority(119), "high");
  EXPECT_EQ(o.estimate_priority(60), "high");
  EXPECT_EQ(o.estimate_priority(50), "medium");
  EXPECT_EQ(o.estimate_priority(49), "low");
  utils::json::Value d = s.to_dict();
  EXPECT_EQ(d.find("base_fee")->as_int64(), 40);
}

}  // namespace
}  // namespace tessaron::chain
