#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/transaction.h"
#include "storage/database.h"

namespace tessaron::storage {

// Blocks and their transactions in the chain database. Records are rebuilt
// only from the stored object forms; hashes are recomputed, never read.
class ChainDB {
 public:
  explicit ChainDB(Database& db) : db_(db) {}

  Database& db() { return db_; }

  // Writes the block row and one row per transaction. Storing a different
  // block at an occupied height removes the replaced block's transaction
  // rows. With commit, in a WriteTransaction of its own (std::logic_error
  // when this thread has a transaction open), so an error leaves no row.
  // Without, into this thread's open transaction (one opens when none is):
  // the caller holds a WriteTransaction for the whole block's rows and state
  // and ends it; storage never rolls back a transaction it did not open.
  void put_block(const core::Block& block, bool commit = true);
  // One transaction row, into this thread's transaction; never commits.
  void put_transaction(const core::Transaction& tx, utils::ByteView block_hash,
                       std::int64_t block_height, std::int64_t index);

  std::optional<core::Block> get_block_by_height(std::int64_t height);
  std::optional<core::Block> get_block_by_hash(utils::ByteView block_hash);
  std::optional<core::Transaction> get_transaction(utils::ByteView tx_hash);
  std::vector<core::Transaction> get_transactions_by_block_height(std::int64_t height);
  // Sender is the 32-byte public key, newest transaction timestamp first.
  std::vector<core::Transaction> get_transactions_by_sender(utils::ByteView sender,
                                                            std::int64_t limit = 50);
  std::vector<core::Block> get_latest_blocks(std::int64_t count = 10);
  std::int64_t get_chain_height() { return db_.get_chain_height(); }
  bool block_exists(std::int64_t height);
  // (height, transaction count) of the stored blocks from `from` to `to`,
  // ascending, from the block rows alone (no transaction is read).
  std::vector<std::pair<std::int64_t, std::int64_t>> get_tx_counts(std::int64_t from,
                                                                   std::int64_t to);
  // Transactions of the blocks stored from `from` to `to` whose sender
  // address or recipient is `address_hex` (the columns' lower-case hex, no
  // "0x"), each with its height, in block order: every such row from the
  // lowest height among the newest `newest` of them up (a transaction to
  // oneself comes once). Both sides are read through their (address,
  // height, index) indexes and only as far as needed; nothing for newest <= 0.
  // Rows of a block no longer stored at their height are left out. Reads
  // only, so a read-only open (the tool's) may call it.
  std::vector<std::pair<std::int64_t, core::Transaction>> transactions_touching(
      std::string_view address_hex, std::int64_t from, std::int64_t to, std::int64_t newest);

 private:
  void write_block(const core::Block& block);
  std::vector<core::Transaction> transactions_of(const std::string& block_hash_hex);
  core::Block block_from_row(const Row& row);

  Database& db_;
};

}  // namespace tessaron::storage
