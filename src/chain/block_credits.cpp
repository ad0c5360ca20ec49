/*
 * Gathers the credits a block owes and writes them to the state as differences when asked. A reset
 * seeds one entry per distinct validator address, the add calls only raise totals in memory, and
 * settling pays the gap between what is due and what is already settled. Each settlement is
 * journaled first, so a rollback can restore this bookkeeping; it does not touch the balances.
 */
#include "chain/block_credits.h"

namespace tessaron::chain {

void BlockCredits::reset(const std::vector<crypto::Address>& nvn_addresses) {
  nvns_listed_ = nvn_addresses.size();
  order_.clear();
  entries_.clear();
  journal_.clear();
  nvn_total_ = 0;
  nvns_credited_ = false;
  entries_.reserve(nvn_addresses.size() + 8);
  for (const crypto::Address& a : nvn_addresses) {
    auto [it, fresh] = entries_.try_emplace(a);
    if (fresh) order_.emplace_back(&it->first, &it->second);
    it->second.nvn_multiplicity += 1;
  }
}

void BlockCredits::add_per_nvn(const utils::BigInt& per_nvn) {
  if (nvns_listed_ == 0) return;
  nvn_total_ += per_nvn;
  nvns_credited_ = true;
}

void BlockCredits::add(const crypto::Address& address, const utils::BigInt& amount) {
  auto [it, fresh] = entries_.try_emplace(address);
  if (fresh) order_.emplace_back(&it->first, &it->second);
  it->second.owed += amount;
  it->second.credited = true;
}

utils::BigInt BlockCredits::due(const Entry& e) const {
  utils::BigInt total = e.owed;
  // With 10 owed directly, two listings and an NVN total of 30, the sum is 10 + 2 x 30 = 70.
  if (e.nvn_multiplicity > 0 && nvns_credited_) total += nvn_total_ * e.nvn_multiplicity;
  return total;
}

void BlockCredits::settle_entry(core::StateManager& state, const crypto::Address& address,
                                Entry& e) {
  const bool owes = e.credited || (e.nvn_multiplicity > 0 && nvns_credited_);
  if (!owes) return;
  utils::BigInt total = due(e);
  // A first settlement goes through even for a total of 0, because written is still false.
  if (e.written && total == e.settled) return;
  journal_.push_back(Undo{&e, e.settled, e.written});
  state.add_balance(address, total - e.settled);
  e.settled = std::move(total);
  e.written = true;
}

void BlockCredits::settle_slow(core::StateManager& state, const crypto::Address& address) {
  auto it = entries_.find(address);
  if (it != entries_.end()) settle_entry(state, it->first, it->second);
}

void BlockCredits::settle_all(core::StateManager& state) {
  for (const auto& [address, entry] : order_) settle_entry(state, *address, *entry);
}

void BlockCredits::rollback(std::size_t mark) {
  // Newest first, so an entry settled from 0 to 40 to 70 since the mark returns to 40, then to 0.
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    u.entry->settled = std::move(u.settled);
    u.entry->written = u.written;
    journal_.pop_back();
  }
}

}  // namespace tessaron::chain
