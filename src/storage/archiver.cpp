/*
 * Deletes old rows from the chain database and reports how many blocks a run would remove. The
 * constructor fixes the retention limits; prune() then reads the chain height, deletes from four
 * tables in one write transaction, and may compact the database afterwards. Blocks, transactions
 * and quarantine entries are judged by height, treasury entries by wall-clock age. get_status()
 * applies the same block rule without deleting, so the two conditions must change together.
 */
#include "storage/archiver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "utils/logging.h"

namespace tessaron::storage {

namespace {

utils::Logger& archiver_logger() { return utils::get_logger("tessaron.storage.archiver"); }

// The query must name its count column n, since the value is read by that name. No row counts as
// zero.
std::int64_t archive_count_of(Database& db, std::string_view sql) {
  Rows rows = db.execute(sql);
  return rows.empty() ? 0 : rows[0].integer("n");
}

}  // namespace

utils::json::Value PruneStats::to_dict() const {
  utils::json::Object o;
  o.set("blocks_pruned", blocks_pruned);
  o.set("transactions_pruned", transactions_pruned);
  o.set("quarantine_pruned", quarantine_pruned);
  o.set("treasury_pruned", treasury_pruned);
  // Rounds to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
  o.set("duration_ms", std::round(duration_ms * 100.0) / 100.0);
  return utils::json::Value(std::move(o));
}

DatabasePruner::DatabasePruner(Database& db, std::int64_t keep_blocks,
                               std::int64_t keep_treasury_days, const utils::Clock& clock)
    : db_(db), keep_blocks_(keep_blocks), keep_treasury_days_(keep_treasury_days), clock_(clock) {
  // Limits out of range throw instead of being adjusted. The cutoff in prune() relies on this
  // minimum to stay below the head.
  if (keep_blocks < MIN_KEEP_BLOCKS) {
    throw std::invalid_argument("keep_blocks must be at least " + std::to_string(MIN_KEEP_BLOCKS) +
                                ", got " + std::to_string(keep_blocks));
  }
  // Zero days is allowed and makes every treasury entry with a timestamp before the moment of
  // pruning deletable.
  if (keep_treasury_days < 0 || keep_treasury_days > MAX_KEEP_TREASURY_DAYS) {
    throw std::invalid_argument("keep_treasury_days must be within 0.." +
                                std::to_string(MAX_KEEP_TREASURY_DAYS) + ", got " +
                                std::to_string(keep_treasury_days));
  }
}

PruneStats DatabasePruner::prune(bool vacuum) {
  // Durations use the monotonic clock, so a change of the system time cannot distort them; the
  // treasury age below needs the wall clock, because it is compared with stored timestamps.
  const double start = clock_.monotonic();
  PruneStats stats;
  const std::int64_t height = db_.get_chain_height();
  // A negative height means there are no blocks. The return comes before any delete, so old
  // treasury and quarantine rows stay as well.
  if (height < 0) {
    archiver_logger().debug("No blocks to prune");
    return stats;
  }
  {
    // The inner scope ends the transaction before the VACUUM below, which cannot run inside an
    // open one. The deletes of all four tables are committed together.
    WriteTransaction txn(db_);
    Connection& c = db_.connection();
    // keep_blocks >= MIN_KEEP_BLOCKS, so this never reaches the head.
    const std::int64_t cutoff = height - keep_blocks_;
    // Heights 1 to cutoff - 1 are deleted, so a cutoff of 1 or less leaves nothing to do. With
    // keep_blocks K and height K + 50 the cutoff is 50: heights 1 to 49 go, and 50 to K + 50 stay,
    // which is K + 1 blocks.
    if (cutoff > 1) {
      // Height 0 stays: the chain loads from its genesis.
      db_.execute("DELETE FROM transactions WHERE block_height < ? AND block_height > 0", {cutoff});
      // changes() reports the latest delete only, so each count must be read before the next
      // statement runs.
      stats.transactions_pruned = c.changes();
      if (stats.transactions_pruned > 0) {
        archiver_logger().debug(utils::strprintf("Pruned %lld transactions below height %lld",
                                                 static_cast<long long>(stats.transactions_pruned),
                                                 static_cast<long long>(cutoff)));
      }
      db_.execute("DELETE FROM blocks WHERE height < ? AND height > 0", {cutoff});
      stats.blocks_pruned = c.changes();
      if (stats.blocks_pruned > 0) {
        archiver_logger().debug(utils::strprintf("Pruned %lld blocks below height %lld",
                                                 static_cast<long long>(stats.blocks_pruned),
                                                 static_cast<long long>(cutoff)));
      }
    }
    // Runs whatever the cutoff is. An entry whose status is still 'quarantined' is kept however
    // old it is; only the others are removed by height.
    db_.execute(
        "DELETE FROM quarantine_pool WHERE status != 'quarantined' AND quarantined_at_block < ?",
        {cutoff});
    stats.quarantine_pruned = c.changes();
    if (stats.quarantine_pruned > 0) {
      archiver_logger().debug(utils::strprintf("Pruned %lld resolved quarantine entries",
                                               static_cast<long long>(stats.quarantine_pruned)));
    }
    // The age limit is turned into seconds: 30 days are 2,592,000 seconds before now.
    const double oldest = clock_.wall() - static_cast<double>(keep_treasury_days_) * 86400.0;
    db_.execute("DELETE FROM treasury WHERE timestamp < ?", {oldest});
    stats.treasury_pruned = c.changes();
    if (stats.treasury_pruned > 0) {
      archiver_logger().debug(utils::strprintf("Pruned %lld treasury entries older than %lld days",
                                               static_cast<long long>(stats.treasury_pruned),
                                               static_cast<long long>(keep_treasury_days_)));
    }
    txn.commit();
  }
  // Compacting depends on deleted blocks or transactions; a run that removed only quarantine or
  // treasury rows skips it.
  if (vacuum && stats.blocks_pruned + stats.transactions_pruned > 0) {
    try {
      db_.connection().exec("VACUUM");
      archiver_logger().debug("VACUUM completed");
    } catch (const std::exception& e) {
      // The deletes are already committed, so a failed VACUUM leaves the counts correct and is
      // only logged.
      archiver_logger().debug(utils::strprintf("VACUUM skipped: %s", e.what()));
    }
  }
  // Taken after the VACUUM, so its time is part of the reported duration.
  stats.duration_ms = (clock_.monotonic() - start) * 1000.0;
  archiver_logger().info(
      utils::strprintf("Prune complete: %lld blocks, %lld txs, %lld quarantine, "
                       "%lld treasury (%.0f ms)",
                       static_cast<long long>(stats.blocks_pruned),
                       static_cast<long long>(stats.transactions_pruned),
                       static_cast<long long>(stats.quarantine_pruned),
                       static_cast<long long>(stats.treasury_pruned), stats.duration_ms));
  return stats;
}

// Needs no separate test for a small cutoff: on a short or empty chain height - keep_blocks is 1
// or less, and no height lies above 0 and below that, so the prunable count is 0.
utils::json::Value DatabasePruner::get_status() {
  const std::int64_t height = db_.get_chain_height();
  // What prune would delete now: genesis and the newest keep_blocks + 1 stay.
  Rows prunable = db_.execute("SELECT COUNT(*) AS n FROM blocks WHERE height > 0 AND height < ?",
                              {height - keep_blocks_});
  utils::json::Object o;
  o.set("chain_height", height);
  // These totals cover the whole tables, genesis and retained rows included, so they are not what
  // prune() would remove.
  o.set("block_count", archive_count_of(db_, "SELECT COUNT(*) AS n FROM blocks"));
  o.set("transaction_count", archive_count_of(db_, "SELECT COUNT(*) AS n FROM transactions"));
  o.set("quarantine_count", archive_count_of(db_, "SELECT COUNT(*) AS n FROM quarantine_pool"));
  o.set("keep_blocks", keep_blocks_);
  o.set("prunable_blocks", prunable.empty() ? 0 : prunable[0].integer("n"));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::storage
