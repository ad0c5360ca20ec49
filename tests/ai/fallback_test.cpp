/*
 * Exercises the rule-based FallbackValidator, which scores a transaction against fixed thresholds
 * and against history fed in through record_transaction. validate reads that history for the
 * median gas price, sender bursts and earlier bids to the same recipient, so recording must come
 * before the run that depends on it. Each result carries a score, the reasons in firing order and
 * a tier.
 */
#include "ai/fallback.h"

#include <gtest/gtest.h>

#include "ai_test_util.h"

namespace tessaron::ai {
namespace {

using testing::addr;
using testing::key;

// The defaults trigger no rule on a new validator, so a case only names the fields that matter to
// it.
struct Input {
  std::uint32_t sender = 1;
  long value = 0;
  std::int64_t gas_price = 1;
  std::int64_t nonce = 1;
  long balance = 0;
  std::uint32_t recipient = 9;
  std::int64_t height = 100;
};

FallbackResult run(FallbackValidator& v, const Input& in) {
  return v.validate(key(in.sender), in.value, in.gas_price, 21000, in.nonce, in.balance,
                    addr(in.recipient), false, in.height);
}

TEST(Fallback, RuleTable) {
  struct Case {
    const char* name;
    Input in;
    double score;
    std::vector<std::string> reasons;
  };
  // The limits are strict. With no history the median is 21000, so a spike needs more than 210000.
  // A drain needs more than 80% of the balance, and a nonce of 0 lowers that to more than 30%
  // under its own reason. A zero balance switches both shares off. When several rules fire, the
  // highest score wins and the reasons are listed in rule order.
  std::vector<Case> cases = {
      {"gas spike", {.gas_price = 210001}, 0.9, {"gas_spike"}},
      {"at ten times the median", {.gas_price = 210000}, 0.0, {}},
      {"drain", {.value = 81, .balance = 100}, 0.86, {"balance_drain"}},
      {"not a drain", {.value = 80, .balance = 100}, 0.0, {}},
      {"new account", {.value = 31, .nonce = 0, .balance = 100}, 0.86, {"new_account_high_value"}},
      {"new account at limit", {.value = 30, .nonce = 0, .balance = 100}, 0.0, {}},
      {"zero balance", {.value = 1000000, .nonce = 0, .balance = 0}, 0.0, {}},
      {"firing order",
       {.value = 90, .gas_price = 300000, .nonce = 0, .balance = 100},
       0.9,
       {"gas_spike", "balance_drain", "new_account_high_value"}},
  };
  for (const Case& c : cases) {
    // A new validator per case keeps recorded state from leaking into the next one.
    FallbackValidator v;
    auto r = run(v, c.in);
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.reasons, c.reasons) << c.name;
    EXPECT_EQ(r.tier, "fallback");
  }
}

TEST(Fallback, MedianOfRecordedPrices) {
  FallbackValidator v;
  EXPECT_EQ(v.median_gas(), 21000);
  // Sorted, the prices are 10, 20, 30, 41, and the even count averages the middle pair: (20 + 30)
  // / 2 = 25. Adding 5 makes the count odd and 20 the middle.
  for (std::int64_t gp : {30, 10, 41, 20}) v.record_transaction(key(1), addr(2), gp, 1);
  EXPECT_EQ(v.median_gas(), 25);
  v.record_transaction(key(1), addr(2), 5, 1);
  EXPECT_EQ(v.median_gas(), 20);
  FallbackValidator n;
  n.record_transaction(key(1), addr(2), -3, 1);
  n.record_transaction(key(1), addr(2), 0, 1);
  // Truncating toward zero would give -1 here, so the rounding direction matters for negative
  // sums.
  EXPECT_EQ(n.median_gas(), -2);  // floor of -1.5
}

TEST(Fallback, SenderBurstWindow) {
  for (auto [height, fires] :
       std::vector<std::pair<std::int64_t, bool>>{{100, true}, {106, false}}) {
    FallbackValidator v;
    // At height 100 the five records lie 1 to 5 blocks back and count as a burst; at 106 they lie
    // 7 to 11 back and no longer do.
    for (std::int64_t h : {95, 96, 97, 98, 99}) v.record_transaction(key(1), addr(2), 1, h);
    auto r = run(v, {.height = height});
    EXPECT_EQ(!r.reasons.empty() && r.reasons[0] == "sender_burst", fires) << height;
  }
}

TEST(Fallback, MevPatternNewestFirst) {
  FallbackValidator v;
  v.record_transaction(key(2), addr(9), 10, 1);  // ratio 6 against 60
  v.record_transaction(key(3), addr(9), 25, 1);  // ratio 2.4: newest qualifying decides
  v.record_transaction(key(4), addr(9), 59, 1);  // ratio ~1.02, passed over
  // The median of the recorded prices is 25, so a bid of 60 stays well below the tenfold spike
  // limit and the pattern rule is seen alone.
  auto r = run(v, {.gas_price = 60});
  EXPECT_EQ(r.score, 0.87);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"mev_pattern"});
  FallbackValidator w;
  w.record_transaction(key(1), addr(9), 1, 1);  // same sender: ignored
  EXPECT_TRUE(run(w, {.gas_price = 5}).reasons.empty());
}

TEST(Fallback, StatsAndBounds) {
  FallbackValidator v;
  run(v, {.gas_price = 210001});
  run(v, {});
  // The loop records 10001 senders, one over the cap of 10000, and the price history stays at
  // 1000. Recording does not raise total_validated, which counts only the two runs.
  for (std::uint32_t i = 0; i <= 10000; ++i) v.record_transaction(key(i), addr(1), 1, 1);
  auto s = v.get_stats();
  EXPECT_EQ(s.find("total_validated")->as_int64(), 2);
  EXPECT_EQ(s.find("flagged")->as_int64(), 1);
  EXPECT_EQ(s.find("flagged_rate")->as_double(), 0.5);
  EXPECT_EQ(s.find("tracked_senders")->as_int64(), 10000);
  EXPECT_EQ(s.find("gas_history_size")->as_int64(), 1000);
  EXPECT_EQ(utils::json::to_json(FallbackResult{0.9, {"gas_spike"}}.to_dict()),
            "{\"reasons\": [\"gas_spike\"], \"score\": 0.9, \"tier\": \"fallback\"}");
}

}  // namespace
}  // namespace tessaron::ai
