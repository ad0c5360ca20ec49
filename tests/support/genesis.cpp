/*
 * Builds the funded genesis, its world state and the test account keys that other tests start
 * from.
 */
#include "support/genesis.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/config.h"

namespace tessaron::test_support {

FundedGenesis funded_local_genesis(std::string_view founder_seed) {
  const utils::MapEnvironment env;  // no stress-test switch: "local" alone funds them
  crypto::KeyPair founder = crypto::KeyPair::from_seed(utils::as_view(founder_seed));
  core::CanonicalGenesis genesis = core::get_canonical_genesis(founder, "local", env);
  core::StateManager state;
  for (const auto& [address, account] : genesis.allocations) state.set_account(address, account);
  // Recomputes the root from the allocations, so a mismatch stops here and not as a puzzling
  // failure in a later test.
  if (state.compute_state_root() != genesis.block.header.state_root()) {
    throw std::logic_error("funded genesis: the world state disagrees with the genesis root");
  }
  return FundedGenesis{std::move(founder), std::move(genesis), std::move(state)};
}

const crypto::KeyPair& funded_key(int index) {
  // Derived once, on the first call; the vector never changes afterwards, so returned references
  // stay valid until the program ends.
  static const std::vector<crypto::KeyPair> keys = [] {
    std::vector<crypto::KeyPair> k;
    for (int i = 0; i < core::GENESIS_TEST_ACCOUNT_COUNT; ++i)
      k.push_back(core::genesis_test_keypair(i));
    return k;
  }();
  // Checked before the cast below, which would turn -1 into a huge index.
  if (index < 0 || index >= core::GENESIS_TEST_ACCOUNT_COUNT) {
    throw std::invalid_argument("no funded test account " + std::to_string(index));
  }
  return keys[static_cast<std::size_t>(index)];
}

}  // namespace tessaron::test_support
