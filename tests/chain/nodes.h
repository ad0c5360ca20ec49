// Nodes that share a genesis and trade blocks.
#pragma once

#include "crypto/keys.h"
#include "support/local_chain.h"

namespace tessaron::chain::testing {

// One of several nodes that import each other's blocks: the founder
// produces, no block is in the future; the real DPoS engine or none.
struct Node : test_support::LocalChain {
  explicit Node(const crypto::KeyPair& founder, bool dpos = false)
      : LocalChain(founder, setup(dpos)) {}
  static test_support::LocalChainSetup setup(bool dpos) {
    test_support::LocalChainSetup s = test_support::without_future_bound();
    s.dpos = dpos;
    return s;
  }
};

}  // namespace tessaron::chain::testing
