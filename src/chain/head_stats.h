#pragma once

// The committed head's state statistics kept in the chain database, staged
// in the commit of every block that becomes the head (genesis, import,
// reorganisation): a reader of the file reports the account count and the
// total supply without loading or summing the state.

#include <cstdint>
#include <optional>

#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::storage {
class Database;
}

namespace tessaron::chain {

class HeadStatsStore {
 public:
  // Creates its table unless the database is opened read-only.
  explicit HeadStatsStore(storage::Database& db);

  // Replaces the kept row inside the caller's transaction.
  void put(std::int64_t height, utils::ByteView block_hash, const utils::json::Value& state_stats);
  // The kept statistics when they are this head's; absent for a file
  // written before they were kept (no table, or a row of another head).
  std::optional<utils::json::Value> get(std::int64_t height, utils::ByteView block_hash);

 private:
  storage::Database& db_;
};

}  // namespace tessaron::chain
