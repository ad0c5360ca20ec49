#pragma once

// Deletes old rows of the chain database: blocks and their transactions far
// below the head, resolved quarantine entries and old treasury rows, then
// compacts the file. Nothing in the node runs it; a node keeps every block.
//
// What stays whatever the settings: the genesis block (a stored chain loads
// from genesis and its head), the newest `keep_blocks` + 1 blocks, which
// must cover every block a reorganisation can reach, the account state and
// the `block_undo` records (their own store trims them), and every entry
// still in quarantine.

#include <cstdint>

#include "storage/database.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::storage {

struct PruneStats {
  std::int64_t blocks_pruned = 0;
  std::int64_t transactions_pruned = 0;
  std::int64_t quarantine_pruned = 0;
  std::int64_t treasury_pruned = 0;
  double duration_ms = 0.0;

  // The five fields; "duration_ms" rounded to 2 decimals.
  utils::json::Value to_dict() const;
};

class DatabasePruner {
 public:
  static constexpr std::int64_t DEFAULT_KEEP_BLOCKS = 10000;
  static constexpr std::int64_t DEFAULT_KEEP_TREASURY_DAYS = 90;
  // The chain's maximum fork depth: fewer kept blocks would delete the
  // parent a reorganisation joins.
  static constexpr std::int64_t MIN_KEEP_BLOCKS = 64;
  // A century; larger settings would overflow the cutoff time.
  static constexpr std::int64_t MAX_KEEP_TREASURY_DAYS = 36500;

  // std::invalid_argument for keep_blocks below MIN_KEEP_BLOCKS or
  // keep_treasury_days outside 0..MAX_KEEP_TREASURY_DAYS. The clock gives
  // the treasury cutoff (wall) and the duration (monotonic); both must
  // outlive the pruner.
  explicit DatabasePruner(Database& db, std::int64_t keep_blocks = DEFAULT_KEEP_BLOCKS,
                          std::int64_t keep_treasury_days = DEFAULT_KEEP_TREASURY_DAYS,
                          const utils::Clock& clock = utils::system_clock());

  std::int64_t keep_blocks() const { return keep_blocks_; }

  // Deletes in one transaction on this thread's connection (std::logic_error
  // when this thread has one open) and, with `vacuum` and a block or
  // transaction deleted, compacts the file; a failed compaction is only
  // logged. Database errors reach the caller with nothing deleted.
  PruneStats prune(bool vacuum = true);
  // {"chain_height", "block_count", "transaction_count", "quarantine_count",
  // "keep_blocks", "prunable_blocks"}: the blocks prune would delete now.
  utils::json::Value get_status();

 private:
  Database& db_;
  std::int64_t keep_blocks_;
  std::int64_t keep_treasury_days_;
  const utils::Clock& clock_;
};

}  // namespace tessaron::storage
