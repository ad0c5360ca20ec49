#pragma once

// RAII over one SQLite connection with a cache of prepared statements.
// Internal to the storage module.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/database.h"

namespace tessaron::storage {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

class Connection {
 public:
  // flags: SQLITE_OPEN_* (read-write and create are always added).
  Connection(const std::string& path, int flags = 0);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() { return db_.get(); }
  // Runs statements without parameters (schema scripts, pragmas).
  void exec(const char* sql);
  // Runs one statement with bound parameters and returns its rows. With
  // auto_begin, a data-changing statement outside a transaction opens one.
  Rows run(std::string_view sql, const SqlParams& params, bool auto_begin);
  bool in_transaction() { return sqlite3_get_autocommit(db_.get()) == 0; }

  [[noreturn]] void fail(int rc, std::string_view what);

 private:
  sqlite3_stmt* prepare(std::string_view sql);

  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StatementFinalizer>> cache_;
};

}  // namespace tessaron::storage
