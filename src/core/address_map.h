#pragma once

// Maps and sets keyed by account address. Every address the rules make is
// 20 bytes and is kept as a fixed-size key (no heap copy per entry); readers
// of outside forms also accept addresses of other lengths (the empty sender
// of system transactions, a recipient of any length), and those live in a
// side map of byte strings, so no address is lost or changed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"

namespace tessaron::core {

using utils::BytesLess;

inline bool is_fixed_address(utils::ByteView a) { return a.size() == crypto::Address::size(); }

inline crypto::Address fixed_address(utils::ByteView a) {
  crypto::Address out;
  std::memcpy(out.data(), a.data(), crypto::Address::size());
  return out;
}

// Where each 20-byte key's value sits: open addressing with linear probing,
// at most half full, the per-process keyed hash (outsiders choose the
// addresses), removal by shifting the run back (no markers left). A search
// is one hash and a short probe in one flat array, where the ordered map
// walks a node per level. Table order reaches nothing: callers that walk it
// sort first.
template <typename V>
class AddressSlots {
 public:
  AddressSlots() = default;
  AddressSlots(const AddressSlots&) = delete;
  AddressSlots& operator=(const AddressSlots&) = delete;
  AddressSlots(AddressSlots&& o) noexcept
      : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {}
  AddressSlots& operator=(AddressSlots&& o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    o.slots_.clear();
    return *this;
  }
  ~AddressSlots() = default;

  V* find(const crypto::Address& a) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slot_of(a);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.value == nullptr || s.key == a) return s.value;
    }
  }
  // a must be absent; v not null.
  void insert(const crypto::Address& a, V* v) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(a, v);
    ++size_;
  }
  // True when a was held.
  bool erase(const crypto::Address& a) {
    if (slots_.empty()) return false;
    std::size_t i = slot_of(a);
    for (; slots_[i].key != a; i = (i + 1) & mask()) {
      if (slots_[i].value == nullptr) return false;
    }
    if (slots_[i].value == nullptr) return false;
    // Later entries of the run move into the gap unless their home lies
    // between the gap and them.
    for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      if (slots_[j].value == nullptr) break;
      const std::size_t home = slot_of(slots_[j].key);
      if (((j - home) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  // Empties the table but keeps up to keep slots allocated for reuse.
  void clear_keeping(std::size_t keep) {
    if (slots_.size() > keep) {
      std::vector<Slot>().swap(slots_);
    } else if (size_ != 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  // f(key, value) for each entry, in table order.
  template <typename F>
  void for_each_unordered(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.value != nullptr) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    crypto::Address key;
    V* value = nullptr;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t slot_of(const crypto::Address& a) const { return hash_(a) & mask(); }
  void place(const crypto::Address& a, V* v) {
    std::size_t i = slot_of(a);
    while (slots_[i].value != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{a, v};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    for (const Slot& s : old) {
      if (s.value != nullptr) place(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  crypto::KeyedAddressHash hash_;
};

// Values by address, walked in byte order of the addresses.
template <typename V>
class AddressMap {
 public:
  using Fixed = std::map<crypto::Address, V, BytesLess>;
  using Other = std::map<utils::Bytes, V, BytesLess>;
  using value_type = std::pair<utils::ByteView, const V&>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AddressMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const {
      if (on_fixed()) return {f_->first.view(), f_->second};
      return {utils::ByteView(o_->first), o_->second};
    }
    const_iterator& operator++() {
      if (on_fixed()) {
        ++f_;
      } else {
        ++o_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.f_ == b.f_ && a.o_ == b.o_;
    }

   private:
    friend class AddressMap;
    const_iterator(typename Fixed::const_iterator f, typename Fixed::const_iterator f_end,
                   typename Other::const_iterator o, typename Other::const_iterator o_end)
        : f_(f), f_end_(f_end), o_(o), o_end_(o_end) {}
    // The smaller of the two heads comes first.
    bool on_fixed() const {
      if (f_ == f_end_) return false;
      if (o_ == o_end_) return true;
      return BytesLess{}(f_->first.view(), utils::ByteView(o_->first));
    }
    typename Fixed::const_iterator f_, f_end_;
    typename Other::const_iterator o_, o_end_;
  };

  const V* find(utils::ByteView a) const {
    if (is_fixed_address(a)) {
      auto it = fixed_.find(fixed_address(a));
      return it == fixed_.end() ? nullptr : &it->second;
    }
    auto it = other_.find(a);
    return it == other_.end() ? nullptr : &it->second;
  }
  V* find(utils::ByteView a) {
    return const_cast<V*>(static_cast<const AddressMap&>(*this).find(a));
  }
  std::size_t count(utils::ByteView a) const { return find(a) == nullptr ? 0 : 1; }

  // The value under a, made from args when absent; true when made.
  template <typename... Args>
  std::pair<V*, bool> try_emplace(utils::ByteView a, Args&&... args) {
    if (is_fixed_address(a)) {
      auto [it, made] = fixed_.try_emplace(fixed_address(a), std::forward<Args>(args)...);
      return {&it->second, made};
    }
    auto it = other_.find(a);
    if (it != other_.end()) return {&it->second, false};
    it = other_.emplace(utils::Bytes(a.begin(), a.end()), V(std::forward<Args>(args)...)).first;
    return {&it->second, true};
  }
  // The stored value.
  V& insert_or_assign(utils::ByteView a, V v) {
    V* at = try_emplace(a).first;
    *at = std::move(v);
    return *at;
  }
  bool erase(utils::ByteView a) {
    if (is_fixed_address(a)) return fixed_.erase(fixed_address(a)) != 0;
    auto it = other_.find(a);
    if (it == other_.end()) return false;
    other_.erase(it);
    return true;
  }

  std::size_t size() const { return fixed_.size() + other_.size(); }
  bool empty() const { return fixed_.empty() && other_.empty(); }
  void clear() {
    fixed_.clear();
    other_.clear();
  }
  const_iterator begin() const {
    return const_iterator(fixed_.begin(), fixed_.end(), other_.begin(), other_.end());
  }
  const_iterator end() const {
    return const_iterator(fixed_.end(), fixed_.end(), other_.end(), other_.end());
  }
  // Entries of addresses of another length than 20 bytes.
  std::size_t other_length_count() const { return other_.size(); }

  friend bool operator==(const AddressMap& x, const AddressMap& y) {
    return x.fixed_ == y.fixed_ && x.other_ == y.other_;
  }

 private:
  Fixed fixed_;
  Other other_;
};

// A set of addresses, split like AddressMap. The 20-byte ones sit in one flat
// open-addressing table (linear probing, at most half full, the per-process
// keyed hash, since outsiders choose the addresses), so a set of a whole
// state's accounts is one allocation, not a node each: freeing a million
// nodes at once leaves the allocator a long merge on some later call.
// Walks are in byte order, never in table order.
class AddressSet {
 public:
  AddressSet();
  ~AddressSet();
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;
  AddressSet(AddressSet&&) noexcept;
  AddressSet& operator=(AddressSet&&) noexcept;

  // True when a was not held.
  bool insert(utils::ByteView a);
  bool contains(utils::ByteView a) const;
  void erase(utils::ByteView a);
  // Moves every address of o into this set.
  void merge(AddressSet& o);
  // Keeps a small table for reuse (a snapshot clears its set each time).
  void clear();
  bool empty() const { return fixed_.size() == 0 && other_.empty(); }
  std::size_t size() const { return fixed_.size() + other_.size(); }
  // f(ByteView) for each address in byte order (20-byte ones first).
  template <typename F>
  void for_each(F&& f) const {
    for (const crypto::Address& a : sorted_fixed()) f(a.view());
    for (const utils::Bytes& a : other_) f(utils::ByteView(a));
  }

 private:
  // Every held address points at this one marker.
  static constexpr bool kHeld = true;

  std::vector<crypto::Address> sorted_fixed() const;

  AddressSlots<const bool> fixed_;
  std::set<utils::Bytes, BytesLess> other_;
};

}  // namespace tessaron::core
