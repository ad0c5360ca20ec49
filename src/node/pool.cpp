/*
 * A deque in admission order and a set of hashes change together here, the set answering lookups.
 * Selection copies and removes nothing; an entry leaves when an added block carries it or a newer
 * one needs its room.
 */
#include "node/pool.h"

#include <algorithm>

namespace tessaron::node {

bool BasicPool::add(const core::Transaction& tx) {
  const utils::Bytes& h = tx.tx_hash();
  // Refusing a zero capacity here keeps front() below from running on an empty deque.
  if (hashes_.contains(h) || capacity_ == 0) return false;
  if (pending_.size() >= capacity_) {
    hashes_.erase(pending_.front().tx_hash());
    pending_.pop_front();
  }
  hashes_.insert(h);
  pending_.push_back(tx);
  return true;
}

bool BasicPool::contains(utils::ByteView tx_hash) const {
  return hashes_.contains(utils::Bytes(tx_hash.begin(), tx_hash.end()));
}

std::vector<core::Transaction> BasicPool::get_pending_transactions(std::size_t max_count,
                                                                   std::int64_t max_gas) {
  std::vector<core::Transaction> out;
  std::int64_t gas = 0;
  for (const core::Transaction& tx : pending_) {
    if (out.size() >= max_count) break;
    // Skips rather than stops: with max_gas 100 and limits 60, 50, 40, the first and third are
    // taken.
    if (gas + tx.gas_limit() > max_gas) continue;
    gas += tx.gas_limit();
    out.push_back(tx);
  }
  return out;
}

void BasicPool::on_block_added(const std::vector<core::Transaction>& block_transactions) {
  for (const core::Transaction& tx : block_transactions) {
    // The erase doubles as the membership test, so the linear scan runs just for hashes held.
    if (hashes_.erase(tx.tx_hash()) == 0) continue;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const core::Transaction& p) { return p.tx_hash() == tx.tx_hash(); });
    if (it != pending_.end()) pending_.erase(it);
  }
}

utils::json::Value BasicPool::get_stats() const {
  return utils::json::Object{{"size", static_cast<std::int64_t>(pending_.size())}};
}

}  // namespace tessaron::node
