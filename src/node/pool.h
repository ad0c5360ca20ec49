#pragma once

// What the node asks of its pool of pending transactions. The mempool module
// implements it; until it is wired, BasicPool below keeps the node usable.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::node {

class TransactionPool {
 public:
  virtual ~TransactionPool() = default;
  // Admission; false when refused.
  virtual bool add(const core::Transaction& tx) = 0;
  virtual bool contains(utils::ByteView tx_hash) const = 0;
  virtual std::size_t size() const = 0;
  // The selection for a block.
  virtual std::vector<core::Transaction> get_pending_transactions(
      std::size_t max_count = 1000, std::int64_t max_gas = 30000000) = 0;
  // Drops the block's transactions; hashes not pending are ignored.
  virtual void on_block_added(const std::vector<core::Transaction>& block_transactions) = 0;
  virtual utils::json::Value get_stats() const = 0;
};

// Admission order, duplicates refused, at most `capacity` (the oldest
// leaves first).
class BasicPool final : public TransactionPool {
 public:
  explicit BasicPool(std::size_t capacity = 10000) : capacity_(capacity) {}

  bool add(const core::Transaction& tx) override;
  bool contains(utils::ByteView tx_hash) const override;
  std::size_t size() const override { return pending_.size(); }
  std::vector<core::Transaction> get_pending_transactions(std::size_t max_count,
                                                          std::int64_t max_gas) override;
  void on_block_added(const std::vector<core::Transaction>& block_transactions) override;
  utils::json::Value get_stats() const override;

 private:
  std::size_t capacity_;
  std::deque<core::Transaction> pending_;
  std::set<utils::Bytes> hashes_;
};

}  // namespace tessaron::node
