#pragma once

// The chain database opened by the tool while a node may be writing it:
// read-only (nothing is created, migrated or checkpointed, the file is never
// changed), one read transaction for the whole command, so every answer
// comes from one committed head. Head, accounts and blocks are read by key;
// the world state is never loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/bytes.h"

namespace tessaron::cli {

class OfflineChain {
 public:
  // Throws when the file does not open as a chain database.
  explicit OfflineChain(const std::filesystem::path& db_file);
  ~OfflineChain();
  OfflineChain(const OfflineChain&) = delete;
  OfflineChain& operator=(const OfflineChain&) = delete;

  // The highest stored block's height, -1 without a block.
  std::int64_t height() const { return height_; }
  std::optional<core::Block> block(std::int64_t height);
  // Absent for an address without an account.
  std::optional<core::Account> account(utils::ByteView address);

  struct Placed {
    core::Transaction tx;
    std::int64_t height = 0;
  };
  // Transactions of the blocks from..to whose recipient or sender address
  // is `address`, in height then block order: at least the newest `newest`
  // of them (newest by height, then block order within a height).
  std::vector<Placed> transactions_touching(utils::ByteView address, std::int64_t from,
                                            std::int64_t to, std::int64_t newest);

  storage::Database& db() { return db_; }

 private:
  storage::Database db_;
  storage::ChainDB chain_db_;
  storage::StateDB state_db_;
  std::int64_t height_ = -1;
  bool has_sender_address_ = false;
};

}  // namespace tessaron::cli
