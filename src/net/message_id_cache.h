#pragma once

// Bounded, insertion-ordered set of seen message ids with the time each was
// first seen. Ids live in a ring of reused strings and an open-addressing
// index, so the steady state allocates nothing; every operation is O(1)
// amortised (pruning is linear).

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace tessaron::net {

class MessageIDCache {
 public:
  // The clock (its monotonic side) must outlive the cache.
  explicit MessageIDCache(std::size_t capacity = 10000,
                          const utils::Clock& clock = utils::system_clock());

  bool has_seen(std::string_view id) const { return index_.contains(id); }
  // A known id moves to the newest end keeping its time; a new one is stored
  // with now and the oldest is dropped past the capacity.
  void mark_seen(std::string_view id);
  // False (and nothing changes) when the id is known; else marks it.
  bool add_and_check(std::string_view id);
  // Drops every id first seen more than max_age seconds ago.
  void prune_expired(double max_age = 300.0);
  std::size_t size() const { return live_; }
  std::size_t capacity() const { return capacity_; }

 private:
  // Ids of up to 32 bytes (ours are 16) sit inside the slot, so the ring is
  // read in order without a jump to the heap.
  struct Slot {
    char small[32];
    std::uint8_t small_len = 0;
    bool is_small = true;
    bool live = false;
    double time = 0.0;
    std::string big;

    std::string_view id() const {
      return is_small ? std::string_view(small, small_len) : std::string_view(big);
    }
    void set(std::string_view v) {
      is_small = v.size() <= sizeof small;
      if (is_small) {
        v.copy(small, v.size());
        small_len = static_cast<std::uint8_t>(v.size());
        big.clear();
      } else {
        big.assign(v.data(), v.size());
      }
    }
  };
  void insert_new(std::string_view id, double time);
  void pop_front();
  void compact();

  std::size_t capacity_;
  const utils::Clock& clock_;
  // Twice the capacity: a moved id leaves a dead slot behind until the ring
  // is compacted.
  std::vector<Slot> ring_;
  std::size_t head_ = 0;  // oldest slot
  std::size_t used_ = 0;  // slots from head_ on, live or dead
  std::size_t live_ = 0;
  boost::unordered_flat_map<std::string_view, std::size_t> index_;  // id -> slot
};

}  // namespace tessaron::net
