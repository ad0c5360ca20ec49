/*
 * Tests a registry of sponsors that pay gas for others within a balance, a maximum per transaction
 * and a rolling daily limit. Finding a sponsor picks the first registered one that admits the
 * request, and sponsoring then books the gas on that record. A manual clock drives the daily
 * limit, so the tests step over a day's end without waiting. Refused requests must leave the
 * balance and the usage counters as they were, which many of the checks read back.
 */
#include "core/sponsors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/refusals.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;
using utils::BigInt;

constexpr double kT0 = 1750000000.0;

// Builds a distinct address for each n below 2^24 by storing its low 24 bits, highest byte first,
// at the end. For n = 300 the last two bytes are 0x01 and 0x2c.
crypto::Address sponsor_addr(std::uint32_t n) {
  crypto::Address a;
  a[0] = 0x5b;
  a[17] = static_cast<std::uint8_t>(n >> 16);
  a[18] = static_cast<std::uint8_t>(n >> 8);
  a[19] = static_cast<std::uint8_t>(n);
  return a;
}

// The clock is declared first because the registry is constructed with it. Moving this clock later
// changes the time the registry sees.
struct Fixture {
  utils::ManualClock clock{kT0};
  PaymasterRegistry registry{clock};
};

TEST(Sponsors, RegisteringTwiceKeepsTheFirstRecord) {
  Fixture f;
  const PaymasterConfig* first = f.registry.register_sponsor(sponsor_addr(1), 500, 1000, 2000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->created_at, kT0);
  EXPECT_EQ(first->last_reset, kT0);
  // Moves time on, so a second registration that stamped the record again would show in
  // created_at.
  f.clock.advance(10);
  const PaymasterConfig* again = f.registry.register_sponsor(sponsor_addr(1), 9, 9, 9);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->balance, 500);
  EXPECT_EQ(again->max_gas_per_tx, 1000);
  EXPECT_EQ(again->daily_limit, 2000);
  EXPECT_EQ(again->created_at, kT0);
  EXPECT_EQ(f.registry.size(), 1u);
  EXPECT_EQ(f.registry.get(sponsor_addr(2)), nullptr);
}

TEST(Sponsors, ObjectFormAndDefaults) {
  Fixture f;
  const PaymasterConfig* c = f.registry.register_sponsor(sponsor_addr(1));
  // The object form carries neither last_reset nor the list of allowed recipients. The defaults
  // seen here, 100000 per transaction and 1000000 per day, are the limits the later tests run
  // into.
  EXPECT_EQ(json::to_json_compact(c->to_dict()),
            "{\"sponsor\":\"5b00000000000000000000000000000000000001\",\"balance\":0,"
            "\"max_gas_per_tx\":100000,\"daily_limit\":1000000,\"daily_used\":0,"
            "\"active\":true,\"total_sponsored\":0,\"created_at\":1750000000.0}");
}

TEST(Sponsors, TrustBelowTheMinimumGetsNoSponsor) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 1000000);
  struct Case {
    // The minimum trust is 10 and is itself enough: 9 is refused, 10 passes.
    std::int64_t trust;
    bool sponsored;
  } cases[] = {{0, false}, {9, false}, {10, true}, {11, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trust);
    const PaymasterConfig* found = f.registry.find_sponsor(21000, std::nullopt, c.trust);
    EXPECT_EQ(found != nullptr, c.sponsored);
    EXPECT_EQ(f.registry.sponsor_transaction(sponsor_addr(1), 21000, c.trust), c.sponsored);
  }
  // Trust 10 and 11 each paid 21000, which makes 42000. The calls to find_sponsor added nothing,
  // since finding does not spend.
  EXPECT_EQ(f.registry.get_stats().at("total_gas_sponsored"), json::Value(42000));
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(9), 21000, 50));  // not registered
}

// Each row starts with a fresh registry and the default limits, so one bound decides at a time.
// The second row has a huge balance, which leaves the maximum of 100000 as the reason to refuse
// 100001.
TEST(Sponsors, SpendingChecksInOrder) {
  struct Case {
    const char* name;
    BigInt balance;
    BigInt gas;
    bool allowed;
  } cases[] = {
      {"within every bound", 200000, 100000, true},
      {"above the per-transaction maximum", BigInt("1000000000000000000000"), 100001, false},
      {"above the balance", 50, 51, false},
      {"the whole balance", 51, 51, true},
      {"negative gas", 1000, -1, false},
      {"zero gas", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.registry.register_sponsor(sponsor_addr(1), c.balance);
    EXPECT_EQ(f.registry.sponsor_transaction(sponsor_addr(1), c.gas, 10), c.allowed);
    const PaymasterConfig* s = f.registry.get(sponsor_addr(1));
    // A payment moves the same amount out of the balance and into both counters; a refusal moves
    // nothing.
    EXPECT_EQ(s->balance, c.allowed ? c.balance - c.gas : c.balance);
    EXPECT_EQ(s->daily_used, c.allowed ? c.gas : 0);
    EXPECT_EQ(s->total_sponsored, c.allowed ? c.gas : 0);
  }
}

TEST(Sponsors, RollingDayRestartsOnlyAfterMoreThanADay) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), BigInt(10000000));
  // Ten payments of 100000 use up the daily limit of 1000000 exactly. The balance still holds
  // 9000000, so the refusal of 1 unit below comes from the limit.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(f.registry.sponsor_transaction(sponsor_addr(1), 100000, 10));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->daily_used, 1000000);
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), 1, 10));
  // Exactly 86400 seconds still belong to the old day; it takes more than that to start a new one.
  f.clock.set_wall(kT0 + 86400);
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), 1, 10));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->last_reset, kT0);
  f.clock.set_wall(kT0 + 86400.5);
  EXPECT_TRUE(f.registry.sponsor_transaction(sponsor_addr(1), 1, 10));
  // The new day starts at the moment of the payment, not at a multiple of 86400 from the first.
  // The daily counter restarts with this payment, while total_sponsored keeps counting: 1000000 +
  // 1.
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->last_reset, kT0 + 86400.5);
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->daily_used, 1);
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->total_sponsored, 1000001);
}

TEST(Sponsors, RefusalOnBalanceKeepsTheRollingDay) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 100);
  // Two days have passed, so a restart would be due. The gas of 101 exceeds the balance of 100 and
  // is refused before the day is looked at, so last_reset stays.
  f.clock.set_wall(kT0 + 2 * 86400);
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), 101, 10));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->last_reset, kT0);
  // The per-transaction maximum is tested before the day, too.
  f.registry.deposit(sponsor_addr(1), 1000000);
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), 100001, 10));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->last_reset, kT0);
}

TEST(Sponsors, RecipientListsAreHonouredInRegistrationOrder) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 1000000);
  f.registry.register_sponsor(sponsor_addr(2), 1000000);
  f.registry.register_sponsor(sponsor_addr(3), 1000000);
  ASSERT_TRUE(f.registry.set_allowed_recipients(sponsor_addr(1), {sponsor_addr(100)}));
  const crypto::Address payee = sponsor_addr(200);
  // Sponsor 1 pays only for address 100, so it is passed over. Sponsors 2 and 3 would both do, and
  // the earlier registration wins.
  EXPECT_EQ(f.registry.find_sponsor(21000, payee, 10)->sponsor, sponsor_addr(2));
  EXPECT_EQ(f.registry.find_sponsor(21000, sponsor_addr(100), 10)->sponsor, sponsor_addr(1));
  // No recipient named: only sponsors without a list admit it.
  EXPECT_EQ(f.registry.find_sponsor(21000, std::nullopt, 10)->sponsor, sponsor_addr(2));
  EXPECT_FALSE(f.registry.set_allowed_recipients(sponsor_addr(9), {}));
  // A list one entry over the maximum is refused with false, just as an unknown sponsor is above.
  EXPECT_FALSE(f.registry.set_allowed_recipients(
      sponsor_addr(1), std::vector<crypto::Address>(PaymasterRegistry::kMaxAllowedRecipients + 1)));
}

// Finding is not a pure read: a sponsor turned down for its recipient list has already had its
// expired day restarted. Here 90000 seconds have passed, which is more than 86400.
TEST(Sponsors, FindingMayRestartTheDaysOfSponsorsItPasses) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 1000000);
  f.registry.register_sponsor(sponsor_addr(2), 1000000);
  ASSERT_TRUE(f.registry.set_allowed_recipients(sponsor_addr(1), {sponsor_addr(100)}));
  f.clock.set_wall(kT0 + 90000);
  EXPECT_EQ(f.registry.find_sponsor(21000, sponsor_addr(200), 10)->sponsor, sponsor_addr(2));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->last_reset, kT0 + 90000);
}

TEST(Sponsors, DeactivatedSponsorsPayNothingButTakeDeposits) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 1000000);
  f.registry.register_sponsor(sponsor_addr(2), 1000000);
  EXPECT_TRUE(f.registry.deactivate(sponsor_addr(1)));
  // The result tells whether the sponsor is registered, not whether anything changed, so repeating
  // the call returns true again.
  EXPECT_TRUE(f.registry.deactivate(sponsor_addr(1)));
  EXPECT_FALSE(f.registry.deactivate(sponsor_addr(9)));
  EXPECT_EQ(f.registry.find_sponsor(21000, std::nullopt, 10)->sponsor, sponsor_addr(2));
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), 21000, 10));
  // A deposit raises the balance but does not switch the sponsor back on.
  EXPECT_TRUE(f.registry.deposit(sponsor_addr(1), 5));
  EXPECT_EQ(f.registry.get(sponsor_addr(1))->balance, 1000005);
  EXPECT_FALSE(f.registry.get(sponsor_addr(1))->active);
  f.registry.deactivate(sponsor_addr(2));
  EXPECT_EQ(f.registry.find_sponsor(21000, std::nullopt, 10), nullptr);
  // Deactivated sponsors stay in the registry and still count in total_paymasters.
  EXPECT_EQ(json::to_json(f.registry.get_stats()),
            "{\"active_paymasters\": 0, \"min_trust_required\": 10, \"total_gas_sponsored\": 0, "
            "\"total_paymasters\": 2}");
}

// If a negative amount got through, spending it would add to the balance and lower the day's
// usage. Registry and record are tested separately, as each must refuse it.
TEST(Sponsors, NegativeAmountsRaiseNoBudget) {
  Fixture f;
  f.registry.register_sponsor(sponsor_addr(1), 100);
  EXPECT_FALSE(f.registry.deposit(sponsor_addr(1), -50));
  EXPECT_FALSE(f.registry.deposit(sponsor_addr(9), 50));
  EXPECT_FALSE(f.registry.sponsor_transaction(sponsor_addr(1), -1000, 10));
  EXPECT_EQ(f.registry.find_sponsor(-1000, std::nullopt, 10), nullptr);
  const PaymasterConfig* s = f.registry.get(sponsor_addr(1));
  EXPECT_EQ(s->balance, 100);
  EXPECT_EQ(s->daily_used, 0);

  PaymasterConfig record;
  record.balance = 10;
  EXPECT_FALSE(record.can_sponsor(-1, kT0));
  EXPECT_FALSE(record.spend(-1, kT0));
  EXPECT_FALSE(record.deposit(-1));
  EXPECT_EQ(record.balance, 10);

  using test_support::message_of;
  // Registration throws on a negative amount instead of returning nullptr. The three calls put it
  // in the balance, the maximum per transaction and the daily limit in turn.
  EXPECT_EQ(message_of([&] { f.registry.register_sponsor(sponsor_addr(2), -1); }),
            "Negative amount: -1");
  EXPECT_EQ(message_of([&] { f.registry.register_sponsor(sponsor_addr(2), 0, -2); }),
            "Negative amount: -2");
  EXPECT_EQ(message_of([&] { f.registry.register_sponsor(sponsor_addr(2), 0, 1, -3); }),
            "Negative amount: -3");
  // None of the failed registrations left a record behind.
  EXPECT_EQ(f.registry.get(sponsor_addr(2)), nullptr);
}

TEST(Sponsors, RegistryIsBounded) {
  Fixture f;
  // Fills the registry to its limit with distinct addresses. One more new sponsor gets nullptr,
  // not an exception.
  for (std::uint32_t i = 0; i < PaymasterRegistry::kMaxSponsors; ++i) {
    ASSERT_NE(f.registry.register_sponsor(sponsor_addr(i)), nullptr);
  }
  EXPECT_EQ(f.registry.register_sponsor(sponsor_addr(PaymasterRegistry::kMaxSponsors)), nullptr);
  // A registered sponsor is still answered.
  EXPECT_NE(f.registry.register_sponsor(sponsor_addr(7)), nullptr);
  EXPECT_EQ(f.registry.size(), PaymasterRegistry::kMaxSponsors);
}

}  // namespace
}  // namespace tessaron::core
