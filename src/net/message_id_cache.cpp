#include "net/message_id_cache.h"

namespace tessaron::net {

MessageIDCache::MessageIDCache(std::size_t capacity, const utils::Clock& clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(clock) {
  index_.reserve(capacity_ + 1);
}

bool MessageIDCache::has_seen(const std::string& id) const { return index_.count(id) != 0; }

void MessageIDCache::insert_new(const std::string& id) {
  order_.emplace_back(id, clock_.monotonic());
  auto it = std::prev(order_.end());
  index_.emplace(std::string_view(it->first), it);
  if (index_.size() > capacity_) {
    index_.erase(std::string_view(order_.front().first));
    order_.pop_front();
  }
}

void MessageIDCache::mark_seen(const std::string& id) {
  auto found = index_.find(id);
  if (found != index_.end()) {
    // Splicing keeps the node, so the key view stays valid.
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  insert_new(id);
}

bool MessageIDCache::add_and_check(const std::string& id) {
  if (index_.count(id) != 0) return false;
  insert_new(id);
  return true;
}

void MessageIDCache::prune_expired(double max_age) {
  const double cutoff = clock_.monotonic() - max_age;
  // Marks move entries to the back without new times, so scan all of them.
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->second < cutoff) {
      index_.erase(std::string_view(it->first));
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tessaron::net
