/*
 * Runs SQL through SQLite and copies the results into rows that own their data. run is the centre:
 * it may open a transaction, takes a compiled statement from prepare's cache, binds the
 * parameters, steps to the end and copies each column into a Value before the statement is reset.
 * Row then finds values by column name and checks their type. WriteTransaction brackets such runs
 * with BEGIN and COMMIT or ROLLBACK, and marks itself in the connection's write_txn_ while it is
 * open.
 */
#include "utils/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace tessaron::utils::sqlite {

namespace {

constexpr std::size_t kMaxCachedStatements = 256;

// kw must be in upper case, since only the letters of sql are raised. The character after the
// keyword must not be a letter or digit: "update t" matches UPDATE, "UPDATES" does not.
bool starts_with_keyword(std::string_view sql, std::string_view kw) {
  if (sql.size() < kw.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != kw[i]) return false;
  }
  return sql.size() == kw.size() || !std::isalnum(static_cast<unsigned char>(sql[kw.size()]));
}

// Judged by the first word after leading whitespace alone; run uses the answer to decide whether
// auto_begin opens a transaction.
bool changes_data(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  sql.remove_prefix(i);
  return starts_with_keyword(sql, "INSERT") || starts_with_keyword(sql, "UPDATE") ||
         starts_with_keyword(sql, "DELETE") || starts_with_keyword(sql, "REPLACE");
}

// "file:" URI of a path opened for reading: '%', '?' and '#' escaped, and
// "immutable" when the folder is not writable.
std::string read_only_uri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    // In a URI these would start an escape, the query or the fragment, and so cut or change the
    // path: a?b must become a%3Fb.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; its folder is the current one.
  if (dir.empty()) dir = ".";
  uri += ::access(dir.c_str(), W_OK) == 0 ? "?mode=ro" : "?mode=ro&immutable=1";
  return uri;
}

// Resets and clears a statement's bindings however the step ended.
struct ResetGuard {
  // Borrowed from the statement cache, so it is reset here but not finalized.
  sqlite3_stmt* s;
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// Owns one compiled statement. Finalizing a null pointer does nothing, so a failed prepare needs
// no special case.
struct Connection::Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Compares names exactly and in column order, so when two columns share a name the first one wins.
const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range("no column named " + std::string(name));
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::monostate>((*this)[name]);
}

// No conversion takes place: a REAL 3.0 or a NULL is refused as well.
std::int64_t Row::integer(std::string_view name) const {
  const auto* v = std::get_if<std::int64_t>(&(*this)[name]);
  if (v == nullptr) throw std::invalid_argument("column " + std::string(name) + " is no integer");
  return *v;
}

// An INTEGER 3 reads as 3.0; integers beyond 2^53 may be rounded.
double Row::real(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  throw std::invalid_argument("column " + std::string(name) + " is no number");
}

const std::string& Row::text(std::string_view name) const {
  const auto* v = std::get_if<std::string>(&(*this)[name]);
  if (v == nullptr) throw std::invalid_argument("column " + std::string(name) + " is no text");
  return *v;
}

const Bytes& Row::blob(std::string_view name) const {
  const auto* v = std::get_if<Bytes>(&(*this)[name]);
  if (v == nullptr) throw std::invalid_argument("column " + std::string(name) + " is no blob");
  return *v;
}

Connection::Connection(const std::string& path, int extra_flags, Access access) {
  int rc = SQLITE_OK;
  if (access == Access::kReadOnly) {
    rc = sqlite3_open_v2(read_only_uri(path).c_str(), &db_,
                         extra_flags | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  } else {
    rc = sqlite3_open_v2(path.c_str(), &db_,
                         extra_flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message is taken before the handle is closed. The close has to happen here because the
    // destructor does not run when a constructor throws.
    std::string msg = "cannot open database " + path;
    if (db_ != nullptr) {
      msg += ": ";
      msg += sqlite3_errmsg(db_);
    }
    sqlite3_close_v2(db_);  // closed even when opening failed
    db_ = nullptr;
    throw Error(rc, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A locked database is retried for up to 5000 ms before the call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
  cache_.clear();  // statements before the connection
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc, std::string_view what) const {
  std::string msg(what);
  msg += ": ";
  msg += sqlite3_errmsg(db_);
  throw Error(rc, msg);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

// SQLite turns autocommit off from BEGIN until the transaction ends.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Returns a statement the cache owns, keyed by the exact text, so a difference in spacing makes a
// second entry. The pointer lasts until the cache is cleared; run finishes with its statement
// before it returns.
sqlite3_stmt* Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second->stmt;
  // A full cache is emptied whole instead of tracking which entry is oldest.
  if (cache_.size() >= kMaxCachedStatements) cache_.clear();
  auto stmt = std::make_unique<Statement>();
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt->stmt, &tail);
  if (rc != SQLITE_OK) fail(rc, "cannot prepare statement");
  // Text of only blanks or comments compiles without error to no statement.
  if (stmt->stmt == nullptr) throw Error(SQLITE_MISUSE, "empty statement");
  // The end is checked by length because a string_view need not end in a zero byte. "SELECT 1; "
  // passes, "SELECT 1; SELECT 2" is refused.
  for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      throw Error(SQLITE_MISUSE, "only one statement may be run at a time");
    }
  }
  return cache_.emplace(std::string(sql), std::move(stmt)).first->second->stmt;
}

Rows Connection::run(std::string_view sql, const Params& params, bool auto_begin) {
  // BEGIN comes first so that the change falls inside the transaction.
  if (auto_begin && !in_transaction() && changes_data(sql)) exec("BEGIN");
  sqlite3_stmt* s = prepare(sql);
  // Declared before binding, so each later throw also resets the statement. fail has read SQLite's
  // message by then.
  ResetGuard guard{s};
  // SQLite treats an unbound parameter as NULL, so a short list would otherwise run without
  // complaint.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(s)) {
    throw Error(SQLITE_RANGE, "statement expects " +
                                  std::to_string(sqlite3_bind_parameter_count(s)) +
                                  " parameters, got " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(s, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(s, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(s, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_STATIC makes no copy: params must stay unchanged until the guard clears the
            // bindings at the end of run.
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(s, idx, v.data(), v.size(), SQLITE_STATIC);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) fail(rc, "cannot bind parameter");
  }
  Rows rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "statement failed");
    const int n = sqlite3_column_count(s);
    // Built at the first row and shared by all rows of the result.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int c = 0; c < n; ++c) names->emplace_back(sqlite3_column_name(s, c));
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(s, c));
          break;
        case SQLITE_TEXT: {
          // The pointer is fetched before the byte count, as SQLite advises; the explicit length
          // keeps embedded zero bytes.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          values.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, c));
          values.emplace_back(Bytes(p, p + sqlite3_column_bytes(s, c)));
          break;
        }
        default:
          values.emplace_back(std::monostate{});
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

WriteTransaction::WriteTransaction(Connection& conn) : conn_(conn) {
  // Also catches a transaction that run opened through auto_begin.
  if (conn_.in_transaction()) {
    throw std::logic_error("a transaction is already open on this connection");
  }
  conn_.exec("BEGIN");
  // Set after BEGIN, so a failed BEGIN leaves no mark.
  conn_.write_txn_ = this;
}

WriteTransaction::~WriteTransaction() {
  // After a commit the mark may already belong to a later transaction, so it is left alone.
  if (done_) return;
  conn_.write_txn_ = nullptr;
  // SQLite rolls back by itself after some errors, and a second ROLLBACK would fail.
  if (!conn_.in_transaction()) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (...) {
    // a destructor must not throw; closing the connection discards it anyway
  }
}

void WriteTransaction::commit() {
  if (done_) throw std::logic_error("the transaction was committed already");
  conn_.exec("COMMIT");
  // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
  done_ = true;
  conn_.write_txn_ = nullptr;
}

}  // namespace tessaron::utils::sqlite
