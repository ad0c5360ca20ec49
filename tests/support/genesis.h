#pragma once

#include <string_view>

#include "core/genesis.h"
#include "core/state.h"
#include "crypto/keys.h"

namespace tessaron::test_support {

// The founder seed the fixtures use (32 printable characters, as the founder
// seed rules want).
inline constexpr std::string_view kFounderSeed = "tessaron-test-founder-seed-00001";

// A "local" network's canonical genesis with its ten funded test accounts, and
// the world state holding its allocations (its root is the genesis state root).
struct FundedGenesis {
  crypto::KeyPair founder;
  core::CanonicalGenesis genesis;
  core::StateManager state;
};
FundedGenesis funded_local_genesis(std::string_view founder_seed = kFounderSeed);

// Funded test account i (0..9) of a local genesis.
const crypto::KeyPair& funded_key(int index);

}  // namespace tessaron::test_support
