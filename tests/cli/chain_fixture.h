// A chain database written by the chain object as a node writes it: a
// "local" network from the test founder seed, blocks every 12 s of a manual
// clock, transfers between the funded test accounts.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/genesis.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/config.h"

namespace tessaron::cli::testing {

class ChainWriter {
 public:
  explicit ChainWriter(const std::filesystem::path& db_file)
      : founder_(crypto::KeyPair::from_seed(utils::as_view(test_support::kFounderSeed))) {
    utils::NodeConfig config(protocol::config_defaults());
    config.network.network_type = "local";
    chain::ChainOptions o;
    o.env = &env_;
    o.clock = &clock_;
    o.network_time = [this] { return clock_.wall(); };
    chain_ = std::make_unique<chain::Blockchain>(db_file, config, std::move(o));
    chain_->initialize(&founder_);
  }

  chain::Blockchain& chain() { return *chain_; }
  const crypto::KeyPair& founder() const { return founder_; }
  double now() const { return clock_.wall(); }

  // A signed transfer at the sender's committed nonce plus `ahead`.
  core::Transaction transfer(const crypto::KeyPair& from, utils::ByteView to,
                             const utils::BigInt& value, std::int64_t ahead = 0) {
    core::Transaction tx(core::TxType::TRANSFER, chain_->get_nonce(from.address().view()) + ahead,
                         from.public_key_bytes(), utils::Bytes(to.begin(), to.end()), value,
                         protocol::MIN_GAS_PRICE, protocol::TX_BASE_GAS, {}, {}, clock_.wall());
    tx.sign(from);
    return tx;
  }

  // The next block over the candidates (12 s after the last); throws when
  // it is not imported.
  core::Block add_block(std::vector<core::Transaction> candidates = {}) {
    clock_.advance(12.0);
    core::Block b = chain_->create_block(candidates, founder_);
    if (!chain_->add_block(b)) throw std::runtime_error("block not imported");
    return b;
  }

 private:
  utils::MapEnvironment env_;
  utils::ManualClock clock_{protocol::GENESIS_TIMESTAMP + 0.5};
  crypto::KeyPair founder_;
  std::unique_ptr<chain::Blockchain> chain_;
};

}  // namespace tessaron::cli::testing
