#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "utils/bytes.h"
#include "utils/clock.h"

struct sqlite3;

namespace tessaron::storage {

// A failed SQLite call; code() is the SQLite result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One bound parameter or column value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, utils::Bytes>;
using SqlParams = std::vector<SqlValue>;

// A result row, addressable by column position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  // Throw std::out_of_range for an unknown position or name.
  const SqlValue& operator[](std::size_t i) const { return values_.at(i); }
  const SqlValue& operator[](std::string_view name) const;

  bool is_null(std::string_view name) const;
  // Typed reads; std::invalid_argument when the stored type differs.
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;  // REAL or INTEGER
  const std::string& text(std::string_view name) const;
  const utils::Bytes& blob(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};
using Rows = std::vector<Row>;

class Connection;

// The chain's SQLite file. Every statement is fixed SQL text with its values
// bound as parameters; no value is ever spliced into the text. Each thread
// gets its own connection (write-ahead journal, synchronous NORMAL).
//
// Like the language binding the system was designed around, the first
// INSERT/UPDATE/DELETE/REPLACE outside a transaction opens one that stays open
// until commit() or rollback() on that thread.
class Database {
 public:
  static constexpr int SCHEMA_VERSION = 2;

  explicit Database(std::string db_path, const utils::Clock& clock = utils::system_clock());
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& db_path() const { return db_path_; }

  // Runs one fixed statement with bound parameters on this thread's
  // connection and returns every result row.
  Rows execute(std::string_view sql, const SqlParams& params = {});
  void executemany(std::string_view sql, const std::vector<SqlParams>& param_sets);
  // Opens an explicit transaction unless one is open already.
  void begin();
  void commit();
  // Rolls back this thread's open transaction, if any.
  void rollback();
  bool in_transaction();
  // Closes this thread's connection (an open transaction is rolled back).
  void close();

  std::int64_t get_chain_height();
  std::int64_t get_block_count();
  std::int64_t get_tx_count();
  std::int64_t get_account_count();

 private:
  Connection& conn();
  void create_schema();
  void migrate();

  std::string db_path_;
  const utils::Clock& clock_;
  std::mutex mu_;  // guards the map only; a connection is used by its own thread
  std::map<std::thread::id, std::unique_ptr<Connection>> connections_;
};

// Rolls the thread's open transaction back unless commit() was called.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) { db_.begin(); }
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace tessaron::storage
