#pragma once

// A map that walks in insertion order and looks up through a separate
// index. Every walk goes through the list, so "oldest" is the first inserted
// key and no result depends on the index's layout. Erasing a key and
// inserting it again puts it last, as the dictionary forms require.
//
// The index is a tree unless a Hash is given. Keys an outsider chooses
// freely need the tree or a keyed hash: an unkeyed hash lets chosen keys
// crowd into one bucket.

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tessaron::utils {

template <class K, class V, class Hash = void>
class InsertionMap {
 public:
  using Entry = std::pair<const K, V>;
  using List = std::list<Entry>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  InsertionMap() = default;
  // The index points into the list, so a copy rebuilds it over its own list.
  InsertionMap(const InsertionMap& other) {
    for (const auto& [key, value] : other.items_) try_emplace(key).first = value;
  }
  InsertionMap& operator=(const InsertionMap& other) {
    if (this != &other) *this = InsertionMap(other);
    return *this;
  }
  InsertionMap(InsertionMap&&) noexcept = default;
  InsertionMap& operator=(InsertionMap&&) noexcept = default;

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // The entry under key; a new one (value-initialised) goes last. The bool
  // tells whether it was inserted. References stay valid until erased.
  std::pair<V&, bool> try_emplace(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return {it->second->second, false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple());
    auto last = std::prev(items_.end());
    try {
      index_.emplace(key, last);
    } catch (...) {
      items_.pop_back();
      throw;
    }
    return {last->second, true};
  }
  V& operator[](const K& key) { return try_emplace(key).first; }
  // A present key keeps its place.
  void set(const K& key, V value) { try_emplace(key).first = std::move(value); }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }
  // Drops the first inserted entry, if any.
  void pop_front() {
    if (items_.empty()) return;
    index_.erase(items_.front().first);
    items_.pop_front();
  }
  // Drops first inserted entries until at most n remain.
  void trim_to(std::size_t n) {
    while (items_.size() > n) pop_front();
  }

  const Entry& front() const { return items_.front(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    index_.clear();
    items_.clear();
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  using Index = std::conditional_t<std::is_void_v<Hash>, std::map<K, iterator>,
                                   std::unordered_map<K, iterator, Hash>>;

  List items_;
  Index index_;
};

}  // namespace tessaron::utils
