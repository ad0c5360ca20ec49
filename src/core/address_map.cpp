#include "core/address_map.h"

#include <algorithm>

#include "crypto/address_hash.h"

namespace tessaron::core {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

AddressSet::AddressSet() = default;
AddressSet::~AddressSet() = default;
AddressSet::AddressSet(AddressSet&&) noexcept = default;
AddressSet& AddressSet::operator=(AddressSet&&) noexcept = default;

std::size_t AddressSet::slot_of(const crypto::Address& a) const {
  return crypto::KeyedAddressHash{}(a)&mask();
}

std::size_t AddressSet::find(const crypto::Address& a) const {
  if (slots_.empty()) return kNone;
  for (std::size_t i = slot_of(a); slots_[i].used; i = (i + 1) & mask()) {
    if (slots_[i].key == a) return i;
  }
  return kNone;
}

void AddressSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  for (const Slot& s : old) {
    if (!s.used) continue;
    std::size_t i = slot_of(s.key);
    while (slots_[i].used) i = (i + 1) & mask();
    slots_[i] = s;
  }
}

bool AddressSet::insert(utils::ByteView a) {
  if (!is_fixed_address(a)) {
    if (other_.find(a) != other_.end()) return false;
    other_.emplace(a.begin(), a.end());
    return true;
  }
  if (2 * (size_ + 1) > slots_.size()) grow();
  const crypto::Address key = fixed_address(a);
  std::size_t i = slot_of(key);
  for (; slots_[i].used; i = (i + 1) & mask()) {
    if (slots_[i].key == key) return false;
  }
  slots_[i] = Slot{key, true};
  ++size_;
  return true;
}

bool AddressSet::contains(utils::ByteView a) const {
  if (!is_fixed_address(a)) return other_.find(a) != other_.end();
  return find(fixed_address(a)) != kNone;
}

void AddressSet::erase(utils::ByteView a) {
  if (!is_fixed_address(a)) {
    if (auto it = other_.find(a); it != other_.end()) other_.erase(it);
    return;
  }
  std::size_t i = find(fixed_address(a));
  if (i == kNone) return;
  // Backward shift: move up every later entry of the run whose home slot
  // lies at or before the hole, so no probe meets a gap before its key.
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & mask();
    if (!slots_[j].used) break;
    const std::size_t home = slot_of(slots_[j].key);
    if (((j - home) & mask()) >= ((j - i) & mask())) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
}

void AddressSet::merge(AddressSet& o) {
  if (size_ == 0) {
    std::swap(slots_, o.slots_);
    std::swap(size_, o.size_);
  } else {
    for (const Slot& s : o.slots_) {
      if (s.used) insert(s.key.view());
    }
  }
  other_.merge(o.other_);
  o.clear();
}

void AddressSet::clear() {
  if (slots_.size() > 1024) {
    std::vector<Slot>().swap(slots_);
  } else if (size_ != 0) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  size_ = 0;
  other_.clear();
}

std::vector<crypto::Address> AddressSet::sorted_fixed() const {
  std::vector<crypto::Address> out;
  out.reserve(size_);
  for (const Slot& s : slots_) {
    if (s.used) out.push_back(s.key);
  }
  std::sort(out.begin(), out.end(), BytesLess{});
  return out;
}

}  // namespace tessaron::core
