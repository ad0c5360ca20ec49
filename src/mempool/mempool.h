#pragma once

// The transactions that wait for a block. Only what the AI gate accepts is
// stored: a REJECTED transaction is reported to the immune system, a
// QUARANTINED one goes to the quarantine pool, both are refused.
//
// Three indices stay in step with the pool at every admission and removal, so
// no operation re-sorts or scans it:
//  - selection order (lane, higher gas price, older timestamp, admission),
//    the block producer's order, walked from the front (sorted runs, see
//    selection_index.h);
//  - eviction order (gas price, admission), whose front is the cheapest;
//  - admission order, for the readers that list the pool.
//
// Bounds: MAX_SIZE transactions, MAX_PER_ACCOUNT per sender and a byte budget
// for what they hold. A full pool makes room only for a newcomer that pays
// strictly more than every transaction it pushes out, and pushes them out only
// once the newcomer is stored, so a refused transaction never costs a pending
// one its place.
//
// Used from one thread (the node's event loop). The gate, quarantine pool and
// immune system must outlive the pool; pointers handed out stay valid until
// the next change of the pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <memory>

#include "chain/lanes.h"
#include "core/transaction.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "mempool/selection_index.h"
#include "protocol/chain.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::ai {
class AIValidationGate;
class NeuralImmuneSystem;
class QuarantinePool;
}  // namespace tessaron::ai

namespace tessaron::mempool {

struct MempoolLimits {
  std::size_t max_size = 10000;
  std::size_t max_per_account = 64;
  // What the pending transactions may hold in memory (see Mempool::footprint).
  std::size_t max_bytes = std::size_t{256} << 20;
};

class Mempool {
 public:
  static constexpr std::size_t MAX_SIZE = 10000;
  static constexpr std::size_t MAX_PER_ACCOUNT = 64;
  static constexpr std::size_t MAX_BYTES = std::size_t{256} << 20;
  static constexpr std::size_t DEFAULT_MAX_COUNT = 1000;
  static constexpr std::int64_t DEFAULT_MAX_GAS = protocol::BLOCK_GAS_LIMIT;

  // The chain's head height, the default height of an admission.
  using HeadHeight = std::function<std::int64_t()>;
  // The committed nonce of an address (absent for an unknown account).
  using CommittedNonce = std::function<std::optional<std::int64_t>(const crypto::Address&)>;

  explicit Mempool(MempoolLimits limits = {});
  ~Mempool();
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  void set_ai_gate(ai::AIValidationGate* gate) { gate_ = gate; }
  void set_quarantine_pool(ai::QuarantinePool* pool) { quarantine_ = pool; }
  void set_immune_system(ai::NeuralImmuneSystem* immune) { immune_ = immune; }
  void set_head_height(HeadHeight head) { head_height_ = std::move(head); }
  void set_committed_nonce(CommittedNonce lookup) { committed_nonce_ = std::move(lookup); }

  // Admission; true when stored. Without a height the head height is used
  // (0 without a head look-up); it stamps immune reports and quarantine
  // entries made here. Nonces are not looked at: callers admit only
  // transactions that pass the rule checks against the current state.
  // Taken by value: a caller done with its copy moves it in.
  bool add(core::Transaction tx, std::optional<std::int64_t> block_height = std::nullopt);

  // Drops a pending transaction; false when it was not pending. A hash of
  // another length than 64 bytes is never pending.
  bool remove(utils::ByteView tx_hash);
  const core::Transaction* get(utils::ByteView tx_hash) const;
  bool contains(utils::ByteView tx_hash) const { return get(tx_hash) != nullptr; }
  std::size_t size() const { return pending_.size(); }
  // The footprint of every pending transaction, as the byte bound counts it.
  std::size_t bytes() const { return bytes_; }

  // The selection for a block: the selection order walked from the front,
  // stopping at max_count and skipping a transaction whose gas limit would
  // take the total above max_gas. The pool is not changed.
  std::vector<core::Transaction> get_pending_transactions(
      std::size_t max_count = DEFAULT_MAX_COUNT, std::int64_t max_gas = DEFAULT_MAX_GAS) const;
  // The same selection without copies.
  std::vector<const core::Transaction*> select_pending(
      std::size_t max_count = DEFAULT_MAX_COUNT, std::int64_t max_gas = DEFAULT_MAX_GAS) const;

  // After a block: drops its transactions and, with a nonce look-up, every
  // pending transaction of the block's senders below the sender's new
  // committed nonce (such a transaction can never be packed again).
  void on_block_added(std::span<const core::Transaction> txs);

  // In admission order.
  std::vector<const core::Transaction*> get_all_pending() const;
  std::vector<const core::Transaction*> get_transactions_by_sender(
      const crypto::Address& sender) const;

  void block_address(const crypto::Address& address);
  void unblock_address(const crypto::Address& address);
  void sync_blocked_addresses(std::set<crypto::Address> addresses);

  // size, senders, blocked_addresses, ai_rejected, ai_quarantined,
  // ai_accepted, ai_enforcement, lane_ordering and, when not empty,
  // lane_stats.
  utils::json::Object get_stats() const;

  std::int64_t ai_rejected() const { return ai_rejected_; }
  std::int64_t ai_quarantined() const { return ai_quarantined_; }
  std::int64_t ai_accepted() const { return ai_accepted_; }

  // Memory a transaction holds while pending: its variable-length fields and
  // a fixed share for its record and index nodes.
  static std::size_t footprint(const core::Transaction& tx);

 private:
  using ListHook = boost::intrusive::list_member_hook<>;
  using SetHook = boost::intrusive::set_member_hook<>;

  // One pending transaction; it sits in the eviction and admission indices
  // through its own hooks, so those allocate no node. The selection index
  // holds a copy of what a selection reads.
  struct Entry {
    Entry(core::Transaction t, const crypto::Hash& h, const crypto::Address& s, std::uint64_t n,
          std::size_t b)
        : lane_key(chain::LaneKey::of(t)),
          gas_limit(t.gas_limit()),
          gas_price(t.gas_price()),
          seq(n),
          bytes(b),
          hash(h),
          sender(s),
          tx(std::move(t)) {}
    SetHook eviction_hook;
    chain::LaneKey lane_key;
    std::int64_t gas_limit;
    std::int64_t gas_price;
    std::uint64_t seq;  // admission number
    std::size_t bytes;
    ListHook admission_hook;
    crypto::Hash hash;
    crypto::Address sender;
    core::Transaction tx;
  };
  struct EvictionLess {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      if (a.gas_price != b.gas_price) return a.gas_price < b.gas_price;
      return a.seq < b.seq;
    }
  };
  using AdmissionList = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, ListHook, &Entry::admission_hook>>;
  using EvictionSet =
      boost::intrusive::set<Entry,
                            boost::intrusive::member_hook<Entry, SetHook, &Entry::eviction_hook>,
                            boost::intrusive::compare<EvictionLess>>;
  // Open-addressed tables: a look-up reads one small metadata group and
  // rarely a slot, where a node-based map chases cold nodes of a full pool.
  // Entries live on the heap so the indices' references stay put.
  using Pending =
      boost::unordered_flat_map<crypto::Hash, std::unique_ptr<Entry>, crypto::KeyedDigestHash>;

  // How many of the cheapest must go so that a newcomer of `bytes` fits,
  // each paying strictly less than `gas_price`; absent when it cannot fit.
  std::optional<std::size_t> room_for(std::int64_t gas_price, std::size_t bytes) const;
  void erase(Pending::iterator it);
  std::int64_t height_or_head(std::optional<std::int64_t> block_height) const;

  MempoolLimits limits_;
  // The indices hold entries of pending_, so they are declared after it and
  // emptied first.
  Pending pending_;
  AdmissionList admission_;
  SelectionIndex selection_;
  EvictionSet eviction_;
  boost::unordered_flat_map<crypto::Address, std::vector<const Entry*>, crypto::KeyedAddressHash>
      by_sender_;
  std::set<crypto::Address> blocked_;
  std::size_t bytes_ = 0;
  std::uint64_t next_seq_ = 0;

  ai::AIValidationGate* gate_ = nullptr;
  ai::QuarantinePool* quarantine_ = nullptr;
  ai::NeuralImmuneSystem* immune_ = nullptr;
  HeadHeight head_height_;
  CommittedNonce committed_nonce_;

  std::int64_t ai_rejected_ = 0;
  std::int64_t ai_quarantined_ = 0;
  std::int64_t ai_accepted_ = 0;
};

}  // namespace tessaron::mempool
