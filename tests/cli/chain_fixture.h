// A chain database written by the chain object as a node writes it: a
// "local" network from the test founder seed, blocks every 12 s of a manual
// clock (next()), transfers between the funded test accounts.
#pragma once

#include <filesystem>

#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/genesis.h"
#include "support/keys.h"
#include "support/local_chain.h"
#include "utils/config.h"

namespace tessaron::cli::testing {

struct ChainWriter : test_support::LocalChain {
  explicit ChainWriter(const std::filesystem::path& db_file)
      : LocalChain(test_support::key_from_text(test_support::kFounderSeed), setup(db_file)) {}
  static test_support::LocalChainSetup setup(const std::filesystem::path& db_file) {
    utils::NodeConfig config(protocol::config_defaults());
    config.network.network_type = "local";
    test_support::LocalChainSetup s;
    s.start = protocol::GENESIS_TIMESTAMP + 0.5;
    s.config = config;
    s.db_file = db_file;
    return s;
  }
};

}  // namespace tessaron::cli::testing
