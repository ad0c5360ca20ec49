#pragma once
// Insertion-ordered map with hashed lookup. The hash table serves lookups only; every walk goes
// through the list, so "oldest" is always the first-inserted key and no score ever depends on
// hash order.

#include <cstddef>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/bytes.h"

namespace tessaron::ai {

struct BytesHash {
  std::size_t operator()(const utils::Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

template <class K, class V, class Hash = BytesHash>
class OrderedMap {
 public:
  using Entry = std::pair<const K, V>;
  using List = std::list<Entry>;

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // The value under key, appended at the end (default-constructed) when absent.
  V& get_or_insert(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple());
    auto last = std::prev(items_.end());
    index_.emplace(key, last);
    return last->second;
  }

  // Sets the value; a present key keeps its place.
  void set(const K& key, V value) { get_or_insert(key) = std::move(value); }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Drops the first-inserted entry.
  void pop_front() {
    if (items_.empty()) return;
    index_.erase(items_.front().first);
    items_.pop_front();
  }
  // Drops first-inserted entries until at most n remain.
  void trim_to(std::size_t n) {
    while (items_.size() > n) pop_front();
  }

  const Entry& front() const { return items_.front(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }

  typename List::iterator begin() { return items_.begin(); }
  typename List::iterator end() { return items_.end(); }
  typename List::const_iterator begin() const { return items_.begin(); }
  typename List::const_iterator end() const { return items_.end(); }

 private:
  List items_;
  std::unordered_map<K, typename List::iterator, Hash> index_;
};

}  // namespace tessaron::ai
