/*
 * Keeps a set of addresses in two stores chosen by length: 20-byte keys in a flat hash table,
 * other lengths in an ordered set. An address therefore has one possible home, and lookups search
 * only that one.
 */
#include "core/address_map.h"

#include <algorithm>

namespace tessaron::core {

AddressSet::AddressSet() = default;
AddressSet::~AddressSet() = default;
AddressSet::AddressSet(AddressSet&&) noexcept = default;
AddressSet& AddressSet::operator=(AddressSet&&) noexcept = default;

bool AddressSet::insert(utils::ByteView a) {
  if (!is_fixed_address(a)) {
    if (other_.find(a) != other_.end()) return false;
    other_.emplace(a.begin(), a.end());
    return true;
  }
  const crypto::Address key = fixed_address(a);
  // The table's insert does not look for duplicates, so an address already held must be stopped
  // here.
  if (fixed_.find(key) != nullptr) return false;
  fixed_.insert(key, &kHeld);
  return true;
}

bool AddressSet::contains(utils::ByteView a) const {
  if (!is_fixed_address(a)) return other_.find(a) != other_.end();
  return fixed_.find(fixed_address(a)) != nullptr;
}

void AddressSet::erase(utils::ByteView a) {
  if (!is_fixed_address(a)) {
    if (auto it = other_.find(a); it != other_.end()) other_.erase(it);
    return;
  }
  fixed_.erase(fixed_address(a));
}

void AddressSet::merge(AddressSet& o) {
  if (fixed_.size() == 0) {
    // Takes the whole table without rehashing; the hashers stay behind, so both must hash alike.
    std::swap(fixed_, o.fixed_);
  } else {
    o.fixed_.for_each_unordered([&](const crypto::Address& key, const bool*) {
      if (fixed_.find(key) == nullptr) fixed_.insert(key, &kHeld);
    });
  }
  other_.merge(o.other_);
  o.clear();
}

void AddressSet::clear() {
  // 1024 slots, at most half full, serve 512 addresses; a larger table is freed.
  fixed_.clear_keeping(1024);
  other_.clear();
}

std::vector<crypto::Address> AddressSet::sorted_fixed() const {
  std::vector<crypto::Address> out;
  out.reserve(fixed_.size());
  fixed_.for_each_unordered([&](const crypto::Address& key, const bool*) { out.push_back(key); });
  std::sort(out.begin(), out.end(), BytesLess{});
  return out;
}

}  // namespace tessaron::core
