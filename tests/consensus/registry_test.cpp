/*
 * Tests the validator registry: registration and its refusals, lookup, ranking, status changes,
 * counters, stake arithmetic and the dictionary form. Changes go through the registry by address,
 * while the pointer from register_validator shows the same live record, so a test keeps it and
 * reads the effects there. A record starts as PENDING, may become active or jailed and return to
 * PENDING, and leaves through EXITING to EXITED. Tests pass explicit times where the clock should
 * play no part.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "consensus/validator.h"
#include "crypto/address.h"
#include "support/refusals.h"
#include "test_helpers.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using testing::coins;
using testing::test_pubkey;
using utils::BigInt;
using utils::Bytes;

using test_support::error_text;

TEST(ValidatorRegistry, RegistersWithDerivedAddressAndGivenTime) {
  // Differs from the block time passed below, so the test can tell which of the two stamped the
  // record.
  utils::ManualClock clock(1760000000.5);
  ValidatorRegistry reg(clock);
  utils::Bytes extra = {1, 2, 3};
  auto v = reg.register_validator(test_pubkey(0), coins(32), 0.1, true, extra, 1750000000.0);
  EXPECT_EQ(v->address, crypto::address_from_pubkey(test_pubkey(0)));
  // Pins the address as text. The line before would still pass if the derivation changed on both
  // sides.
  EXPECT_EQ(v->address_hex(), "0xe56edb91622c6aed0995fd775b23a30ad71283f8");
  EXPECT_EQ(v->status, ValidatorStatus::PENDING);
  EXPECT_EQ(v->registered_at, 1750000000.0);
  // Eligibility doesn't need activation: a PENDING record with exactly the minimum stake of 32
  // coins qualifies.
  EXPECT_TRUE(v->is_eligible());
  EXPECT_EQ(v->extra_data, extra);
  // Without a block time the injected clock stamps the record.
  auto w = reg.register_validator(test_pubkey(1), coins(40));
  EXPECT_EQ(w->registered_at, 1760000000.5);
  EXPECT_EQ(w->commission_rate, 0.05);
  EXPECT_EQ(reg.total_count(), 2u);
}

TEST(ValidatorRegistry, RefusalTextsAndOrder) {
  ValidatorRegistry reg;
  // Gives the duplicate row a record to collide with. Its stake of 32 coins differs from that
  // row's 50, so an overwrite would show.
  reg.register_validator(test_pubkey(0), coins(32), 0.0, false, {}, 1.0);
  struct Case {
    int key;
    BigInt stake;
    double rate;
    std::string text;
  };
  // The texts also fix how rates are printed: whole numbers keep their .0, and very large or small
  // ones take an exponent of at least two digits. NaN compares false with both bounds, so a check
  // that asks whether the rate is below 0 or above 1 would let it through.
  const Case cases[] = {
      {1, coins(32) - 1, 0.05,
       "Insufficient stake: 31999999999999999999 < MIN_STAKE (32000000000000000000)"},
      // The stake check comes before the rate check.
      {1, coins(1), 1.5,
       "Insufficient stake: 1000000000000000000 < MIN_STAKE (32000000000000000000)"},
      {0, coins(50), 0.05,
       "Validator already registered: 0xe56edb91622c6aed0995fd775b23a30ad71283f8"},
      {1, coins(32), 1.5, "Commission rate must be between 0.0 and 1.0, got 1.5"},
      {1, coins(32), -0.25, "Commission rate must be between 0.0 and 1.0, got -0.25"},
      {1, coins(32), 2.0, "Commission rate must be between 0.0 and 1.0, got 2.0"},
      {1, coins(32), -1.0, "Commission rate must be between 0.0 and 1.0, got -1.0"},
      {1, coins(32), 1e16, "Commission rate must be between 0.0 and 1.0, got 1e+16"},
      {1, coins(32), 1234.5678, "Commission rate must be between 0.0 and 1.0, got 1234.5678"},
      {1, coins(32), -1e-7, "Commission rate must be between 0.0 and 1.0, got -1e-07"},
      {1, coins(32), std::numeric_limits<double>::quiet_NaN(),
       "Commission rate must be between 0.0 and 1.0, got nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { reg.register_validator(test_pubkey(c.key), c.stake, c.rate); }),
              c.text);
  }
  // Eleven refusals have left nothing behind. Key 1, refused in ten of them, registers without
  // trouble below.
  EXPECT_EQ(reg.total_count(), 1u);
  EXPECT_EQ(reg.all_validators()[0]->stake, coins(32));  // first record unchanged
  // Both ends of the rate range are allowed.
  EXPECT_NO_THROW(reg.register_validator(test_pubkey(1), coins(32), 1.0));
  EXPECT_NO_THROW(reg.register_validator(test_pubkey(2), coins(32), 0.0));
}

TEST(ValidatorRegistry, HardCap) {
  ValidatorRegistry reg;
  utils::Bytes key(32, 0);
  // Writes the counter into three bytes, low byte first, so the keys stay distinct: the last one,
  // 99999, becomes 9f 86 01. After the loop key still holds it, which makes the next call a
  // duplicate as well as one too many.
  for (int i = 0; i < 100000; ++i) {
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    key[2] = static_cast<std::uint8_t>(i >> 16);
    reg.register_validator(key, coins(32), 0.05, false, {}, 1.0);
  }
  // The cap is checked before the duplicate check.
  EXPECT_EQ(error_text<std::invalid_argument>(
                [&] { reg.register_validator(key, coins(32), 0.05, false, {}, 1.0); }),
            "Validator hard cap reached: 100000");
  // Removing a record frees its place under the cap at once.
  reg.remove(reg.all_validators().front()->address);
  // The loop left this byte at 0, so the key is new and can't fail as a duplicate.
  key[3] = 1;
  EXPECT_NO_THROW(reg.register_validator(key, coins(32), 0.05, false, {}, 1.0));
}

// Addresses and public keys have separate lookups: get finds nothing for a key, and remove must
// clear both.
TEST(ValidatorRegistry, LookupByAddressOnly) {
  ValidatorRegistry reg;
  auto v = reg.register_validator(test_pubkey(0), coins(32), 0.05, false, {}, 1.0);
  EXPECT_EQ(reg.get(v->address), v);
  EXPECT_EQ(reg.get(test_pubkey(0)), nullptr);
  EXPECT_EQ(reg.get_by_pubkey(test_pubkey(0)), v);
  EXPECT_TRUE(reg.contains(v->address));
  EXPECT_EQ(reg.remove(v->address), v);
  EXPECT_EQ(reg.get_by_pubkey(test_pubkey(0)), nullptr);
  // A second removal returns null, as get does for an unknown address, while the status change
  // below throws. The pointer v still holds the record after its removal.
  EXPECT_EQ(reg.remove(v->address), nullptr);
  EXPECT_EQ(error_text<std::out_of_range>([&] { reg.activate(v->address); }),
            "Validator not found: 0xe56edb91622c6aed0995fd775b23a30ad71283f8");
}

// Larger total stake goes first, then the earlier registration time, then the order of
// registration. The last step puts a before c, which agree in both other respects.
TEST(ValidatorRegistry, RankingByStakeThenTimeStable) {
  ValidatorRegistry reg;
  auto a = reg.register_validator(test_pubkey(0), coins(50), 0.05, false, {}, 10.0);
  auto b = reg.register_validator(test_pubkey(1), coins(40), 0.05, false, {}, 10.0);
  auto c = reg.register_validator(test_pubkey(2), coins(50), 0.05, false, {}, 10.0);
  EXPECT_EQ(reg.ranked_by_stake(), (std::vector<ValidatorPtr>{a, c, b}));

  // Equal stakes: the earlier registration time first, whatever the order.
  auto d = reg.register_validator(test_pubkey(3), coins(50), 0.05, false, {}, 5.0);
  EXPECT_EQ(reg.ranked_by_stake(), (std::vector<ValidatorPtr>{d, a, c, b}));

  // Delegations count; ineligible records are left out unless asked for.
  reg.add_delegation(b->address, coins(20));
  reg.jail(a->address, 100.0);
  // With its delegation b has 40 + 20 = 60 coins and passes the nodes with 50. The jailed a drops
  // out.
  EXPECT_EQ(reg.ranked_by_stake(), (std::vector<ValidatorPtr>{b, d, c}));
  // Passing false brings a back at its ordinary place: behind d, whose time is 5, and before c,
  // which registered later at the same time.
  EXPECT_EQ(reg.ranked_by_stake(false), (std::vector<ValidatorPtr>{b, d, a, c}));
  EXPECT_EQ(reg.top_validators(2), (std::vector<ValidatorPtr>{b, d}));

  // A restored record without a usable time ranks after its equals.
  // (only a hand-edited restore could carry one, so it is set in place here)
  const_cast<Validator&>(*d).registered_at = std::numeric_limits<double>::quiet_NaN();
  // NaN is neither less than nor greater than another time, so plain comparison would break the
  // strict ordering that sorting needs. It therefore has to be placed explicitly, here after c.
  EXPECT_EQ(reg.ranked_by_stake(), (std::vector<ValidatorPtr>{b, c, d}));
}

// Follows one record through its states. Deactivating acts on an active record and leaves a
// PENDING or JAILED one as it is.
TEST(ValidatorRegistry, StatusMachine) {
  ValidatorRegistry reg;
  auto v = reg.register_validator(test_pubkey(0), coins(40), 0.05, false, {}, 1.0);
  auto addr = v->address;
  reg.deactivate(addr);
  EXPECT_EQ(v->status, ValidatorStatus::PENDING);
  reg.activate(addr);
  EXPECT_TRUE(v->is_active());
  EXPECT_EQ(reg.active_count(), 1u);
  reg.deactivate(addr);
  EXPECT_EQ(v->status, ValidatorStatus::PENDING);

  // The time is far in the future, so the refusal can only come from the status.
  EXPECT_FALSE(reg.unjail(addr, 1e12));  // not jailed
  reg.jail(addr, 2000.0);
  // Deactivation must not be a way out of jail, which would skip both the waiting time and the
  // reset of missed blocks.
  reg.deactivate(addr);
  EXPECT_TRUE(v->is_jailed());
  EXPECT_FALSE(v->is_eligible());
  for (int i = 0; i < 7; ++i) reg.record_missed_block(addr);
  EXPECT_FALSE(reg.unjail(addr, 1999.0));
  EXPECT_TRUE(v->is_jailed());
  EXPECT_EQ(v->missed_blocks, 7);
  // The end of the term is included: 1999.0 is too early and 2000.0 is enough. Release sets the
  // record to PENDING, not active, and clears the term and the missed blocks.
  EXPECT_TRUE(reg.unjail(addr, 2000.0));
  EXPECT_EQ(v->status, ValidatorStatus::PENDING);
  EXPECT_EQ(v->jailed_until, 0.0);
  EXPECT_EQ(v->missed_blocks, 0);

  // Without a time the injected clock decides.
  utils::ManualClock clock(500.0);
  ValidatorRegistry reg2(clock);
  auto w = reg2.register_validator(test_pubkey(1), coins(40), 0.05, false, {}, 1.0);
  reg2.jail(w->address, 600.0);
  EXPECT_FALSE(reg2.unjail(w->address));
  clock.set_wall(600.0);
  EXPECT_TRUE(reg2.unjail(w->address));

  reg.add_delegation(addr, coins(5));
  reg.begin_exit(addr);
  EXPECT_EQ(error_text<std::invalid_argument>([&] { reg.begin_exit(addr); }),
            "Validator " + v->address_hex() + " cannot exit from status EXITING");
  // Returns the validator's own 40 coins and sets that stake to 0. The 5 delegated coins are not
  // part of the result and stay on the record.
  EXPECT_EQ(reg.complete_exit(addr), coins(40));
  EXPECT_EQ(v->status, ValidatorStatus::EXITED);
  EXPECT_EQ(v->stake, 0);
  EXPECT_EQ(v->delegated_stake, coins(5));
  EXPECT_FALSE(v->is_eligible());
  EXPECT_EQ(error_text<std::invalid_argument>([&] { reg.complete_exit(addr); }),
            "Validator " + v->address_hex() + " is not in EXITING status");
  // A term that is already over doesn't release anyone by itself. The record stays JAILED until
  // unjail is called, so the exit is refused and the status remains.
  reg2.jail(w->address, 0.0);
  EXPECT_EQ(error_text<std::invalid_argument>([&] { reg2.begin_exit(w->address); }),
            "Validator " + w->address_hex() + " cannot exit from status JAILED");
  EXPECT_EQ(w->status, ValidatorStatus::JAILED);
}

// Uptime is proposed blocks over proposed plus missed. It is 1.0 before there are any, and 3 / (3
// + 1) = 0.75 after three proposed and one missed.
TEST(ValidatorRegistry, CountersAndStakeArithmetic) {
  ValidatorRegistry reg;
  auto v = reg.register_validator(test_pubkey(0), coins(40), 0.05, false, {}, 1.0);
  auto addr = v->address;
  EXPECT_EQ(v->uptime(), 1.0);
  for (int i = 0; i < 3; ++i) reg.record_proposed_block(addr, 1750000012.0 * (i + 1));
  reg.record_missed_block(addr);
  EXPECT_EQ(v->uptime(), 0.75);
  EXPECT_EQ(v->missed_blocks, 1);
  reg.record_proposed_block(addr, 99.0);
  // missed_blocks is a run that a proposed block ends, while total_missed keeps its count.
  EXPECT_EQ(v->missed_blocks, 0);
  EXPECT_EQ(v->total_missed, 1);
  // Takes the time of the latest call, even though the earlier calls gave much larger ones.
  EXPECT_EQ(v->last_proposed_at, 99.0);

  // Slashing takes at most what is there and returns the amount taken, so the stake can't go below
  // 0.
  EXPECT_EQ(reg.slash_stake(addr, coins(100)), coins(40));
  EXPECT_EQ(v->stake, 0);
  EXPECT_EQ(reg.slash_stake(addr, coins(1)), 0);
  // The second slash took nothing and still counts as an event.
  EXPECT_EQ(v->slashing_events, 2);
  reg.add_stake(addr, coins(3));
  reg.add_delegation(addr, coins(2));
  // Removal is limited in the same way: of the 5 coins asked for, the 2 delegated ones are
  // returned.
  EXPECT_EQ(reg.remove_delegation(addr, coins(5)), coins(2));
  EXPECT_EQ(v->total_stake(), coins(3));
}

TEST(ValidatorRegistry, DictionaryRoundTrip) {
  ValidatorRegistry reg;
  // A billion coins are 10^27 base units, beyond 64 bits, so the round trip also tests big
  // integers. The delegation below does the same for delegated_stake.
  auto a = reg.register_validator(test_pubkey(0), coins(1000000000), 0.125, true, Bytes{0xab}, 7.5);
  auto b = reg.register_validator(test_pubkey(1), coins(32), 0.05, false, {}, 8.0);
  reg.add_delegation(b->address, BigInt("123456789012345678901234567890"));
  reg.jail(b->address, 1750000999.0);
  reg.record_missed_block(b->address);

  utils::json::Value d = reg.to_dict();
  const auto& first = d.as_object().find("validators")->as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first) keys.push_back(k);
  // The order of the keys is part of the form, so adding or moving a field has to be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "address", "pubkey", "stake", "delegated_stake", "commission_rate", "status",
                      "is_nvn", "jailed_until", "missed_blocks", "total_missed", "proposed_blocks",
                      "registered_at", "last_proposed_at", "slashing_events", "extra_data"}));
  EXPECT_EQ(first.find("stake")->as_bigint(), coins(1000000000));
  EXPECT_EQ(first.find("status")->as_string(), "PENDING");

  ValidatorRegistry back = ValidatorRegistry::from_dict(d);
  // Comparing the JSON text covers each field written, including its number form and the order of
  // the records.
  EXPECT_EQ(utils::json::to_json(back.to_dict()), utils::json::to_json(d));
  ASSERT_EQ(back.total_count(), 2u);
  EXPECT_EQ(back.all_validators()[1]->address, b->address);
  // The public key isn't the address, so loading has to rebuild this lookup as well.
  EXPECT_EQ(back.get_by_pubkey(test_pubkey(1))->status, ValidatorStatus::JAILED);

  // Only address and pubkey are required; a bad status name fails the lookup.
  auto minimal = utils::json::from_json(
      "{\"address\": \"00112233445566778899aabbccddeeff00112233\", \"pubkey\": \"ff\"}");
  // Fields left out take their defaults, and the address may come without the 0x prefix.
  Validator m = Validator::from_dict(minimal);
  EXPECT_EQ(m.status, ValidatorStatus::PENDING);
  EXPECT_EQ(m.commission_rate, 0.05);
  minimal.as_object().set("status", utils::json::Value("SLEEPING"));
  EXPECT_THROW(Validator::from_dict(minimal), std::out_of_range);
  minimal.as_object().erase("pubkey");
  EXPECT_THROW(Validator::from_dict(minimal), std::out_of_range);
}

}  // namespace
}  // namespace tessaron::consensus
