/*
 * Writes blocks and transactions to SQLite through ChainDB and checks that they read back equal,
 * and that a write which fails or is not committed leaves no row behind. ChainDB and StateDB share
 * one Database, so account rows and block rows can go into the same transaction. put_block commits
 * by itself unless its second argument is false; then the commit is the caller's, mostly through a
 * WriteTransaction, which rolls back if it goes out of scope uncommitted. Failures are injected by
 * a trigger on a chosen transaction row, and the final test reads an address's history from a
 * read-only open.
 */
#include "storage/chain_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state.h"
#include "crypto/keys.h"
#include "storage/state_db.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;
using utils::Bytes;

// Salt changes the signing key and the transaction timestamps, so two blocks of one height can
// differ in content. The amount is too large for 64 bits, while the fractions 0.25 and 0.125 are
// exact in binary and can be compared with plain equality after storage. The recipient byte
// repeats after 256 transactions, but the index used as nonce does not.
core::Block make_block(std::int64_t height, std::size_t txs, std::uint8_t salt = 0) {
  auto key = test_support::key_from_seed(static_cast<std::uint8_t>(1 + salt));
  core::Block b;
  b.header.set_height(height);
  b.header.set_timestamp(core::Timestamp::from_integer(1750000000 + height * 12));
  for (std::size_t i = 0; i < txs; ++i) {
    core::Transaction tx(core::TxType::TRANSFER, static_cast<std::int64_t>(i), {},
                         Bytes(20, static_cast<std::uint8_t>(i)),
                         utils::BigInt("1000000000000000000000000000000"), 1, 21000, {}, {},
                         1750000000.25 + static_cast<double>(i) + salt);
    tx.set_ai_score(0.125);
    tx.sign(key);
    b.transactions.push_back(tx);
  }
  b.finalize(key, Bytes(64, 7));
  return b;
}

void expect_same(const core::Block& a, const core::Block& b) {
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.header.validator_signature(), b.header.validator_signature());
  // The assertion ends only this helper, before the loop could index past the shorter list; the
  // calling test goes on.
  ASSERT_EQ(a.tx_count(), b.tx_count());
  for (std::size_t i = 0; i < a.tx_count(); ++i) {
    EXPECT_EQ(a.transactions[i].tx_hash(), b.transactions[i].tx_hash());
    EXPECT_EQ(a.transactions[i].signature(), b.transactions[i].signature());
    EXPECT_EQ(a.transactions[i].ai_score(), b.transactions[i].ai_score());
  }
}

TEST(ChainDB, BlocksReadBackEqual) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  EXPECT_EQ(chain.get_chain_height(), -1);
  core::Block empty = make_block(0, 0);
  core::Block full = make_block(1, 3);
  chain.put_block(empty);
  chain.put_block(full);
  chain.put_block(full);  // twice: still one row each
  EXPECT_EQ(db.get_block_count(), 2);
  EXPECT_EQ(db.get_tx_count(), 3);
  EXPECT_EQ(chain.get_chain_height(), 1);
  EXPECT_TRUE(chain.block_exists(0));
  EXPECT_FALSE(chain.block_exists(2));

  auto e = chain.get_block_by_height(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tx_count(), 0u);
  expect_same(*e, empty);
  auto f = chain.get_block_by_hash(full.hash());
  ASSERT_TRUE(f);
  expect_same(*f, full);
  expect_same(*chain.get_block_by_height(1), full);
  EXPECT_FALSE(chain.get_block_by_height(5));
  EXPECT_FALSE(chain.get_block_by_hash(Bytes(64, 1)));

  auto tx = chain.get_transaction(full.transactions[2].tx_hash());
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->tx_hash(), full.transactions[2].tx_hash());
  EXPECT_FALSE(chain.get_transaction(Bytes(64, 3)));

  // The join has no ON clause: the WHERE picks block 1 and its transaction 0, which leaves one
  // row. The amount is read as text because an SQLite integer or real could not keep all its
  // digits.
  Rows row = db.execute(
      "SELECT value, sender, sender_address, tx_count FROM transactions, blocks "
      "WHERE blocks.height = 1 AND tx_index = 0 AND block_height = 1");
  EXPECT_EQ(row[0].text("value"), "1000000000000000000000000000000");
  EXPECT_EQ(row[0].text("sender_address"), full.transactions[0].sender_address().to_hex());
  EXPECT_EQ(row[0].integer("tx_count"), 3);

  const Bytes& pubkey = full.transactions[0].sender();
  // The lookup matches the public key stored as sender, so the same account's address finds
  // nothing below. The limit of 2 keeps the newest two of three.
  auto by_sender = chain.get_transactions_by_sender(pubkey, 2);
  ASSERT_EQ(by_sender.size(), 2u);
  EXPECT_EQ(by_sender[0].tx_hash(), full.transactions[2].tx_hash());  // newest first
  EXPECT_TRUE(chain.get_transactions_by_sender(full.transactions[0].sender_address()).empty());

  auto latest = chain.get_latest_blocks(5);
  ASSERT_EQ(latest.size(), 2u);
  expect_same(latest[0], full);
  EXPECT_EQ(chain.get_transactions_by_block_height(1).size(), 3u);
  EXPECT_TRUE(chain.get_transactions_by_block_height(9).empty());
}

// Both blocks have height 4, the first with 3 transactions and the second with 1. Were the
// replaced block's rows left in place, the count would be 4.
TEST(ChainDB, ReplacingABlockDropsItsTransactions) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  chain.put_block(make_block(4, 3, 0));
  core::Block other = make_block(4, 1, 9);
  chain.put_block(other);
  EXPECT_EQ(db.get_tx_count(), 1);
  expect_same(*chain.get_block_by_height(4), other);
}

TEST(ChainDB, UncommittedBlockIsInvisibleElsewhere) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  chain.put_block(make_block(0, 2), false);
  EXPECT_TRUE(db.in_transaction());
  bool seen = true;
  // Database gives each thread its own connection, so this one sees only committed rows. The close
  // ends that thread's connection alone; the main thread's transaction stays open and is committed
  // afterwards.
  std::thread([&] {
    seen = chain.block_exists(0);
    db.close();
  }).join();
  EXPECT_FALSE(seen);
  db.commit();
  std::thread([&] {
    seen = chain.block_exists(0);
    db.close();
  }).join();
  EXPECT_TRUE(seen);
}

// Make transaction row `index` of any block fail.
void fail_transaction_row(Database& db, int index) {
  // The index is joined into the text because SQLite allows no bound parameters in a trigger.
  // RAISE(ABORT) undoes the failing statement only and leaves the transaction open, so the
  // rollback the tests look for has to come from the code under test.
  db.execute("CREATE TRIGGER fail_row BEFORE INSERT ON transactions WHEN NEW.tx_index = " +
             std::to_string(index) + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  db.commit();
}

TEST(ChainDB, FailedBlockWriteLeavesNoRows) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  StateDB state_db(db);
  core::StateManager state;
  state.add_balance(Bytes(20, 1), 100);
  fail_transaction_row(db, 1);  // half-way through the block
  state.save_to_db(state_db);   // committed before the block
  // Written only inside the failing transaction below, while the first account is already
  // committed; that is why one account remains at the end.
  state.add_balance(Bytes(20, 2), 5);
  {
    WriteTransaction txn(db);
    state.write_changes(state_db);
    EXPECT_THROW(chain.put_block(make_block(0, 3), false), SqliteError);
    EXPECT_TRUE(db.in_transaction());  // the caller's to end
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.get_block_count(), 0);
  EXPECT_EQ(db.get_tx_count(), 0);
  EXPECT_EQ(db.get_account_count(), 1);  // the unsaved account was rolled back too
  // A block written on its own rolls back its own transaction.
  EXPECT_THROW(chain.put_block(make_block(0, 3)), SqliteError);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.get_block_count(), 0);
}

TEST(ChainDB, OnlyTheWriteTransactionEndsItsTransaction) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  StateDB state_db(db);
  core::StateManager state;
  state.add_balance(Bytes(20, 1), 100);
  // While txn lives, calls that would commit, roll back, close or begin another transaction are
  // refused. The refusals must leave it usable: the block put with false afterwards still joins it
  // and is committed.
  WriteTransaction txn(db);
  EXPECT_THROW(state.save_to_db(state_db), std::logic_error);  // would commit the caller's
  EXPECT_THROW(db.rollback(), std::logic_error);
  EXPECT_THROW(db.close(), std::logic_error);
  EXPECT_THROW(chain.put_block(make_block(0, 1)), std::logic_error);
  // Braces make a temporary here; WriteTransaction(db) as a statement would declare a new variable
  // named db instead.
  EXPECT_THROW(WriteTransaction{db}, std::logic_error);
  chain.put_block(make_block(0, 1), false);
  txn.commit();
  EXPECT_EQ(db.get_block_count(), 1);
  EXPECT_EQ(db.get_account_count(), 1);  // the failed save's row rode along
}

// A block-sized write: 1,000 accounts and 1,000 transaction rows in one
// transaction; an error in the middle leaves no row and the caller's state
// owing every change, so the retry writes them all.
TEST(ChainDB, BlockSizedWriteIsAllOrNothing) {
  constexpr int kCount = 1000;
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  StateDB state_db(db);
  core::StateManager state;
  // Saved while still empty, so no account is committed before the failing write and the count
  // after it must be 0.
  state.save_to_db(state_db);
  for (int i = 0; i < kCount; ++i) {
    Bytes address(20, 0);
    // Two bytes of the index keep 1000 addresses apart, where one would repeat after 256: i = 999
    // gives 3 and 231.
    address[0] = static_cast<std::uint8_t>(i >> 8);
    address[1] = static_cast<std::uint8_t>(i);
    state.add_balance(address, i + 1);
  }
  const Bytes root = state.compute_state_root();
  const core::Block block = make_block(0, kCount);
  fail_transaction_row(db, kCount / 2);

  // The order matters: changes_saved runs only after the commit. When put_block throws it is not
  // reached, so the state still owes its changes and the retry writes them. Called earlier, it
  // would mark accounts as stored that the rollback then removes.
  auto write_block = [&] {
    WriteTransaction txn(db);
    state.write_changes(state_db);
    chain.put_block(block, false);
    txn.commit();
    state.changes_saved(state_db);
  };
  EXPECT_THROW(write_block(), SqliteError);
  EXPECT_EQ(db.get_block_count(), 0);
  EXPECT_EQ(db.get_tx_count(), 0);
  EXPECT_EQ(db.get_account_count(), 0);
  EXPECT_EQ(state.compute_state_root(), root);
  EXPECT_EQ(state.accounts().size(), static_cast<std::size_t>(kCount));

  db.execute("DROP TRIGGER fail_row");
  db.commit();
  write_block();
  EXPECT_EQ(db.get_block_count(), 1);
  EXPECT_EQ(db.get_tx_count(), kCount);
  EXPECT_EQ(db.get_account_count(), kCount);
  core::StateManager loaded;
  loaded.load_from_db(state_db);
  EXPECT_EQ(loaded.compute_state_root(), root);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An address's history by the sender and recipient indexes, from a read-only
// open: A receives at 1, sends at 2, pays itself and receives at 3 (index
// order), nothing at 4 but a stale row of a replaced block, receives at 5.
TEST(ChainDB, TransactionsTouchingReadsTheNewestRowsOnAReadOnlyOpen) {
  TempDir dir;
  const std::string path = dir.file("chain.db");
  const crypto::KeyPair a = test_support::key_from_seed(40);
  const crypto::KeyPair b = test_support::key_from_seed(41);
  // Several transactions below have the same parties, amount and time; the running nonce is what
  // tells them apart.
  std::int64_t nonce = 0;
  auto tx = [&](const crypto::KeyPair& from, const crypto::KeyPair& to) {
    core::Transaction t(core::TxType::TRANSFER, nonce++, from.public_key_bytes(),
                        to.address().to_bytes(), 1, 1, 21000, {}, {}, 1750000000.0);
    t.sign(from);
    return t;
  };
  // Names of the rows in the answers: height and place in the block.
  std::vector<std::vector<core::Transaction>> at(6);
  at[1] = {tx(b, b), tx(b, a)};
  at[2] = {tx(a, b)};
  at[3] = {tx(a, a), tx(b, a)};
  at[5] = {tx(b, a)};
  {
    Database db(path);
    ChainDB chain(db);
    WriteTransaction txn(db);
    for (std::int64_t h = 0; h <= 5; ++h) {
      core::BlockHeader header;
      header.set_height(h);
      header.set_timestamp(core::Timestamp::from_integer(1750000000 + h * 12));
      chain.put_block(core::Block(std::move(header), at[static_cast<std::size_t>(h)]), false);
    }
    // A row left behind by a block no longer stored at height 4.
    chain.put_transaction(tx(b, a), Bytes(64, 0xee), 4, 0);
    txn.commit();
  }
  // Taken after the writing Database is destroyed and compared once the read-only one is closed,
  // so a byte changed by opening, querying or closing would show.
  const std::string before = file_bytes(path);
  Database ro(path, utils::system_clock(), Database::Access::kReadOnly);
  ChainDB chain(ro);
  const std::string key = a.address().to_hex();
  using Row = std::pair<std::int64_t, std::size_t>;  // height, index in at[height]
  struct Case {
    std::int64_t from, to, newest;
    std::vector<Row> rows;
  };
  // Index 0 of block 1 is a payment from B to itself, so only index 1 touches A. The self-payment
  // at {3, 0} matches A as sender and as recipient but is listed once.
  const std::vector<Row> all = {{1, 1}, {2, 0}, {3, 0}, {3, 1}, {5, 0}};
  // With newest 2 the newest rows are {5, 0} and {3, 1}; height 3 is then the lowest, so {3, 0}
  // comes along and three rows return. With newest 4 the answer reaches height 2, so neither the
  // stale row at 4 nor the second match of the self-payment takes up a place. A count of 0 or
  // less, or a range that runs backwards, gives an empty answer and no error.
  for (const Case& c : std::vector<Case>{
           {0, 5, 100, all},
           {0, 5, 1, {{5, 0}}},
           // Every row from the lowest height among the newest up.
           {0, 5, 2, {{3, 0}, {3, 1}, {5, 0}}},
           {0, 5, 3, {{3, 0}, {3, 1}, {5, 0}}},
           {0, 5, 4, {{2, 0}, {3, 0}, {3, 1}, {5, 0}}},
           {2, 3, 100, {{2, 0}, {3, 0}, {3, 1}}},
           {4, 4, 100, {}},  // the stale row is not the stored block's
           {0, 5, 0, {}},
           {0, 5, -1, {}},
           {5, 0, 100, {}},
       }) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " newest " +
                 std::to_string(c.newest));
    const auto got = chain.transactions_touching(key, c.from, c.to, c.newest);
    ASSERT_EQ(got.size(), c.rows.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [h, index] = c.rows[i];
      EXPECT_EQ(got[i].first, h);
      EXPECT_EQ(got[i].second.tx_hash(), at[static_cast<std::size_t>(h)][index].tx_hash());
    }
  }
  EXPECT_TRUE(chain.transactions_touching(std::string(40, 'f'), 0, 5, 10).empty());
  ro.close();
  EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace tessaron::storage
