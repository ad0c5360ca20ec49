/*
 * Stores the statistics of one block as JSON in a single-row table, and hands them back only to a
 * caller who names that block by height and hash.
 */
#include "chain/head_stats.h"

#include "storage/database.h"

namespace tessaron::chain {

namespace json = utils::json;

HeadStatsStore::HeadStatsStore(storage::Database& db) : db_(db) {
  if (db_.read_only()) return;
  // The CHECK on id allows no second row, which lets put replace the row without deleting first.
  db_.execute(
      "CREATE TABLE IF NOT EXISTS head_state_stats (id INTEGER PRIMARY KEY CHECK (id = 0), "
      "height INTEGER NOT NULL, block_hash TEXT NOT NULL, stats_json TEXT NOT NULL)");
}

void HeadStatsStore::put(std::int64_t height, utils::ByteView block_hash,
                         const json::Value& state_stats) {
  db_.execute(
      "INSERT OR REPLACE INTO head_state_stats (id, height, block_hash, stats_json) "
      "VALUES (0, ?, ?, ?)",
      {height, utils::to_hex(block_hash), json::to_json_compact(state_stats)});
}

std::optional<json::Value> HeadStatsStore::get(std::int64_t height, utils::ByteView block_hash) {
  storage::Rows rows;
  try {
    rows = db_.execute("SELECT height, block_hash, stats_json FROM head_state_stats WHERE id = 0");
  } catch (const storage::SqliteError&) {
    return std::nullopt;  // a file from before the table
  }
  // Height alone is not enough: after a reorganisation another block can stand at the same height.
  if (rows.empty() || rows[0].integer("height") != height ||
      rows[0].text("block_hash") != utils::to_hex(block_hash)) {
    return std::nullopt;
  }
  json::Value stats = json::from_json(rows[0].text("stats_json"));
  if (!stats.is_object()) return std::nullopt;
  return stats;
}

}  // namespace tessaron::chain
