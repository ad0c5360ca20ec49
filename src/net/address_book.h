#pragma once

// The peer address book: table `peer_addresses` in an SQLite file (WAL),
// fixed SQL with bound parameters, rows read by position.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/sqlite.h"

namespace tessaron::net {

struct AddressInfo {
  std::string url;
  double last_seen = 0.0;     // wall clock, seconds
  double last_attempt = 0.0;  // wall clock, seconds
  std::int64_t failures = 0;
  std::int64_t successes = 0;
  std::string source = "bootstrap";

  double score() const;
  double backoff_seconds() const;
  bool can_retry(double now) const;
};

// One stored cell as SQLite hands it over.
using Cell = utils::sqlite::Value;

// A stored row (columns in table order) as an entry; nothing for a row a
// tampered or foreign file could hold (wrong kinds, negative counts, a URL
// that is no peer URL, non-finite times).
std::optional<AddressInfo> address_from_row(const std::vector<Cell>& row);

class AddressBook {
 public:
  // Opens or creates the file; throws std::runtime_error when it cannot.
  explicit AddressBook(const std::filesystem::path& path);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // Every readable row, in table order; unreadable rows are skipped.
  std::vector<AddressInfo> load(std::size_t* rows_read = nullptr);
  // Inserts or replaces every entry by URL in one transaction.
  void save(const std::vector<const AddressInfo*>& entries);

 private:
  std::unique_ptr<utils::sqlite::Connection> db_;
};

}  // namespace tessaron::net
