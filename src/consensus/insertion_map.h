#pragma once

// A map that walks in insertion order and looks up through an ordered index.
// Keys come from outside (delegators, proposers), so the index is a tree, not
// an unkeyed hash that chosen keys could crowd into one bucket. Erasing a key
// and inserting it again puts it last, as the dictionary forms require.

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <tuple>
#include <utility>

namespace tessaron::consensus {

template <class K, class V>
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
    index_.emplace(key, last);
    return {last->second, true};
  }
  V& operator[](const K& key) { return try_emplace(key).first; }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  List items_;
  std::map<K, iterator> index_;
};

}  // namespace tessaron::consensus
