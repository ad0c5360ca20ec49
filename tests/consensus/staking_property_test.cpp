// Random runs of staking and registry operations: after every step the kept
// totals and indexes equal a plain recomputation from the records, and so
// they do after a round trip through the dictionary forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/election.h"
#include "consensus/staking.h"
#include "consensus/validator.h"
#include "crypto/address.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using testing::coins;
using testing::test_pubkey;
using utils::BigInt;

constexpr double kPropertyAt = 1750000000.0;

// Copies the delegations in the manager's own order. The checks below filter this list, so they
// compare the order of the indexed lookups as well as their content.
std::vector<Delegation> walk(const StakingManager& m) {
  std::vector<Delegation> out;
  m.for_each_delegation([&](const Delegation& d) { out.push_back(d); });
  return out;
}

void expect_consistent(const ValidatorRegistry& registry, const StakingManager& m,
                       const std::vector<crypto::Address>& validators,
                       const std::vector<crypto::Address>& delegators, const std::string& where) {
  SCOPED_TRACE(where);
  // Everything below is recomputed from this one walk, so an index that kept a deleted pair, or
  // lost a live one, differs from it. Pointers into the list stay valid as it is not changed
  // again.
  const std::vector<Delegation> all = walk(m);
  EXPECT_EQ(m.delegation_count(), all.size());
  for (const auto& v : validators) {
    std::vector<Delegation> to_v;
    BigInt sum = 0;
    for (const auto& d : all) {
      if (d.validator_address == v) {
        to_v.push_back(d);
        sum += d.amount;
      }
    }
    EXPECT_EQ(m.get_delegations_to_validator(v), to_v);
    // The kept sum is compared with the walk and then with the registry's own figure. The random
    // run also slashes validators, so slash_stake has to leave delegated stake alone for the two
    // to agree.
    EXPECT_EQ(m.total_delegated_to(v), sum);
    // Only this manager moves delegated stake, so the registry agrees.
    EXPECT_EQ(registry.get(v)->delegated_stake, sum);
  }
  for (const auto& d : delegators) {
    std::vector<Delegation> by_d;
    for (const auto& x : all) {
      if (x.delegator == d) by_d.push_back(x);
    }
    EXPECT_EQ(m.get_delegations_by_delegator(d), by_d);
    for (const auto& v : validators) {
      const Delegation* got = m.get_delegation(d, v);
      const Delegation* want = nullptr;
      for (const auto& x : all) {
        if (x.delegator == d && x.validator_address == v) want = &x;
      }
      // Both must be absent or both present before the amounts are compared. A failed ASSERT
      // leaves this helper alone; the calling test goes on.
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (got != nullptr) {
        EXPECT_EQ(*got, *want);
      }
    }
  }
  std::size_t active = 0;
  BigInt active_stake = 0;
  // Filled in the order of all_validators, so the kept lists must match in order too.
  std::vector<ValidatorPtr> nvns;
  std::vector<ValidatorPtr> jailed;
  for (const auto& v : registry.all_validators()) {
    if (v->is_active()) ++active;
    if (v->is_active()) active_stake += v->total_stake();
    if (v->is_active() && v->is_nvn) nvns.push_back(v);
    if (v->is_jailed()) jailed.push_back(v);
  }
  EXPECT_EQ(registry.active_count(), active);
  EXPECT_EQ(registry.active_stake(), active_stake);
  EXPECT_EQ(registry.nvn_validators(), nvns);
  EXPECT_EQ(registry.jailed_validators(), jailed);
  // The address and key indexes find every record and nothing else.
  for (const auto& v : registry.all_validators()) {
    EXPECT_EQ(registry.get(v->address), v);
    EXPECT_EQ(registry.get_by_pubkey(v->pubkey), v);
  }
  EXPECT_EQ(registry.get(crypto::system_address(0x45, 1).view()), nullptr);
}

// Each kept election answers membership as a scan of its active set does.
void expect_elections_consistent(const ValidatorElection& election,
                                 const std::vector<crypto::Address>& validators,
                                 const std::string& where) {
  SCOPED_TRACE(where);
  for (const auto& [epoch, r] : election.history()) {
    for (const auto& a : validators) {
      bool scanned = false;
      for (const auto& v : r.active_set) scanned = scanned || v->address == a.to_bytes();
      // Membership is asked through the result and through the election, each with a view and with
      // an address, and the four answers must equal the scan.
      EXPECT_EQ(r.is_active(a.view()), scanned) << "epoch " << epoch;
      EXPECT_EQ(r.is_active(a), scanned) << "epoch " << epoch;
      EXPECT_EQ(election.is_validator_active(a.view(), epoch), scanned) << "epoch " << epoch;
      EXPECT_EQ(election.is_validator_active(a, epoch), scanned) << "epoch " << epoch;
    }
    EXPECT_FALSE(r.is_active(crypto::system_address(0x45, 2).view()));
  }
}

TEST(StakingProperty, IndexesAndTotalsMatchARecomputation) {
  std::mt19937_64 rng(20);  // fixed: the run is the same every time
  // The engine's sequence is fixed by the standard and a plain remainder is used, so the run is
  // the same with each standard library. An added or removed pick changes everything drawn after
  // it.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  ValidatorRegistry registry;
  StakingManager m(registry);
  ValidatorElection election(registry);
  std::vector<crypto::Address> validators;
  for (int i = 0; i < 5; ++i) {
    validators.push_back(crypto::address_from_pubkey(
        m.create_validator(test_pubkey(i), coins(32 + i), 0.05, i % 2 == 0, {}, kPropertyAt)
            ->pubkey));
  }
  std::vector<crypto::Address> delegators;
  for (std::uint8_t i = 0; i < 6; ++i) delegators.push_back(crypto::system_address(0x44, i));
  delegators.push_back(validators[0]);  // a validator delegating to itself and others

  double now = kPropertyAt;
  int refused = 0;
  for (int step = 0; step < 3000; ++step) {
    now += 1.0;
    const crypto::Address& v = validators[pick(validators.size())];
    const crypto::Address& d = delegators[pick(delegators.size())];
    try {
      switch (pick(15)) {
        case 0:
        case 1:
        case 2:
          // Draws 9 to 48 coins; 9 is below the minimum of 10, so some of these calls are refused
          // on purpose.
          m.delegate(d, v, coins(9 + static_cast<long long>(pick(40))), now);
          break;
        case 3:
        case 4: {
          const Delegation* held = m.get_delegation(d, v);
          // Takes all, a half or a third of what is held. Taking all deletes the pair, which tests
          // removal from the indexes; with nothing held, the one coin asked for is refused.
          const BigInt amount = held == nullptr ? coins(1) : held->amount / (1 + pick(3));
          m.undelegate(d, v, amount, now);
          break;
        }
        case 5:
          // Unbonding takes 2688 seconds and a step takes one, so within these 3000 steps only
          // entries made in roughly the first 310 can mature.
          m.complete_unbonding(d, now);
          break;
        case 6:
          registry.activate(v);
          break;
        case 7:
          // The term is 0 to 4 seconds, short enough for a later unjail in the run to find it
          // over.
          registry.jail(v, now + static_cast<double>(pick(5)));
          break;
        case 8:
          registry.unjail(v, now);
          break;
        case 9:
          registry.slash_stake(v, coins(static_cast<long long>(pick(12))));
          break;
        case 10:
          m.add_validator_stake(v, coins(1 + static_cast<long long>(pick(3))));
          break;
        case 11:
          // The step number serves as the epoch, so no two elections of the run share one.
          election.run_election(step, ValidatorElection::genesis_seed());
          break;
        case 12:
          // An unstake of an elected validator moves the active stake too.
          registry.withdraw_stake(v, coins(static_cast<long long>(pick(3))));
          break;
        case 13:
          registry.release_from_jail(v);
          break;
        default:
          m.deposit_reward(v, BigInt(static_cast<long long>(pick(5000))));
          // Picks a validator anew, so the pool just filled often stays and grows until a later
          // step pays it out.
          m.distribute_rewards(validators[pick(validators.size())]);
          break;
      }
    } catch (const std::invalid_argument&) {
      // A refusal counts as a normal outcome, and the checks that follow show that it left nothing
      // half done. An exception of another type ends the test as a failure.
      ++refused;
    }
    // The full comparison runs at steps 0, 50, 100 and so on, so the cause of a mismatch lies in
    // the steps since the previous check.
    if (step % 50 == 0) {
      expect_consistent(registry, m, validators, delegators, "step " + std::to_string(step));
      expect_elections_consistent(election, validators, "step " + std::to_string(step));
    }
  }
  // A run that never refused or never succeeded would test little.
  EXPECT_GT(refused, 100);
  EXPECT_GT(m.delegation_count(), 3u);
  expect_consistent(registry, m, validators, delegators, "end");

  const utils::json::Value reg_form = registry.to_dict();
  const utils::json::Value staking_form = m.to_dict();
  // The registry is restored first because the staking manager and the elections are loaded on top
  // of it.
  ValidatorRegistry restored = ValidatorRegistry::from_dict(reg_form);
  StakingManager back = StakingManager::from_dict(staking_form, restored);
  EXPECT_EQ(restored.to_dict(), reg_form);
  EXPECT_EQ(back.to_dict(), staking_form);
  expect_consistent(restored, back, validators, delegators, "restored");
  ASSERT_FALSE(election.history().empty());
  const ValidatorElection elections_back =
      ValidatorElection::from_dict(election.to_dict(), restored);
  EXPECT_EQ(elections_back.to_dict(), election.to_dict());
  expect_elections_consistent(elections_back, validators, "restored");
  // The restored pair keeps working alike.
  for (const auto& d : delegators) {
    // The extra 1e6 seconds exceed the unbonding time, so both managers pay out all that is
    // pending and the amounts must match. It empties both, hence its place at the end.
    EXPECT_EQ(back.complete_unbonding(d, now + 1e6), m.complete_unbonding(d, now + 1e6));
  }
}

}  // namespace
}  // namespace tessaron::consensus
