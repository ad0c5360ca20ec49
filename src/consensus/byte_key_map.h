#pragma once

// Maps and sets keyed by byte strings that the rules give one length (a
// validator address, a block hash). Keys of that length are held as
// fixed-size values: a lookup builds no key and allocates nothing. A key of
// another length, which only a restored object form can carry, goes to a
// side tree, so such a record keeps working as it did.
//
// The fixed part is a tree unless a Hash is given; with one it is a flat
// table (FlatMap). Neither is walked: whoever needs an order keeps it in a
// list of its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/byte_keys.h"
#include "utils/bytes.h"

namespace tessaron::consensus {

// Open addressing over one array: a lookup is one hash and a short probe
// through adjacent slots, where a node-based hash map goes from its bucket
// through the node before to the node itself, three dependent loads that
// miss the cache in a table of 100,000. Linear probing, at most half full
// counting erased slots; a rebuild leaves it a quarter full. A reference
// into the table stays valid until the next insertion.
template <class K, class V, class Hash>
class FlatMap {
 public:
  V* find(const K& key) {
    Slot* s = locate(key);
    return s == nullptr ? nullptr : &s->value;
  }
  const V* find(const K& key) const {
    const Slot* s = const_cast<FlatMap*>(this)->locate(key);
    return s == nullptr ? nullptr : &s->value;
  }

  // The entry under key; a new one is value-initialised. The bool tells
  // whether it was inserted.
  std::pair<V&, bool> try_emplace(const K& key) {
    if (Slot* s = locate(key)) return {s->value, false};
    if (2 * (size_ + erased_ + 1) > slots_.size()) rebuild();
    std::size_t i = hash_(key) & mask();
    while (slots_[i].state == State::kFull) i = (i + 1) & mask();
    Slot& s = slots_[i];
    if (s.state == State::kErased) --erased_;
    s.key = key;
    s.state = State::kFull;
    ++size_;
    return {s.value, true};
  }

  bool erase(const K& key) {
    Slot* s = locate(key);
    if (s == nullptr) return false;
    s->state = State::kErased;
    s->value = V{};
    --size_;
    ++erased_;
    return true;
  }

  std::size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    size_ = 0;
    erased_ = 0;
  }

 private:
  enum class State : std::uint8_t { kEmpty, kFull, kErased };
  struct Slot {
    K key;
    State state = State::kEmpty;
    V value{};
  };

  std::size_t mask() const { return slots_.size() - 1; }

  Slot* locate(const K& key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash_(key) & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.state == State::kEmpty) return nullptr;
      if (s.state == State::kFull && s.key == key) return &s;
    }
  }

  // Room for one more entry, erased slots dropped.
  void rebuild() {
    std::size_t capacity = 16;
    while (capacity < 4 * (size_ + 1)) capacity *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(capacity);
    erased_ = 0;
    for (Slot& s : old) {
      if (s.state != State::kFull) continue;
      std::size_t i = hash_(s.key) & mask();
      while (slots_[i].state != State::kEmpty) i = (i + 1) & mask();
      slots_[i].key = s.key;
      slots_[i].state = State::kFull;
      slots_[i].value = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;
  Hash hash_;
};

template <class Fixed, class V, class Hash = void>
class ByteKeyMap {
 public:
  V* find(utils::ByteView key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  const V* find(utils::ByteView key) const {
    if (auto k = Fixed::from_bytes(key)) return find_fixed(*k);
    auto it = other_.find(key);
    return it == other_.end() ? nullptr : &it->second;
  }
  bool contains(utils::ByteView key) const { return find(key) != nullptr; }

  // The entry under key; a new one is value-initialised. The bool tells
  // whether it was inserted.
  std::pair<V&, bool> try_emplace(utils::ByteView key) {
    if (auto k = Fixed::from_bytes(key)) {
      if constexpr (kFlat) {
        return fixed_.try_emplace(*k);
      } else {
        auto [it, fresh] = fixed_.try_emplace(*k);
        return {it->second, fresh};
      }
    }
    auto it = other_.find(key);
    if (it != other_.end()) return {it->second, false};
    return {other_.try_emplace(utils::Bytes(key.begin(), key.end())).first->second, true};
  }

  bool erase(utils::ByteView key) {
    if (auto k = Fixed::from_bytes(key)) return fixed_.erase(*k) != 0;
    auto it = other_.find(key);
    if (it == other_.end()) return false;
    other_.erase(it);
    return true;
  }

  std::size_t size() const { return fixed_.size() + other_.size(); }
  bool empty() const { return size() == 0; }
  void clear() {
    fixed_.clear();
    other_.clear();
  }

 private:
  static constexpr bool kFlat = !std::is_void_v<Hash>;
  using FixedIndex = std::conditional_t<kFlat, FlatMap<Fixed, V, Hash>, std::map<Fixed, V>>;

  const V* find_fixed(const Fixed& k) const {
    if constexpr (kFlat) {
      return fixed_.find(k);
    } else {
      auto it = fixed_.find(k);
      return it == fixed_.end() ? nullptr : &it->second;
    }
  }

  FixedIndex fixed_;
  std::map<utils::Bytes, V, utils::BytesLess> other_;
};

// The same as a set.
template <class Fixed, class Hash = void>
class ByteKeySet {
 public:
  bool contains(utils::ByteView key) const { return map_.contains(key); }
  // False when the key was present.
  bool insert(utils::ByteView key) { return map_.try_emplace(key).second; }
  std::size_t size() const { return map_.size(); }

 private:
  struct None {};
  ByteKeyMap<Fixed, None, Hash> map_;
};

}  // namespace tessaron::consensus
