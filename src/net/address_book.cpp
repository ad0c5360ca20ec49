#include "net/address_book.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "net/url.h"

namespace tessaron::net {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS peer_addresses ("
    "url TEXT PRIMARY KEY, "
    "last_seen REAL DEFAULT 0, "
    "last_attempt REAL DEFAULT 0, "
    "failures INTEGER DEFAULT 0, "
    "successes INTEGER DEFAULT 0, "
    "source TEXT DEFAULT 'peer_exchange')";
constexpr const char* kSelect =
    "SELECT url, last_seen, last_attempt, failures, successes, source FROM peer_addresses";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO peer_addresses "
    "(url, last_seen, last_attempt, failures, successes, source) VALUES (?, ?, ?, ?, ?, ?)";

struct Finalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("Peer address book: " + what + ": " + sqlite3_errmsg(db));
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "prepare");
  return Statement(s);
}

Cell cell_at(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
    default:
      return std::monostate{};
  }
}

std::optional<double> as_time(const Cell& c) {
  double v = 0.0;
  if (const auto* d = std::get_if<double>(&c)) {
    v = *d;
  } else if (const auto* i = std::get_if<std::int64_t>(&c)) {
    v = static_cast<double>(*i);
  } else if (std::holds_alternative<std::monostate>(c)) {
    v = 0.0;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> as_count(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return 0;
  const auto* i = std::get_if<std::int64_t>(&c);
  if (i == nullptr || *i < 0) return std::nullopt;
  return *i;
}

}  // namespace

double AddressInfo::score() const {
  const std::int64_t total = failures + successes;
  if (total == 0) return 0.5;
  return static_cast<double>(successes) / static_cast<double>(total);
}

double AddressInfo::backoff_seconds() const {
  if (failures <= 0) return 0.0;
  const std::int64_t exp = std::min<std::int64_t>(failures, 6);
  return std::min(300.0, 5.0 * static_cast<double>(std::int64_t{1} << exp));
}

bool AddressInfo::can_retry(double now) const {
  if (last_attempt == 0.0) return true;
  return now - last_attempt > backoff_seconds();
}

std::optional<AddressInfo> address_from_row(const std::vector<Cell>& row) {
  if (row.size() != 6) return std::nullopt;
  const auto* url = std::get_if<std::string>(&row[0]);
  if (url == nullptr || !is_valid_peer_url(*url)) return std::nullopt;
  const auto seen = as_time(row[1]);
  const auto attempt = as_time(row[2]);
  const auto failures = as_count(row[3]);
  const auto successes = as_count(row[4]);
  if (!seen || !attempt || !failures || !successes) return std::nullopt;
  std::string source = "peer_exchange";
  if (const auto* s = std::get_if<std::string>(&row[5])) {
    source = *s;
  } else if (!std::holds_alternative<std::monostate>(row[5])) {
    return std::nullopt;
  }
  if (source.size() > 64) return std::nullopt;
  AddressInfo a;
  a.url = *url;
  a.last_seen = *seen;
  a.last_attempt = *attempt;
  a.failures = *failures;
  a.successes = *successes;
  a.source = std::move(source);
  return a;
}

AddressBook::AddressBook(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("Peer address book: open " + path.string() + ": " + msg);
  }
  try {
    exec("PRAGMA journal_mode=WAL");
    exec(kSchema);
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

AddressBook::~AddressBook() { sqlite3_close_v2(db_); }

void AddressBook::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error(std::string("Peer address book: ") + msg);
  }
}

std::vector<AddressInfo> AddressBook::load(std::size_t* rows_read) {
  std::vector<AddressInfo> out;
  std::size_t n = 0;
  Statement s = prepare(db_, kSelect);
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db_, "read");
    ++n;
    std::vector<Cell> row;
    for (int c = 0; c < 6; ++c) row.push_back(cell_at(s.get(), c));
    if (auto a = address_from_row(row)) out.push_back(std::move(*a));
  }
  if (rows_read != nullptr) *rows_read = n;
  return out;
}

void AddressBook::save(const std::vector<const AddressInfo*>& entries) {
  exec("BEGIN");
  try {
    Statement s = prepare(db_, kUpsert);
    for (const AddressInfo* a : entries) {
      sqlite3_reset(s.get());
      sqlite3_clear_bindings(s.get());
      sqlite3_bind_text(s.get(), 1, a->url.data(), static_cast<int>(a->url.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_double(s.get(), 2, a->last_seen);
      sqlite3_bind_double(s.get(), 3, a->last_attempt);
      sqlite3_bind_int64(s.get(), 4, a->failures);
      sqlite3_bind_int64(s.get(), 5, a->successes);
      sqlite3_bind_text(s.get(), 6, a->source.data(), static_cast<int>(a->source.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db_, "write");
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tessaron::net
