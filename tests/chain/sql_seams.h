// Kill points for crash tests: every statement a connection runs, as it
// starts, and every COMMIT also as it returns (then it is on disk). SQLite's
// own trace callbacks report them, so the code under test carries no hook.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <utility>

#include "storage/database.h"

namespace tessaron::chain::testing {

enum class SqlSeam : char {
  kStatement = 'S',  // any other statement, before it runs
  kCommit = 'C',     // a COMMIT, before it runs
  kCommitted = 'c',  // a COMMIT, after it returned
};

// Reports the seams of this thread's connection of `db` while it lives.
class SqlSeams {
 public:
  using Observer = std::function<void(SqlSeam)>;

  SqlSeams(storage::Database& db, Observer observer)
      : handle_(db.connection().handle()), observer_(std::move(observer)) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &SqlSeams::on_trace, this);
  }
  ~SqlSeams() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  SqlSeams(const SqlSeams&) = delete;
  SqlSeams& operator=(const SqlSeams&) = delete;

 private:
  static bool is_commit(const char* sql) {
    return sql != nullptr && std::strncmp(sql, "COMMIT", 6) == 0;
  }
  static int on_trace(unsigned kind, void* self, void* p, void* x) {
    auto* seams = static_cast<SqlSeams*>(self);
    if (kind == SQLITE_TRACE_STMT) {
      // A trigger's statements come as comments: not a seam of their own.
      const char* sql = static_cast<const char*>(x);
      if (sql != nullptr && std::strncmp(sql, "--", 2) == 0) return 0;
      seams->observer_(is_commit(sql) ? SqlSeam::kCommit : SqlSeam::kStatement);
    } else if (kind == SQLITE_TRACE_PROFILE) {
      if (is_commit(sqlite3_sql(static_cast<sqlite3_stmt*>(p)))) {
        seams->observer_(SqlSeam::kCommitted);
      }
    }
    return 0;
  }

  sqlite3* handle_;
  Observer observer_;
};

}  // namespace tessaron::chain::testing
