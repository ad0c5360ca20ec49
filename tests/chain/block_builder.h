// The next block over exactly the given transactions (a reward to the key
// first), with the root its execution on the chain's state gives; the state
// is left as it was. For benchmarks and fuzz targets that need valid blocks
// without the AI gate's scoring.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/consensus.h"

namespace tessaron::chain::testing {

inline core::Block build_block(Blockchain& c, const crypto::KeyPair& key,
                               std::vector<core::Transaction> txs, double t) {
  std::shared_ptr<const core::Block> parent = c.head();
  core::BlockHeader h;
  h.set_height(parent->height() + 1);
  h.set_timestamp(t);
  h.set_previous_hash(parent->hash());
  h.set_slot(c.slot_at_time(t));
  h.set_epoch(h.slot() / protocol::SLOTS_PER_EPOCH);
  h.set_gas_limit(Blockchain::next_gas_limit(parent.get()));
  txs.insert(txs.begin(),
             *c.reward_calculator().create_reward_transaction(h.height(), key.address().view(), t));
  core::Block b(std::move(h), std::move(txs));
  const std::int64_t snap = c.state().snapshot();
  BlockEnvironment e;
  e.height = b.height();
  e.validator = key.address();
  e.timestamp = t;
  {
    BlockExecution run = c.executor().begin_block(e);
    for (const core::Transaction& tx : b.transactions) run.execute(tx);
    run.finish();
  }
  const utils::Bytes root = c.state().compute_state_root();
  c.state().revert(snap);
  b.finalize(key, root);
  return b;
}

}  // namespace tessaron::chain::testing
