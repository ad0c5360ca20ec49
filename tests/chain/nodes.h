// Nodes that share a genesis and trade blocks.
#pragma once

#include "crypto/keys.h"
#include "support/local_chain.h"

namespace tessaron::chain::testing {

enum class Engine { None, Dpos };

// One of several nodes that import each other's blocks: the founder
// produces, no block is in the future.
struct Node : test_support::LocalChain {
  explicit Node(const crypto::KeyPair& founder, Engine engine = Engine::None)
      : LocalChain(founder, setup(engine)) {}
  static test_support::LocalChainSetup setup(Engine engine) {
    test_support::LocalChainSetup s = test_support::without_future_bound();
    s.dpos = engine == Engine::Dpos;
    return s;
  }
};

}  // namespace tessaron::chain::testing
