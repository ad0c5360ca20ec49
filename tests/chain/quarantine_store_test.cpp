/*
 * Runs a QuarantinePool on top of DatabaseQuarantineStore and checks that the quarantine_pool
 * table follows the pool and can rebuild it. The pool holds the live entries; adding writes a row,
 * and expiry or removal deletes it, while review counts and new scores reach the table through
 * save_to_db. A second database on the same path then loads what was left. When the table cannot
 * be written, the pool goes on with its entries in memory.
 */
#include "chain/quarantine_store.h"

#include <gtest/gtest.h>

#include "ai/quarantine.h"
#include "core/transaction.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "utils/clock.h"

namespace tessaron::chain {
namespace {

using core::Transaction;
using core::TxType;
using storage::Database;
using storage::Rows;
using test_support::TempDir;

// The value is far beyond 64 bits, so a round trip through tx_json that narrowed it would change
// the value and the hash.
Transaction tx_n(std::int64_t nonce) {
  return Transaction(TxType::TRANSFER, nonce, utils::Bytes(32, 0x11), utils::Bytes(20, 0x22),
                     utils::BigInt("123456789012345678901234567890"), 3, 21000, {}, {},
                     1750000000.5);
}

TEST(QuarantineStore, PoolMirrorsIntoTheTableAndReloads) {
  TempDir dir;
  const std::string path = dir.file("chain.db");
  Transaction a = tx_n(1), b = tx_n(2), c = tx_n(3);
  {
    // The inner scope ends the pool, the store and the database, in that order, before the same
    // path is opened again below.
    Database db(path);
    DatabaseQuarantineStore store(db);
    ai::QuarantinePool pool(&store);
    pool.add(a, 0.91, 250);
    pool.add(b, 0.97, 300);
    // Quarantined at block 0, so the review at block 1000 finds it 1000 blocks old and expires it;
    // a and b are 750 and 700 blocks old and stay.
    pool.add(c, 0.99, 0);
    ASSERT_TRUE(pool.vote_appeal(b.tx_hash(), false));
    pool.review(1000, [](Transaction&) { return 0.99; });  // c expires, its row goes

    Rows rows = db.execute(
        "SELECT tx_hash, tx_json, ai_score, quarantined_at_block, review_count, status "
        "FROM quarantine_pool ORDER BY quarantined_at_block");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("tx_hash"), utils::to_hex(a.tx_hash()));
    EXPECT_EQ(rows[0].real("ai_score"), 0.91);
    EXPECT_EQ(rows[0].integer("quarantined_at_block"), 250);
    EXPECT_EQ(rows[0].integer("review_count"), 0);
    EXPECT_EQ(rows[0].text("status"), "quarantined");
    // Rebuilding the transaction from its JSON and comparing hashes shows that the stored text is
    // complete.
    EXPECT_EQ(Transaction::from_dict(utils::json::from_json(rows[0].text("tx_json"))).tx_hash(),
              a.tx_hash());
    // The review raised b's count in memory only; the table keeps the last written row.
    EXPECT_EQ(rows[1].integer("review_count"), 0);
    EXPECT_EQ(pool.get(b.tx_hash())->review_count, 1);
    // Writes the pool's current counts and scores over the rows, so b's row now has review_count 1
    // and the score 0.99.
    pool.save_to_db();
    EXPECT_EQ(db.execute("SELECT review_count FROM quarantine_pool WHERE tx_hash = ?",
                         {utils::to_hex(b.tx_hash())})[0]
                  .integer("review_count"),
              1);
    // A row that is not "quarantined" is never loaded.
    db.execute("UPDATE quarantine_pool SET status = 'released' WHERE tx_hash = ?",
               {utils::to_hex(a.tx_hash())});
    db.commit();
  }
  Database db(path);
  DatabaseQuarantineStore store(db);
  utils::ManualClock clock(1760000000.0);
  ai::QuarantinePool pool(&store, clock);
  pool.load_from_db();
  ASSERT_EQ(pool.size(), 1u);
  const ai::QuarantineEntry* e = pool.get(b.tx_hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ai_score, 0.99);  // the re-score, written by save_to_db
  EXPECT_EQ(e->quarantined_at_block, 300);
  EXPECT_EQ(e->review_count, 1);
  // The table has no column for the time, so a loaded entry takes the time of the clock at
  // loading, not that of the first quarantine.
  EXPECT_EQ(e->quarantined_at_time, 1760000000.0);
  EXPECT_EQ(e->appeal_votes_for, 0);
  EXPECT_EQ(e->tx.value(), b.value());

  ASSERT_TRUE(pool.remove(b.tx_hash()).has_value());
  EXPECT_TRUE(db.execute("SELECT tx_hash FROM quarantine_pool WHERE tx_hash = ?",
                         {utils::to_hex(b.tx_hash())})
                  .empty());
}

TEST(QuarantineStore, HostileHashIsOnlyData) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  DatabaseQuarantineStore store(db);
  // The text holds a quote and a DROP statement. Write, update and delete must each treat it as a
  // plain value, or the later load would not find exactly one row.
  const std::string hostile = "x'); DROP TABLE quarantine_pool; --";
  // "{}" is no transaction, yet the row loads: the store hands tx_json on without reading it.
  store.write_entry({hostile, "{}", 0.5, 1, 0, "quarantined"});
  store.update_entry(hostile, 4, "quarantined", 0.6);
  auto rows = store.load_quarantined();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].row.has_value());
  EXPECT_EQ(rows[0].row->review_count, 4);
  EXPECT_EQ(rows[0].row->ai_score, 0.6);
  store.delete_entry(hostile);
  EXPECT_TRUE(store.load_quarantined().empty());
}

TEST(QuarantineStore, FailedWriteKeepsTheEntryInMemory) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  DatabaseQuarantineStore store(db);
  // Makes every later statement on the table fail, so the steps below show the pool working from
  // memory alone.
  db.execute("DROP TABLE quarantine_pool");
  db.commit();
  ai::QuarantinePool pool(&store);
  Transaction a = tx_n(1);
  pool.add(a, 0.9, 5);
  EXPECT_TRUE(pool.vote_appeal(a.tx_hash(), true));
  EXPECT_NE(pool.get(a.tx_hash()), nullptr);
  // A load that fails leaves the present entries in place and does not empty the pool.
  pool.load_from_db();
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace tessaron::chain
