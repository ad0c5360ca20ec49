/*
 * Checks that delegations and pending unbondings survive a trip through an SQLite file with exact
 * amounts and unchanged order. One StakingManager fills and saves, another on the same path loads,
 * and the two are compared, while raw connections plant rows or a trigger in between. A failed
 * save leaves the old rows in the file, and a failed load leaves the manager as it was. The
 * validators must be registered before anything is delegated to them, which the fixture does in
 * its constructor.
 */
#include "consensus/delegation_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/address.h"
#include "support/temp_dir.h"
#include "test_helpers.h"
#include "utils/sqlite.h"

namespace tessaron::consensus {
namespace {

namespace sql = utils::sqlite;
using testing::coins;
using testing::test_pubkey;
using utils::BigInt;
using utils::Bytes;

// The half second is exact in a double, so times can be compared with plain equality, and a store
// that dropped fractions would be noticed.
constexpr double kAt = 1750000100.5;

crypto::Address account(std::uint8_t n) { return crypto::system_address(0x55, n); }

// Keeps the manager's own iteration order, so comparing two of these vectors checks order as well
// as content.
std::vector<Delegation> delegations_of(const StakingManager& m) {
  std::vector<Delegation> out;
  m.for_each_delegation([&](const Delegation& d) { out.push_back(d); });
  return out;
}
std::vector<UnbondingEntry> unbonding_of(const StakingManager& m) {
  std::vector<UnbondingEntry> out;
  m.for_each_unbonding([&](const UnbondingEntry& e) { out.push_back(e); });
  return out;
}

struct Fixture {
  test_support::TempDir dir;
  // Initialized from dir, so dir has to stay declared above it.
  std::string path = dir.file("delegations.db");
  ValidatorRegistry registry;
  crypto::Address v0, v1;

  Fixture() {
    v0 = crypto::address_from_pubkey(
        registry.register_validator(test_pubkey(0), coins(32), 0.05, false, {}, kAt)->pubkey);
    v1 = crypto::address_from_pubkey(
        registry.register_validator(test_pubkey(1), coins(32), 0.05, false, {}, kAt)->pubkey);
  }
  // Some of everything, with an amount far past 2^64.
  void fill(StakingManager& m) {
    // 2^70 + 1 needs 71 bits, more than an int64 or the 53-bit mantissa of a double can carry, so
    // passing through either would change it.
    m.delegate(account(1), v0, (BigInt(1) << 70) + 1, kAt);
    m.delegate(account(2), v1, coins(10), kAt + 1);
    m.delegate(account(2), v0, coins(40), kAt + 2);
    // From here on three entries are left unbonding: 15 of account 2's 40 coins on v0, 11 of
    // account 1's coins, and the whole 10 coins on v1.
    m.undelegate(account(2), v0, coins(15), kAt + 3);
    m.undelegate(account(1), v0, coins(11), kAt + 4);
    m.undelegate(account(2), v1, coins(10), kAt + 5);
  }
};

TEST(DelegationStore, RoundTripKeepsExactAmountsAndOrder) {
  Fixture f;
  {
    StakingManager m(f.registry, f.path);
    f.fill(m);
    // No save_to_db ran before this, so closing has to write the rows itself before it lets go of
    // the store.
    m.close_db();
    EXPECT_FALSE(m.has_store());
  }
  // Has no path and serves as the reference: the same calls, held in memory alone.
  StakingManager writer(f.registry);
  f.fill(writer);
  StakingManager reader(f.registry, f.path);
  reader.load_from_db();
  EXPECT_EQ(delegations_of(reader), delegations_of(writer));
  EXPECT_EQ(unbonding_of(reader), unbonding_of(writer));
  EXPECT_EQ(reader.get_delegation(account(1), f.v0)->amount,
            (BigInt(1) << 70) + 1 - coins(11));  // 1180591620717411303425 - 11 coins
  // Reward pools are not stored.
  EXPECT_EQ(reader.get_reward_pool(f.v0), 0);
}

TEST(DelegationStore, AmountsComeBackExactly) {
  // Each amount held once as a delegation and once as a pending unbonding.
  const BigInt cases[] = {
      (BigInt(1) << 70) + 1,  // 1180591620717411303425, no double holds it
      BigInt(1) << 64,
      (BigInt(1) << 64) - 1,
      coins(10) + 1,
      coins(10),  // the minimum delegation
      BigInt("115792089237316195423570985008687907853269984665640564039457584007913129639935"),
  };
  // The largest amount is 2^256 - 1. It has 78 digits, the most the loader accepts.
  for (const BigInt& amount : cases) {
    Fixture f;
    {
      StakingManager m(f.registry, f.path);
      m.delegate(account(1), f.v0, amount, kAt);
      // Undelegating amount from this sum leaves exactly the 10-coin minimum. For 2^256 - 1 the
      // sum itself passes 256 bits, but by the time of the save it has been split into two parts
      // that each fit.
      m.delegate(account(2), f.v1, amount + coins(10), kAt);
      m.undelegate(account(2), f.v1, amount, kAt + 1);
      m.save_to_db();
    }
    StakingManager back(f.registry, f.path);
    back.load_from_db();
    ASSERT_NE(back.get_delegation(account(1), f.v0), nullptr) << amount;
    EXPECT_EQ(back.get_delegation(account(1), f.v0)->amount, amount);
    EXPECT_EQ(back.get_delegation(account(2), f.v1)->amount, coins(10)) << amount;
    const std::vector<UnbondingEntry> pending = back.get_pending_unbondings(account(2));
    ASSERT_EQ(pending.size(), 1u) << amount;
    EXPECT_EQ(pending[0].amount, amount);
    // The waiting time is 2688 s, counted from the undelegate call at kAt + 1 and not from the
    // delegation.
    EXPECT_EQ(pending[0].completion_time, kAt + 1 + 2688.0);
    // Asked at the very second of completion, the entry already pays out, so the limit is
    // inclusive.
    EXPECT_EQ(back.complete_unbonding(account(2), kAt + 1 + 2688.0), amount);
  }
}

TEST(DelegationStore, FailedSaveKeepsTheOldRows) {
  Fixture f;
  StakingManager m(f.registry, f.path);
  f.fill(m);
  m.save_to_db();
  // Taken before account 3 delegates, so this is what the file must still hold after the failed
  // save.
  const std::vector<Delegation> saved = delegations_of(m);
  {
    // This connection closes at the end of the block, before the manager saves again. The trigger
    // compares with 77 coins written as text, so of the delegations held here it refuses account
    // 3's alone.
    sql::Connection raw(f.path);
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON delegations WHEN NEW.amount = "
        "'77000000000000000000' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  m.delegate(account(3), f.v1, coins(77), kAt);
  EXPECT_THROW(m.save_to_db(), sql::Error);

  // A new manager shows what is in the file, whereas m still holds account 3's delegation in
  // memory.
  StakingManager fresh(f.registry, f.path);
  fresh.load_from_db();
  EXPECT_EQ(delegations_of(fresh), saved);
  EXPECT_EQ(unbonding_of(fresh).size(), 3u);
  // The store still works after the rollback.
  m.undelegate(account(3), f.v1, coins(77), kAt);
  // The trigger is still in place, but the 77 coins now belong to an unbonding entry, and it
  // watches inserts into delegations only.
  EXPECT_NO_THROW(m.save_to_db());
}

TEST(DelegationStore, LoadRefusesABadRowByNameAndTakesNothing) {
  // Only a19 has a wrong length. The other two are well formed, so each case below carries a
  // single fault and its message can be tied to one column.
  const Bytes a19(19, 1), a20(20, 1), b20(20, 2);
  struct Case {
    const char* table;
    const char* insert;
    sql::Params params;
    std::string text;
  };
  // The row id is set explicitly so that the expected text can name the row.
  const char* ins_d =
      "INSERT INTO delegations (rowid, delegator, validator, amount) VALUES (?, ?, ?, ?)";
  const char* ins_u =
      "INSERT INTO unbonding_entries (id, delegator, validator, amount, completion_time) VALUES "
      "(?, "
      "?, ?, ?, ?)";
  const Case cases[] = {
      {"d",
       ins_d,
       {7, a20, b20, std::string("-5")},
       "delegations row 7: amount is not a non-negative integer"},
      {"d",
       ins_d,
       {7, a20, b20, std::string("12abc")},
       "delegations row 7: amount is not a non-negative integer"},
      {"d",
       ins_d,
       {7, a20, b20, std::string("")},
       "delegations row 7: amount is not a non-negative integer"},
      {"d",
       ins_d,
       {7, a20, b20, std::string(79, '9')},
       "delegations row 7: amount has more than 78 digits"},
      {"d", ins_d, {7, a20, b20, 1.5}, "delegations row 7: amount is not a non-negative integer"},
      {"d",
       ins_d,
       {7, a20, b20, std::int64_t{-1}},
       "delegations row 7: amount is not a non-negative integer"},
      {"d", ins_d, {7, a19, b20, std::string("5")}, "delegations row 7: delegator is not 20 bytes"},
      {"d",
       ins_d,
       {7, a20, std::string("0202"), std::string("5")},
       "delegations row 7: validator is not 20 bytes"},
      {"u",
       ins_u,
       {9, a20, b20, std::string("x"), 1.0},
       "unbonding_entries row 9: amount is not a non-negative integer"},
      {"u",
       ins_u,
       {9, a20, Bytes(21, 0), std::string("5"), 1.0},
       "unbonding_entries row 9: validator is not 20 bytes"},
      {"u",
       ins_u,
       {9, a20, b20, std::string("5"), std::string("soon")},
       "unbonding_entries row 9: completion_time is not a number"},
  };
  for (const Case& c : cases) {
    Fixture f;
    StakingManager m(f.registry, f.path);
    // Good rows are saved next to the bad one. In the unbonding cases the delegations table is
    // sound throughout, and its rows must still not be taken, so nothing may reach the manager
    // until both tables have been read.
    f.fill(m);
    m.save_to_db();
    {
      sql::Connection raw(f.path);
      raw.run(c.insert, c.params);
    }
    StakingManager other(f.registry, f.path);
    // Something already held shows that a failed load neither clears nor adds: the count stays 1.
    other.delegate(account(9), f.v1, coins(10), kAt);
    try {
      other.load_from_db();
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const StoreRowError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(other.delegation_count(), 1u) << c.text;
    EXPECT_TRUE(unbonding_of(other).empty()) << c.text;
  }
}

TEST(DelegationStore, LoaderTakesIntegersAndIntegralRealsAndMerges) {
  Fixture f;
  {
    // A file written without the amount columns' text affinity, so numbers
    // stay numbers (the store's own schema turns them into text).
    sql::Connection raw(f.path);
    raw.exec(
        "CREATE TABLE delegations (delegator BLOB NOT NULL, validator BLOB NOT NULL, amount NOT "
        "NULL, created_at REAL DEFAULT 0, last_reward_epoch INTEGER DEFAULT 0, PRIMARY KEY "
        "(delegator, validator));"
        "CREATE TABLE unbonding_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, delegator BLOB NOT "
        "NULL, validator BLOB NOT NULL, amount NOT NULL, completion_time REAL NOT NULL, created_at "
        "REAL DEFAULT 0);");
    // An explicit NULL overrides the column's default of 0, so the loader itself has to turn it
    // into 0.0.
    raw.run(
        "INSERT INTO delegations (delegator, validator, amount, created_at) VALUES (?, ?, ?, NULL)",
        {account(1).to_bytes(), f.v0.to_bytes(), std::int64_t{12}});
    // 4.0e20 is beyond int64, but a double holds it exactly (5^20 fits in the mantissa), so it
    // loads as 400000000000000000000 without rounding.
    raw.run("INSERT INTO delegations (delegator, validator, amount) VALUES (?, ?, ?)",
            {account(2).to_bytes(), f.v0.to_bytes(), 4.0e20});
    // Leading zeros are accepted, so 000123 loads as 123.
    raw.run(
        "INSERT INTO unbonding_entries (delegator, validator, amount, completion_time) VALUES (?, "
        "?, ?, ?)",
        {account(1).to_bytes(), f.v0.to_bytes(), std::string("000123"), std::int64_t{1750002788}});
  }
  StakingManager m(f.registry, f.path);
  m.delegate(account(1), f.v0, coins(50), kAt);  // replaced in place by the stored pair
  // Leaves 40 coins delegated and 10 unbonding. The load overwrites the 40 with the stored 12
  // units and keeps the 10 as the first pending entry.
  m.undelegate(account(1), f.v0, coins(10), kAt);
  m.load_from_db();
  ASSERT_EQ(m.delegation_count(), 2u);
  EXPECT_EQ(m.get_delegation(account(1), f.v0)->amount, 12);
  EXPECT_EQ(m.get_delegation(account(1), f.v0)->created_at, 0.0);
  EXPECT_EQ(m.get_delegation(account(2), f.v0)->amount, BigInt("400000000000000000000"));
  const std::vector<UnbondingEntry> pending = m.get_pending_unbondings(account(1));
  ASSERT_EQ(pending.size(), 2u);  // appended to the one already held
  EXPECT_EQ(pending[1].amount, 123);
  EXPECT_EQ(pending[1].completion_time, 1750002788.0);
}

TEST(DelegationStore, WithoutAStoreNothingHappens) {
  ValidatorRegistry registry;
  StakingManager m(registry);
  EXPECT_FALSE(m.has_store());
  // Without a path these three calls must return quietly, so a caller need not ask has_store
  // first.
  m.save_to_db();
  m.load_from_db();
  m.close_db();
  EXPECT_EQ(m.delegation_count(), 0u);
}

TEST(DelegationStore, RowReaderRefusesShortRows) {
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"rowid"});
  // Holds nothing but the row id. The column count has to be checked before the other fields are
  // read, and the error can still name row 3.
  const sql::Row row(names, {std::int64_t{3}});
  try {
    delegation_from_row(row);
    ADD_FAILURE();
  } catch (const StoreRowError& e) {
    EXPECT_EQ(std::string(e.what()), "delegations row 3: has 1 columns, not 6");
  }
}

}  // namespace
}  // namespace tessaron::consensus
