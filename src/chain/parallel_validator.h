#pragma once

// Runs a per-transaction check over a batch on a fixed pool of worker
// threads and answers one result per transaction in input order. The batch
// is cut into chunks, one task each; every transaction is read by exactly
// one worker, so its lazily filled hash and address memos are safe to read
// after the batch returns.
//
// validate_batch is fail-open (a check that fails with an error counts the
// transaction as valid); check_all is the fail-closed form block import uses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "utils/json.h"

namespace tessaron::chain {

class WorkerPool;

struct TxCheckResult {
  bool valid = true;
  std::string error;
};

// Must be safe to run on several threads at once.
using TxCheck = std::function<TxCheckResult(const core::Transaction&)>;

// One answer of validate_batch (the rule checks' ValidationResult is another record).
struct PreValidationResult {
  const core::Transaction* tx = nullptr;
  bool is_valid = true;
  std::string error;
};

class ParallelTxValidator {
 public:
  static constexpr std::int64_t kBatchSize = 50;  // reported only

  // Values below 1 become 1. The threads start with the first parallel batch.
  explicit ParallelTxValidator(std::int64_t max_workers = 4);
  ~ParallelTxValidator();
  ParallelTxValidator(const ParallelTxValidator&) = delete;
  ParallelTxValidator& operator=(const ParallelTxValidator&) = delete;

  // Batches of one or two are checked on the calling thread. Without a check
  // the built-in one runs.
  std::vector<PreValidationResult> validate_batch(std::span<const core::Transaction> txs,
                                                  const TxCheck& check = {});

  // Every check on the pool (a batch of one on the calling thread); a check
  // that throws answers invalid with its text. The results are in input order.
  std::vector<TxCheckResult> check_all(std::span<const core::Transaction> txs,
                                       const TxCheck& check);
  std::vector<TxCheckResult> check_all(std::span<const core::Transaction* const> txs,
                                       const TxCheck& check);

  // Sender key, then signature present, then verify_signature; never throws.
  static TxCheckResult builtin_check(const core::Transaction& tx);

  // {"max_workers", "batch_size": 50}.
  utils::json::Value get_stats() const;
  std::int64_t max_workers() const { return max_workers_; }

 private:
  // The pool, started on first use; nullptr when threads cannot start.
  WorkerPool* pool();
  template <typename Get>
  std::vector<TxCheckResult> run_closed(std::size_t n, Get get, const TxCheck& check);

  std::int64_t max_workers_;
  std::mutex pool_mu_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace tessaron::chain
