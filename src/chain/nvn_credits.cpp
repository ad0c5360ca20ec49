/*
 * Credits validators lazily: add raises a shared total, and settling pays an address the part of
 * it not yet written. Each settlement is journaled so that rollback can undo the bookkeeping.
 */
#include "chain/nvn_credits.h"

namespace tessaron::chain {

void NvnCredits::reset(const std::vector<utils::Bytes>& nvn_addresses) {
  listed_ = nvn_addresses.size();
  order_.clear();
  entries_.clear();
  journal_.clear();
  total_ = 0;
  owed_ = false;
  for (const utils::Bytes& a : nvn_addresses) {
    auto [it, fresh] = entries_.try_emplace(a);
    if (fresh) order_.push_back(a);
    it->second.multiplicity += 1;
  }
}

void NvnCredits::add(const utils::BigInt& per_nvn) {
  if (listed_ == 0) return;
  total_ += per_nvn;
  owed_ = true;
}

void NvnCredits::settle_entry(core::StateManager& state, utils::ByteView address, Entry& e) {
  if (!owed_ || (e.written && e.settled == total_)) return;
  // The pointer stays valid because map nodes do not move, and reset clears the journal along with
  // the entries.
  journal_.push_back(Undo{&e, e.settled, e.written});
  // With a total of 30, 10 already settled and an address listed twice, this pays 40.
  state.add_balance(address, (total_ - e.settled) * e.multiplicity);
  e.settled = total_;
  e.written = true;
}

void NvnCredits::settle(core::StateManager& state, utils::ByteView address) {
  if (!owed_) return;
  auto it = entries_.find(address);
  if (it != entries_.end()) settle_entry(state, address, it->second);
}

void NvnCredits::settle_all(core::StateManager& state) {
  if (!owed_) return;
  for (const utils::Bytes& a : order_) settle_entry(state, a, entries_.find(a)->second);
}

void NvnCredits::rollback(std::size_t mark) {
  // Newest first, so an entry settled twice ends at its oldest saved value.
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    u.entry->settled = std::move(u.settled);
    u.entry->written = u.written;
    journal_.pop_back();
  }
}

}  // namespace tessaron::chain
