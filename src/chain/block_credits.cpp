#include "chain/block_credits.h"

#include <cstring>

namespace tessaron::chain {

std::size_t BlockCredits::KeyHash::operator()(const utils::Bytes& b) const noexcept {
  // Addresses are hashes of keys or fixed system values: mixing both ends
  // spreads them; only this node's own table layout depends on it.
  std::uint64_t x = 0, y = 0;
  std::memcpy(&x, b.data(), std::min<std::size_t>(8, b.size()));
  if (b.size() >= 8) std::memcpy(&y, b.data() + b.size() - 8, 8);
  std::uint64_t h = (x ^ (y << 29 | y >> 35)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h ^ (h >> 32) ^ b.size());
}

void BlockCredits::reset(const std::vector<utils::Bytes>& nvn_addresses) {
  nvns_listed_ = nvn_addresses.size();
  order_.clear();
  entries_.clear();
  journal_.clear();
  nvn_total_ = 0;
  nvns_credited_ = false;
  entries_.reserve(nvn_addresses.size() + 8);
  for (const utils::Bytes& a : nvn_addresses) {
    auto [it, fresh] = entries_.try_emplace(a);
    if (fresh) order_.push_back(&it->first);
    it->second.nvn_multiplicity += 1;
  }
}

void BlockCredits::add_per_nvn(const utils::BigInt& per_nvn) {
  if (nvns_listed_ == 0) return;
  nvn_total_ += per_nvn;
  nvns_credited_ = true;
}

void BlockCredits::add(utils::ByteView address, const utils::BigInt& amount) {
  auto it = entries_.find(utils::Bytes(address.begin(), address.end()));
  if (it == entries_.end()) {
    it = entries_.try_emplace(utils::Bytes(address.begin(), address.end())).first;
    order_.push_back(&it->first);
  }
  it->second.owed += amount;
  it->second.credited = true;
}

utils::BigInt BlockCredits::due(const Entry& e) const {
  utils::BigInt total = e.owed;
  if (e.nvn_multiplicity > 0 && nvns_credited_) total += nvn_total_ * e.nvn_multiplicity;
  return total;
}

void BlockCredits::settle_entry(core::StateManager& state, const utils::Bytes& address, Entry& e) {
  const bool owes = e.credited || (e.nvn_multiplicity > 0 && nvns_credited_);
  if (!owes) return;
  utils::BigInt total = due(e);
  if (e.written && total == e.settled) return;
  journal_.push_back(Undo{&e, e.settled, e.written});
  state.add_balance(address, total - e.settled);
  e.settled = std::move(total);
  e.written = true;
}

void BlockCredits::settle_slow(core::StateManager& state, utils::ByteView address) {
  // A lookup by view would need a heterogeneous hash; copying 20 bytes is cheaper
  // than the state write it guards.
  auto it = entries_.find(utils::Bytes(address.begin(), address.end()));
  if (it != entries_.end()) settle_entry(state, it->first, it->second);
}

void BlockCredits::settle_all(core::StateManager& state) {
  for (const utils::Bytes* a : order_) settle_entry(state, *a, entries_.find(*a)->second);
}

void BlockCredits::rollback(std::size_t mark) {
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    u.entry->settled = std::move(u.settled);
    u.entry->written = u.written;
    journal_.pop_back();
  }
}

}  // namespace tessaron::chain
