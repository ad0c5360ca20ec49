/*
 * Keeps a list of named contacts in memory and, when given a path, in a JSON file. Entries sit in
 * a vector in insertion order, and a map leads from each name's trimmed lower-case key to its
 * position, so the two must change together. Adding and removing work on a copy of the list, write
 * it out, and only then update the members, so a failed write leaves the book as it was.
 * Construction loads the file; one that cannot be parsed is renamed and the book starts empty.
 */
#include "wallet/address_book.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "utils/files.h"
#include "utils/logging.h"
#include "wallet/text.h"

namespace tessaron::wallet {
namespace fs = std::filesystem;
namespace json = utils::json;

namespace {

utils::Logger& book_log() { return utils::get_logger("tessaron.wallet.address_book"); }

// The content does not hold a book; the file is kept aside, never parsed
// half-way into a book.
class BadBook : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The reference points into the parsed document, so callers copy the text while that document is
// alive.
const std::string& text_member(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  if (v == nullptr || !v->is_string())
    throw BadBook("entry member '" + std::string(key) + "' missing or not text");
  return v->as_string();
}

// Every member is required and type-checked, and one bad entry rejects the whole book. Members not
// named here are ignored.
AddressBookEntry entry_from_json(const json::Value& v) {
  if (!v.is_object()) throw BadBook("entry is not an object");
  AddressBookEntry e;
  e.name = text_member(v, "name");
  e.address = text_member(v, "address");
  e.label = text_member(v, "label");
  const json::Value* tags = v.find("tags");
  if (tags == nullptr || !tags->is_array())
    throw BadBook("entry member 'tags' missing or not a list");
  for (const json::Value& t : tags->as_array()) {
    if (!t.is_string()) throw BadBook("tag is not text");
    e.tags.push_back(t.as_string());
  }
  const json::Value* created = v.find("created_at");
  if (created == nullptr || !created->is_number())
    throw BadBook("entry member 'created_at' missing or not a number");
  e.created_at = created->as_number();
  return e;
}

// Both arguments must already be lower-case. An empty q is found in every string.
bool contains(const std::string& haystack_lower, const std::string& q) {
  return haystack_lower.find(q) != std::string::npos;
}

}  // namespace

// Member names and types must match what entry_from_json demands; otherwise the next load would
// set the saved file aside.
json::Value AddressBookEntry::to_json() const {
  json::Array tag_list;
  for (const auto& t : tags) tag_list.emplace_back(t);
  json::Object o;
  o.set("name", name);
  o.set("address", address);
  o.set("label", label);
  o.set("tags", std::move(tag_list));
  o.set("created_at", created_at);
  return json::Value(std::move(o));
}

// The clock is held by pointer and must outlive the book. Without a path the book lives in memory
// only.
AddressBook::AddressBook(std::optional<std::string> filepath, const utils::Clock& clock)
    : filepath_(std::move(filepath)), clock_(&clock) {
  if (filepath_) load();
}

// " Alice " and "ALICE" both give "alice", so they name the same contact. The key is also the
// member name in the file.
std::string AddressBook::name_key(std::string_view name) {
  return std::string(trim_unicode(to_lower_unicode(name)));
}

std::string AddressBook::normalize_address(std::string_view address) {
  return address_text_of(trim_unicode(address));
}

std::size_t AddressBook::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? std::string::npos : it->second;
}

// A name whose key is already present replaces that entry in place, with a new created_at and the
// new spelling; otherwise the entry goes at the end.
void AddressBook::add(std::string_view name, std::string_view address, std::string_view label,
                      std::vector<std::string> tags) {
  const std::string key = name_key(name);
  if (key.empty()) throw std::invalid_argument("Name cannot be empty");
  AddressBookEntry e;
  e.name = std::string(trim_unicode(name));
  e.address = normalize_address(address);
  e.label = std::string(label);
  e.tags = std::move(tags);
  e.created_at = clock_->wall();
  // The change is written first and kept only when the file holds it.
  auto entries = entries_;
  const std::size_t i = find(key);
  if (i != std::string::npos) {
    entries[i].second = std::move(e);
  } else {
    entries.emplace_back(key, std::move(e));
  }
  save(entries);
  // Must come before the move below, which would leave entries without its size. A replaced entry
  // keeps its position and needs no index change.
  if (i == std::string::npos) index_.emplace(key, entries.size() - 1);
  entries_ = std::move(entries);
}

bool AddressBook::remove(std::string_view name) {
  const std::size_t i = find(name_key(name));
  if (i == std::string::npos) return false;
  auto entries = entries_;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  save(entries);
  // The key is read from the old list, since the copy has already lost it.
  index_.erase(entries_[i].first);
  // Later entries moved down by one: removing the first of a, b, c puts b at 0 and c at 1.
  for (std::size_t j = i; j < entries.size(); ++j) index_[entries[j].first] = j;
  entries_ = std::move(entries);
  return true;
}

std::optional<AddressBookEntry> AddressBook::get(std::string_view name) const {
  const std::size_t i = find(name_key(name));
  if (i == std::string::npos) return std::nullopt;
  return entries_[i].second;
}

std::string AddressBook::resolve(std::string_view name_or_address) const {
  const std::string_view t = trim_unicode(name_or_address);
  // Text of 42 characters starting with "0x" is taken as an address and returned in lower case
  // without a lookup. Everything else is treated as a name.
  if (t.rfind("0x", 0) == 0 && utf8_length(t) == 42) return to_lower_unicode(t);
  const std::size_t i = find(to_lower_unicode(t));
  if (i == std::string::npos)
    throw ContactNotFound("Name '" + std::string(t) + "' not found in address book");
  return entries_[i].second.address;
}

// Matches a substring of the name, address, label or a tag, ignoring case. Each entry appears at
// most once, in book order, and a blank query returns them all.
std::vector<AddressBookEntry> AddressBook::search(std::string_view query) const {
  const std::string q(trim_unicode(to_lower_unicode(query)));
  std::vector<AddressBookEntry> out;
  for (const auto& [key, e] : entries_) {
    bool hit = contains(to_lower_unicode(e.name), q) || contains(to_lower_unicode(e.address), q) ||
               contains(to_lower_unicode(e.label), q);
    for (std::size_t t = 0; !hit && t < e.tags.size(); ++t)
      hit = contains(to_lower_unicode(e.tags[t]), q);
    if (hit) out.push_back(e);
  }
  return out;
}

std::vector<AddressBookEntry> AddressBook::list_all() const {
  std::vector<std::pair<std::string, const AddressBookEntry*>> keyed;
  keyed.reserve(entries_.size());
  // Lower-case names are computed once per entry rather than in every comparison. The pointers
  // stay valid because entries_ does not change here.
  for (const auto& [key, e] : entries_) keyed.emplace_back(to_lower_unicode(e.name), &e);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AddressBookEntry> out;
  out.reserve(keyed.size());
  for (const auto& [k, e] : keyed) out.push_back(*e);
  return out;
}

std::vector<std::pair<std::string, AddressBookEntry>> AddressBook::parse(std::string_view text) {
  const json::Value doc = json::from_json(text);
  if (!doc.is_object()) throw BadBook("top level is not an object");
  std::vector<std::pair<std::string, AddressBookEntry>> entries;
  entries.reserve(doc.as_object().size());
  for (const auto& [key, v] : doc.as_object()) entries.emplace_back(key, entry_from_json(v));
  return entries;
}

// A missing file means an empty book. Other system errors from reading leave the constructor, so
// no empty book is created that could later overwrite a file that was only unreadable for now.
void AddressBook::load() {
  utils::remove_stale_temporaries(*filepath_);
  std::string text;
  try {
    text = utils::read_file_bounded(*filepath_, MAX_FILE_BYTES);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;
    throw;
  }
  std::vector<std::pair<std::string, AddressBookEntry>> entries;
  try {
    entries = parse(text);
  } catch (const std::invalid_argument& e) {  // json::ParseError or BadBook
    // Moving the file away first frees the path, so the next save does not overwrite the old
    // content.
    keep_aside(e.what());
    return;
  }
  // The index is built in a local, so an exception before the two moves leaves both members
  // untouched.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
  entries_ = std::move(entries);
  index_ = std::move(index);
}

void AddressBook::keep_aside(const std::string& reason) {
  const std::string base = *filepath_ + ".corrupt";
  std::string target = base;
  // Tries ".corrupt", then ".corrupt.1" up to ".corrupt.1000". A free name is needed because
  // rename would replace an existing file, and symlink_status makes a dangling link count as
  // taken.
  for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
    if (n > 1000)
      throw std::runtime_error("no free name to keep the unreadable address book aside");
    target = base + "." + std::to_string(n);
  }
  // Throwing stops the load, so the book does not carry on as empty while the unreadable file
  // still holds its path.
  if (std::rename(filepath_->c_str(), target.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot move unreadable address book '" + *filepath_ + "' aside");
  book_log().warning(utils::strprintf("Address book %s is unreadable (%s); kept as %s",
                                      filepath_->c_str(), reason.c_str(), target.c_str()));
}

// Writes the whole book each time. Without a path it returns at once, and callers go on to update
// memory. Mode 0600 limits the file to its owner.
void AddressBook::save(const std::vector<std::pair<std::string, AddressBookEntry>>& entries) const {
  if (!filepath_) return;
  json::Object book;
  for (const auto& [key, e] : entries) book.set(key, e.to_json());
  utils::write_file_atomic(*filepath_, json::to_json_pretty(json::Value(std::move(book)), 2), 0600);
}

}  // namespace tessaron::wallet
