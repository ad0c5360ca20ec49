/*
 * Keeps peer addresses with their success and failure counts in one SQLite table, and derives from
 * those counts a peer's score and its wait before a retry. load passes each row through
 * address_from_row, which drops a row with any unacceptable cell, and save writes entries back by
 * URL. The column order in kSelect must match the positions address_from_row reads, and the order
 * in kUpsert must match the values save binds.
 */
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

// SQLite column types are only affinities, so text can sit in a REAL column and the kind is
// checked for each cell. NULL counts as 0.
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
  // The finite test is needed for NaN too, which would pass v < 0.0.
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> as_count(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return 0;
  // Only a stored integer counts; a double is refused even when it is whole, such as 3.0.
  const auto* i = std::get_if<std::int64_t>(&c);
  if (i == nullptr || *i < 0) return std::nullopt;
  return *i;
}

}  // namespace

double AddressInfo::score() const {
  const std::int64_t total = failures + successes;
  // Without history a peer ranks midway, and the division by zero is avoided. Three successes and
  // one failure give 0.75.
  if (total == 0) return 0.5;
  return static_cast<double>(successes) / static_cast<double>(total);
}

double AddressInfo::backoff_seconds() const {
  if (failures <= 0) return 0.0;
  // The wait doubles per failure: 10 s after one, 20 s after two, 160 s after five. Six give 320,
  // cut to 300. Capping the exponent also keeps the shift in range for huge counts.
  const std::int64_t exp = std::min<std::int64_t>(failures, 6);
  return std::min(300.0, 5.0 * static_cast<double>(std::int64_t{1} << exp));
}

bool AddressInfo::can_retry(double now) const {
  // Zero stands for never tried. Otherwise the wait must be exceeded: after one failure, exactly
  // 10 s is still too early.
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
  // A NULL source gets the schema's default, not the "bootstrap" that a new AddressInfo starts
  // with.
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
  try {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Opened so that any thread may use it; all use is on the event loop.
    db_ = std::make_unique<utils::sqlite::Connection>(path.string(), SQLITE_OPEN_FULLMUTEX);
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec(kSchema);
  } catch (const std::exception& e) {
    db_.reset();
    throw std::runtime_error("Peer address book: open " + path.string() + ": " + e.what());
  }
}

AddressBook::~AddressBook() = default;

std::vector<AddressInfo> AddressBook::load(std::size_t* rows_read) {
  const utils::sqlite::Rows rows = db_->run(kSelect);
  std::vector<AddressInfo> out;
  std::vector<Cell> cells;
  for (const auto& row : rows) {
    cells.clear();
    for (std::size_t c = 0; c < row.size(); ++c) cells.push_back(row[c]);
    if (auto a = address_from_row(cells)) out.push_back(std::move(*a));
  }
  // Counts skipped rows too, so the caller can subtract the result's size to learn how many were
  // dropped.
  if (rows_read != nullptr) *rows_read = rows.size();
  return out;
}

void AddressBook::save(const std::vector<const AddressInfo*>& entries) {
  utils::sqlite::WriteTransaction tx(*db_);
  // The pointers must not be null. A stored row with the same URL is replaced whole, counts
  // included; rows of other URLs stay.
  for (const AddressInfo* a : entries) {
    db_->run(kUpsert,
             {a->url, a->last_seen, a->last_attempt, a->failures, a->successes, a->source});
  }
  tx.commit();
}

}  // namespace tessaron::net
