/*
 * Serves slot reads from a hash table, falling back to the world state on a miss, and holds writes
 * there until commit sends them on or revert restores the recorded originals. The table, the list
 * of taken indices and the list of dirty keys must stay in step: a key is in the dirty list
 * exactly when its slot's dirty flag is set. Both commit and revert empty that list, so
 * calculate_refund must be called before them.
 */
#include "vm/storage.h"

#include "vm/gas.h"

namespace tessaron::vm {

ContractStorage::ContractStorage(WorldState& state, utils::Bytes address)
    : state_(&state), address_(std::move(address)) {}

namespace {
constexpr std::size_t kInitialSlots = 64;
// A pooled cache gives back the table of an unusually large frame.
constexpr std::size_t kKeepSlots = 8192;
}  // namespace

void ContractStorage::reset(WorldState& state, utils::ByteView address) {
  state_ = &state;
  address_.assign(address.begin(), address.end());
  // Must run before the table is released, because it clears slots through indices into that
  // table.
  clear_cache();
  if (table_.size() > kKeepSlots) {
    std::vector<Slot>().swap(table_);
    std::vector<std::uint32_t>().swap(taken_);
  }
}

Word ContractStorage::read_world(const Word& key) {
  Bytes32 v = state_->get_storage(address_, key.to_bytes32());
  return Word::from_be32(v.data());
}

const ContractStorage::Slot* ContractStorage::find(const Word& key) const {
  if (table_.empty()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  // Linear probing, wrapped by the mask. It ends because the table is never more than half full,
  // so a free slot is always reached.
  for (std::size_t i = WordHash{}(key)&mask;; i = (i + 1) & mask) {
    const Slot& s = table_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s;
  }
}

ContractStorage::Slot& ContractStorage::find_or_insert(const Word& key) {
  // With 64 slots, 32 keys fit; the next call grows the table to 128, even if its key is already
  // present. A Slot reference is therefore valid only until the next find_or_insert.
  if ((taken_.size() + 1) * 2 > table_.size()) {
    // Rehash into a table twice the size (or the first one).
    std::vector<Slot> old;
    old.swap(table_);
    table_.assign(old.empty() ? kInitialSlots : old.size() * 2, Slot{});
    // Positions depend on the mask, so the indices are rebuilt as slots move.
    taken_.clear();
    const std::size_t mask = table_.size() - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = WordHash{}(s.key) & mask;
      while (table_[i].used) i = (i + 1) & mask;
      table_[i] = s;
      taken_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t i = WordHash{}(key)&mask;
  for (; table_[i].used; i = (i + 1) & mask)
    if (table_[i].key == key) return table_[i];
  Slot& s = table_[i];
  s.used = true;
  s.key = key;
  taken_.push_back(static_cast<std::uint32_t>(i));
  return s;
}

Word ContractStorage::load(const Word& key) {
  Slot& s = find_or_insert(key);
  if (s.cached) return s.value;
  Word v = read_world(key);
  s.value = v;
  s.cached = true;
  // An original recorded earlier is kept, since revert and the refund compare against it.
  if (!s.has_original) {
    s.original = v;
    s.has_original = true;
  }
  return v;
}

// Leaves cached unset, so asking for the original value alone does not make a slot warm.
ContractStorage::Slot& ContractStorage::with_original(const Word& key) {
  Slot& s = find_or_insert(key);
  if (!s.has_original) {
    s.original = read_world(key);
    s.has_original = true;
  }
  return s;
}

void ContractStorage::store(const Word& key, const Word& value) {
  Slot& s = with_original(key);
  s.value = value;
  s.cached = true;
  // The flag keeps a key from being listed twice, which would count its refund twice.
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(key);
  }
}

// load() then store() with one table lookup.
Word ContractStorage::exchange(const Word& key, const Word& value) {
  Slot& s = find_or_insert(key);
  if (!s.cached) {
    Word v = read_world(key);
    if (!s.has_original) {
      s.original = v;
      s.has_original = true;
    }
    s.value = v;
  }
  const Word previous = s.value;
  s.value = value;
  s.cached = true;
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(key);
  }
  return previous;
}

bool ContractStorage::is_slot_warm(const Word& key) const {
  const Slot* s = find(key);
  return s != nullptr && s->cached;
}

Word ContractStorage::get_original_value(const Word& key) { return with_original(key).original; }

std::int64_t ContractStorage::calculate_refund() const {
  std::int64_t total = 0;
  for (const Word& k : dirty_) {
    // The pointer is not null: dirty keys stay in the table until clear_cache empties both.
    const Slot& s = *find(k);
    // Only a slot going from nonzero to zero earns the refund; 5 to 0 counts, 5 to 3 or 0 to 0
    // does not.
    if (!s.original.is_zero() && s.value.is_zero()) total += SSTORE_REFUND_GAS;
  }
  return total;
}

void ContractStorage::commit() {
  for (const Word& k : dirty_) {
    Slot& s = find_or_insert(k);
    state_->set_storage(address_, k.to_bytes32(), s.value.to_bytes32());
    s.dirty = false;
  }
  dirty_.clear();
}

void ContractStorage::revert() {
  for (const Word& k : dirty_) {
    Slot& s = find_or_insert(k);
    s.value = s.original;
    // Reverted slots stay warm, and slots that were only read are untouched.
    s.cached = true;
    s.dirty = false;
  }
  dirty_.clear();
}

void ContractStorage::clear_cache() {
  // Visits just the taken slots, so clearing a large table with few entries is cheap. Pending
  // writes are dropped and the table keeps its size.
  for (std::uint32_t i : taken_) table_[i] = Slot{};
  taken_.clear();
  dirty_.clear();
}

std::size_t ContractStorage::cache_size() const {
  std::size_t n = 0;
  for (std::uint32_t i : taken_)
    if (table_[i].cached) ++n;
  return n;
}

std::string ContractStorage::to_string() const {
  std::string h = utils::to_hex(address_);
  return "ContractStorage(contract=0x" + h.substr(0, 10) +
         "..., cached=" + std::to_string(cache_size()) +
         ", dirty=" + std::to_string(dirty_.size()) + ")";
}

}  // namespace tessaron::vm
