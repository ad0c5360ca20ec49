/*
 * Runs the Database class against real SQLite files, from creating and migrating the schema to
 * transactions, threads and the snapshot behind read_committed. Each test builds its files in its
 * own TempDir, so no state passes between tests. Current files are filled through Database, older
 * ones through the raw sqlite3 API with handwritten tables, and the outcome is read back with SQL.
 * A data change made with execute stays pending on the calling thread's connection until commit,
 * so rows meant for another connection or a later opening must be committed first.
 */
#include "storage/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "crypto/address.h"
#include "support/temp_dir.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;

// Leaves out SQLite's own objects, such as the sqlite_autoindex entries it makes for UNIQUE and
// non-integer PRIMARY KEY columns. A set is returned so that callers compare names without
// depending on creation order.
std::set<std::string> names_of(Database& db, const char* type) {
  std::set<std::string> out;
  for (const Row& r : db.execute(
           "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type})) {
    out.insert(r.text("name"));
  }
  return out;
}

bool has_column(Database& db, const std::string& column) {
  for (const Row& r : db.execute("SELECT name FROM pragma_table_info('blocks')")) {
    if (r.text("name") == column) return true;
  }
  return false;
}

TEST(Database, FreshFileHasTheWholeSchema) {
  TempDir dir;
  // Neither parent folder exists yet, so opening has to make both before SQLite can create the
  // file.
  const std::string path = dir.file("nested/deeper/tessaron.db");
  Database db(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The whole set is compared, so a table added to the schema fails here until it is listed, just
  // as a missing one does. The index check below works alike.
  EXPECT_EQ(names_of(db, "table"),
            (std::set<std::string>{"blocks", "transactions", "accounts", "contract_code",
                                   "contract_storage", "validators", "ai_models", "quarantine_pool",
                                   "treasury", "schema_version"}));
  EXPECT_EQ(names_of(db, "index"),
            (std::set<std::string>{"idx_tx_block", "idx_tx_sender", "idx_tx_sender_address",
                                   "idx_tx_recipient", "idx_tx_status", "idx_blocks_hash",
                                   "idx_accounts_balance", "idx_validators_active"}));
  Rows versions = db.execute("SELECT version FROM schema_version ORDER BY version");
  // ASSERT rather than EXPECT: the lines below index the rows and must not run on a shorter
  // result.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].integer("version"), 1);
  EXPECT_EQ(versions[1].integer("version"), 2);
  EXPECT_EQ(versions[2].integer("version"), 3);
  EXPECT_TRUE(has_column(db, "metadata"));
  // An empty chain has height -1, since 0 is already the height of a chain holding just its first
  // block.
  EXPECT_EQ(db.get_chain_height(), -1);
  EXPECT_EQ(db.get_block_count(), 0);
  // WAL mode is stored in the file, while synchronous belongs to the connection and has to be set
  // on each one opened.
  EXPECT_EQ(db.execute("PRAGMA journal_mode")[0].text("journal_mode"), "wal");
  EXPECT_EQ(db.execute("PRAGMA synchronous")[0].integer("synchronous"), 1);  // NORMAL
  EXPECT_FALSE(db.in_transaction());
}

// Opens a version 1 file twice over, once without the metadata column and once with it. SQLite
// refuses to add a column that exists, so the migration cannot go by the version number alone:
// both files must end with the column and with versions 1, 2 and 3.
TEST(Database, MigratesOlderFiles) {
  TempDir dir;
  for (bool with_column : {false, true}) {
    const std::string path = dir.file(with_column ? "b.db" : "a.db");
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      std::string sql =
          "CREATE TABLE blocks (height INTEGER PRIMARY KEY, hash TEXT UNIQUE NOT NULL, "
          "header_json TEXT NOT NULL, timestamp REAL NOT NULL, tx_count INTEGER DEFAULT 0, "
          "gas_used INTEGER DEFAULT 0";
      // Either branch also closes the CREATE TABLE statement begun above.
      sql += with_column ? ", metadata TEXT DEFAULT '');" : ");";
      sql +=
          "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at REAL NOT NULL);"
          "INSERT INTO schema_version VALUES (1, 5.0);";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      // The raw handle is closed before Database opens the file, so the migration meets no other
      // connection.
      sqlite3_close(raw);
    }
    Database db(path);
    EXPECT_TRUE(has_column(db, "metadata"));
    Rows versions = db.execute("SELECT version, applied_at FROM schema_version ORDER BY version");
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].real("applied_at"), 5.0);  // row 1 kept
    EXPECT_EQ(versions[1].integer("version"), 2);
    EXPECT_EQ(versions[2].integer("version"), 3);
  }
}

// Rows stored before the sender's address had a column get it from their
// public key; system transactions (no sender key) get an empty one.
TEST(Database, MigrationFillsTheSenderAddressOfOlderRows) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  // 64 hex digits decode to a 32-byte key with each byte 0xaa.
  const std::string pubkey(64, 'a');
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The file stands at version 2, so just the step to 3 is pending. Its transactions table has
    // no sender_address, and its idx_tx_recipient covers one column: creating the index only if
    // the name is missing would keep that narrow form, so the migration has to replace it.
    const std::string sql =
        "CREATE TABLE transactions (tx_hash TEXT PRIMARY KEY, block_hash TEXT, block_height "
        "INTEGER, tx_index INTEGER, tx_json TEXT NOT NULL, sender TEXT NOT NULL, recipient TEXT, "
        "value TEXT, tx_type INTEGER, ai_score REAL DEFAULT 0.0, status INTEGER DEFAULT 0, "
        "timestamp REAL);"
        "INSERT INTO transactions (tx_hash, tx_json, sender) VALUES ('t1', '{}', '" +
        pubkey +
        "'), ('t2', '{}', '');"
        "CREATE INDEX idx_tx_recipient ON transactions(recipient);"
        "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at REAL NOT NULL);"
        "INSERT INTO schema_version VALUES (1, 5.0), (2, 6.0);";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  Database db(path);
  utils::Bytes key;
  ASSERT_TRUE(utils::try_from_hex(pubkey, key));
  Rows rows = db.execute("SELECT tx_hash, sender_address FROM transactions ORDER BY tx_hash");
  ASSERT_EQ(rows.size(), 2u);
  // The expected address is computed from the decoded key bytes, not from the hex text stored in
  // sender.
  EXPECT_EQ(rows[0].text("sender_address"), crypto::address_from_pubkey(key).to_hex());
  EXPECT_EQ(rows[1].text("sender_address"), "");
  EXPECT_EQ(db.execute("SELECT MAX(version) AS v FROM schema_version")[0].integer("v"), 3);
  // Both sides of an address's history are indexed in height order.
  for (const char* index : {"idx_tx_recipient", "idx_tx_sender_address"}) {
    // One row comes back per indexed column, in index order. With the address first, then
    // block_height and tx_index, SQLite can read one address's rows already sorted and needs no
    // separate sort.
    Rows cols =
        db.execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {std::string(index)});
    ASSERT_EQ(cols.size(), 3u) << index;
    EXPECT_EQ(cols[1].text("name"), "block_height") << index;
    EXPECT_EQ(cols[2].text("name"), "tx_index") << index;
  }
}

// Compares the time stored with version 2 before and after a second opening. A migration that ran
// again and rewrote its row would change it; exact comparison of doubles works because SQLite
// stores a REAL as the same 8-byte value.
TEST(Database, ReopeningACurrentFileChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  double applied = 0;
  {
    Database db(path);
    applied =
        db.execute("SELECT applied_at FROM schema_version WHERE version = 2")[0].real("applied_at");
  }
  Database again(path);
  Rows rows = again.execute("SELECT applied_at FROM schema_version WHERE version = 2");
  EXPECT_EQ(rows[0].real("applied_at"), applied);
}

// Sets or clears the immutable attribute of a folder: nothing in it can be
// created, changed or removed, not even by root, as on a read-only medium.
// False where the file system or the user cannot.
bool set_immutable(const std::filesystem::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first and one bit is changed, because the set call replaces the
  // whole flag word and would otherwise clear the folder's other attributes.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(Database, ReadOnlyOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  {
    Database db(path);
    db.execute("INSERT INTO blocks (height, hash, header_json, timestamp) VALUES (?, ?, ?, ?)",
               {std::int64_t{0}, std::string("h0"), std::string("{}"), 1.0});
    // Without this commit the insert would be dropped when the connection closes, and the
    // read-only opening would find no block.
    db.commit();
  }
  {
    Database ro(path, utils::system_clock(), Database::Access::kReadOnly);
    EXPECT_TRUE(ro.read_only());
    EXPECT_EQ(ro.get_chain_height(), 0);
    try {
      ro.execute(
          "INSERT INTO blocks (height, hash, header_json, timestamp) VALUES (1, 'h1', "
          "'{}', 2.0)");
      ADD_FAILURE() << "a read-only database took a write";
    } catch (const SqliteError& e) {
      // The low byte of an extended SQLite result code is its primary code, so any of the
      // SQLITE_READONLY variants passes.
      EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY);
    }
    // The refused write leaves the connection usable and the one committed block in place.
    EXPECT_EQ(ro.get_block_count(), 1);
  }
  // A missing file is refused, and neither it nor its folder is made.
  EXPECT_THROW(
      Database(dir.file("sub/none.db"), utils::system_clock(), Database::Access::kReadOnly),
      SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub")));
}

// A chain database on a medium that cannot be written: opened for reading.
TEST(Database, ReadOnlyMediumIsRead) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  {
    Database db(path);
    db.execute("INSERT INTO blocks (height, hash, header_json, timestamp) VALUES (?, ?, ?, ?)",
               {std::int64_t{7}, std::string("h7"), std::string("{}"), 1.0});
    db.commit();
  }
  // SQLite removes the -wal and -shm files when the last connection closes. The test needs that
  // state: with the folder immutable they cannot be created again, so the read-only opening must
  // manage without them.
  ASSERT_FALSE(std::filesystem::exists(path + "-shm"));
  if (!set_immutable(dir.path(), true)) GTEST_SKIP() << "no immutable folders here";
  // Declared after dir and so destroyed before it: the flag is cleared first, and TempDir can then
  // delete the folder. This also holds when an assertion or an exception ends the test early.
  struct Restore {
    const std::filesystem::path& p;
    ~Restore() { set_immutable(p, false); }
  } restore{dir.path()};
  Database ro(path, utils::system_clock(), Database::Access::kReadOnly);
  // Height 7 with a count of 1 shows that the height comes from the stored rows and not from their
  // number.
  EXPECT_EQ(ro.get_chain_height(), 7);
  EXPECT_THROW(ro.execute("DELETE FROM blocks"), SqliteError);
  EXPECT_EQ(ro.get_block_count(), 1);
}

TEST(Database, ParametersAreBoundNeverSpliced) {
  TempDir dir;
  Database db(dir.file("t.db"));
  // Spliced into the SQL text, this would end the string literal and the statement and then drop a
  // table. Bound, it is stored and found again as plain text.
  const std::string hostile = "x'); DROP TABLE blocks; --";
  db.execute(
      "INSERT INTO quarantine_pool (tx_hash, tx_json, ai_score, quarantined_at_block) "
      "VALUES (?, ?, ?, ?)",
      {hostile, std::string("{}"), 0.5, std::int64_t{7}});
  EXPECT_TRUE(db.in_transaction());  // a data change opens a transaction
  db.commit();
  Rows rows = db.execute("SELECT * FROM quarantine_pool WHERE tx_hash = ?", {hostile});
  ASSERT_EQ(rows.size(), 1u);
  // The insert named neither review_count nor status, so both values are the column defaults.
  EXPECT_EQ(rows[0]["review_count"], SqlValue(std::int64_t{0}));
  EXPECT_EQ(rows[0].text("status"), "quarantined");
  EXPECT_EQ(rows[0][0], SqlValue(hostile));
  EXPECT_EQ(names_of(db, "table").count("blocks"), 1u);
  // A second statement in the same text is refused, not silently skipped.
  EXPECT_THROW(db.execute("SELECT 1; DROP TABLE blocks"), SqliteError);
  // SQLite itself would read an unbound parameter as NULL, so the mismatch has to be caught by
  // execute.
  EXPECT_THROW(db.execute("SELECT ?", {}), SqliteError);
  EXPECT_THROW(db.execute("SELECT nonsense FROM nowhere"), SqliteError);
  EXPECT_THROW(rows[0]["no_such_column"], std::out_of_range);
}

TEST(Database, OneConnectionPerThread) {
  TempDir dir;
  Database db(dir.file("t.db"));
  db.execute("INSERT INTO treasury (block_height, amount) VALUES (?, ?)",
             {std::int64_t{1}, std::int64_t{5}});
  // Uncommitted here, so another thread's connection does not see it.
  std::int64_t seen = -1;
  // Joined at once, so seen is written before it is read and needs no lock. The close inside ends
  // just that thread's connection, as the queries after it show.
  std::thread([&] {
    seen = db.execute("SELECT COUNT(*) AS n FROM treasury")[0].integer("n");
    db.close();
  }).join();
  EXPECT_EQ(seen, 0);
  db.commit();
  std::thread([&] {
    seen = db.execute("SELECT COUNT(*) AS n FROM treasury")[0].integer("n");
  }).join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(db.get_tx_count(), 0);  // this thread's connection still works

  // close() drops an open transaction.
  db.execute("INSERT INTO treasury (block_height, amount) VALUES (2, 6)");
  db.close();
  // The query after close opens a new connection, which finds the committed row and not the second
  // one.
  EXPECT_EQ(db.execute("SELECT COUNT(*) AS n FROM treasury")[0].integer("n"), 1);
}

// Leaving the scope without commit undoes the insert. The second block then starts a new
// transaction on the same connection, which shows that the rollback left it usable.
TEST(Database, WriteTransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Database db(dir.file("t.db"));
  {
    WriteTransaction tx(db);
    db.execute("INSERT INTO treasury (block_height, amount) VALUES (1, 1)");
  }
  EXPECT_EQ(db.execute("SELECT COUNT(*) AS n FROM treasury")[0].integer("n"), 0);
  {
    WriteTransaction tx(db);
    db.execute("INSERT INTO treasury (block_height, amount) VALUES (1, 1)");
    tx.commit();
  }
  EXPECT_EQ(db.execute("SELECT COUNT(*) AS n FROM treasury")[0].integer("n"), 1);
}

TEST(Database, KeptSnapshotShowsTheLastCommitNeverUncommittedWrites) {
  TempDir dir;
  Database db(dir.file("t.db"));
  // Counts rows through read_committed, on whichever thread calls it. The expected counts rise by
  // one with each commit and never with a bare insert.
  const auto kept = [&] {
    return db.read_committed("SELECT COUNT(*) AS n FROM treasury")[0].integer("n");
  };
  const auto insert = [&] {
    db.execute("INSERT INTO treasury (block_height, amount) VALUES (1, 1)");
  };
  EXPECT_EQ(kept(), 0);
  insert();
  EXPECT_EQ(kept(), 0);  // this thread's open change
  db.commit();
  EXPECT_EQ(kept(), 1);
  {
    WriteTransaction tx(db);
    insert();
    EXPECT_EQ(kept(), 1);  // taken inside the write, of the commit before it
    std::int64_t there = -1;
    // Runs while this thread holds the write transaction: in WAL mode readers are not blocked by a
    // writer and see the last commit.
    std::thread([&] { there = kept(); }).join();
    EXPECT_EQ(there, 1);
    tx.commit();
  }
  EXPECT_EQ(kept(), 2);
  // Another thread's commit ends this thread's snapshot too.
  std::thread([&] {
    WriteTransaction tx(db);
    insert();
    tx.commit();
  }).join();
  EXPECT_EQ(kept(), 3);
}

// A snapshot left open by an idle reader would keep the log from starting
// over: a write transaction ends it first.
TEST(Database, KeptSnapshotLetsTheLogStartOver) {
  TempDir dir;
  Database db(dir.file("t.db"));
  db.execute("CREATE TABLE pad (v BLOB NOT NULL)");
  const auto write = [&](int rows) {
    WriteTransaction tx(db);
    for (int i = 0; i < rows; ++i) {
      // At SQLite's default page size of 4096 bytes a 4000-byte blob leaves no room for a second
      // row, so each row adds at least one page to the log.
      db.execute("INSERT INTO pad (v) VALUES (?)", {utils::Bytes(4000, 0x11)});
    }
    tx.commit();
  };
  const auto checkpoint = [&] {
    // PASSIVE copies what it can without waiting for readers or writers. The result row gives the
    // frames in the log and how many of them were copied back.
    const Rows r = db.execute("PRAGMA wal_checkpoint(PASSIVE)");
    return std::make_pair(r[0].integer("log"), r[0].integer("checkpointed"));
  };
  write(100);
  // The reader thread ends without calling close, so its snapshot may outlive the query.
  std::thread([&] { EXPECT_EQ(db.read_committed("SELECT COUNT(*) FROM pad").size(), 1u); }).join();
  const auto [log, copied] = checkpoint();
  ASSERT_GE(log, 100);
  ASSERT_EQ(copied, log);  // every page is back: the next write may start the log over
  write(1);
  // A log that started over holds just the few pages of the last write. Had a reader's snapshot
  // held it back, the new frames would follow the first 100 or more.
  EXPECT_LT(checkpoint().first, 10);
}

}  // namespace
}  // namespace tessaron::storage
