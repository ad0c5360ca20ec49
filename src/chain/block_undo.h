#pragma once

// Undo records of the newest blocks: for each, what its execution replaced in
// the world state. A block's record is written in the block's own commit, so
// file and record never disagree; a reorganisation restores them newest
// first to reach the state at the fork base. Records older than the maximum
// fork depth are deleted in the same commit that adds a new one.

#include <cstdint>
#include <optional>

#include "core/state.h"
#include "storage/database.h"
#include "utils/bytes.h"

namespace tessaron::chain {

// The record's bytes: a version byte, then counted entries of
// length-prefixed fields. decode_undo throws std::runtime_error on bytes it
// did not write (a damaged file).
utils::Bytes encode_undo(const core::StateUndo& undo);
core::StateUndo decode_undo(utils::ByteView bytes);

// The table `block_undo` (height, block_hash, undo) of the chain database.
class UndoStore {
 public:
  // Creates the table when absent.
  explicit UndoStore(storage::Database& db);

  // Into this thread's open transaction (the block's); never commits.
  // Replaces the record at the height and deletes those at or below
  // height - keep.
  void put(std::int64_t height, utils::ByteView block_hash, const core::StateUndo& undo,
           std::int64_t keep);
  // The record of the block with this hash at this height; absent when none
  // is kept for it.
  std::optional<core::StateUndo> get(std::int64_t height, utils::ByteView block_hash);
  std::int64_t count();

 private:
  storage::Database& db_;
};

}  // namespace tessaron::chain
