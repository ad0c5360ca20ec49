#pragma once

// The validator registry changes (STAKE, UNSTAKE) of committed blocks, kept
// for the whole chain: a stored chain's registry is the genesis founder's
// with every block's changes replayed in height order. A block's row is
// written in its own commit and replaced by a reorganisation's; the pruner,
// which deletes old blocks, leaves this table alone.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "chain/executor.h"
#include "core/timestamp.h"
#include "storage/database.h"
#include "utils/bytes.h"

namespace tessaron::chain {

// A version byte, then counted entries: kind, public key, amount as decimal
// text. decode_registry_changes throws std::runtime_error on bytes it did not
// write (a damaged file).
utils::Bytes encode_registry_changes(std::span<const RegistryChange> changes);
std::vector<RegistryChange> decode_registry_changes(utils::ByteView bytes);

struct BlockRegistryChanges {
  std::int64_t height = 0;
  utils::Bytes block_hash;
  core::Timestamp block_time;
  std::vector<RegistryChange> changes;
};

// The table `block_registry_changes` (height, block_hash, block_time,
// changes) of the chain database; a row only for blocks with changes.
class RegistryChangeStore {
 public:
  // Creates the table unless the database is opened read-only.
  explicit RegistryChangeStore(storage::Database& db);

  // Into this thread's open transaction (the block's); never commits. An
  // empty list writes nothing.
  void put(std::int64_t height, utils::ByteView block_hash, core::Timestamp block_time,
           std::span<const RegistryChange> changes);
  // Rows at or above the height (the blocks a reorganisation replaces).
  void erase_from(std::int64_t height);
  // Every row at or below the height, ascending; none from a file written
  // before the table existed.
  std::vector<BlockRegistryChanges> up_to(std::int64_t height);

 private:
  storage::Database& db_;
};

// What the newest blocks' changes did to the registry, for a
// reorganisation to take back; blocks deeper than `depth` below the newest
// are forgotten.
class AppliedRegistryLog {
 public:
  explicit AppliedRegistryLog(std::int64_t depth) : depth_(depth) {}

  void record(std::int64_t height, utils::ByteView block_hash,
              std::vector<AppliedRegistryChange> applied);
  // The block's entry, taken out of the log; empty when it changed nothing.
  std::vector<AppliedRegistryChange> take(std::int64_t height, utils::ByteView block_hash);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t height;
    utils::Bytes block_hash;
    std::vector<AppliedRegistryChange> applied;
  };
  std::int64_t depth_;
  std::deque<Entry> entries_;  // ascending height
};

}  // namespace tessaron::chain
