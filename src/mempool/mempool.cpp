/*
 * Admits, orders and drops waiting transactions. An admission runs from cheap checks through a dry
 * run of eviction and the optional AI gate to the per-sender limit, and only then changes the
 * pool. Each stored entry is linked into the admission, selection, eviction and per-sender
 * indices, and every removal of a pending transaction ends in the one erase() that undoes all of
 * them together with the byte count. Block selection only reads the indices, while a new block
 * removes what it packed or made stale.
 */
#include "mempool/mempool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "ai/immune_system.h"
#include "ai/quarantine.h"
#include "ai/validation_gate.h"
#include "utils/logging.h"

namespace tessaron::mempool {

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.network.mempool"); }

// The first 8 bytes of the hash, shown as 16 hex digits in log lines.
std::string short_hash(const core::Transaction& tx) {
  return utils::to_hex(utils::ByteView(tx.tx_hash()).first(16 / 2));
}

std::optional<crypto::Hash> hash_key(utils::ByteView tx_hash) {
  return crypto::Hash::from_bytes(tx_hash);
}

// A record, its map node and the nodes of its four indices.
constexpr std::size_t kFixedShare = 1024;

}  // namespace

Mempool::Mempool(MempoolLimits limits) : limits_(limits) {}

Mempool::~Mempool() = default;

// One raw byte plus its two hex digits makes the factor of three: 100 bytes of data add 300. The
// signature counts once.
std::size_t Mempool::footprint(const core::Transaction& tx) {
  // The data, sender and recipient are also held as hex in the remembered
  // signing bytes.
  return kFixedShare + 3 * (tx.data().size() + tx.sender().size() + tx.recipient().size()) +
         tx.signature().size();
}

std::int64_t Mempool::height_or_head(std::optional<std::int64_t> block_height) const {
  if (block_height) return *block_height;
  return head_height_ ? head_height_() : 0;
}

// Only counts and changes nothing, so a later refusal leaves the pool intact. With max_size 3 and
// pending prices 5, 7 and 9, a newcomer paying 7 gets 1, since only the 5 must go; one paying 5 is
// refused, as a tie does not evict. The first test turns away what would not fit even in an empty
// pool.
std::optional<std::size_t> Mempool::room_for(std::int64_t gas_price, std::size_t bytes) const {
  if (bytes > limits_.max_bytes || limits_.max_size == 0) return std::nullopt;
  std::size_t count = pending_.size();
  std::size_t held = bytes_;
  std::size_t evict = 0;
  for (auto it = eviction_.begin(); count >= limits_.max_size || held + bytes > limits_.max_bytes;
       ++it) {
    if (it == eviction_.end() || it->gas_price >= gas_price) return std::nullopt;
    --count;
    held -= it->bytes;
    ++evict;
  }
  return evict;
}

bool Mempool::add(core::Transaction tx, std::optional<std::int64_t> block_height) {
  if (core::is_system_tx_type(tx.tx_type())) {
    logger().warning("Rejected system TX type " + std::string(core::tx_type_name(tx.tx_type())) +
                     " from mempool: " + short_hash(tx));
    return false;
  }
  const std::optional<crypto::Hash> key = hash_key(tx.tx_hash());
  // A duplicate stops here, before the gate can count or report it a second time.
  if (!key || pending_.contains(*key)) return false;

  const std::size_t bytes = footprint(tx);
  // Asked before the gate, so a transaction with no room costs no AI validation. The count stays
  // right until the evictions below because nothing in between adds or removes a pending entry.
  const std::optional<std::size_t> evict = room_for(tx.gas_price(), bytes);
  if (!evict) {
    if (logger().is_enabled_for(utils::LogLevel::DEBUG)) {
      logger().debug("Mempool full, refused " + short_hash(tx));
    }
    return false;
  }

  const crypto::Address sender = tx.sender_address();
  if (blocked_.contains(sender)) return false;

  if (gate_ != nullptr) {
    const std::int64_t height = height_or_head(block_height);
    ai::ValidationResult verdict;
    // A gate that throws means refusal, not admission, and none of the three AI counters moves.
    try {
      verdict =
          gate_->validate_transaction(tx, nullptr, {}, static_cast<std::int64_t>(pending_.size()));
    } catch (const std::exception& e) {
      logger().warning(std::string("AI validation error at mempool (rejected): ") + e.what());
      return false;
    }
    // Done before the switch, so the transaction has its verdict written in whether it goes to
    // quarantine or into the pool.
    verdict.write_into(tx);
    const auto score = [&] { return utils::strprintf("%.3f", verdict.final_score); };
    switch (verdict.status) {
      case core::TxStatus::REJECTED:
        ++ai_rejected_;
        logger().debug("TX " + short_hash(tx) + " rejected by AI (score=" + score() + ")");
        if (immune_ != nullptr) {
          immune_->report_anomaly(sender, verdict.final_score,
                                  "TX rejected at mempool: score=" + score(), height);
        }
        return false;
      case core::TxStatus::QUARANTINED:
        ++ai_quarantined_;
        // Without a quarantine pool the transaction is still counted and refused; it is just not
        // kept anywhere.
        if (quarantine_ != nullptr) {
          quarantine_->add(tx, verdict.final_score, height);
          logger().debug("TX " + short_hash(tx) + " quarantined (score=" + score() + ")");
        }
        return false;
      case core::TxStatus::ACCEPTED:
        // Counts verdicts, not stored transactions: the per-sender limit below can still refuse
        // this one.
        ++ai_accepted_;
        break;
      default:
        logger().warning("AI validation error at mempool (rejected): unexpected status " +
                         std::string(core::tx_status_name(verdict.status)));
        return false;
    }
  }

  // Must come before the evictions, or a sender over its limit would push others out and then be
  // refused.
  auto list = by_sender_.find(sender);
  if (list != by_sender_.end() && list->second.size() >= limits_.max_per_account) return false;

  for (std::size_t i = 0; i < *evict; ++i) {
    // The front is the cheapest entry left, and the older one among equal prices. This reference
    // dies with the erase below, so the log line has to come first.
    const Entry& victim = *eviction_.begin();
    if (logger().is_enabled_for(utils::LogLevel::DEBUG)) {
      logger().debug("Evicted " + short_hash(victim.tx) + " for " + short_hash(tx));
    }
    erase(pending_.find(victim.hash));
  }

  // Key and sender were taken earlier because the transaction is moved away here. The growing
  // sequence number settles ties in the indices in favour of the earlier admission.
  auto entry = std::make_unique<Entry>(std::move(tx), *key, sender, next_seq_++, bytes);
  Entry& e = *entry;
  pending_.emplace(*key, std::move(entry));
  admission_.push_back(e);
  selection_.insert({e.lane_key, e.seq, e.gas_limit, &e.tx});
  eviction_.insert(e);
  // Looked up afresh instead of through the iterator above, since an eviction may have removed a
  // sender's list from the map.
  by_sender_[sender].push_back(&e);
  bytes_ += bytes;
  return true;
}

// The order matters: the entry leaves every index while it is still alive, and the map erase that
// frees it comes last. A sender's emptied list goes too, so the sender count in the stats covers
// only those with something pending.
void Mempool::erase(Pending::iterator it) {
  Entry& e = *it->second;
  admission_.erase(admission_.iterator_to(e));
  selection_.erase(e.lane_key, e.seq);
  eviction_.erase(eviction_.iterator_to(e));
  auto list = by_sender_.find(e.sender);
  if (list != by_sender_.end()) {
    std::erase(list->second, &e);
    if (list->second.empty()) by_sender_.erase(list);
  }
  bytes_ -= e.bytes;
  pending_.erase(it);
}

bool Mempool::remove(utils::ByteView tx_hash) {
  const std::optional<crypto::Hash> key = hash_key(tx_hash);
  if (!key) return false;
  auto it = pending_.find(*key);
  if (it == pending_.end()) return false;
  erase(it);
  return true;
}

const core::Transaction* Mempool::get(utils::ByteView tx_hash) const {
  const std::optional<crypto::Hash> key = hash_key(tx_hash);
  if (!key) return nullptr;
  auto it = pending_.find(*key);
  return it == pending_.end() ? nullptr : &it->second->tx;
}

std::vector<const core::Transaction*> Mempool::select_pending(std::size_t max_count,
                                                              std::int64_t max_gas) const {
  std::vector<const core::Transaction*> out;
  // Capped by the pool's size, so a huge max_count reserves no more than can be returned.
  out.reserve(std::min(max_count, selection_.size()));
  __int128 gas = 0;  // wide enough for any sum of the pool's limits
  for (const SelectionIndex::Run& run : selection_.runs()) {
    for (const SelectionItem& item : run.items) {
      if (out.size() >= max_count) return out;
      // Skips instead of stopping, so smaller ones further back can fill the block: with max_gas
      // 100 and limits 60, 50 and 40 the result is 60 and 40.
      if (gas + item.gas_limit > max_gas) continue;
      gas += item.gas_limit;
      out.push_back(item.tx);
    }
  }
  return out;
}

std::vector<core::Transaction> Mempool::get_pending_transactions(std::size_t max_count,
                                                                 std::int64_t max_gas) const {
  std::vector<core::Transaction> out;
  const std::vector<const core::Transaction*> picked = select_pending(max_count, max_gas);
  out.reserve(picked.size());
  for (const core::Transaction* tx : picked) out.push_back(*tx);
  return out;
}

void Mempool::on_block_added(std::span<const core::Transaction> txs) {
  // A set, so a sender with several transactions in the block has its nonce looked up once.
  std::set<crypto::Address> senders;
  for (const core::Transaction& tx : txs) {
    remove(tx.tx_hash());
    if (!core::is_system_tx_type(tx.tx_type())) senders.insert(tx.sender_address());
  }
  if (!committed_nonce_) return;
  for (const crypto::Address& sender : senders) {
    auto list = by_sender_.find(sender);
    if (list == by_sender_.end()) continue;
    const std::optional<std::int64_t> nonce = committed_nonce_(sender);
    if (!nonce) continue;
    // Hashes are gathered first because remove() edits the very list being walked and may drop it.
    // With a committed nonce of 7, pending nonces 5 and 6 go and 7 stays.
    std::vector<crypto::Hash> stale;
    for (const Entry* e : list->second) {
      if (e->tx.nonce() < *nonce) stale.push_back(e->hash);
    }
    for (const crypto::Hash& h : stale) remove(h);
  }
}

std::vector<const core::Transaction*> Mempool::get_all_pending() const {
  std::vector<const core::Transaction*> out;
  out.reserve(admission_.size());
  for (const Entry& e : admission_) out.push_back(&e.tx);
  return out;
}

std::vector<const core::Transaction*> Mempool::get_transactions_by_sender(
    const crypto::Address& sender) const {
  std::vector<const core::Transaction*> out;
  auto list = by_sender_.find(sender);
  if (list == by_sender_.end()) return out;
  out.reserve(list->second.size());
  for (const Entry* e : list->second) out.push_back(&e->tx);
  return out;
}

void Mempool::block_address(const crypto::Address& address) {
  blocked_.insert(address);
  auto list = by_sender_.find(address);
  if (list == by_sender_.end()) return;
  // Copied out for the same reason as the stale hashes in on_block_added.
  std::vector<crypto::Hash> hashes;
  for (const Entry* e : list->second) hashes.push_back(e->hash);
  for (const crypto::Hash& h : hashes) remove(h);
}

void Mempool::unblock_address(const crypto::Address& address) { blocked_.erase(address); }

// Replaces the whole set and acts on later admissions only; block_address also drops what is
// already pending.
void Mempool::sync_blocked_addresses(std::set<crypto::Address> addresses) {
  blocked_ = std::move(addresses);
}

utils::json::Object Mempool::get_stats() const {
  utils::json::Object o;
  o.set("size", static_cast<std::int64_t>(pending_.size()));
  o.set("senders", static_cast<std::int64_t>(by_sender_.size()));
  o.set("blocked_addresses", static_cast<std::int64_t>(blocked_.size()));
  o.set("ai_rejected", ai_rejected_);
  o.set("ai_quarantined", ai_quarantined_);
  o.set("ai_accepted", ai_accepted_);
  o.set("ai_enforcement", gate_ != nullptr);
  o.set("lane_ordering", true);
  if (!pending_.empty()) {
    // Lane figures are an extra: if they throw, the other statistics are still returned.
    try {
      const std::vector<const core::Transaction*> all = get_all_pending();
      o.set("lane_stats", chain::TxPriorityClassifier::get_lane_stats(
                              std::span<const core::Transaction* const>(all)));
    } catch (const std::exception& e) {
      logger().debug(std::string("Failed to get lane stats (fail-open): ") + e.what());
    }
  }
  return o;
}

}  // namespace tessaron::mempool
