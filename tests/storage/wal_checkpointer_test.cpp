#include "storage/wal_checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;

// {busy, log pages, pages checkpointed} of a passive checkpoint run here.
Row passive_checkpoint(Connection& c) { return c.run("PRAGMA wal_checkpoint(PASSIVE)")[0]; }

void write_rows(Connection& c, int rows) {
  utils::sqlite::WriteTransaction txn(c);
  for (int i = 0; i < rows; ++i) {
    c.run("INSERT INTO t (v) VALUES (?)", {std::string(1000, static_cast<char>('a' + i % 26))});
  }
  txn.commit();
}

// Puts c in log mode under cp and makes the table write_rows fills.
void attach_with_table(Connection& c, WalCheckpointer& cp) {
  c.exec("PRAGMA journal_mode=WAL");
  cp.attach(c.handle());
  c.exec("CREATE TABLE t (v TEXT)");
}

std::uintmax_t log_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : n;
}

TEST(WalCheckpointer, DatabaseCommitsNeverCheckpointThemselves) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  EXPECT_EQ(db.execute("PRAGMA wal_autocheckpoint")[0][0], SqlValue(std::int64_t{0}));
  db.connection().exec("CREATE TABLE t (v TEXT)");
  write_rows(db.connection(), 6000);  // past the checkpoint threshold
  db.wal_checkpointer().drain();
  EXPECT_GE(db.wal_checkpointer().checkpoints(), 1);
  Row r = passive_checkpoint(db.connection());
  EXPECT_EQ(r[1], r[2]) << "the background checkpoint left pages behind";
}

// Checkpoints between commits let the log start over, so its file stays
// the size of one commit instead of growing with every commit.
TEST(WalCheckpointer, LogStartsOverAfterEachCheckpoint) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  WalCheckpointer cp(path, {10, 100000, 100000});
  Connection c(path);
  attach_with_table(c, cp);
  write_rows(c, 100);
  cp.drain();
  const std::uintmax_t one_commit = log_size(path);
  ASSERT_GT(one_commit, 0u);
  for (int k = 0; k < 30; ++k) {
    write_rows(c, 100);
    cp.drain();
  }
  EXPECT_LE(log_size(path), 2 * one_commit);
  EXPECT_GE(cp.checkpoints(), 30);
}

// Back-to-back commits leave no moment with every page copied back; the
// transaction after the log passes its restart size waits for one and starts
// the log over.
TEST(WalCheckpointer, BackToBackCommitsKeepTheLogBounded) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  // The restart bound is best effort (a checkpointer that lags behind a busy
  // machine arms no wait); the log bound is the guarantee.
  WalCheckpointer cp(path, {10, 150, 300});
  Connection c(path);
  attach_with_table(c, cp);
  write_rows(c, 100);
  cp.drain();
  const std::uintmax_t one_commit = log_size(path);
  std::uintmax_t largest = 0;
  for (int k = 0; k < 60; ++k) {
    cp.before_transaction();
    write_rows(c, 100);
    largest = std::max(largest, log_size(path));
  }
  // 300 pages, one commit beyond them, one more that began before the wait.
  EXPECT_LE(largest, 300 * 4120 + 3 * one_commit);
}

// A commit returns only once the commits before it were checkpointed, so a
// writer faster than the disk cannot leave the checkpointer ever further
// behind (and the restart waiting for all of it).
TEST(WalCheckpointer, ACommitWaitsForTheCheckpointOfTheOneBefore) {
  TempDir dir;
  const std::string path = dir.file("e.db");
  WalCheckpointer cp(path, {10, 100000, 100000});
  Connection c(path);
  attach_with_table(c, cp);
  for (int k = 1; k <= 6; ++k) {
    write_rows(c, 100);
    cp.after_commit(c.handle());
    // One checkpoint may cover two commits: the one that let commit k return
    // began after commit k - 1, so it is not the one that let k - 2 return.
    EXPECT_GE(cp.checkpoints(), k / 2) << "commit " << k << " ran ahead of the checkpointer";
  }
}

// A reader holding an old snapshot stops passive checkpoints; past the log
// bound the checkpointer waits for it and checkpoints everything.
TEST(WalCheckpointer, LongReaderCannotGrowTheLogPastItsBound) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  WalCheckpointer cp(path, {10, 100000, 50});
  Connection writer(path);
  attach_with_table(writer, cp);
  write_rows(writer, 20);
  cp.drain();
  Connection reader(path);
  reader.exec("BEGIN");
  reader.run("SELECT COUNT(*) FROM t");  // holds this snapshot
  write_rows(writer, 300);
  reader.exec("COMMIT");
  cp.drain();
  Row r = passive_checkpoint(writer);
  EXPECT_EQ(r[1], r[2]) << "pages written behind the reader stayed in the log";
}

// One commit larger than the restart size (a whole-state save) pays for
// its own log: when after_commit returns, the log is copied back and cut to
// nothing, so the next commit has nothing to cut. Smaller commits return at
// once and leave the log to the background.
TEST(WalCheckpointer, ALargeCommitCutsItsOwnLog) {
  TempDir dir;
  const std::string path = dir.file("d.db");
  WalCheckpointer cp(path, {10, 100, 100000});
  Connection c(path);
  attach_with_table(c, cp);
  write_rows(c, 50);  // about 15 pages
  cp.after_commit(c.handle());
  EXPECT_GT(log_size(path), 0u);
  write_rows(c, 600);  // well past 100 pages
  ASSERT_GT(log_size(path), 100u * 4096);
  cp.after_commit(c.handle());
  EXPECT_EQ(log_size(path), 0u);
  EXPECT_EQ(c.run("SELECT COUNT(*) FROM t")[0][0], SqlValue(std::int64_t{650}));
  write_rows(c, 50);
  cp.after_commit(c.handle());
  EXPECT_GT(log_size(path), 0u);
  EXPECT_LT(log_size(path), 100u * 4096);
}

// The database's own commits go through it.
TEST(WalCheckpointer, DatabaseCommitsOfAWholeStateCutTheLog) {
  TempDir dir;
  Database db(dir.file("chain.db"));
  db.connection().exec("CREATE TABLE t (v TEXT)");
  {
    WriteTransaction txn(db);
    // A page a row, 16,384 pages and more: past the default restart size.
    for (int i = 0; i < 17000; ++i) {
      db.execute("INSERT INTO t (v) VALUES (?)", {std::string(3500, 'x')});
    }
    txn.commit();
  }
  EXPECT_EQ(log_size(db.active_path()), 0u);
}

}  // namespace
}  // namespace tessaron::storage
