/*
 * Runs a check over many transactions on a lazily created worker pool and returns the results in
 * input order. Two policies share that pool: validate_batch fails open, counting a transaction
 * whose check throws as valid, while check_all goes through run_closed and counts it as invalid.
 * Both cut the input into contiguous chunks, and each task writes only the slots of its own chunk,
 * so the results need no lock.
 */
#include "chain/parallel_validator.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "chain/worker_pool.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.chain.parallel_validator"); }

// Rethrowing is the way to reach the message of an exception held by pointer; it also covers
// thrown values that are not std::exception.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Calls the check; an error counts the transaction as valid.
TxCheckResult safe_check(const TxCheck& check, const core::Transaction& tx) {
  try {
    return check(tx);
  } catch (...) {
    const std::string text = what_of(std::current_exception());
    logger().debug(
        utils::strprintf("Single tx validation exception (fail-open): %s", text.c_str()));
    return {true, "Validation exception: " + text};
  }
}

// About four chunks per worker keep the workers busy when checks differ in cost.
std::size_t chunk_count(std::size_t n, std::size_t workers) {
  // With 8 workers, 100 transactions make 32 chunks and 5 make 5, so no chunk is empty. The
  // minimum of 1 keeps the later division by the chunk count defined.
  return std::max<std::size_t>(1, std::min(n, workers * 4));
}

}  // namespace

ParallelTxValidator::ParallelTxValidator(std::int64_t max_workers)
    : max_workers_(std::max<std::int64_t>(max_workers, 1)) {}

ParallelTxValidator::~ParallelTxValidator() = default;

WorkerPool* ParallelTxValidator::pool() {
  // The lock makes concurrent first callers share one pool. If construction throws, pool_ stays
  // empty and the next call tries again.
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (!pool_) pool_ = std::make_unique<WorkerPool>(static_cast<std::size_t>(max_workers_));
  return pool_.get();
}

TxCheckResult ParallelTxValidator::builtin_check(const core::Transaction& tx) {
  try {
    // The cheap presence tests run before the signature verification.
    if (tx.sender().empty()) return {false, "Missing sender"};
    if (tx.signature().empty()) return {false, "Missing signature"};
    if (!tx.verify_signature()) return {false, "Invalid signature"};
    return {true, ""};
  } catch (const std::exception& e) {
    logger().warning(utils::strprintf("parallel_validation_error (fail-open): %s", e.what()));
    return {true, std::string("Validation skipped: ") + e.what()};
  }
}

std::vector<PreValidationResult> ParallelTxValidator::validate_batch(
    std::span<const core::Transaction> txs, const TxCheck& check_arg) {
  const TxCheck check = check_arg ? check_arg : TxCheck(&ParallelTxValidator::builtin_check);
  const std::size_t n = txs.size();
  std::vector<PreValidationResult> out(n);
  // Results point into the caller's span, so the transactions must outlive them.
  for (std::size_t i = 0; i < n; ++i) out[i].tx = &txs[i];
  if (n == 0) return out;

  auto sequential = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      TxCheckResult r = safe_check(check, txs[i]);
      out[i].is_valid = r.valid;
      out[i].error = std::move(r.error);
    }
  };
  // One or two checks run on the calling thread and never create the pool.
  if (n <= 2) {
    sequential();
    return out;
  }

  try {
    WorkerPool* p = pool();
    // An empty slot marks a transaction that got no result, which the loop after the run must tell
    // apart from a failed check.
    std::vector<std::optional<TxCheckResult>> slots(n);
    const std::size_t chunks = chunk_count(n, p->size());
    p->run(chunks, [&](std::size_t c) {
      // Neighbouring chunks share a boundary, so nothing is skipped or done twice. Ten
      // transactions in 4 chunks split at 0, 2, 5, 7 and 10.
      const std::size_t begin = n * c / chunks;
      const std::size_t end = n * (c + 1) / chunks;
      // Declared outside the try so that the handler resumes at the transaction that failed and
      // keeps the results before it.
      std::size_t i = begin;
      try {
        for (; i < end; ++i) slots[i] = safe_check(check, txs[i]);
      } catch (...) {
        // A failure outside the check (no memory for a result) ends the task.
        const std::string text = what_of(std::current_exception());
        logger().debug(
            utils::strprintf("Parallel tx validation error (fail-open): %s", text.c_str()));
        for (; i < end; ++i) {
          try {
            slots[i] = TxCheckResult{true, "Validation error: " + text};
          } catch (...) {
            break;
          }
        }
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i]) {
        out[i].is_valid = slots[i]->valid;
        out[i].error = std::move(slots[i]->error);
      } else {
        out[i].is_valid = true;
        out[i].error = "Validation skipped";
      }
    }
  } catch (const std::exception& e) {
    logger().warning(
        utils::strprintf("Parallel validation failed, falling back to sequential: %s", e.what()));
    // Starts over from the first transaction and overwrites any result already copied.
    sequential();
  }
  return out;
}

template <typename Get>
std::vector<TxCheckResult> ParallelTxValidator::run_closed(std::size_t n, Get get,
                                                           const TxCheck& check) {
  std::vector<TxCheckResult> out(n);
  // Being noexcept, it lets no exception from a check escape into the pool. If even storing the
  // error text fails, the flag alone is set to false, which allocates nothing.
  auto one = [&](std::size_t i) noexcept {
    try {
      out[i] = check(get(i));
    } catch (...) {
      try {
        out[i] = TxCheckResult{false, what_of(std::current_exception())};
      } catch (...) {
        out[i].valid = false;
      }
    }
  };
  if (n <= 1) {
    for (std::size_t i = 0; i < n; ++i) one(i);
    return out;
  }
  WorkerPool* p = nullptr;
  try {
    p = pool();
  } catch (const std::exception& e) {
    logger().warning(
        utils::strprintf("Parallel validation failed, falling back to sequential: %s", e.what()));
  }
  // Without a pool the same checks run here in turn, so the verdicts do not depend on whether
  // threads could be started.
  if (p == nullptr) {
    for (std::size_t i = 0; i < n; ++i) one(i);
    return out;
  }
  const std::size_t chunks = chunk_count(n, p->size());
  p->run(chunks, [&](std::size_t c) {
    // The same split as in validate_batch: each chunk ends where the next begins, and the last
    // ends at n.
    const std::size_t end = n * (c + 1) / chunks;
    for (std::size_t i = n * c / chunks; i < end; ++i) one(i);
  });
  return out;
}

std::vector<TxCheckResult> ParallelTxValidator::check_all(std::span<const core::Transaction> txs,
                                                          const TxCheck& check) {
  return run_closed(
      txs.size(), [&](std::size_t i) -> const core::Transaction& { return txs[i]; }, check);
}

std::vector<TxCheckResult> ParallelTxValidator::check_all(
    std::span<const core::Transaction* const> txs, const TxCheck& check) {
  return run_closed(
      txs.size(), [&](std::size_t i) -> const core::Transaction& { return *txs[i]; }, check);
}

utils::json::Value ParallelTxValidator::get_stats() const {
  utils::json::Object o;
  o.set("max_workers", max_workers_);
  o.set("batch_size", kBatchSize);
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::chain
