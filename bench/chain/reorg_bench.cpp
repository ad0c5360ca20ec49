// A reorganisation beside its floor in the same run: a node holding 10 blocks
// of 1,000 transfers switches to a competing branch of 11 such blocks (the
// 11 add_block calls: 10 stored as candidates, the last undoes the 10 and
// imports the 11 in one commit), against a node at the fork base importing
// the same 11 blocks one by one. Goal: ratio <= 1.5.
//
// TESSARON_BENCH_TRANSFERS sets the transfers per block (default 1,000; the
// smoke run uses fewer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "block_builder.h"
#include "chain/blockchain.h"
#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
using core::Block;
using core::Transaction;
using utils::Bytes;
using Clock = std::chrono::steady_clock;

// Prepares chain folders on disk once, then times the same run of blocks fed to two nodes: one
// already holding a rival branch, one still at the fork base. The base folder comes first, and the
// branches grow on separate copies of it. Each iteration opens new copies, because importing
// changes them; copying, opening and loading stay outside the timed spans.
constexpr int kReplaced = 10;
constexpr double kT0 = protocol::GENESIS_TIMESTAMP;

int transfers() {
  const char* v = std::getenv("TESSARON_BENCH_TRANSFERS");
  // atoi yields 0 for text that is not a number, which the lower bound turns into 1.
  return v ? std::max(1, std::atoi(v)) : 1000;
}

const utils::MapEnvironment& env() {
  static const utils::MapEnvironment e{};
  return e;
}

const utils::ManualClock& chain_clock() {
  static const utils::ManualClock c{kT0};
  return c;
}

// The options hold plain pointers to the environment and clock, hence the function statics behind
// them. The clock stands at genesis time and network_time is constant, so neither follows the wall
// clock.
chain::ChainOptions options() {
  chain::ChainOptions o;
  o.env = &env();
  o.clock = &chain_clock();
  o.network_time = [] { return 4.0e9; };
  return o;
}

crypto::KeyPair founder() { return crypto::KeyPair::from_bytes(Bytes(32, 'F')); }

// The index fills the first two seed bytes, high byte first: 300 gives 1 and 44. Indexes below
// 65,536 therefore get distinct seeds.
crypto::KeyPair sender(int i) {
  Bytes seed(32, 0x5e);
  seed[0] = static_cast<std::uint8_t>(i >> 8);
  seed[1] = static_cast<std::uint8_t>(i);
  return crypto::KeyPair::from_bytes(seed);
}

// The branch number sets the filler byte, so the two branches pay different addresses for the same
// index.
Bytes recipient(int branch, int i) {
  Bytes a(20, static_cast<std::uint8_t>(0xB0 + branch));
  a[18] = static_cast<std::uint8_t>(i >> 8);
  a[19] = static_cast<std::uint8_t>(i);
  return a;
}

struct Scratch {
  // The process id keeps benchmark processes running at the same time out of each other's folders.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tessaron-reorg-bench-" + std::to_string(::getpid()));
  Scratch() { std::filesystem::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& scratch() {
  static const Scratch s;
  return s.path;
}

std::filesystem::path copy_of(const std::filesystem::path& from, const std::string& name) {
  const std::filesystem::path to = scratch() / name;
  // Clears what an earlier iteration left under this name, as a plain copy fails on files that
  // already exist.
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to);
  return to;
}

std::unique_ptr<chain::Blockchain> open(const std::filesystem::path& folder) {
  auto c = std::make_unique<chain::Blockchain>(folder / "tessaron.db", std::nullopt, options());
  c->load_chain();
  return c;
}

Block build(chain::Blockchain& c, std::vector<Transaction> txs, double t) {
  return chain::testing::build_block(c, founder(), std::move(txs), t);
}

// A branch of `count` blocks on the node in `folder`, each with one transfer
// of every sender.
std::vector<Block> branch(const std::filesystem::path& folder, int which, int count) {
  auto c = open(folder);
  const int n = transfers();
  std::vector<crypto::KeyPair> keys;
  for (int i = 0; i < n; ++i) keys.push_back(sender(i));
  std::vector<Block> blocks;
  for (int k = 0; k < count; ++k) {
    const std::int64_t height = c->height() + 1;
    // The branch number shifts the time, so blocks at equal height differ: at height 2, branch 1
    // gets genesis + 25 s and branch 2 genesis + 26 s.
    const double t = kT0 + 12.0 * static_cast<double>(height) + which;
    std::vector<Transaction> txs;
    txs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Each sender sends once per block, so the block index k doubles as its nonce, starting at 0
      // on the fork base.
      Transaction tx(core::TxType::TRANSFER, k, keys[i].public_key_bytes(), recipient(which, i),
                     protocol::BASE_UNIT, protocol::MIN_GAS_PRICE, 21000, {}, {}, t);
      tx.sign(keys[i]);
      txs.push_back(std::move(tx));
    }
    blocks.push_back(build(*c, std::move(txs), t));
    // The block must go into this node before the next is built, since the next height and state
    // follow from it. This also leaves the branch stored in the folder.
    if (!c->add_block(blocks.back())) throw std::runtime_error("branch block refused");
  }
  return blocks;
}

struct Setup {
  std::filesystem::path base;  // the fork base: funded senders, height 1
  std::filesystem::path on_a;  // base + branch A
  std::vector<Block> b;        // branch B, one block longer
};

const Setup& setup() {
  static const Setup s = [] {
    utils::get_logger("chain").set_level(utils::LogLevel::WARNING);
    Setup out;
    out.base = scratch() / "base";
    std::filesystem::create_directories(out.base);
    {
      // The inner scope destroys this node before its folder is copied.
      chain::Blockchain c(out.base / "tessaron.db", std::nullopt, options());
      const crypto::KeyPair f = founder();
      c.initialize(&f);
      for (int i = 0; i < transfers(); ++i) {
        c.state().add_balance(sender(i).address().view(), 1000 * protocol::BASE_UNIT);
      }
      if (!c.add_block(build(c, {}, kT0 + 12.0 + 1))) throw std::runtime_error("base refused");
    }
    out.on_a = copy_of(out.base, "on_a");
    // Only the folder's new contents matter here, so the returned blocks are dropped; for branch B
    // it is the blocks that are kept.
    branch(out.on_a, 1, kReplaced);
    const std::filesystem::path on_b = copy_of(out.base, "on_b");
    out.b = branch(on_b, 2, kReplaced + 1);
    return out;
  }();
  return s;
}

void BM_Reorg10BlocksVsFreshImport(benchmark::State& st) {
  const Setup& s = setup();
  double reorg_total = 0, fresh_total = 0;
  for (auto _ : st) {
    auto z = open(copy_of(s.on_a, "z"));
    const auto t0 = Clock::now();
    bool switched = false;
    // Only the last result counts, as the switch happens on the final block: branch A ends at
    // height 11, B at 12.
    for (const Block& blk : s.b) switched = z->add_block(blk);
    const double reorg = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!switched || z->height() != s.b.back().height()) st.SkipWithError("no switch");
    // Closes this node before the other opens, after its time has been read.
    z.reset();

    auto fresh = open(copy_of(s.base, "fresh"));
    const auto t1 = Clock::now();
    for (const Block& blk : s.b) {
      if (!fresh->add_block(blk)) st.SkipWithError("fresh import refused");
    }
    const double floor = std::chrono::duration<double>(Clock::now() - t1).count();
    fresh.reset();

    // Only the switch is reported as the iteration's time; the fresh import shows up in the
    // counters. Totals of 6 s and 5 s would give a ratio of 1.2.
    st.SetIterationTime(reorg);
    reorg_total += reorg;
    fresh_total += floor;
  }
  st.counters["fresh_ms"] = 1000.0 * fresh_total / static_cast<double>(st.iterations());
  st.counters["ratio"] = reorg_total / fresh_total;  // goal <= 1.5
  st.counters["transfers"] = transfers();
}
BENCHMARK(BM_Reorg10BlocksVsFreshImport)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
