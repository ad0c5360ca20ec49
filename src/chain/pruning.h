#pragma once

// Pruning of the chain object's own database, on the node's loop (the one
// writer). It never reaches what a reorganisation needs: every block within
// the fork store's maximum depth of the head stays, with its undo record.

#include <cstdint>

#include "chain/blockchain.h"
#include "storage/archiver.h"

namespace tessaron::chain {

// The storage pruner over the chain's database and clock. std::invalid_argument
// when keep_blocks is below the chain's maximum fork depth (or outside the
// pruner's bounds). Afterwards the pruned heights answer no block.
storage::PruneStats prune_chain(
    Blockchain& chain, std::int64_t keep_blocks = storage::DatabasePruner::DEFAULT_KEEP_BLOCKS,
    std::int64_t keep_treasury_days = storage::DatabasePruner::DEFAULT_KEEP_TREASURY_DAYS,
    bool vacuum = true);

}  // namespace tessaron::chain
