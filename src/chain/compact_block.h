#pragma once

// The relay form of a block: its header, the hashes of its transactions and,
// in full, only the chain's own system transactions, which no peer can hold
// in its mempool. A handler rebuilds the transaction list from the prefilled
// ones and an optional view of a mempool, and counts what it did.
//
// Hashes are compared as the text written in the compact block, so a view
// answers by hex text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block.h"
#include "utils/json.h"

namespace tessaron::chain {

struct CompactBlock {
  // What one transaction not sent in full saves, in bytes.
  static constexpr std::int64_t kBytesPerTransaction = 468;

  utils::json::Object header;          // the header's object form
  std::vector<std::string> tx_hashes;  // lower-case hex, in block order
  utils::json::Array prefilled_txs;    // transaction object forms

  // On any failure an empty compact block (logged at warning).
  static CompactBlock from_block(const core::Block& block);

  // {"header", "tx_hashes", "prefilled_txs"}.
  utils::json::Object to_dict() const;
  // A missing entry reads as empty. Throws std::invalid_argument for an entry
  // of the wrong kind (or a hash that is not text), naming it.
  static CompactBlock from_dict(const utils::json::Value& v);

  // The header's "height", 0 when absent or not an integer.
  std::int64_t height() const;
  std::size_t tx_count() const { return tx_hashes.size(); }
  // 0.0 without hashes, else max(0, 1 - prefilled/hashes - 0.05).
  double bandwidth_savings() const;
};

// The hash a prefilled object form answers to: its "hash", else its
// "tx_hash" (bytes as hex); absent when it has neither as text or bytes.
std::optional<std::string> prefilled_hash(const utils::json::Value& tx);

// Transactions a compact block may be rebuilt from, asked by hash text as
// written. An error it raises counts as not held.
class MempoolView {
 public:
  virtual ~MempoolView() = default;
  virtual bool has_transaction(std::string_view tx_hash) const = 0;
  // The transaction's object form, absent when not held.
  virtual std::optional<utils::json::Value> get_transaction(std::string_view tx_hash) const = 0;
};

class CompactBlockHandler {
 public:
  // The view, when given, must outlive the handler.
  explicit CompactBlockHandler(const MempoolView* mempool = nullptr) : mempool_(mempool) {}

  // Counts a compaction and the bytes it saves.
  void record_compaction(const CompactBlock& block);
  // (every hash available, the missing hashes in order).
  std::pair<bool, std::vector<std::string>> can_reconstruct(const CompactBlock& block) const;
  // The object forms in block order; empty when any is missing (counted as a
  // failure). A block without hashes rebuilds to an empty list and counts.
  utils::json::Array reconstruct_txs(const CompactBlock& block);

  // mempool_available, blocks_compacted, blocks_reconstructed,
  // reconstruction_failures, total_bytes_saved.
  utils::json::Object get_stats() const;

 private:
  bool held(const std::string& hash) const;

  const MempoolView* mempool_;
  std::int64_t blocks_compacted_ = 0;
  std::int64_t blocks_reconstructed_ = 0;
  std::int64_t reconstruction_failures_ = 0;
  std::int64_t total_bytes_saved_ = 0;
};

}  // namespace tessaron::chain
