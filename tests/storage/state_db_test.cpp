/*
 * Checks that a StateManager saved through StateDB into SQLite comes back with the same root,
 * accounts, code and storage. The usual path is save_to_db, then load_from_db into an empty
 * StateManager, then a comparison of roots, maps or raw rows. Two tests instead insert malformed
 * rows with plain SQL and expect the load to throw. Each test works on database files in a
 * temporary directory of its own, so no rows carry over between them.
 */
#include "storage/state_db.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "crypto/hash.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;
using utils::BigInt;
using utils::Bytes;

// A 20-byte address of one repeated byte: addr(1) is "0101...01" in hex, which the account_json
// check below relies on.
Bytes addr(std::uint8_t b) { return Bytes(20, b); }

void fill_state(core::StateManager& s) {
  // Far beyond a 64-bit integer, which ends near 9.2 * 10^18, so a balance narrowed anywhere on
  // the way to disk and back would show.
  s.add_balance(addr(1), BigInt("1000000000000000000000000000000"));  // 10^30
  // Staking leaves the balance whole: the tests expect 10^30 in balance beside 4 * 10^29 in
  // staked_amount.
  s.stake(addr(1), BigInt("400000000000000000000000000000"));
  s.add_balance(addr(2), 5);
  // The add_balance above has to come first, since it creates the account that find_account points
  // to.
  s.find_account(addr(2))->is_validator = true;
  s.find_account(addr(2))->delegated_to = addr(1);
  s.deploy_contract(addr(3), Bytes{0x60, 0x00, 0x60, 0x01});
  s.set_storage(addr(3), Bytes(32, 1), Bytes(32, 2));
  // A word set to zero still counts as an entry: the readers expect a row for it and two entries
  // in all.
  s.set_storage(addr(3), Bytes(32, 3), Bytes(32, 0));
}

TEST(StateDB, SaveCloseReopenLoadGivesTheSameRoot) {
  TempDir dir;
  const std::string path = dir.file("chain.db");
  core::StateManager s;
  fill_state(s);
  const Bytes root = s.compute_state_root();
  {
    // The inner scope closes the database before the file is opened again, so the load below reads
    // what reached the file and not the first connection's state.
    Database db(path);
    StateDB store(db);
    s.save_to_db(store);
  }  // closed
  Database db(path);
  StateDB store(db);
  core::StateManager loaded;
  loaded.load_from_db(store);
  EXPECT_EQ(loaded.compute_state_root(), root);
  // The maps are compared beside the root so that a failure shows which part of the state differs.
  EXPECT_EQ(loaded.accounts(), s.accounts());
  EXPECT_EQ(loaded.contract_code(), s.contract_code());
  EXPECT_EQ(loaded.contract_storage(), s.contract_storage());
  EXPECT_EQ(loaded.get_balance(addr(1)), BigInt("1000000000000000000000000000000"));

  // Addresses are stored as hex text, so the raw query has to convert the bytes first.
  Rows rows = db.execute("SELECT * FROM accounts WHERE address = ?", {utils::to_hex(addr(1))});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("balance"), "1000000000000000000000000000000");
  EXPECT_EQ(rows[0].text("staked_amount"), "400000000000000000000000000000");
  EXPECT_EQ(rows[0].text("code_hash"), "");
  EXPECT_EQ(rows[0].real("ai_reputation"), 1.0);
  const std::string& text = rows[0].text("account_json");
  // rfind with position 0 matches at the start only, so this pins address as the first key of the
  // JSON.
  EXPECT_EQ(text.rfind("{\"address\": \"0101", 0), 0u) << text;
  // The balance is a bare JSON number with all its digits; the comma and space after it rule out a
  // longer number or an exponent.
  EXPECT_NE(text.find("\"balance\": 1000000000000000000000000000000, "), std::string::npos);
  EXPECT_NE(text.find("\"ai_reputation\": 1.0, "), std::string::npos);  // stays a double
  EXPECT_EQ(loaded.get_account(addr(1)).ai_reputation, 1.0);
}

// Saves after each of four rounds of changes, one of them reverted, then compares the tables with
// those written in one go to an empty database.
TEST(StateDB, IncrementalSavesMatchAFullRewrite) {
  TempDir dir;
  Database db(dir.file("a.db"));
  StateDB store(db);
  core::StateManager s;
  fill_state(s);
  s.save_to_db(store);
  for (int block = 0; block < 4; ++block) {
    auto snap = s.snapshot();
    s.add_balance(addr(static_cast<std::uint8_t>(20 + block)), 1);
    // Round 0 overwrites the 2 from fill_state with a zero word, round 1 writes 1, and round 3
    // leaves 3 as the final value.
    s.set_storage(addr(3), Bytes(32, 1), Bytes(32, static_cast<std::uint8_t>(block)));
    s.increment_nonce(addr(1));
    // Round 2 is undone before its save, so addr(22) must get no row and the nonce of addr(1)
    // rises by three over the four rounds, not four.
    if (block == 2) {
      s.revert(snap);
    } else {
      s.commit_snapshot(snap);
    }
    s.save_to_db(store);
  }
  Database full_db(dir.file("b.db"));
  StateDB full(full_db);
  // The copy is loaded from the incrementally saved rows, and its save goes into an empty
  // database, where every row has to be written anew.
  core::StateManager copy;
  copy.load_from_db(store);
  copy.save_to_db(full);
  const char* dumps[] = {
      "SELECT * FROM accounts ORDER BY address",
      "SELECT * FROM contract_code ORDER BY code_hash",
      "SELECT * FROM contract_storage ORDER BY contract_address, storage_key",
  };
  // Each query has an ORDER BY on its key columns, so rows can be compared by index whatever order
  // they were inserted in.
  for (const char* q : dumps) {
    Rows a = db.execute(q);
    Rows b = full_db.execute(q);
    // Stops the test on a size mismatch, as the loop below indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size()) << q;
    for (std::size_t i = 0; i < a.size(); ++i) {
      for (std::size_t c = 0; c < a[i].size(); ++c) EXPECT_EQ(a[i][c], b[i][c]) << q;
    }
  }
}

TEST(StateDB, Readers) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  StateDB store(db);
  core::StateManager s;
  fill_state(s);
  // Makes the ranking below tell amounts from text: sorted as text from the top, the balances
  // would run 999, 5, 10^30.
  s.add_balance(addr(4), 999);
  s.save_to_db(store);

  // An unknown address reads as zero balance and zero nonce, while get_account returns empty, so
  // only the latter tells a missing account from an empty one.
  EXPECT_EQ(store.get_balance(addr(9)), 0);
  EXPECT_EQ(store.get_nonce(addr(9)), 0);
  EXPECT_FALSE(store.get_account(addr(9)));
  EXPECT_EQ(*store.get_account(addr(2)), s.get_account(addr(2)));
  EXPECT_EQ(store.get_balance(addr(1)), BigInt("1000000000000000000000000000000"));
  auto validators = store.get_all_validators();
  ASSERT_EQ(validators.size(), 1u);
  EXPECT_EQ(validators[0].address, addr(2));
  EXPECT_TRUE(store.get_all_nvns().empty());
  auto rich = store.get_richest_accounts(3);
  ASSERT_EQ(rich.size(), 3u);  // by amount, not by text: 999 ranks below 10^30
  EXPECT_EQ(rich[0].address, addr(1));
  EXPECT_EQ(rich[1].address, addr(4));
  EXPECT_EQ(rich[2].address, addr(2));
  Bytes code = {0x60, 0x00, 0x60, 0x01};
  // Code is looked up by the SHA-512 of its bytes, not by the contract's address.
  EXPECT_EQ(store.get_contract_code(crypto::sha512(code)), code);
  EXPECT_FALSE(store.get_contract_code(Bytes(64, 0)));
  EXPECT_EQ(store.get_storage(addr(3), Bytes(32, 3)), Bytes(32, 0));  // a zero word has a row
  // A key never written gives an empty result, which keeps it distinct from the stored zero word
  // above.
  EXPECT_FALSE(store.get_storage(addr(3), Bytes(32, 9)));
  EXPECT_EQ(store.get_all_storage(addr(3)).size(), 2u);

  core::Account extra(addr(7));
  extra.nonce = 4;
  store.put_accounts_batch({extra});
  // The batch finishes its own transaction, so the caller has nothing to commit afterwards.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(store.get_nonce(addr(7)), 4);
}

TEST(StateDB, CorruptRowsFailTheLoad) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  StateDB store(db);
  // Plain SQL gets past StateDB's own writing, which takes accounts and not raw JSON text.
  db.execute("INSERT INTO accounts (address, account_json) VALUES (?, ?)",
             {std::string("ab"), std::string("{not json")});
  db.commit();
  core::StateManager s;
  EXPECT_THROW(s.load_from_db(store), std::invalid_argument);
}

// The state keeps code under 64-byte hashes and storage under 20-byte
// contracts with 32-byte words: a row of another shape stops the load with
// the column named, before the state holds any of it.
TEST(StateDB, RowsOfAnotherShapeFailTheLoad) {
  // 64 hex digits are a well-formed 32-byte word, used wherever a case needs a valid column.
  const std::string word = std::string(64, '1');
  // Each case breaks one column and names it: a code hash of 20 bytes, a contract address of 5, a
  // storage key of 31 and a storage value of 33, at two hex digits a byte.
  struct Case {
    const char* sql;
    std::vector<std::string> values;
    const char* column;
  } cases[] = {
      {"INSERT INTO contract_code (code_hash, bytecode) VALUES (?, x'00')",
       {std::string(40, 'a')},
       "code_hash"},
      {"INSERT INTO contract_storage (contract_address, storage_key, storage_value) VALUES (?, ?, "
       "?)",
       {std::string(10, 'a'), word, word},
       "contract_address"},
      {"INSERT INTO contract_storage (contract_address, storage_key, storage_value) VALUES (?, ?, "
       "?)",
       {std::string(40, 'a'), std::string(62, '1'), word},
       "storage_key"},
      {"INSERT INTO contract_storage (contract_address, storage_key, storage_value) VALUES (?, ?, "
       "?)",
       {std::string(40, 'a'), word, std::string(66, '1')},
       "storage_value"},
  };
  // A fresh database per case keeps the bad row of one case from causing the failure expected in
  // the next.
  for (const Case& c : cases) {
    TempDir dir;
    Database db(dir.file("chain.db"));
    StateDB store(db);
    SqlParams params(c.values.begin(), c.values.end());
    db.execute(c.sql, params);
    db.commit();
    core::StateManager s;
    try {
      s.load_from_db(store);
      // Reached only when the load did not throw. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << c.column;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.column), std::string::npos) << e.what();
    }
    EXPECT_TRUE(s.contract_code().empty()) << c.column;
    EXPECT_TRUE(s.contract_storage().empty()) << c.column;
  }
}

// Accounts keep addresses of any length a reader accepts, through the rows
// too: saved, loaded, and erased when a restored undo removes one.
TEST(StateDB, AccountsOfOtherAddressLengthsRoundTrip) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  StateDB store(db);
  core::StateManager s;
  s.add_balance(addr(1), 1);
  // The empty address is a valid key too, and its account must survive the round trip like the
  // others.
  s.add_balance(Bytes{}, 2);
  s.add_balance(Bytes(7, 3), 3);
  s.save_to_db(store);
  core::StateManager loaded;
  loaded.load_from_db(store);
  EXPECT_EQ(loaded.accounts(), s.accounts());
  EXPECT_EQ(loaded.compute_state_root(), s.compute_state_root());
  EXPECT_EQ(store.get_balance(Bytes(7, 3)), 3);

  auto id = s.snapshot();
  s.add_balance(Bytes(9, 9), 1);
  // The undo is taken while the snapshot is still open, before commit_snapshot gives up its id.
  core::StateUndo undo = s.changes_since(id);
  s.commit_snapshot(id);
  s.save_to_db(store);
  EXPECT_TRUE(store.get_account(Bytes(9, 9)));
  // The restore removes an account whose row is already on disk, so the next save has to delete
  // that row and not just write changed ones.
  s.restore(undo);
  s.save_to_db(store);
  EXPECT_FALSE(store.get_account(Bytes(9, 9)));
  // The accounts with 20-byte, empty and 7-byte addresses remain.
  EXPECT_EQ(db.get_account_count(), 3);
}

}  // namespace
}  // namespace tessaron::storage
