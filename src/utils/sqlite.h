#pragma once

// The one SQLite wrapper: an RAII connection with a cache of prepared
// statements, fixed SQL with bound parameters only (one statement per call,
// the parameter count checked), typed rows, errors that carry their code, and
// write transactions that roll back unless committed. Modules keep their own
// tables and mappers on top of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaron::utils::sqlite {

// A failed SQLite call; code() is the SQLite (extended) result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One bound parameter or column value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using Params = std::vector<Value>;

// A result row, addressable by column position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  // Throw std::out_of_range for an unknown position or name.
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const Value& operator[](std::string_view name) const;

  bool is_null(std::string_view name) const;
  // Typed reads; std::invalid_argument when the stored type differs.
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;  // REAL or INTEGER
  const std::string& text(std::string_view name) const;
  const Bytes& blob(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// One SQLite connection, used by one thread at a time (or guarded by its
// owner). Every statement is fixed SQL text with its values bound as
// parameters; no value is ever spliced into the text.
class WriteTransaction;

// How a connection opens its file.
enum class Access {
  kReadWrite,  // creates the file when missing
  // An existing file, for reading only: every data-changing statement is
  // refused (Error, SQLITE_READONLY). When its folder cannot be written to (a
  // read-only medium, where the journal's shared-memory file cannot be made)
  // the file is taken as immutable.
  kReadOnly,
};

class Connection {
 public:
  // extra_flags: SQLITE_OPEN_* besides the access flags (for example
  // SQLITE_OPEN_NOMUTEX or SQLITE_OPEN_FULLMUTEX). Throws Error.
  explicit Connection(const std::string& path, int extra_flags = 0,
                      Access access = Access::kReadWrite);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs parameter-free statements (schema scripts, pragmas); several may be
  // given at once. Never pass outside text here.
  void exec(const char* sql);
  // Runs exactly one statement with exactly as many parameters as it has
  // placeholders and returns every result row. With auto_begin, a
  // data-changing statement outside a transaction first opens one that stays
  // open until the owner commits or rolls back.
  Rows run(std::string_view sql, const Params& params = {}, bool auto_begin = false);
  bool in_transaction() const;
  // A WriteTransaction holds this connection's transaction: only it may end it.
  bool in_write_transaction() const { return write_txn_ != nullptr; }
  // Rows changed by the last data-changing statement.
  std::int64_t changes() const;

  sqlite3* handle() { return db_; }

 private:
  struct Statement;
  [[noreturn]] void fail(int rc, std::string_view what) const;
  sqlite3_stmt* prepare(std::string_view sql);

  friend class WriteTransaction;
  sqlite3* db_ = nullptr;
  const WriteTransaction* write_txn_ = nullptr;
  // Looked up by the text as given: no copy of it per statement run.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

// Opens a transaction on the connection and rolls it back unless commit()
// was called. It only ever ends the transaction it opened: constructing one
// while a transaction is open throws std::logic_error.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& conn);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit();
  bool committed() const { return done_; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace tessaron::utils::sqlite
