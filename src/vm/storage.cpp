#include "vm/storage.h"

#include "vm/gas.h"

namespace tessaron::vm {

ContractStorage::ContractStorage(WorldState& state, utils::Bytes address)
    : state_(&state), address_(std::move(address)) {}

void ContractStorage::reset(WorldState& state, utils::ByteView address) {
  state_ = &state;
  address_.assign(address.begin(), address.end());
  clear_cache();
  // A pooled cache does not keep the bucket array of an unusually large frame.
  if (slots_.bucket_count() > 4096) slots_ = decltype(slots_)();
}

Word ContractStorage::read_world(const Word& key) {
  Bytes32 v = state_->get_storage(address_, key.to_bytes32());
  return Word::from_be32(v.data());
}

Word ContractStorage::load(const Word& key) {
  auto [it, inserted] = slots_.try_emplace(key);
  Slot& s = it->second;
  if (s.cached) return s.value;
  Word v = read_world(key);
  s.value = v;
  s.cached = true;
  if (!s.has_original) {
    s.original = v;
    s.has_original = true;
  }
  return v;
}

void ContractStorage::store(const Word& key, const Word& value) {
  auto [it, inserted] = slots_.try_emplace(key);
  Slot& s = it->second;
  if (!s.has_original) {
    s.original = read_world(key);
    s.has_original = true;
  }
  s.value = value;
  s.cached = true;
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(key);
  }
}

bool ContractStorage::is_slot_warm(const Word& key) const {
  auto it = slots_.find(key);
  return it != slots_.end() && it->second.cached;
}

Word ContractStorage::get_original_value(const Word& key) {
  auto [it, inserted] = slots_.try_emplace(key);
  Slot& s = it->second;
  if (!s.has_original) {
    s.original = read_world(key);
    s.has_original = true;
  }
  return s.original;
}

std::int64_t ContractStorage::calculate_refund() const {
  std::int64_t total = 0;
  for (const Word& k : dirty_) {
    const Slot& s = slots_.at(k);
    if (!s.original.is_zero() && s.value.is_zero()) total += SSTORE_REFUND_GAS;
  }
  return total;
}

void ContractStorage::commit() {
  for (const Word& k : dirty_) {
    Slot& s = slots_.at(k);
    state_->set_storage(address_, k.to_bytes32(), s.value.to_bytes32());
    s.dirty = false;
  }
  dirty_.clear();
}

void ContractStorage::revert() {
  for (const Word& k : dirty_) {
    Slot& s = slots_.at(k);
    s.value = s.original;
    s.cached = true;
    s.dirty = false;
  }
  dirty_.clear();
}

void ContractStorage::clear_cache() {
  slots_.clear();
  dirty_.clear();
}

std::size_t ContractStorage::cache_size() const {
  std::size_t n = 0;
  for (const auto& [k, s] : slots_)
    if (s.cached) ++n;
  return n;
}

std::string ContractStorage::to_string() const {
  std::string h = utils::to_hex(address_);
  return "ContractStorage(contract=0x" + h.substr(0, 10) + "..., cached=" +
         std::to_string(cache_size()) + ", dirty=" + std::to_string(dirty_.size()) + ")";
}

}  // namespace tessaron::vm
