// The pruner over a chain database filled row by row: what it deletes, what
// it must keep (genesis, the newest keep_blocks + 1 blocks, entries still in
// quarantine, treasury rows inside the window), and that a failure deletes
// nothing.
#include "storage/archiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;

constexpr double kDay = 86400.0;
// A whole number of seconds, so subtracting a whole-second age is exact in a double and the
// treasury test can compare ages with plain equality.
constexpr double kNow = 1.8e9;

// Blocks 0..head, `txs` transactions in each.
void fill_chain(Database& db, std::int64_t head, int txs = 1) {
  std::vector<SqlParams> blocks, rows;
  for (std::int64_t h = 0; h <= head; ++h) {
    const std::string hash = "b" + std::to_string(h);
    blocks.push_back({h, hash, std::string("{}"), 1.0 * static_cast<double>(h)});
    for (int i = 0; i < txs; ++i) {
      rows.push_back({hash + "t" + std::to_string(i), hash, h, std::int64_t{i}, std::string("{}"),
                      std::string("00")});
    }
  }
  // Both inserts share one transaction, and nothing is left open after it, which prune() would
  // refuse. Without the commit below, the rows would roll back when txn goes out of scope.
  WriteTransaction txn(db);
  db.executemany("INSERT INTO blocks (height, hash, header_json, timestamp) VALUES (?, ?, ?, ?)",
                 blocks);
  db.executemany(
      "INSERT INTO transactions (tx_hash, block_hash, block_height, tx_index, tx_json, sender) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      rows);
  txn.commit();
}

std::int64_t count(Database& db, const std::string& sql, const SqlParams& p = {}) {
  return db.execute(sql, p)[0].integer("n");
}

std::vector<std::int64_t> heights(Database& db) {
  std::vector<std::int64_t> out;
  for (const Row& r : db.execute("SELECT height FROM blocks ORDER BY height")) {
    out.push_back(r.integer("height"));
  }
  return out;
}

// The cases stand on both sides of the limits: 63 blocks is refused and 64 accepted, 36500 days is
// accepted and 36501 refused. Zero days is a legal window. INT64_MAX blocks is accepted too, so
// arithmetic on keep_blocks must allow for a value far above the chain height.
TEST(DatabasePruner, SettingsOutsideTheirBoundsAreRefused) {
  TempDir dir;
  Database db(dir.file("c.db"));
  struct Case {
    std::int64_t keep_blocks, keep_days;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{63, 90, false},
                                         {-1, 90, false},
                                         {64, 90, true},
                                         {10000, 0, true},
                                         {10000, -1, false},
                                         {10000, 36500, true},
                                         {10000, 36501, false},
                                         {INT64_MAX, 90, true}}) {
    if (c.ok) {
      EXPECT_NO_THROW(DatabasePruner(db, c.keep_blocks, c.keep_days)) << c.keep_blocks;
    } else {
      EXPECT_THROW(DatabasePruner(db, c.keep_blocks, c.keep_days), std::invalid_argument)
          << c.keep_blocks << " " << c.keep_days;
    }
  }
}

TEST(DatabasePruner, AnEmptyDatabasePrunesNothing) {
  TempDir dir;
  Database db(dir.file("c.db"));
  DatabasePruner pruner(db);
  testing::LogCapture log;
  const PruneStats s = pruner.prune();
  EXPECT_EQ(s.blocks_pruned + s.transactions_pruned + s.quarantine_pruned + s.treasury_pruned, 0);
  EXPECT_TRUE(log.has("DEBUG No blocks to prune"));
  const utils::json::Value st = pruner.get_status();
  EXPECT_EQ(st.as_object().at("chain_height").as_int64(), -1);
  EXPECT_EQ(st.as_object().at("prunable_blocks").as_int64(), 0);
}

// The number to go is head - keep - 1, or 0 when that is negative. For head 100 and keep 64 that
// is 35: heights 1 to 35 go, while genesis and the 65 blocks from 36 to 100 stay. Heads 65 and 66
// stand on either side of the first block to go.
TEST(DatabasePruner, BlocksFarBelowTheHeadGoGenesisAndTheNewestStay) {
  struct Case {
    std::int64_t head, keep;
    std::int64_t pruned;  // heights 1..pruned go
  };
  for (const Case& c : std::vector<Case>{{10500, 10000, 499},
                                         {10000, 10000, 0},
                                         {100, 64, 35},
                                         {65, 64, 0},
                                         {66, 64, 1},
                                         {30, 64, 0}}) {
    TempDir dir;
    Database db(dir.file("c.db"));
    fill_chain(db, c.head, 2);
    DatabasePruner pruner(db, c.keep);
    EXPECT_EQ(pruner.get_status().as_object().at("prunable_blocks").as_int64(), c.pruned) << c.head;
    const PruneStats s = pruner.prune();
    EXPECT_EQ(s.blocks_pruned, c.pruned) << c.head;
    EXPECT_EQ(s.transactions_pruned, 2 * c.pruned) << c.head;
    // Genesis is put in by hand because the loop starts just above the pruned range.
    std::vector<std::int64_t> want{0};
    for (std::int64_t h = c.pruned + 1; h <= c.head; ++h) want.push_back(h);
    EXPECT_EQ(heights(db), want) << c.head;
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM transactions"),
              2 * static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM transactions WHERE block_height = 0"), 2);
    EXPECT_EQ(pruner.get_status().as_object().at("prunable_blocks").as_int64(), 0);
    // A second run finds nothing more.
    EXPECT_EQ(pruner.prune().blocks_pruned, 0);
  }
}

// With head 200 and 64 blocks kept the cutoff is height 136. Released and expired entries below it
// go, so 135 goes and 136 stays; an entry still quarantined stays however old it is. Treasury rows
// are judged by the clock and not by height.
TEST(DatabasePruner, QuarantineEntriesStillHeldSurviveAndTreasuryRowsKeepTheirWindow) {
  TempDir dir;
  Database db(dir.file("c.db"));
  fill_chain(db, 200, 0);
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> quarantine = {
      {"held-old", 1, "quarantined"},   {"released-old", 135, "released"},
      {"expired-old", 10, "expired"},   {"released-new", 136, "released"},
      {"held-new", 199, "quarantined"},
  };
  for (const auto& [hash, at, status] : quarantine) {
    db.execute(
        "INSERT INTO quarantine_pool (tx_hash, tx_json, ai_score, quarantined_at_block, status) "
        "VALUES (?, '{}', 0.5, ?, ?)",
        {hash, at, status});
  }
  // 90 days exactly is inside the window; a second more is outside.
  for (double age : {90 * kDay, 90 * kDay + 1, 89 * kDay, 400 * kDay}) {
    db.execute("INSERT INTO treasury (block_height, amount, timestamp) VALUES (1, 1, ?)",
               {kNow - age});
  }
  // The inserts above leave a transaction open, and prune() throws when its caller has one.
  db.commit();
  utils::ManualClock clock(kNow);
  // The clock stands still at kNow. With a running one, the row of exactly 90 days would already
  // have slipped out of the window.
  DatabasePruner pruner(db, 64, 90, clock);
  testing::LogCapture log;
  // Blocks 1 to 135 are deleted here as well, so the missing VACUUM line below is due to the false
  // argument and not to a run without deleted blocks.
  const PruneStats s = pruner.prune(false);
  EXPECT_EQ(s.quarantine_pruned, 2);
  EXPECT_EQ(s.treasury_pruned, 2);
  std::vector<std::string> left;
  for (const Row& r : db.execute("SELECT tx_hash FROM quarantine_pool ORDER BY tx_hash")) {
    left.push_back(r.text("tx_hash"));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"held-new", "held-old", "released-new"}));
  std::vector<double> ages;
  for (const Row& r : db.execute("SELECT timestamp FROM treasury ORDER BY timestamp DESC")) {
    ages.push_back(kNow - r.real("timestamp"));
  }
  EXPECT_EQ(ages, (std::vector<double>{89 * kDay, 90 * kDay}));
  EXPECT_TRUE(log.has("DEBUG Pruned 2 treasury entries older than 90 days"));
  EXPECT_FALSE(log.contains("VACUUM"));
  EXPECT_EQ(s.to_dict().as_object().at("treasury_pruned").as_int64(), 2);
}

// Of 2001 blocks 1935 go, so a rewritten file must end up under half its size. Deleting rows by
// itself would, by default, only free pages inside the file.
TEST(DatabasePruner, CompactionFollowsDeletedBlocksOnlyAndShrinksTheFile) {
  TempDir dir;
  Database db(dir.file("c.db"));
  fill_chain(db, 2000, 3);
  // Merges the write-ahead log into the main file; otherwise some rows could still be in the log
  // and the size taken next would be too small.
  db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto before = std::filesystem::file_size(dir.file("c.db"));
  testing::LogCapture log;
  DatabasePruner pruner(db, 64);
  EXPECT_GT(pruner.prune().blocks_pruned, 0);
  EXPECT_TRUE(log.has("DEBUG VACUUM completed"));
  db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LT(std::filesystem::file_size(dir.file("c.db")), before / 2);
  // Drops the first run's lines, so the checks below see only the second run, which asks for
  // compaction too but deletes no block.
  log.clear();
  pruner.prune();
  EXPECT_FALSE(log.contains("VACUUM"));
  EXPECT_TRUE(log.contains("INFO Prune complete: 0 blocks, 0 txs, 0 quarantine, 0 treasury ("));
}

TEST(DatabasePruner, AFailureOrACallersOpenTransactionDeletesNothing) {
  TempDir dir;
  Database db(dir.file("c.db"));
  fill_chain(db, 300);
  DatabasePruner pruner(db, 64);
  // A lone insert leaves a transaction open. If prune() ran inside it, its commit or rollback
  // would settle the caller's row as well.
  db.execute("INSERT INTO treasury (block_height, amount, timestamp) VALUES (1, 1, 0)");
  EXPECT_THROW(pruner.prune(), std::logic_error);  // the caller's open transaction
  db.rollback();
  // The last deletion fails: the earlier ones roll back with it.
  db.connection().exec("DROP TABLE treasury");
  EXPECT_THROW(pruner.prune(), SqliteError);
  // Heights 0 to 300 with one transaction each. A successful run would have removed 235 blocks
  // (300 - 64 - 1), so the full count shows that the deletions before the failing one were undone.
  EXPECT_EQ(heights(db).size(), 301u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM transactions"), 301);
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace tessaron::storage
