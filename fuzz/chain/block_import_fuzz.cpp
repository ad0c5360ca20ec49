// Blocks from bytes through the chain object's import: a valid next block
// (of 4 or of 10 transactions), a competing block at the head and the tip of
// a longer fork, their text mutated by the input. add_block answers true
// only with the state at the header's root and the head moved; a false
// answer leaves the state root, the head and every row as they were.
//
// Input: byte 0 picks the base block (the next block, 3', 4', or a next
// block of 10 transactions, which the import checks on its pool); then edits
// of 3 bytes each (position high, position low, new byte) on its JSON text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "block_builder.h"
#include "chain/blockchain.h"
#include "core/block.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "storage/database.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/json.h"
#include "utils/logging.h"

using namespace tessaron;
using core::Block;
using core::Transaction;
using utils::Bytes;

namespace {

constexpr double kT0 = protocol::GENESIS_TIMESTAMP;

const utils::MapEnvironment& env() {
  static const utils::MapEnvironment e{};
  return e;
}

const utils::ManualClock& clock() {
  static const utils::ManualClock c{kT0};
  return c;
}

chain::ChainOptions options() {
  chain::ChainOptions o;
  o.env = &env();
  o.clock = &clock();
  o.network_time = [] { return 4.0e9; };
  return o;
}

crypto::KeyPair founder() { return crypto::KeyPair::from_bytes(Bytes(32, 'F')); }
crypto::KeyPair sender(std::uint8_t i) { return crypto::KeyPair::from_bytes(Bytes(32, i)); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

Block build(chain::Blockchain& c, std::vector<Transaction> txs, double t) {
  return chain::testing::build_block(c, founder(), std::move(txs), t);
}

// Enough senders for a block the import checks on its pool.
constexpr std::uint8_t kSenders = 9;

std::vector<Transaction> transfers(chain::Blockchain& c, int branch, double t,
                                   std::uint8_t count = 3) {
  std::vector<Transaction> txs;
  for (std::uint8_t i = 1; i <= count; ++i) {
    const crypto::KeyPair k = sender(i);
    Transaction tx(core::TxType::TRANSFER, c.state().get_nonce(k.address().view()),
                   k.public_key_bytes(), Bytes(20, static_cast<std::uint8_t>(0x40 + branch + i)),
                   protocol::BASE_UNIT * (branch + 1), protocol::MIN_GAS_PRICE, 21000, {}, {}, t);
    tx.sign(k);
    txs.push_back(std::move(tx));
  }
  return txs;
}

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tessaron-import-fuzz-" + std::to_string(::getpid()));
  std::filesystem::path prepared = dir / "prepared";
  std::filesystem::path live = dir / "live";
  std::unique_ptr<chain::Blockchain> chain;
  std::vector<std::string> bases;  // JSON texts of the base blocks

  World() {
    utils::get_logger("chain").set_level(utils::LogLevel::CRITICAL);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(prepared);
    std::vector<Block> fork;
    {
      // Heights 1-3 stored; a competing 3' and 4' over block 2.
      chain::Blockchain c((prepared / "tessaron.db").string(), std::nullopt, options());
      const crypto::KeyPair f = founder();
      c.initialize(&f);
      for (std::uint8_t i = 1; i <= kSenders; ++i) {
        c.state().add_balance(sender(i).address().view(), 100 * protocol::BASE_UNIT);
      }
      if (!c.add_block(build(c, {}, kT0 + 13.0))) fail("setup block 1");
      if (!c.add_block(build(c, transfers(c, 0, kT0 + 25.0), kT0 + 25.0))) fail("setup block 2");
      const std::filesystem::path side = dir / "side";
      std::filesystem::copy(prepared, side);
      Block three = build(c, transfers(c, 0, kT0 + 37.0), kT0 + 37.0);
      if (!c.add_block(three)) fail("setup block 3");
      bases.push_back(utils::json::to_json_compact(
          build(c, transfers(c, 0, kT0 + 49.0), kT0 + 49.0).to_dict()));
      // The same height with a transfer from every sender: its signatures are
      // verified on the pool while the block executes.
      pooled = utils::json::to_json_compact(
          build(c, transfers(c, 2, kT0 + 49.0, kSenders), kT0 + 49.0).to_dict());

      chain::Blockchain s((side / "tessaron.db").string(), std::nullopt, options());
      s.load_chain();
      for (double t : {kT0 + 38.0, kT0 + 50.0}) {
        fork.push_back(build(s, transfers(s, 1, t), t));
        if (!s.add_block(fork.back())) fail("setup fork block");
      }
    }
    // The competing 3' goes into the corpus alone; 4' completes the fork
    // with 3' offered first.
    bases.push_back(utils::json::to_json_compact(fork[0].to_dict()));
    bases.push_back(utils::json::to_json_compact(fork[1].to_dict()));
    bases.push_back(pooled);
    fork_first = fork[0];
    reset();
  }
  ~World() {
    chain.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void reset() {
    chain.reset();
    std::filesystem::remove_all(live);
    std::filesystem::copy(prepared, live);
    chain = std::make_unique<chain::Blockchain>((live / "tessaron.db").string(), std::nullopt,
                                                options());
    chain->load_chain();
  }

  Block fork_first;
  std::string pooled;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  const std::size_t pick = data[0] % w.bases.size();
  std::string text = w.bases[pick];
  for (std::size_t i = 1; i + 2 < size; i += 3) {
    const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % text.size();
    text[at] = static_cast<char>(data[i + 2]);
  }
  std::optional<Block> block;
  try {
    block = Block::from_dict(utils::json::from_json(text));
  } catch (const std::exception&) {
    return 0;  // not a block: the reader's refusal
  }

  chain::Blockchain& c = *w.chain;
  if (pick == 2) (void)c.add_block(w.fork_first);  // the fork's first block, as a peer sends it
  const Bytes root = c.state().compute_state_root();
  const std::int64_t height = c.height();
  const Bytes head = c.head()->hash();
  const std::int64_t txs = c.db().get_tx_count();
  const std::int64_t accounts = c.db().get_account_count();

  bool taken = false;
  try {
    taken = c.add_block(*block);
  } catch (const std::exception& e) {
    fail(std::string("add_block threw: ") + e.what());
  }
  if (taken) {
    if (c.state().compute_state_root() != c.head()->header.state_root()) fail("root mismatch");
    if (c.height() <= height || c.head()->hash() == head) fail("head did not move");
    w.reset();
    return 0;
  }
  if (c.state().compute_state_root() != root) fail("a refused block changed the state");
  if (c.height() != height || c.head()->hash() != head) fail("a refused block moved the head");
  if (c.db().get_tx_count() != txs || c.db().get_account_count() != accounts) {
    fail("a refused block changed rows");
  }
  if (c.db().in_transaction()) fail("a refused block left a transaction open");
  if (c.fork_manager().size() > 16) w.reset();  // keep runs independent
  return 0;
}
