#pragma once

// Bounded, insertion-ordered set of seen message ids with the time each was
// first seen. Every operation is O(1) (pruning is linear in what it drops).

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/clock.h"

namespace tessaron::net {

class MessageIDCache {
 public:
  // The clock (its monotonic side) must outlive the cache.
  explicit MessageIDCache(std::size_t capacity = 10000,
                          const utils::Clock& clock = utils::system_clock());

  bool has_seen(const std::string& id) const;
  // A known id moves to the newest end keeping its time; a new one is stored
  // with now and the oldest is dropped past the capacity.
  void mark_seen(const std::string& id);
  // False (and nothing changes) when the id is known; else marks it.
  bool add_and_check(const std::string& id);
  // Drops every id first seen more than max_age seconds ago.
  void prune_expired(double max_age = 300.0);
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, double>;
  void insert_new(const std::string& id);

  std::size_t capacity_;
  const utils::Clock& clock_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace tessaron::net
