#include "chain/pruning.h"

#include <stdexcept>
#include <string>

#include "storage/database.h"

namespace tessaron::chain {

static_assert(ForkManager::kDefaultMaxForkDepth <= storage::DatabasePruner::MIN_KEEP_BLOCKS,
              "the pruner's floor must cover the deepest reorganisation");

storage::PruneStats prune_chain(Blockchain& chain, std::int64_t keep_blocks,
                                std::int64_t keep_treasury_days, bool vacuum) {
  // A fork of the maximum depth joins the block just below it: that one and
  // every block above it stay.
  const std::int64_t depth = chain.fork_manager().max_fork_depth();
  if (keep_blocks < depth) {
    throw std::invalid_argument("keep_blocks must be at least the maximum fork depth " +
                                std::to_string(depth) + ", got " + std::to_string(keep_blocks));
  }
  storage::DatabasePruner pruner(chain.db(), keep_blocks, keep_treasury_days, chain.clock());
  return pruner.prune(vacuum);
}

}  // namespace tessaron::chain
