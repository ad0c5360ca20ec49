#pragma once
// MEV model: sandwich and front-running patterns against the pending list and gas escalation
// against the sender's own recent prices.

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/learned.h"
#include "core/transaction.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/insertion_map.h"
#include "utils/json.h"

namespace tessaron::ai {

struct MempoolSnapshot {
  double timestamp = 0.0;
  utils::Bytes tx_hash;
  utils::Bytes sender;
  utils::Bytes recipient;
  utils::BigInt value = 0;
  std::int64_t gas_price = 0;
  core::TxType tx_type = core::TxType::TRANSFER;
};

// The pending list grouped by recipient, built once and reused for every transaction scored
// against the same list (block creation scores each candidate against all candidates). Its keys
// are views of the listed transactions' bytes: the list must outlive it, unchanged.
class PendingIndex {
 public:
  explicit PendingIndex(std::span<const core::Transaction> pending);
  PendingIndex(const PendingIndex&) = delete;
  PendingIndex& operator=(const PendingIndex&) = delete;

  struct Group {
    using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
    explicit Group(const allocator_type& a)
        : first_entries(a), by_sender(a), calls_by_value(a), tree(a) {}

    // Lowest gas price, its sender, and the lowest price among other senders than that one.
    std::int64_t min_gp = 0;
    const utils::Bytes* min_sender = nullptr;
    bool has_second = false;
    std::int64_t second_min_gp = 0;
    // The first kFirstEntries entries to this recipient, in list order.
    static constexpr std::size_t kFirstEntries = 16;
    std::pmr::vector<std::size_t> first_entries;
    // Per sender: indexes into the list, highest gas price first.
    std::pmr::unordered_map<std::string_view, std::pmr::vector<std::size_t>> by_sender;
    // CONTRACT_CALL entries sorted by value, and a segment tree over them holding each
    // range's lowest gas price and the lowest price of another sender, so the close-value
    // front-running test is two binary searches and one range query.
    struct Low {
      bool has = false;
      std::int64_t gp = 0;
      const utils::Bytes* sender = nullptr;
    };
    struct TwoLow {
      Low first;
      Low second;  // lowest among senders other than first's
    };
    std::pmr::vector<std::size_t> calls_by_value;
    std::pmr::vector<TwoLow> tree;
    std::size_t leaves = 0;
    TwoLow query(std::size_t lo, std::size_t hi) const;
  };
  const Group* group(const utils::Bytes& recipient) const;
  std::span<const core::Transaction> pending() const { return pending_; }
  static std::string_view key(const utils::Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  std::span<const core::Transaction> pending_;
  // Everything the index holds, handed back at once when it goes: scoring a
  // block builds one per block and a mempool admission one per transaction.
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_map<std::string_view, Group> groups_;
};

class MEVDetector {
 public:
  static constexpr std::size_t max_history = 500;
  static constexpr std::size_t kPerKey = 50;
  static constexpr std::size_t MAX_TRACKED = 10000;

  explicit MEVDetector(const utils::Clock& clock = utils::system_clock(),
                       const LearnedNetworks& networks = default_networks());

  double analyze_transaction(const core::Transaction& tx,
                             std::span<const core::Transaction> pending = {});
  // Same result, with the pending list indexed beforehand.
  double analyze_transaction(const core::Transaction& tx, const PendingIndex& pending);

  double sandwich_score(const core::Transaction& tx, const PendingIndex& pending) const;
  double front_running_score(const core::Transaction& tx, const PendingIndex& pending) const;
  double gas_escalation_score(const core::Transaction& tx) const;

  utils::json::Value get_stats() const;
  bool neural_active() const { return use_neural_; }

 private:
  using SnapshotPtr = std::shared_ptr<const MempoolSnapshot>;
  void record(SnapshotPtr snap);

  const utils::Clock& clock_;
  std::deque<SnapshotPtr> mempool_history_;
  utils::InsertionMap<utils::Bytes, std::deque<SnapshotPtr>, utils::BytesHash> sender_sequences_;
  utils::InsertionMap<utils::Bytes, std::deque<SnapshotPtr>, utils::BytesHash>
      contract_interactions_;
  std::unique_ptr<LearnedTemporalNet> net_;
  bool use_neural_ = false;
  std::int64_t neural_threshold_ = 500;
  std::int64_t analysis_count_ = 0;
  std::int64_t neural_errors_ = 0;
  std::int64_t consecutive_failures_ = 0;
};

}  // namespace tessaron::ai
