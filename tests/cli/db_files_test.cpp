// Backups of a database that a writer changes all the while, with
// checkpoints and log restarts running: every backup is one committed state.

#include "cli/db_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace tessaron::cli {
namespace {

namespace sql = utils::sqlite;

// Version v of a row: 3,000 bytes no other version has, so a torn, stale
// or too new page shows as a mismatch.
utils::Bytes payload(std::int64_t v) {
  utils::Bytes b(3000);
  std::uint64_t x = static_cast<std::uint64_t>(v) * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& byte : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return b;
}

constexpr std::int64_t kRows = 3000;
// Commit i rewrites one row, spread over the file.
std::int64_t row_of(std::int64_t i) { return (i * 1777) % kRows + 1; }

void make_source(const std::filesystem::path& file, const char* journal_mode) {
  sql::Connection c(file.string());
  c.exec(journal_mode);
  c.exec(
      "CREATE TABLE rows (id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
      "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
  c.exec("BEGIN");
  for (std::int64_t r = 1; r <= kRows; ++r)
    c.run("INSERT INTO rows VALUES (?, ?)", {r, payload(-r)});
  c.exec("COMMIT");
}

void commit(sql::Connection& c, std::int64_t i) {
  c.exec("BEGIN");
  c.run("UPDATE rows SET data = ? WHERE id = ?", {payload(i), row_of(i)});
  c.run("UPDATE counter SET n = ?", {i});
  c.exec("COMMIT");
}

// The state after commits 1..n, n read from the counter; answers n.
std::int64_t expect_committed_state(const std::filesystem::path& file) {
  sql::Connection c(file.string());
  EXPECT_EQ(std::get<std::string>(c.run("PRAGMA integrity_check")[0][0]), "ok") << file;
  const std::int64_t n = std::get<std::int64_t>(c.run("SELECT n FROM counter")[0][0]);
  std::vector<std::int64_t> version(kRows + 1);
  for (std::int64_t r = 1; r <= kRows; ++r) version[static_cast<std::size_t>(r)] = -r;
  for (std::int64_t i = 1; i <= n; ++i) version[static_cast<std::size_t>(row_of(i))] = i;
  const sql::Rows rows = c.run("SELECT id, data FROM rows ORDER BY id");
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), kRows) << file;
  int wrong = 0;
  for (const sql::Row& row : rows) {
    const std::int64_t r = std::get<std::int64_t>(row[0]);
    if (std::get<utils::Bytes>(row[1]) != payload(version[static_cast<std::size_t>(r)])) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << file << " at commit " << n;
  return n;
}

TEST(Backup, EveryCopyTakenWhileAWriterCommitsAndCheckpointsIsOneCommittedState) {
  test_support::TempDir dir;
  const std::filesystem::path source = dir.path() / "chain.db";
  make_source(source, "PRAGMA journal_mode=WAL");
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};
  std::thread writer([&] {
    sql::Connection c(source.string());
    // Checkpoints after nearly every commit, and now and then a full one
    // that restarts or truncates the log.
    c.exec("PRAGMA wal_autocheckpoint=2");
    for (std::int64_t i = 1; !stop; ++i) {
      commit(c, i);
      committed = i;
      if (i % 5 == 0) c.run("PRAGMA wal_checkpoint(RESTART)");
      if (i % 13 == 0) c.run("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  });
  while (committed < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::int64_t last = 0;
  for (int k = 0; k < 30; ++k) {
    const std::filesystem::path copy = dir.path() / ("backup" + std::to_string(k) + ".db");
    backup_database(source, copy);
    EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal"));
    const std::int64_t n = expect_committed_state(copy);
    EXPECT_GE(n, last) << "a later backup is no older";
    last = n;
    std::filesystem::remove(copy);
  }
  stop = true;
  writer.join();
  EXPECT_GT(committed.load(), last) << "the writer went on during the backups";
}

// A file not in write-ahead-log mode goes through SQLite's online backup;
// a file whose log was never folded in (a killed writer) is copied with it.
TEST(Backup, RollbackJournalFilesAndUnfoldedLogs) {
  test_support::TempDir dir;
  const std::filesystem::path plain = dir.path() / "plain.db";
  make_source(plain, "PRAGMA journal_mode=DELETE");
  {
    sql::Connection c(plain.string());
    for (std::int64_t i = 1; i <= 30; ++i) commit(c, i);
  }
  backup_database(plain, dir.path() / "plain-copy.db");
  EXPECT_EQ(expect_committed_state(dir.path() / "plain-copy.db"), 30);

  const std::filesystem::path live = dir.path() / "live.db";
  const std::filesystem::path killed = dir.path() / "killed.db";
  make_source(live, "PRAGMA journal_mode=WAL");
  {
    sql::Connection c(live.string());
    c.exec("PRAGMA wal_autocheckpoint=0");
    for (std::int64_t i = 1; i <= 40; ++i) commit(c, i);
    // What a writer killed now leaves: the file and its log.
    std::filesystem::copy_file(live, killed);
    std::filesystem::copy_file(live.string() + "-wal", killed.string() + "-wal");
  }
  backup_database(killed, dir.path() / "killed-copy.db");
  EXPECT_EQ(expect_committed_state(dir.path() / "killed-copy.db"), 40);
  // A backup never replaces a file.
  EXPECT_THROW(backup_database(killed, dir.path() / "killed-copy.db"), std::runtime_error);
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A database after commits 1..n whose log a killed writer left unfolded.
void make_killed(const std::filesystem::path& scratch, const std::filesystem::path& file,
                 std::int64_t n) {
  make_source(scratch, "PRAGMA journal_mode=WAL");
  sql::Connection c(scratch.string());
  c.exec("PRAGMA wal_autocheckpoint=0");
  for (std::int64_t i = 1; i <= n; ++i) commit(c, i);
  std::filesystem::copy_file(scratch, file);
  std::filesystem::copy_file(scratch.string() + "-wal", file.string() + "-wal");
}

// SQLite replays whatever log lies beside a file: the replaced database's
// log never meets the restored one, and nothing of the replaced state is
// thrown away unread.
TEST(Restore, TheReplacedDatabasesLogIsNeverReplayedOntoTheRestoredFile) {
  struct Case {
    const char* name;
    bool old_file;  // a main file at the database's name
    bool readable;  // SQLite can fold its log in
  };
  for (const Case& c :
       {Case{"killed writer's log", true, true}, Case{"damaged file beside a log", true, false},
        Case{"log without its file", false, false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::filesystem::path backup = dir.path() / "backup.db";
    make_source(backup, "PRAGMA journal_mode=WAL");
    {
      sql::Connection b(backup.string());
      for (std::int64_t i = 1; i <= 7; ++i) commit(b, i);
    }
    ASSERT_FALSE(std::filesystem::exists(backup.string() + "-wal"));
    const std::filesystem::path db = dir.path() / "chain.db";
    make_killed(dir.path() / "scratch.db", db, 40);
    ASSERT_GT(std::filesystem::file_size(db.string() + "-wal"), 0u);
    if (!c.readable) std::ofstream(db, std::ios::trunc) << "not a database";
    if (!c.old_file) std::filesystem::remove(db);
    const std::string old_main = c.old_file ? bytes_of(db) : "";
    const std::string old_log = bytes_of(db.string() + "-wal");

    const std::optional<std::filesystem::path> aside = restore_database(backup, db);

    for (const char* side : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(db.string() + side)) << side;
    }
    EXPECT_EQ(expect_committed_state(db), 7) << "exactly the backup's content";
    if (c.old_file && !c.readable) {
      // Unreadable here, so kept whole for whoever can read it.
      ASSERT_TRUE(aside);
      EXPECT_EQ(bytes_of(*aside), old_main);
      EXPECT_EQ(bytes_of(aside->string() + "-wal"), old_log);
    } else {
      EXPECT_FALSE(aside);
    }
  }
}

// Only a chain database this build reads may replace the chain: anything
// else is refused by name before the prompt.
TEST(Restore, OnlyAChainDatabaseThisBuildReadsIsAccepted) {
  test_support::TempDir dir;
  const std::filesystem::path chain = dir.path() / "chain.db";
  { storage::Database db(chain.string()); }
  EXPECT_NO_THROW(check_chain_database(chain));

  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&, const std::filesystem::path& chain);
  };
  for (const Case& c : std::vector<Case>{
           {"text", [](const auto&f, const auto&) { std::ofstream(f) << "not a database\n"; }},
           {"empty file", [](const auto&f, const auto&) { std::ofstream{f}; }},
           {"other database",
            [](const auto&f, const auto&) {
              sql::Connection(f.string()).exec("CREATE TABLE wallets (id INTEGER)");
            }},
           {"newer schema",
            [](const auto&f, const auto&chain) {
              std::filesystem::copy_file(chain, f);
              sql::Connection(f.string())
                  .exec("INSERT INTO schema_version (version, applied_at) VALUES (99, 0)");
            }},
           {"no blocks table",
            [](const auto&f, const auto&chain) {
              std::filesystem::copy_file(chain, f);
              sql::Connection(f.string()).exec("DROP TABLE blocks");
            }},
           {"damaged",
            [](const auto&f, const auto&chain) {
              std::filesystem::copy_file(chain, f);
              std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
              io.seekp(100);
              io << std::string(3000, '\xff');
            }},
       }) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path f = dir.path() / (std::string(c.name) + ".db");
    c.make(f, chain);
    try {
      check_chain_database(f);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "not a chain database: " + f.string());
    }
  }
}

}  // namespace
}  // namespace tessaron::cli
