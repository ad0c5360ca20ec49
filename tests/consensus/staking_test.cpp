/*
 * Checks the staking manager: creating validators, delegating to them, taking stake back through a
 * waiting time, sharing out rewards and leaving. Each test works on its own registry and manager,
 * acts through the manager, and then compares the registry's totals, the manager's lookups or the
 * exact text of a refusal. Delegated stake is kept in both places, so many checks read both. The
 * order of calls counts: an exit is begun before it is completed, and stake taken back is paid out
 * only once its completion time is reached.
 */
#include "consensus/staking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "support/refusals.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;
using testing::coins;
using testing::test_pubkey;
using utils::BigInt;

// The half second is exact in a double, so completion times such as 1750002788.5 can be compared
// for equality; it also shows that fractions are kept.
constexpr double kStakingAt = 1750000100.5;

crypto::Address staking_account(std::uint8_t n) { return crypto::system_address(0x77, n); }

using test_support::error_text;

struct Staking {
  // Declared before the manager, which binds to it on construction.
  ValidatorRegistry registry;
  StakingManager staking{registry};

  crypto::Address validator(int i, const BigInt& stake = coins(32), double rate = 0.05) {
    return crypto::address_from_pubkey(
        staking.create_validator(test_pubkey(i), stake, rate, false, {}, kStakingAt)->pubkey);
  }
};

// Of 1000 units the validator first takes 5%, then the other 950 are split over 32 + 10 + 22
// coins: 475 for its own stake, 148.4 and 326.6 for the delegators, each cut to whole units. The
// payout sums to 999, and the pool is empty afterwards, with nothing carried over.
TEST(Staking, RewardSplitOfAThousandUnits) {
  Staking s;
  const crypto::Address v = s.validator(0);
  s.staking.delegate(staking_account(1), v, coins(10), kStakingAt);
  s.staking.delegate(staking_account(2), v, coins(22), kStakingAt);
  s.staking.deposit_reward(v, 1000);
  EXPECT_EQ(s.staking.get_reward_pool(v), 1000);
  const StakingManager::Payout payout = s.staking.distribute_rewards(v);
  // Commission 50, then 950 by stake over 64 coins; 1 unit is lost to truncation.
  const StakingManager::Payout expected = {
      {v, 525}, {staking_account(1), 148}, {staking_account(2), 326}};
  EXPECT_EQ(payout, expected);
  EXPECT_TRUE(s.staking.distribute_rewards(v).empty());
  EXPECT_EQ(s.staking.get_reward_pool(v), 0);
}

TEST(Staking, RewardSplitEdges) {
  Staking s;
  const crypto::Address v = s.validator(0);
  // A pool of an unregistered validator is dropped, unpaid.
  s.staking.deposit_reward(staking_account(9), 500);
  EXPECT_TRUE(s.staking.distribute_rewards(staking_account(9)).empty());
  EXPECT_EQ(s.staking.get_reward_pool(staking_account(9)), 0);
  // Non-positive deposits are ignored.
  s.staking.deposit_reward(v, 0);
  s.staking.deposit_reward(v, -5);
  EXPECT_TRUE(s.staking.distribute_rewards(v).empty());
  // The validator's entry is present even at 0; a delegator that is the
  // validator itself adds to that entry.
  s.staking.delegate(v, v, coins(32), kStakingAt);
  s.staking.deposit_reward(v, 1);
  // The commission on 1 unit is 0.05, and each of the two equal stakes earns 0.5. All of these
  // truncate to 0, and both shares belong to one address, so a single entry of 0 remains.
  const StakingManager::Payout tiny = s.staking.distribute_rewards(v);
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0], std::make_pair(v, BigInt(0)));
  s.staking.deposit_reward(v, 1000);
  const StakingManager::Payout self = s.staking.distribute_rewards(v);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].second, 50 + 475 + 475);
}

TEST(Staking, DelegationRefusals) {
  Staking s;
  const crypto::Address v = s.validator(0);
  const crypto::Address leaving = s.validator(1);
  // The exit is begun here and completed after the table, so the same validator is refused first
  // as EXITING and then as EXITED.
  s.staking.begin_validator_exit(leaving);
  struct Case {
    crypto::Address validator;
    BigInt amount;
    std::string text;
  };
  const Case cases[] = {
      {v, coins(10) - 1,
       "Delegation amount 9999999999999999999 below minimum 10000000000000000000"},
      {staking_account(5), coins(10), "Validator not found: 0x" + staking_account(5).to_hex()},
      {leaving, coins(10), "Cannot delegate to validator in EXITING status"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                s.staking.delegate(staking_account(1), c.validator, c.amount, kStakingAt);
              }),
              c.text);
  }
  s.staking.complete_validator_exit(leaving);
  EXPECT_EQ(error_text<std::invalid_argument>(
                [&] { s.staking.delegate(staking_account(1), leaving, coins(10), kStakingAt); }),
            "Cannot delegate to validator in EXITED status");
  // The refused calls must leave no trace, neither in the registry's total nor in the manager's
  // records.
  EXPECT_EQ(s.registry.get(v)->delegated_stake, 0);
  EXPECT_EQ(s.staking.delegation_count(), 0u);

  // Exactly the minimum passes, also for a jailed validator.
  s.registry.jail(v, kStakingAt + 100);
  EXPECT_EQ(s.staking.delegate(staking_account(1), v, coins(10), kStakingAt).amount, coins(10));
}

TEST(Staking, DelegationsAddUpAndUndelegateInFull) {
  Staking s;
  const crypto::Address v = s.validator(0);
  s.staking.delegate(staking_account(1), v, coins(10), kStakingAt);
  // The reference is to the manager's own record, which holds the sum of both calls. Taking the
  // stake back in full deletes that record, so it is read before then.
  const Delegation& d = s.staking.delegate(staking_account(1), v, coins(15), kStakingAt + 50);
  EXPECT_EQ(d.amount, coins(25));
  EXPECT_EQ(d.created_at, kStakingAt);  // the pair's first delegation
  EXPECT_EQ(s.registry.get(v)->delegated_stake, coins(25));

  // The waiting time is counted from the time passed in, although that lies before the second
  // delegation.
  const UnbondingEntry e = s.staking.undelegate(staking_account(1), v, coins(25), kStakingAt);
  EXPECT_EQ(e.completion_time, kStakingAt + 2688.0);
  EXPECT_EQ(e.created_at, kStakingAt);
  EXPECT_EQ(s.staking.get_delegation(staking_account(1), v), nullptr);
  EXPECT_EQ(s.registry.get(v)->delegated_stake, 0);
  EXPECT_TRUE(s.staking.get_delegations_to_validator(v).empty());
}

TEST(Staking, UndelegateRefusals) {
  Staking s;
  const crypto::Address v = s.validator(0);
  s.staking.delegate(staking_account(1), v, coins(10), kStakingAt);
  EXPECT_EQ(error_text<std::invalid_argument>(
                [&] { s.staking.undelegate(staking_account(2), v, 1, kStakingAt); }),
            "No active delegation found");
  // Nothing, a negative amount and one unit more than the 10 coins held: the valid range is 1 up
  // to the full delegation.
  for (const BigInt& amount : {BigInt(0), BigInt(-1), coins(10) + 1}) {
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { s.staking.undelegate(staking_account(1), v, amount, kStakingAt); }),
              "Invalid undelegate amount: " + utils::to_string(amount) +
                  " (delegated: 10000000000000000000)");
  }
  EXPECT_EQ(s.registry.get(v)->delegated_stake, coins(10));
  // Pending entries are bounded per delegator.
  for (std::size_t i = 0; i < MAX_UNBONDING_ENTRIES; ++i)
    s.staking.undelegate(staking_account(1), v, 1, kStakingAt);
  EXPECT_EQ(error_text<std::invalid_argument>(
                [&] { s.staking.undelegate(staking_account(1), v, 1, kStakingAt); }),
            "Too many pending unbondings: 256 per delegator");
  // The entries share one completion time and mature together, at that very moment and not just
  // after it: 256 entries of one unit pay 256.
  EXPECT_EQ(s.staking.complete_unbonding(staking_account(1), kStakingAt + 2688.0),
            BigInt(MAX_UNBONDING_ENTRIES));
}

// The entries mature separately, at 1750002788.5 and 100 seconds later. A call pays those that are
// due and removes them, so nothing is paid twice. An account without entries gets 0, not an
// exception.
TEST(Staking, UnbondingMaturesAtItsCompletionTime) {
  Staking s;
  const crypto::Address v = s.validator(0);
  s.staking.delegate(staking_account(1), v, coins(30), kStakingAt);
  s.staking.undelegate(staking_account(1), v, coins(10), kStakingAt);
  s.staking.undelegate(staking_account(1), v, coins(5), kStakingAt + 100);
  EXPECT_EQ(s.staking.complete_unbonding(staking_account(1), 1750002788.499), 0);
  EXPECT_EQ(s.staking.get_pending_unbondings(staking_account(1)).size(), 2u);
  EXPECT_EQ(s.staking.complete_unbonding(staking_account(1), 1750002788.5), coins(10));
  EXPECT_EQ(s.staking.get_pending_unbondings(staking_account(1)).size(), 1u);
  EXPECT_EQ(s.staking.complete_unbonding(staking_account(1), 1e10), coins(5));
  EXPECT_TRUE(s.staking.get_pending_unbondings(staking_account(1)).empty());
  EXPECT_EQ(s.staking.complete_unbonding(staking_account(7), 1e10), 0);
}

// Two rules bound the commission: it must lie between 0 and 1, which -0.1 breaks, and may not
// exceed 0.5, which 0.51 breaks. Each has its own message, and exactly 0.5 passes.
TEST(Staking, ValidatorCreationAndExit) {
  Staking s;
  EXPECT_EQ(error_text<std::invalid_argument>([&] { s.validator(0, coins(32), 0.51); }),
            "Commission rate 0.51 exceeds max 0.5");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { s.validator(0, coins(32), -0.1); }),
            "Commission rate must be between 0.0 and 1.0, got -0.1");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { s.validator(0, coins(31)); }),
            "Insufficient stake: 31000000000000000000 < MIN_STAKE (32000000000000000000)");
  // Uses the same key as the three refused attempts, so those must not have registered it.
  const crypto::Address v = s.validator(0, coins(32), 0.5);
  EXPECT_EQ(s.registry.get(v)->registered_at, kStakingAt);

  EXPECT_EQ(error_text<std::invalid_argument>([&] { s.staking.add_validator_stake(v, 0); }),
            "Stake amount must be positive");
  s.staking.add_validator_stake(v, coins(8));
  // An unknown validator gives std::out_of_range here, while delegate reports the same text as
  // std::invalid_argument; callers that catch by type depend on this.
  EXPECT_EQ(error_text<std::out_of_range>(
                [&] { s.staking.add_validator_stake(staking_account(3), coins(1)); }),
            "Validator not found: 0x" + staking_account(3).to_hex());
  EXPECT_EQ(error_text<std::invalid_argument>([&] { s.staking.complete_validator_exit(v); }),
            "Validator 0x" + v.to_hex() + " is not in EXITING status");

  s.staking.delegate(staking_account(1), v, coins(10), kStakingAt);
  s.staking.begin_validator_exit(v);
  // Returns the validator's own stake, the first 32 coins and the 8 added, without the 10
  // delegated by others.
  EXPECT_EQ(s.staking.complete_validator_exit(v, 0.0), coins(40));
  EXPECT_EQ(s.registry.get(v)->status, ValidatorStatus::EXITED);
  // Delegations stay and can still be undelegated.
  EXPECT_EQ(s.registry.get(v)->delegated_stake, coins(10));
  EXPECT_EQ(s.staking.undelegate(staking_account(1), v, coins(10), kStakingAt).amount, coins(10));
}

// Delegations are listed in the order in which their pairs were created, and topping up keeps the
// place. A pair emptied and delegated again counts as new, with a new creation time. The final
// order is account 2 to v0, account 1 to v1, account 1 to v0.
TEST(Staking, OrderOfCreationAndRecreation) {
  Staking s;
  const crypto::Address v0 = s.validator(0);
  const crypto::Address v1 = s.validator(1);
  s.staking.delegate(staking_account(1), v0, coins(10), kStakingAt);
  s.staking.delegate(staking_account(2), v0, coins(10), kStakingAt);
  s.staking.delegate(staking_account(1), v1, coins(10), kStakingAt);
  // Deleted at 0 and delegated again: the pair goes last.
  s.staking.undelegate(staking_account(1), v0, coins(10), kStakingAt);
  s.staking.delegate(staking_account(1), v0, coins(12), kStakingAt + 1);

  std::vector<std::string> order;
  s.staking.for_each_delegation([&](const Delegation& d) {
    order.push_back(d.delegator.to_hex().substr(38) + ">" +
                    d.validator_address.to_hex().substr(36));
  });
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(s.staking.get_delegations_to_validator(v0).front().delegator, staking_account(2));
  EXPECT_EQ(s.staking.get_delegations_to_validator(v0).back().delegator, staking_account(1));
  EXPECT_EQ(s.staking.get_delegations_by_delegator(staking_account(1)).front().validator_address,
            v1);
  EXPECT_EQ(s.staking.total_delegated_to(v0), coins(22));
  const json::Value d = s.staking.to_dict();
  const json::Array& list = d.find("delegations")->as_array();
  // The dictionary form keeps this order as a list, so a restored manager walks its delegations in
  // the same order.
  EXPECT_EQ(list[0].find("delegator")->as_string(), staking_account(2).to_hex());
  EXPECT_EQ(list[2].find("delegator")->as_string(), staking_account(1).to_hex());
  EXPECT_EQ(list[2].find("created_at")->as_double(), kStakingAt + 1);
}

TEST(Staking, DictionaryRoundTrip) {
  Staking s;
  const crypto::Address v = s.validator(0);
  s.staking.delegate(staking_account(1), v, coins(20), kStakingAt);
  s.staking.undelegate(staking_account(1), v, coins(3), kStakingAt);
  // This is 2^70 + 1: too large for 64 bits and not exact in a double, so the last unit survives
  // only if the amount stays an integer throughout.
  s.staking.deposit_reward(v, BigInt("1180591620717411303425"));
  const json::Value d = s.staking.to_dict();
  ValidatorRegistry other;
  StakingManager back = StakingManager::from_dict(d, other);
  EXPECT_EQ(json::to_json(back.to_dict()), json::to_json(d));
  EXPECT_EQ(other.total_count(), 0u);  // the registry is not touched

  json::Value bad = d;
  // The key is two bytes long and thus no address; loading has to reject it and not create a pool
  // nobody could claim.
  bad["reward_pools"] = json::Value(json::Object{{"abcd", json::Value(1)}});
  EXPECT_THROW(StakingManager::from_dict(bad, other), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::consensus
