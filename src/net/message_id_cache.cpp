/*
 * Ids sit in a ring of slots, and the hash index's keys are views into the slots' own text.
 * Removal marks a slot dead; its room comes back when it reaches the head or when a full ring is
 * compacted. An index entry must therefore go before its slot's text changes.
 */
#include "net/message_id_cache.h"

#include <utility>

namespace tessaron::net {

MessageIDCache::MessageIDCache(std::size_t capacity, const utils::Clock& clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(clock), ring_(2 * capacity_) {
  // One extra, because insert_new adds the id before it drops the oldest.
  index_.reserve(capacity_ + 1);
}

void MessageIDCache::pop_front() {
  Slot& s = ring_[head_];
  if (s.live) {
    index_.erase(s.id());
    s.live = false;
    --live_;
  }
  head_ = (head_ + 1) % ring_.size();
  --used_;
}

void MessageIDCache::compact() {
  std::vector<Slot> fresh(ring_.size());
  std::size_t n = 0;
  for (std::size_t k = 0; k < used_; ++k) {
    Slot& s = ring_[(head_ + k) % ring_.size()];
    if (s.live) fresh[n++] = std::move(s);
  }
  ring_ = std::move(fresh);
  head_ = 0;
  used_ = n;
  index_.clear();
  // The moved slots have new positions and text addresses, so old keys and values are useless.
  for (std::size_t k = 0; k < n; ++k) index_.emplace(ring_[k].id(), k);
}

void MessageIDCache::insert_new(std::string_view id, double time) {
  if (used_ == ring_.size()) compact();
  const std::size_t pos = (head_ + used_) % ring_.size();
  Slot& s = ring_[pos];
  s.set(id);
  s.time = time;
  s.live = true;
  ++used_;
  ++live_;
  index_.emplace(s.id(), pos);
  while (live_ > capacity_) pop_front();
  while (used_ > 0 && !ring_[head_].live) pop_front();
}

void MessageIDCache::mark_seen(std::string_view id) {
  auto found = index_.find(id);
  if (found == index_.end()) {
    insert_new(id, clock_.monotonic());
    return;
  }
  Slot& old = ring_[found->second];
  const double first_seen = old.time;
  index_.erase(found);
  old.live = false;
  --live_;
  // Copied, since insert_new may compact the ring and move the viewed text.
  insert_new(std::string(old.id()), first_seen);
}

bool MessageIDCache::add_and_check(std::string_view id) {
  if (index_.contains(id)) return false;
  insert_new(id, clock_.monotonic());
  return true;
}

void MessageIDCache::prune_expired(double max_age) {
  const double cutoff = clock_.monotonic() - max_age;
  // Re-marked ids keep their old time, so slots are not in time order and all must be scanned.
  for (std::size_t k = 0; k < used_; ++k) {
    Slot& s = ring_[(head_ + k) % ring_.size()];
    if (s.live && s.time < cutoff) {
      index_.erase(s.id());
      s.live = false;
      --live_;
    }
  }
  while (used_ > 0 && !ring_[head_].live) pop_front();
}

}  // namespace tessaron::net
