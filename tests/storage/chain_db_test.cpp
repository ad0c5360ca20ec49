#include "storage/chain_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "crypto/keys.h"
#include "storage/state_db.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;
using utils::Bytes;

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

  Rows row = db.execute(
      "SELECT value, sender, tx_count FROM transactions, blocks "
      "WHERE blocks.height = 1 AND tx_index = 0 AND block_height = 1");
  EXPECT_EQ(row[0].text("value"), "1000000000000000000000000000000");
  EXPECT_EQ(row[0].integer("tx_count"), 3);

  const Bytes& pubkey = full.transactions[0].sender();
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

TEST(ChainDB, FailedBlockWriteLeavesNoRows) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  ChainDB chain(db);
  StateDB state_db(db);
  core::StateManager state;
  state.add_balance(Bytes(20, 1), 100);
  // Make the second transaction row fail half-way through the block.
  db.execute(
      "CREATE TRIGGER fail_second BEFORE INSERT ON transactions WHEN NEW.tx_index = 1 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  db.commit();
  state.save_to_db(state_db);  // committed before the block
  state.add_balance(Bytes(20, 2), 5);
  for (const auto& [address, account] : state.accounts()) state_db.put_account(account);
  EXPECT_THROW(chain.put_block(make_block(0, 3), false), SqliteError);
  EXPECT_FALSE(db.in_transaction());
  db.commit();  // a later commit must not make half a block durable
  EXPECT_EQ(db.get_block_count(), 0);
  EXPECT_EQ(db.get_tx_count(), 0);
  EXPECT_EQ(db.get_account_count(), 1);  // the unsaved account was rolled back too
}

}  // namespace
}  // namespace tessaron::storage
