#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "chain/components.h"
#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"
#include "support/temp_dir.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/numeric.h"

namespace tessaron::test_support {

// A network time past every block a test makes: imports never meet the
// future bound.
inline constexpr double kFarFuture = 4.0e9;

// The time of a block at `height`, `into_slot` seconds into its slot, so that
// two producers of one slot make different blocks.
inline double block_time(std::int64_t height, double into_slot = 1.0) {
  return protocol::GENESIS_TIMESTAMP + static_cast<double>(protocol::BLOCK_TIME * height) +
         into_slot;
}

// What differs between the chains the tests build.
struct LocalChainSetup {
  double start = protocol::GENESIS_TIMESTAMP;  // the manual clock's first reading
  std::optional<double> network_time;          // fixed; unset: the clock's reading
  bool dpos = false;                           // the real DPoS engine, else no engine
  std::optional<utils::NodeConfig> config;     // unset: the chain's defaults
  std::vector<std::pair<chain::Slot, chain::ComponentFactory>> components;
  std::filesystem::path db_file;  // empty: in a temporary folder of its own
  bool genesis = true;            // write the founder's genesis on construction
};

// For nodes that import each other's blocks whatever their clocks say.
inline LocalChainSetup without_future_bound() {
  LocalChainSetup s;
  s.network_time = kFarFuture;
  return s;
}

// A chain object on its own database file and manual clock, whose blocks the
// founder produces through create_block and imports through add_block.
class LocalChain {
 public:
  explicit LocalChain(crypto::KeyPair founder, LocalChainSetup setup = {});
  LocalChain(const LocalChain&) = delete;
  LocalChain& operator=(const LocalChain&) = delete;

  const crypto::KeyPair& founder() const { return founder_; }
  const std::filesystem::path& db_file() const { return db_file_; }
  // The options every chain object of this fixture opens with.
  chain::ChainOptions options();
  // Another chain object on the same file (nothing loaded yet).
  std::unique_ptr<chain::Blockchain> open();
  // Closes the chain and loads it again from its file; throws when it does
  // not load.
  void restart();

  // A signed transaction from `from` at its committed nonce and the minimum
  // gas price, made at `timestamp` (unset: the clock's reading).
  core::Transaction sign(core::TxType type, const crypto::KeyPair& from, utils::ByteView to,
                         const utils::BigInt& value, std::optional<double> timestamp = {},
                         utils::Bytes data = {}, std::int64_t gas = protocol::TX_BASE_GAS);
  core::Transaction transfer(const crypto::KeyPair& from, utils::ByteView to,
                             const utils::BigInt& value, std::optional<double> timestamp = {});
  // A treasury movement from the community wallet, carried by the next
  // block; throws when it is refused.
  void fund(const crypto::KeyPair& who, const utils::BigInt& amount);

  // The founder's next block over the candidates with the clock set to `t`,
  // imported; throws when it is not.
  core::Block produce(std::vector<core::Transaction> candidates, double t);
  // The same after moving the clock one block time on.
  core::Block next(std::vector<core::Transaction> candidates = {});
  // `count` empty blocks on the head, at block_time(height, into_slot).
  std::vector<core::Block> extend(std::int64_t count, double into_slot = 1.0);
  // Imports the blocks in order; throws at the first refused.
  void import(const std::vector<core::Block>& blocks);

 private:
  crypto::KeyPair founder_;
  LocalChainSetup setup_;
  std::optional<TempDir> dir_;
  std::filesystem::path db_file_;
  utils::MapEnvironment env_;  // no stress-test switch

  core::Block make_and_import(std::vector<core::Transaction>& candidates);

 public:
  utils::ManualClock clock;                  // the chain's local time; tests move it
  std::unique_ptr<chain::Blockchain> chain;  // restart() replaces it
};

}  // namespace tessaron::test_support
