/*
 * Exercises the SQLite wrapper against a real database file: bound parameters, typed column
 * access, error codes and who owns a transaction. Each fixture test gets its own directory,
 * connection and empty table t, so tests cannot see one another's rows. Transaction tests look at
 * in_transaction() and at the row count, which shows what really stayed in the table.
 */
#include "utils/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace tessaron::utils::sqlite {
namespace {

// COUNT(*) yields one row even for an empty table, so taking row 0 is valid.
std::int64_t count(Connection& c) { return c.run("SELECT COUNT(*) AS n FROM t")[0].integer("n"); }

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, n INTEGER)"); }
  // Must be declared before conn_: members are built in order and the connection needs the path.
  // Destruction runs in reverse, closing the database before the directory object goes.
  test_support::TempDir dir_;
  Connection conn_{dir_.file("t.db")};
};

TEST_F(SqliteTest, ValuesAreBoundNeverSpliced) {
  // Spliced into the statement, this text would close the string literal and drop the table.
  // Bound, it is stored and found as plain text.
  const std::string hostile = "x'); DROP TABLE t; --";
  conn_.run("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {hostile, Bytes{0, 1, 2}, std::int64_t{7}});
  EXPECT_FALSE(conn_.in_transaction());  // no implicit transaction unless asked for
  const Rows rows = conn_.run("SELECT k, v, n, NULL AS z, 1.5 AS r FROM t WHERE k = ?", {hostile});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("k"), hostile);
  EXPECT_EQ(rows[0].blob("v"), (Bytes{0, 1, 2}));
  EXPECT_EQ(rows[0].integer("n"), 7);
  EXPECT_TRUE(rows[0].is_null("z"));
  EXPECT_EQ(rows[0].real("r"), 1.5);
  // real() also accepts an integer column, while text() on the same column throws.
  EXPECT_EQ(rows[0].real("n"), 7.0);
  EXPECT_THROW(rows[0].text("n"), std::invalid_argument);
  EXPECT_THROW(rows[0]["nothing"], std::out_of_range);
}

TEST_F(SqliteTest, OneStatementAndTheRightParameterCount) {
  struct Case {
    const char* sql;
    Params params;
    int code;
  };
  // The wrapper has to notice leftover text after the first statement, too few or too many
  // parameters, and a blank statement; the unknown table is SQLite's own error.
  const Case cases[] = {
      {"SELECT 1; DROP TABLE t", {}, SQLITE_MISUSE},
      {"SELECT ?", {}, SQLITE_RANGE},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}, SQLITE_RANGE},
      {"SELECT nonsense FROM nowhere", {}, SQLITE_ERROR},
      {"   ", {}, SQLITE_MISUSE},
  };
  for (const Case& c : cases) {
    try {
      conn_.run(c.sql, c.params);
      ADD_FAILURE() << "accepted " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.sql << ": " << e.what();
    }
  }
  EXPECT_EQ(count(conn_), 0);  // the table survived
  conn_.run("SELECT 1;  ");    // a trailing separator is one statement
}

TEST_F(SqliteTest, AutoBeginOpensATransactionForDataChangesOnly) {
  conn_.run("SELECT COUNT(*) FROM t", {}, true);
  EXPECT_FALSE(conn_.in_transaction());
  // Leading blanks and lower case must not hide that this statement changes data.
  conn_.run("  insert INTO t (k) VALUES ('a')", {}, true);
  EXPECT_TRUE(conn_.in_transaction());
  conn_.exec("ROLLBACK");
  // The row is gone after the rollback, so the transaction was opened before the insert and not
  // after it.
  EXPECT_EQ(count(conn_), 0);
}

TEST_F(SqliteTest, WriteTransactionRollsBackUnlessCommitted) {
  {
    // Leaves scope without commit(), so its destructor has to roll back.
    WriteTransaction txn(conn_);
    conn_.run("INSERT INTO t (k) VALUES ('a')");
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count(conn_), 0);
  try {
    WriteTransaction txn(conn_);
    conn_.run("INSERT INTO t (k) VALUES ('a')");
    // Throws before commit() is reached; unwinding destroys txn, so the first insert is undone by
    // the time the handler runs.
    conn_.run("INSERT INTO t (k) VALUES ('a')");  // primary key taken
    txn.commit();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(count(conn_), 0);
  {
    WriteTransaction txn(conn_);
    conn_.run("INSERT INTO t (k) VALUES ('a')");
    txn.commit();
    EXPECT_TRUE(txn.committed());
  }
  EXPECT_EQ(count(conn_), 1);
}

TEST_F(SqliteTest, WriteTransactionNeverEndsOneItDidNotOpen) {
  conn_.run("INSERT INTO t (k) VALUES ('mine')", {}, true);  // the caller's open transaction
  // The constructor throws, so no WriteTransaction exists whose destructor could roll back the
  // caller's work.
  EXPECT_THROW(WriteTransaction txn(conn_), std::logic_error);
  EXPECT_TRUE(conn_.in_transaction());  // still open, still holding the row
  conn_.exec("COMMIT");
  EXPECT_EQ(count(conn_), 1);
}

TEST(Sqlite, UnopenableFileIsAnError) {
  // SQLite can create a missing file but not a missing directory.
  EXPECT_THROW(Connection("/nonexistent-dir/x/y.db"), Error);
}

}  // namespace
}  // namespace tessaron::utils::sqlite
