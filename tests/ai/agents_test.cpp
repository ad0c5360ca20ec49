/*
 * Drives AI agents through the registry and checks the guards an action must pass: status,
 * permission, hourly rate and spend. A successful action raises trust and is recorded with the
 * caller's time, while a refusal by a permission, rate or spend guard is recorded with a reason
 * and the clock's time. Time comes from a manual clock or an explicit argument, so window and day
 * boundaries are hit exactly. The later tests cover the history bound, autonomous ticks and the
 * registry's capacity.
 */
#include "ai/agents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/amounts.h"
#include "utils/clock.h"

namespace tessaron::ai {
namespace {

using utils::BigInt;
using utils::json::Object;
using utils::json::Value;

const BigInt kCoin = protocol::BASE_UNIT;

crypto::Address owner(std::uint8_t b) {
  crypto::Address::Array a;
  a.fill(b);
  return crypto::Address(a);
}

// Members are built in declaration order, so the clock exists before the registry that reads it
// and outlives it on destruction. The agent pointer comes from the registry and is used only while
// the fixture lives.
struct Fixture {
  utils::ManualClock clock{1750000000.0};
  AgentRegistry reg{clock};
  AIAgent* agent = nullptr;
  explicit Fixture(std::optional<std::vector<std::string>> permissions = std::nullopt) {
    agent = reg.register_agent(owner(0x11), AgentType::TRADING, "bot", std::move(permissions));
  }
  // Valid only when the newest history entry is a refusal: it needs a non-empty history and a
  // "reason" key in the entry's data.
  std::string last_reason() const {
    return agent->history().back().data.find("reason")->as_string();
  }
};

TEST(AIAgents, IdsFromNameOwnerAndTime) {
  utils::ManualClock clock{1750000000.0};
  AgentRegistry reg{clock};
  // The expected id depends on the name, the owner and the clock reading, so changing one of these
  // inputs means changing the literal too.
  EXPECT_EQ(reg.register_agent(owner(0x11), AgentType::GAME, "bot")->agent_id(),
            "agent_941518b93250");
  clock.set_wall(1750000000.25);
  AIAgent* unnamed = reg.register_agent(owner(0x11), AgentType::GAME);
  EXPECT_EQ(unnamed->agent_id(), "agent_681ea386fdce");
  EXPECT_EQ(unnamed->name(), "");  // the id uses "unnamed"; the name stays empty
  EXPECT_EQ(unnamed->created_at(), 1750000000.25);
  // The same name, owner and clock reading give the same id; the second replaces the first.
  AIAgent* again = reg.register_agent(owner(0x11), AgentType::VALIDATOR);
  EXPECT_EQ(again->agent_id(), "agent_681ea386fdce");
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.get("agent_681ea386fdce")->agent_type(), AgentType::VALIDATOR);
  // Three registrations leave two agents, and the owner lookup must not list the replaced one
  // twice.
  EXPECT_EQ(reg.get_by_owner(owner(0x11)).size(), 2u);
  EXPECT_TRUE(reg.get_by_owner(owner(0x12)).empty());
  EXPECT_EQ(reg.get("agent_000000000000"), nullptr);
}

TEST(AIAgents, TypeNames) {
  EXPECT_EQ(agent_type_from_name("TRADING"), AgentType::TRADING);
  EXPECT_EQ(agent_type_from_name("GOVERNANCE"), AgentType::GOVERNANCE);
  EXPECT_FALSE(agent_type_from_name("trading"));  // callers upper-case first
  EXPECT_FALSE(agent_type_from_name("MINER"));
  EXPECT_EQ(agent_type_name(AgentType::ANALYTICS), "ANALYTICS");
}

TEST(AIAgents, PermissionGuard) {
  Fixture fx(std::vector<std::string>{"trade"});
  EXPECT_TRUE(fx.agent->execute_action("trade"));
  EXPECT_FALSE(fx.agent->execute_action("vote"));
  EXPECT_EQ(fx.last_reason(), "permission_denied");
  EXPECT_EQ(fx.agent->trust_score(), 0);  // 1 - 5, not below 0
  EXPECT_EQ(fx.agent->actions_failed(), 1);
  EXPECT_EQ(fx.agent->history().back().timestamp, fx.clock.wall());
  Fixture open;  // no list: every action allowed
  EXPECT_TRUE(open.agent->execute_action("anything"));
  // An empty permission list restricts nothing, exactly like an absent one.
  Fixture empty(std::vector<std::string>{});
  EXPECT_TRUE(empty.agent->execute_action("anything"));
}

TEST(AIAgents, RateGuard) {
  Fixture fx;
  const double t = fx.clock.wall();
  // These successes fall at t to t + 59 and use up the default limit of 60. At t + 100 all of them
  // are still inside the 3600-second window, so the next action is refused.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(fx.agent->execute_action("a", {}, 0, t + i));
  EXPECT_FALSE(fx.agent->execute_action("a", {}, 0, t + 100));
  EXPECT_EQ(fx.last_reason(), "rate_limited");
  // Exactly 3600 s after the first success, that success no longer counts.
  EXPECT_TRUE(fx.agent->execute_action("a", {}, 0, t + 3600));

  Fixture zero;
  // The optional limits are passed in the order spend per action, daily spend, actions per hour. A
  // rate of 0 refuses even the first action.
  zero.reg.set_limits(zero.agent->agent_id(), std::nullopt, std::nullopt, BigInt(0));
  EXPECT_FALSE(zero.agent->execute_action("a"));
  EXPECT_EQ(zero.last_reason(), "rate_limited");

  // Above 1,000 nothing is refused: only the newest 1,000 successes are remembered.
  Fixture high;
  high.reg.set_limits(high.agent->agent_id(), std::nullopt, std::nullopt, BigInt(1001));
  // All 1500 actions share one time, so none ages out of the window, yet the count can reach only
  // 1000 and stays below the limit of 1001.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(high.agent->execute_action("a", {}, 0, t));
}

TEST(AIAgents, SpendGuards) {
  Fixture fx;
  const double day = 86400.0;
  // Rounding down to midnight gives 1749945600, so t is 1749945700. The actions up to t + 22 then
  // share one UTC day, and t - 100 + day is exactly the next midnight.
  const double t = std::floor(fx.clock.wall() / day) * day + 100;  // early in a UTC day
  EXPECT_TRUE(fx.agent->execute_action("pay", {}, 10 * kCoin, t));
  // The limit per action is inclusive: 10 coins passed above, and one base unit more is refused.
  EXPECT_FALSE(fx.agent->execute_action("pay", {}, 10 * kCoin + 1, t));
  EXPECT_EQ(fx.last_reason(), "spend_limit");
  // Nine more payments bring the day's total to exactly 100 coins, which the daily limit still
  // admits. The refused payment above added nothing, or the ninth would fail here.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(fx.agent->execute_action("pay", {}, 10 * kCoin, t + i));
  EXPECT_FALSE(fx.agent->execute_action("pay", {}, 10 * kCoin, t + 20));  // the eleventh
  EXPECT_EQ(fx.last_reason(), "spend_limit");
  EXPECT_EQ(fx.agent->daily_spend(), 100 * kCoin);
  EXPECT_TRUE(fx.agent->execute_action("free", {}, 0, t + 21));  // no spend: untested
  // A spend of zero or less skips the spend guards, even with the day's total already at its
  // limit.
  EXPECT_TRUE(fx.agent->execute_action("free", {}, -5, t + 22));
  // The first action after midnight UTC starts a new day's total.
  EXPECT_TRUE(fx.agent->execute_action("pay", {}, 10 * kCoin, t - 100 + day));
  EXPECT_EQ(fx.agent->daily_spend(), 10 * kCoin);
  EXPECT_EQ(fx.agent->history().back().spend, 10 * kCoin);
}

TEST(AIAgents, DayRollOverStaysWhenTheDailyTestRefuses) {
  Fixture fx;
  const double day = 86400.0;
  const double t = std::floor(fx.clock.wall() / day) * day;
  fx.reg.set_limits(fx.agent->agent_id(), std::nullopt, 5 * kCoin, std::nullopt);
  EXPECT_TRUE(fx.agent->execute_action("pay", {}, 4 * kCoin, t + 10));
  // Next day: the roll-over clears the total, then 6 coins exceed the limit of 5.
  EXPECT_FALSE(fx.agent->execute_action("pay", {}, 6 * kCoin, t + day + 10));
  // The total was 4 coins before the refused payment. Reading 0 shows that the refusal neither
  // undid the roll-over nor added its own 6 coins.
  EXPECT_EQ(fx.agent->daily_spend(), 0);
  // Exactly the daily limit passes. With yesterday's 4 coins still counted, the sum would be 9 and
  // the payment would be refused.
  EXPECT_TRUE(fx.agent->execute_action("pay", {}, 5 * kCoin, t + day + 20));
}

TEST(AIAgents, StatusTransitions) {
  Fixture fx;
  fx.agent->pause();
  EXPECT_FALSE(fx.agent->execute_action("a"));
  EXPECT_TRUE(fx.agent->history().empty());  // an inactive agent's attempt leaves nothing
  fx.agent->resume();
  EXPECT_TRUE(fx.agent->execute_action("a"));
  // A ban is final: neither resume nor pause moves the agent out of it, and its later attempts
  // leave no history entry.
  fx.agent->ban();
  fx.agent->resume();
  EXPECT_EQ(fx.agent->status(), AgentStatus::BANNED);
  fx.agent->pause();
  EXPECT_EQ(fx.agent->status(), AgentStatus::BANNED);
  EXPECT_FALSE(fx.agent->execute_action("a"));
  EXPECT_EQ(fx.agent->history().size(), 1u);
}

TEST(AIAgents, TrustAndAutonomy) {
  Fixture fx;
  // Each success adds one point of trust, so nine leave the agent one short of the 10 needed to
  // act by itself.
  for (int i = 0; i < 9; ++i) fx.agent->execute_action("a");
  EXPECT_FALSE(fx.agent->can_act_autonomously());
  fx.agent->execute_action("a");
  EXPECT_TRUE(fx.agent->can_act_autonomously());  // trust 10
  // A recorded failure costs five points, so a single one takes the agent from 10 to 5 and ends
  // its autonomy.
  fx.agent->record_failure("a");
  EXPECT_EQ(fx.agent->trust_score(), 5);
  EXPECT_FALSE(fx.agent->can_act_autonomously());
}

TEST(AIAgents, SuccessRateAndObjectForm) {
  Fixture fx;
  // With no actions yet the rate is reported as 0 instead of dividing by zero.
  EXPECT_EQ(fx.agent->to_dict().find("success_rate")->as_double(), 0.0);
  fx.agent->execute_action("a");
  // One success in 32 actions is 0.03125, which a double holds exactly. That makes it a true tie
  // at four decimals, where rounding half up would give 0.0313.
  for (int i = 0; i < 31; ++i) fx.agent->record_failure("a");
  EXPECT_EQ(fx.agent->to_dict().find("success_rate")->as_double(), 0.0312);  // 0.03125, to even
  std::vector<std::string> keys;
  for (const auto& [k, v] : fx.agent->to_dict()) keys.push_back(k);
  // The comparison includes the order of the keys, so moving a field in the object form fails here
  // even when its value is unchanged.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent_id", "owner", "agent_type", "name", "permissions",
                                      "status", "trust_score", "actions_executed", "actions_failed",
                                      "success_rate", "created_at", "last_active",
                                      "max_spend_per_action", "daily_spend_limit", "rate_limit"}));
  EXPECT_EQ(fx.agent->to_dict().find("max_spend_per_action")->as_bigint(), 10 * kCoin);
  EXPECT_EQ(fx.agent->to_dict().find("rate_limit")->as_int64(), 60);
}

TEST(AIAgents, FailuresStampedByTheClockSuccessesByNow) {
  Fixture fx;
  EXPECT_TRUE(fx.agent->execute_action("a", Object{{"k", 1}}, 0, 5.0));
  EXPECT_EQ(fx.agent->history().back().timestamp, 5.0);
  EXPECT_EQ(fx.agent->last_active(), 5.0);
  EXPECT_EQ(fx.agent->history().back().data, Value(Object{{"k", 1}}));
  // A limit of 0 per action makes the spend of 1 below fail. The refusal ignores the given time of
  // 7.0 and leaves last_active at the earlier success.
  fx.reg.set_limits(fx.agent->agent_id(), BigInt(0), std::nullopt, std::nullopt);
  EXPECT_FALSE(fx.agent->execute_action("b", {}, 1, 7.0));
  EXPECT_EQ(fx.agent->history().back().timestamp, fx.clock.wall());
  EXPECT_EQ(fx.agent->last_active(), 5.0);
  EXPECT_EQ(fx.agent->history().back().data, Value(Object{{"reason", "spend_limit"}}));
  // Absent or empty data is recorded as an empty map.
  for (const Value& data : {Value(), Value(Object{}), Value(utils::json::Array{}), Value("")}) {
    EXPECT_TRUE(fx.agent->execute_action("c", data, 0, 9.0));
    EXPECT_EQ(fx.agent->history().back().data, Value(Object{}));
  }
}

TEST(AIAgents, HistorySlicesAndBound) {
  Fixture fx;
  for (int i = 0; i < 5; ++i) fx.agent->execute_action("a" + std::to_string(i));
  // A positive limit takes the newest entries, and one above the size takes them all, as 0 does. A
  // negative limit instead skips that many of the oldest: -2 drops a0 and a1 and leaves three,
  // while -7 skips past the end and leaves none.
  struct {
    std::int64_t limit;
    std::size_t count;
    const char* first;
  } cases[] = {{0, 5, "a0"}, {2, 2, "a3"}, {50, 5, "a0"}, {-2, 3, "a2"}, {-7, 0, ""}};
  for (const auto& c : cases) {
    const utils::json::Array h = fx.agent->get_history(c.limit);
    ASSERT_EQ(h.size(), c.count) << c.limit;
    if (c.count > 0) {
      EXPECT_EQ(h[0].find("action_type")->as_string(), c.first);
    }
  }
  // The rate limit is raised first, since the default of 60 would refuse most of the 1200 actions.
  fx.reg.set_limits(fx.agent->agent_id(), std::nullopt, std::nullopt, BigInt(100000));
  for (int i = 0; i < 1200; ++i) fx.agent->execute_action("b");
  EXPECT_EQ(fx.agent->history().size(), AIAgent::MAX_HISTORY);
  // The counter includes the 5 earlier actions and keeps rising after the history has reached its
  // bound.
  EXPECT_EQ(fx.agent->actions_executed(), 1205);
}

TEST(AIAgents, RegistryExecuteTickAndStats) {
  Fixture fx;
  EXPECT_FALSE(fx.reg.execute("agent_nothing", "a"));
  EXPECT_FALSE(fx.reg.set_limits("agent_nothing", BigInt(1), std::nullopt, std::nullopt));
  // Ten successes bring the agent to trust 10, which makes it eligible for the tick below. The
  // agent registered afterwards has none and is passed over.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fx.reg.execute(fx.agent->agent_id(), "a"));
  fx.clock.advance(1);
  fx.reg.register_agent(owner(0x22), AgentType::GOVERNANCE, "quiet");
  const utils::json::Array ticked = fx.reg.tick(77);
  ASSERT_EQ(ticked.size(), 1u);  // only the agent with trust 10
  EXPECT_EQ(utils::json::to_json_compact(ticked[0]),
            R"({"agent_id":")" + fx.agent->agent_id() + R"(","action":"trade","success":true})");
  EXPECT_EQ(fx.agent->history().back().data, Value(Object{{"block", 77}, {"autonomous", true}}));
  // The expected total_actions is 10: it covers the execute calls above and leaves out the action
  // run by the tick.
  const Object s = fx.reg.get_stats();
  EXPECT_EQ(utils::json::to_json_compact(s),
            R"({"total_agents":2,"active_agents":2,"total_actions":10,"autonomous_eligible":1,)"
            R"("agent_types":{"VALIDATOR":0,"TRADING":1,"GAME":0,"ANALYTICS":0,"GOVERNANCE":1}})");
}

TEST(AIAgents, RegistryIsBounded) {
  utils::ManualClock clock;
  AgentRegistry reg{clock};
  for (std::size_t i = 0; i < AgentRegistry::MAX_AGENTS; ++i) {
    // Owner and name are the same each time, so only a new clock reading gives a new id. Without
    // the advance each registration would replace the previous agent and the registry would never
    // fill.
    clock.advance(0.5);
    ASSERT_NE(reg.register_agent(owner(1), AgentType::GAME), nullptr) << i;
  }
  // This is the reading of the last accepted registration. Setting the clock back to it later
  // reproduces that agent's id, which turns the call into a replacement.
  const double last = clock.wall();
  clock.advance(0.5);
  EXPECT_EQ(reg.register_agent(owner(1), AgentType::GAME), nullptr);
  EXPECT_EQ(reg.size(), AgentRegistry::MAX_AGENTS);
  // A registration that replaces an agent with the same id still succeeds.
  clock.set_wall(last);
  EXPECT_NE(reg.register_agent(owner(1), AgentType::TRADING), nullptr);
  EXPECT_EQ(reg.size(), AgentRegistry::MAX_AGENTS);
}

}  // namespace
}  // namespace tessaron::ai
