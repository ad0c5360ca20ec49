#pragma once
// What the immune system knows of one address (a timed block, a Sybil flag), in one flat table:
// every transaction a peer or a client offers asks it, so a lookup is one keyed hash and a
// short probe over 32-byte slots (open addressing, linear probing, at most half full). Entries
// are removed by shifting their successors back, so there are no tombstones.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ai/address_hash.h"
#include "crypto/types.h"

namespace tessaron::ai {

class AddressStates {
 public:
  struct Entry {
    crypto::Address key;
    std::uint8_t bits = 0;
    double expiry = 0.0;  // end of the timed block, when blocked

    bool blocked() const { return (bits & kBlocked) != 0; }
    bool flagged() const { return (bits & kFlagged) != 0; }
    void set_blocked(bool on) { set(kBlocked, on); }
    void set_flagged(bool on) { set(kFlagged, on); }
    bool used() const { return (bits & kUsed) != 0; }

   private:
    void set(std::uint8_t bit, bool on) {
      bits = static_cast<std::uint8_t>(on ? (bits | bit) : (bits & ~bit));
    }
  };
  static_assert(sizeof(Entry) == 32);

  // Pointers stay valid until the next insert or erase.
  const Entry* find(const crypto::Address& a) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = index_of(a);; i = (i + 1) & mask()) {
      const Entry& s = slots_[i];
      if (!s.used()) return nullptr;
      if (s.key == a) return &s;
    }
  }
  Entry* find(const crypto::Address& a) {
    return const_cast<Entry*>(static_cast<const AddressStates*>(this)->find(a));
  }

  // The entry of `a`, made (neither blocked nor flagged) when absent.
  Entry& get_or_insert(const crypto::Address& a) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = index_of(a);
    for (; slots_[i].used(); i = (i + 1) & mask()) {
      if (slots_[i].key == a) return slots_[i];
    }
    slots_[i] = Entry{a, kUsed, 0.0};
    ++size_;
    return slots_[i];
  }

  bool erase(const crypto::Address& a) {
    if (slots_.empty()) return false;
    std::size_t hole = index_of(a);
    for (;; hole = (hole + 1) & mask()) {
      if (!slots_[hole].used()) return false;
      if (slots_[hole].key == a) break;
    }
    // Shift back every later entry of the run whose home is not between the hole and it.
    for (std::size_t j = (hole + 1) & mask(); slots_[j].used(); j = (j + 1) & mask()) {
      const std::size_t home = index_of(slots_[j].key);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].bits = 0;
    --size_;
    return true;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint8_t kUsed = 1;
  static constexpr std::uint8_t kBlocked = 2;
  static constexpr std::uint8_t kFlagged = 4;

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t index_of(const crypto::Address& a) const { return hash_(a) & mask(); }

  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Entry{});
    for (const Entry& s : old) {
      if (!s.used()) continue;
      std::size_t i = index_of(s.key);
      while (slots_[i].used()) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Entry> slots_;
  std::size_t size_ = 0;
  KeyedAddressHash hash_;
};

}  // namespace tessaron::ai
