#pragma once
// Position of each address in a list its owner keeps in insertion order (the registries that
// never remove an entry): open addressing with linear probing over 24-byte slots, at most half
// full, keyed by the per-process keyed hash. A lookup is one hash and a short probe in one flat
// array, where a node-based map walks a bucket array and a chain of nodes. Walks of the owner's
// list never depend on this table's layout.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/address_hash.h"
#include "crypto/types.h"

namespace tessaron::crypto {

class AddressIndex {
 public:
  static constexpr std::uint32_t kAbsent = 0xffffffffU;

  // The position of the address, or kAbsent.
  std::uint32_t find(const Address& a) const {
    if (slots_.empty()) return kAbsent;
    for (std::size_t i = slot_of(a);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.pos == kAbsent || s.key == a) return s.pos;
    }
  }

  // The address's position; when absent it gets `pos` (below kAbsent) and `inserted` is set.
  std::uint32_t find_or_insert(const Address& a, std::uint32_t pos, bool& inserted) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = slot_of(a);
    for (; slots_[i].pos != kAbsent; i = (i + 1) & mask()) {
      if (slots_[i].key == a) {
        inserted = false;
        return slots_[i].pos;
      }
    }
    slots_[i] = Slot{a, pos};
    ++size_;
    inserted = true;
    return pos;
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Address key;
    std::uint32_t pos = kAbsent;
  };
  static_assert(sizeof(Slot) == 24);

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t slot_of(const Address& a) const { return hash_(a) & mask(); }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    for (const Slot& s : old) {
      if (s.pos == kAbsent) continue;
      std::size_t i = slot_of(s.key);
      while (slots_[i].pos != kAbsent) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  KeyedAddressHash hash_;
};

}  // namespace tessaron::crypto
