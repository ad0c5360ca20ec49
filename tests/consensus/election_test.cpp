/*
 * Checks the stake-weighted proposer election: how an epoch's seed is derived, how eligible
 * validators are ranked, and who is drawn for each of the 32 slots. The election tests register
 * validators, run an election for an epoch with a given seed, then inspect the result; the table
 * tests compare registration indices so that the expected rows stay readable. The registry is
 * shared state, because an election also writes validator statuses and its results point at the
 * registry's own records. Slashing, jailing and electing therefore have to happen in the order
 * shown.
 */
#include "consensus/election.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using testing::coins;
using testing::test_pubkey;
using utils::BigInt;
using utils::Bytes;

// Expected vectors below were computed independently from the protocol
// definition (exact integers, hashlib), not from this implementation.
const char kGenesisSeedHex[] =
    "26a41487d5359ba8d4872c0c6704050aa2968a3a111e2a4887e9a4f92750555f"
    "f1a3d7935d5cb64684232d44c81dae9331a81fc747e3977c1ecbb66888b56484";

// The registry has to be declared before the election, since members are initialised in
// declaration order and the election is constructed from the registry.
struct ElectionFixture {
  ValidatorRegistry registry;
  ValidatorElection election{registry};

  // Registration index of the validator with this address.
  int index_of(const Bytes& address) const {
    // An unknown address gives -1 instead of an error, so a stray entry in a result shows up as a
    // mismatch with tables that hold only indices from 0 up.
    const auto& all = registry.all_validators();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]->address == address) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<int> rank_indices(const ElectionResult& r) const {
    std::vector<int> out;
    for (const auto& v : r.active_set) out.push_back(index_of(v->address));
    return out;
  }
  // Slot numbers are dropped here, so position i of the output stands for slot i only as long as
  // proposer_order is walked from slot 0 upwards.
  std::vector<int> order_indices(const ElectionResult& r) const {
    std::vector<int> out;
    for (const auto& [slot, addr] : r.proposer_order) out.push_back(index_of(addr));
    return out;
  }
};

// n validators with many stake ties and registration times out of order.
void register_many(ValidatorRegistry& reg, int n) {
  // Stakes run from 32 to 41 coins and repeat every ten indices: i = 7 and i = 17 both get 32 + 9
  // = 41. Their times differ, as ten steps shift the remainder modulo 7. With n = 21, validator 7
  // gets (21 - 7) % 7 = 0 and validator 17 gets 4, so 7 ranks ahead of 17 in the table; between
  // equal stakes the earlier registration wins.
  for (int i = 0; i < n; ++i) {
    reg.register_validator(test_pubkey(i), coins(32 + (i * 37) % 10), 0.05, false, {},
                           1750000000.0 + ((n - i) % 7));
  }
}

TEST(Election, Seeds) {
  EXPECT_EQ(utils::to_hex(ValidatorElection::genesis_seed()), kGenesisSeedHex);
  EXPECT_EQ(ValidatorElection::genesis_seed(), ValidatorElection::genesis_seed());
  EXPECT_EQ(utils::to_hex(ValidatorElection::derive_epoch_seed(Bytes(64, 0), 1)),
            "e3a1770a9ff0f59b82976e5fd62e780b81b467ac2fcf6b72580db7815fbb2a3d"
            "b0e50be3fbfb92fa90736bf6e4bf47e7228665a10f478217bc4af4242a9bc7d1");
  // Feeds the genesis seed in as the 64-byte input for epoch 1, which is the chained use, next to
  // the plain zero-byte input above.
  EXPECT_EQ(
      utils::to_hex(ValidatorElection::derive_epoch_seed(ValidatorElection::genesis_seed(), 1)),
      "5658482f330d15845dbbeba06d495b87f35389fe72faa74127eb911a84a99720"
      "78020189577d459b173e0f10597824f300f9158bf1c46cd12a3972d0d673dafd");
  // A negative epoch must be refused, not converted to a large unsigned number and hashed.
  EXPECT_THROW(ValidatorElection::derive_epoch_seed(Bytes(64, 0), -1), std::invalid_argument);
}

TEST(Election, GenesisTables) {
  struct Case {
    int n;  // 0: the 100/50/50 coin set
    std::vector<int> rank;
    std::vector<int> order;
  };
  // Each order row lists the winners of slots 0 to 31. In the first case validator 0 holds 100 of
  // 200 coins and wins 17 of the 32 slots, while the two with 50 coins win 6 and 9.
  const Case cases[] = {
      {0, {0, 1, 2}, {0, 2, 0, 0, 0, 2, 1, 0, 1, 1, 1, 0, 1, 2, 2, 0,
                      0, 0, 0, 2, 0, 2, 0, 0, 2, 0, 1, 0, 2, 0, 2, 0}},
      // 21: no shuffle, the lottery runs over all in rank order.
      {21,
       {7, 17, 14, 4, 11, 1, 18, 8, 5, 15, 12, 2, 19, 9, 6, 16, 13, 3, 0, 20, 10},
       {16, 13, 9,  1, 4,  0,  7, 5, 8,  17, 13, 11, 0, 3, 19, 7,
        7,  19, 16, 0, 11, 19, 3, 6, 13, 17, 2,  5,  1, 5, 12, 11}},
      // 22: each slot's committee is 21 of the 22, chosen by the shuffle.
      {22,
       {7, 17, 14, 4, 1, 21, 11, 8, 18, 15, 5, 12, 2, 19, 9, 6, 16, 13, 3, 0, 20, 10},
       {16, 8,  6, 3,  1, 12, 17, 15, 18, 17, 9,  19, 16, 3,  7,  11,
        7,  21, 5, 17, 9, 7,  1,  12, 19, 12, 13, 20, 4,  15, 13, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Every case needs its own registry, because registrations and the statuses set by an election
    // would carry over into the next one.
    ElectionFixture f;
    if (c.n == 0) {
      f.registry.register_validator(test_pubkey(0), coins(100), 0.05, false, {}, 1750000000.0);
      f.registry.register_validator(test_pubkey(1), coins(50), 0.05, false, {}, 1750000000.0);
      f.registry.register_validator(test_pubkey(2), coins(50), 0.05, false, {}, 1750000000.0);
    } else {
      register_many(f.registry, c.n);
    }
    const ElectionResult& r = f.election.run_election(0, ValidatorElection::genesis_seed());
    EXPECT_EQ(f.rank_indices(r), c.rank);
    EXPECT_EQ(f.order_indices(r), c.order);
    // Everyone registered here is eligible, so the stake summed over the whole registry must equal
    // the active total. With 22 validators this also shows that the committee of 21 limits only
    // the draw for a slot: all 22 become ACTIVE and count towards the total.
    BigInt total = 0;
    for (const auto& v : f.registry.all_validators()) {
      total += v->total_stake();
      EXPECT_TRUE(v->is_active());
    }
    EXPECT_EQ(r.total_active_stake, total);
    EXPECT_EQ(r.epoch_seed, ValidatorElection::genesis_seed());
  }
}

TEST(Election, LotteryBoundIsStrict) {
  // Stakes chosen so that slot 0's lottery value under the genesis seed equals
  // the first member's bound exactly: the second member must win.
  ElectionFixture f;
  // Both stakes add up to exactly 10^21 base units. The first member owns the values 0 to
  // 805537500497466167207 and the second starts at 805537500497466167208, the value drawn for slot
  // 0. A comparison with "less than or equal" would give the slot to the first member.
  auto a = f.registry.register_validator(test_pubkey(0), BigInt("805537500497466167208"), 0.05,
                                         false, {}, 1.0);
  auto b = f.registry.register_validator(test_pubkey(1), BigInt("194462499502533832792"), 0.05,
                                         false, {}, 1.0);
  const ElectionResult& r = f.election.run_election(0, ValidatorElection::genesis_seed());
  // Makes sure the larger stake is ranked first. In the other order the bound would be a different
  // number and the next check would prove nothing.
  EXPECT_EQ(r.active_set.front(), a);
  EXPECT_EQ(r.get_proposer(0), b->address);
}

TEST(Election, OneValidatorProposesEverySlot) {
  ElectionFixture f;
  auto v = f.registry.register_validator(test_pubkey(5), coins(32), 0.05, false, {}, 1.0);
  // Delegated coins count towards the validator's weight, hence the total of 32 + 3 = 35 below.
  f.registry.add_delegation(v->address, coins(3));
  const ElectionResult& r = f.election.run_election(4, ValidatorElection::genesis_seed());
  EXPECT_EQ(r.active_count(), 1u);
  EXPECT_EQ(r.total_active_stake, coins(35));
  ASSERT_EQ(r.proposer_order.size(), 32u);
  for (const auto& [slot, addr] : r.proposer_order) EXPECT_EQ(addr, v->address);
  // Slots are numbered within the epoch, 0 to 31, even though this is epoch 4; slot 32 has no
  // proposer and gives an empty value.
  EXPECT_FALSE(r.get_proposer(32).has_value());
  EXPECT_EQ(r.validator_at_index(0), v);
  // An index past the end of the active set gives a null pointer, which callers must check before
  // use.
  EXPECT_EQ(r.validator_at_index(1), nullptr);
}

TEST(Election, NoEligibleValidatorChangesNothing) {
  ElectionFixture f;
  auto a = f.registry.register_validator(test_pubkey(0), coins(40), 0.05, false, {}, 1.0);
  auto b = f.registry.register_validator(test_pubkey(1), coins(40), 0.05, false, {}, 1.0);
  f.election.run_election(0, ValidatorElection::genesis_seed());
  f.registry.jail(a->address, 10.0);
  // Leaves 40 - 10 = 30 coins. Slashing alone does not change the status; only the next election
  // would, which lets the check after the failure tell whether statuses were touched.
  f.registry.slash_stake(b->address, coins(10));  // below the minimum, still ACTIVE
  // Written as try and catch because the message text is checked too. FAIL() returns from the test
  // if the election unexpectedly succeeds.
  try {
    f.election.run_election(1, ValidatorElection::genesis_seed());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Not enough eligible validators: 0 < MIN_VALIDATORS (1)");
  }
  // Eligible validators have to be counted before anything is written. A failed election that had
  // already updated statuses or stored a result would break one of these three checks.
  EXPECT_EQ(b->status, ValidatorStatus::ACTIVE);
  EXPECT_EQ(f.election.last_result()->epoch, 0);
  EXPECT_EQ(f.election.get_result(1), nullptr);
}

TEST(Election, StatusesFollowTheElection) {
  ElectionFixture f;
  auto a = f.registry.register_validator(test_pubkey(0), coins(40), 0.05, false, {}, 1.0);
  auto b = f.registry.register_validator(test_pubkey(1), coins(40), 0.05, false, {}, 2.0);
  auto c = f.registry.register_validator(test_pubkey(2), coins(40), 0.05, false, {}, 3.0);
  f.election.run_election(0, ValidatorElection::genesis_seed());
  f.registry.slash_stake(a->address, coins(9));  // 31 coins left
  f.registry.jail(b->address, 5.0);
  const ElectionResult& r = f.election.run_election(1, ValidatorElection::genesis_seed());
  EXPECT_EQ(a->status, ValidatorStatus::PENDING);
  // The election moves an ineligible ACTIVE validator to PENDING but must leave JAILED alone, or a
  // jailed validator would lose its mark at the next epoch.
  EXPECT_EQ(b->status, ValidatorStatus::JAILED);
  EXPECT_EQ(c->status, ValidatorStatus::ACTIVE);
  EXPECT_EQ(r.active_addresses(), std::vector<Bytes>{c->address});
  // Results are kept per epoch, so the answer for epoch 0 stays true after the validator has
  // dropped out in epoch 1. An epoch without a result gives false, or an empty proposer, and does
  // not throw.
  EXPECT_TRUE(f.election.is_validator_active(a->address, 0));
  EXPECT_FALSE(f.election.is_validator_active(a->address, 1));
  EXPECT_FALSE(f.election.is_validator_active(c->address, 7));
  EXPECT_FALSE(f.election.get_proposer_for_slot(7, 0).has_value());
  EXPECT_EQ(f.election.get_proposer_for_slot(1, 31), c->address);
  // The active set shares the registry's records.
  f.registry.record_proposed_block(c->address, 5.0);
  EXPECT_EQ(f.election.get_result(1)->active_set[0]->proposed_blocks, 1);
}

TEST(Election, SeedSensitivityAndDeterminism) {
  ElectionFixture f1, f2;
  register_many(f1.registry, 30);
  register_many(f2.registry, 30);
  Bytes hash(64, 0x11);
  // Declared with auto, so each result is a copy and cannot change when the same epoch is elected
  // again further down.
  auto r1 = f1.election.run_election(3, ValidatorElection::derive_epoch_seed(hash, 3));
  auto r2 = f2.election.run_election(3, ValidatorElection::derive_epoch_seed(hash, 3));
  EXPECT_EQ(r1.proposer_order, r2.proposer_order);
  // Flips one bit of the last byte, 0x11 to 0x10. The third run reuses the second registry, whose
  // validators and stakes are unchanged, so the seed alone accounts for a different order.
  hash[63] ^= 1;
  auto r3 = f2.election.run_election(3, ValidatorElection::derive_epoch_seed(hash, 3));
  EXPECT_NE(r1.proposer_order, r3.proposer_order);
}

TEST(Election, DictionaryRoundTrip) {
  ElectionFixture f;
  register_many(f.registry, 4);
  f.election.run_election(5, ValidatorElection::genesis_seed());
  // Epoch 2 is run after epoch 5 on purpose: the live object reports the latest run as its last
  // result, while a restored one can only pick the highest epoch.
  f.election.run_election(2, ValidatorElection::derive_epoch_seed(Bytes(64, 1), 2));
  EXPECT_EQ(f.election.last_result()->epoch, 2);
  utils::json::Value d = f.election.to_dict();
  ValidatorElection back = ValidatorElection::from_dict(d, f.registry);
  EXPECT_EQ(utils::json::to_json(back.to_dict()), utils::json::to_json(d));
  EXPECT_EQ(back.last_result()->epoch, 5);  // the highest epoch
  EXPECT_EQ(back.get_result(2)->proposer_order, f.election.get_result(2)->proposer_order);
  // Restored results hold records of their own.
  EXPECT_NE(back.get_result(5)->active_set[0], f.election.get_result(5)->active_set[0]);

  // Comparing the keys as a vector fixes their order as well as their names, so the written text
  // keeps the same layout.
  const auto& r = d.as_object().find("history")->as_object().find("5")->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"epoch", "epoch_seed", "active_set", "proposer_order",
                                            "total_active_stake"}));
  EXPECT_EQ(r.find("proposer_order")->as_object().size(), 32u);
  EXPECT_TRUE(r.find("proposer_order")->as_object().contains("31"));

  // A missing member must raise an error instead of being read as a zero stake.
  utils::json::Value missing = f.election.get_result(5)->to_dict();
  missing.as_object().erase("total_active_stake");
  EXPECT_THROW(ElectionResult::from_dict(missing), std::out_of_range);
}

}  // namespace
}  // namespace tessaron::consensus
