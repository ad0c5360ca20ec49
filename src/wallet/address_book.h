#pragma once

// Named contacts for people who send coins, optionally kept in a JSON file
// that is rewritten after every change.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::wallet {

struct AddressBookEntry {
  std::string name;     // as typed, trimmed, case kept
  std::string address;  // trimmed, lower-cased, "0x" in front
  std::string label;
  std::vector<std::string> tags;
  double created_at = 0.0;
  // {"name", "address", "label", "tags", "created_at"}
  utils::json::Value to_json() const;
  bool operator==(const AddressBookEntry&) const = default;
};

// resolve() of a name that is not in the book.
class ContactNotFound : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class AddressBook {
 public:
  // A book file larger than this is refused when read.
  static constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;

  // Without a path the book lives in memory only. With one, the file is read
  // now: a missing file gives an empty book; a file whose content is not a
  // book is renamed aside (path + ".corrupt", or ".corrupt.N") and the book
  // starts empty; other read failures throw. Temporary files that killed
  // saves left beside the file are removed.
  explicit AddressBook(std::optional<std::string> filepath = std::nullopt,
                       const utils::Clock& clock = utils::system_clock());

  // Throws std::invalid_argument "Name cannot be empty". Replaces an entry of
  // the same key in place. With a file, the change is saved before it is
  // made: when the file cannot be written (a full disk) the error
  // (std::system_error) goes to the caller and the book stays as the file is.
  void add(std::string_view name, std::string_view address, std::string_view label = "",
           std::vector<std::string> tags = {});
  // False when the name is not in the book; saving as for add.
  bool remove(std::string_view name);
  std::optional<AddressBookEntry> get(std::string_view name) const;
  // A 42-character "0x" text is returned lower-cased; anything else is a
  // name. Throws ContactNotFound.
  std::string resolve(std::string_view name_or_address) const;
  std::vector<AddressBookEntry> search(std::string_view query) const;
  // Sorted by lower-cased name; equal names keep book order.
  std::vector<AddressBookEntry> list_all() const;
  std::size_t count() const { return entries_.size(); }

  // The (key, entry) pairs of book file text, in file order. Throws
  // utils::json::ParseError or std::invalid_argument when the text does not
  // hold a book of complete entries.
  static std::vector<std::pair<std::string, AddressBookEntry>> parse(std::string_view text);

  // Key of a name: lower-cased, then trimmed.
  static std::string name_key(std::string_view name);
  static std::string normalize_address(std::string_view address);

 private:
  void load();
  void keep_aside(const std::string& reason);
  // Writes the entries to the file (when there is one); throws what the
  // write throws.
  void save(const std::vector<std::pair<std::string, AddressBookEntry>>& entries) const;
  std::size_t find(const std::string& key) const;  // npos when absent

  std::optional<std::string> filepath_;
  const utils::Clock* clock_;
  std::vector<std::pair<std::string, AddressBookEntry>> entries_;  // book order
  std::map<std::string, std::size_t> index_;                       // key -> position
};

}  // namespace tessaron::wallet
