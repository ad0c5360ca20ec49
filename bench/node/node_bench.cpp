// Two comparisons, each against a floor in the same run:
// - catch-up by block sync over a loopback peer link against importing the
//   same blocks straight into a chain object. Goal: the sync reaches at
//   least 0.7x the direct import rate. One producer node with a chain of
//   kBlocks blocks made under a manual clock (12 s per block); each run a
//   fresh node on its own thread and loop dials it and syncs from height -1.
// - a block of test-account transfers relayed from the first to the fifth of
//   five nodes in a line (each on its own thread and loop) against four bare
//   add_block imports of it. Goal: at most 1.3x. Both sides do the same
//   work per import: the four hops are timed from the first node holding
//   the block (its own import is no hop), each floor chain imports a copy
//   rebuilt from the object form (hashes computed again, as a receiver
//   does), and the set-up's writes reach the disk before either clock
//   starts, so no timed commit flushes them. Every database, node's and
//   floor's alike, imported an empty block on the importing connection
//   before the timed one: a connection's first commit into an empty log
//   syncs the log's header and the folder, which a running node paid long
//   before, so neither side is timed with it.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "chain/dpos_engine.h"
#include "core/genesis.h"
#include "node/node.h"
#include "node/registries.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/temp_dir.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
namespace asio = boost::asio;

constexpr int kBlocks = 2000;
const std::string kSeed(32, 'B');

crypto::KeyPair founder() {
  return crypto::KeyPair::from_bytes(utils::Bytes(kSeed.begin(), kSeed.end()));
}

utils::NodeConfig local_config(const std::filesystem::path& dir) {
  utils::NodeConfig c(protocol::config_defaults());
  c.storage.data_dir = dir;
  c.network.network_type = "local";
  c.network.p2p_host = "127.0.0.1";
  c.network.p2p_port = 0;
  c.network.rpc_host = "127.0.0.1";
  c.network.rpc_port = 0;
  c.network.ntp_servers = std::vector<std::string>{};
  c.network.founder_pubkey = founder().public_key_bytes();
  return c;
}

// A node on a thread of its own.
struct Running {
  Running(utils::NodeConfig config, const utils::Clock& clock, const utils::Environment& env,
          bool founder_mode) {
    node::NodeOptions o;
    o.clock = &clock;
    o.env = &env;
    node::NodeTimings& t = o.timings;
    t.sync_check = 1.0;
    t.eager_sync_first = 0.05;
    t.maintenance = t.peer_exchange = t.peer_exchange_local = t.metrics = 1000.0;
    // Discovery reaches the bootstrap list at once and never the loopback seed.
    o.discovery.first_pass_delay = config.network.bootstrap_nodes.empty() ? 1000.0 : 0.0;
    o.discovery.low_peer_interval = 1000.0;
    node = std::make_unique<node::Node>(io, std::move(config), std::move(o));
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    asio::co_spawn(io, node->start(founder_mode), asio::use_future).get();
  }
  ~Running() {
    asio::co_spawn(io, node->stop(), asio::use_future).get();
    io.stop();
    thread.join();
    node.reset();
  }
  asio::io_context io;
  std::unique_ptr<node::Node> node;
  std::thread thread;
};

struct World {
  World()
      : env{{"TESSARON_FOUNDER_SEED", kSeed}},
        clock(protocol::GENESIS_TIMESTAMP + 12.0 * 1000 + 1.0, 1000.0) {
    utils::get_logger("bench");
    utils::set_level(utils::LogLevel::ERROR);
    utils::root_logger().set_level(utils::LogLevel::ERROR);
    // The producer's chain: kBlocks blocks, one per slot of the manual clock.
    chain::ChainOptions o;
    o.clock = &clock;
    o.env = &env;
    chain::Blockchain producer(dir.path() / "producer" / "tessaron.db",
                               local_config(dir.path() / "producer"), std::move(o));
    const crypto::KeyPair key = founder();
    producer.initialize(&key);
    for (int i = 0; i < kBlocks; ++i) {
      std::vector<core::Transaction> none;
      core::Block b = producer.create_block(none, key);
      if (!producer.add_block(b)) throw std::runtime_error("producer refused its own block");
      clock.advance(12.0);
    }
  }
  test_support::TempDir dir;
  utils::MapEnvironment env;
  utils::ManualClock clock;
  int run = 0;
};

World& world() {
  static World w;
  return w;
}

void BM_DirectImport(benchmark::State& state) {
  World& w = world();
  std::vector<core::Block> blocks;
  {
    chain::ChainOptions o;
    o.clock = &w.clock;
    o.env = &w.env;
    chain::Blockchain source(w.dir.path() / "producer" / "tessaron.db",
                             local_config(w.dir.path() / "producer"), std::move(o));
    source.load_chain();
    for (std::int64_t h = 0; h <= kBlocks; ++h) blocks.push_back(*source.get_block(h));
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = w.dir.path() / ("direct" + std::to_string(w.run++));
    chain::ChainOptions o;
    o.clock = &w.clock;
    o.env = &w.env;
    auto chain = std::make_unique<chain::Blockchain>(folder / "tessaron.db", local_config(folder),
                                                     std::move(o));
    state.ResumeTiming();
    for (const core::Block& b : blocks) {
      if (!chain->add_block(b)) state.SkipWithError("direct import refused a block");
    }
    state.PauseTiming();
    chain.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(kBlocks + 1) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SyncFromPeer(benchmark::State& state) {
  World& w = world();
  Running producer(local_config(w.dir.path() / "producer"), w.clock, w.env, true);
  const std::string url = producer.node->server().own_url();
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = w.dir.path() / ("sync" + std::to_string(w.run++));
    utils::NodeConfig c = local_config(folder);
    c.network.bootstrap_nodes = {url};
    state.ResumeTiming();
    {
      Running follower(c, w.clock, w.env, false);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (follower.node->blockchain().height() < kBlocks &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (follower.node->blockchain().height() < kBlocks) state.SkipWithError("sync incomplete");
      state.PauseTiming();
    }
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(kBlocks + 1) * state.iterations(), benchmark::Counter::kIsRate);
}

// ---- relay along a line of five nodes ----

constexpr int kLine = 5;

// A chain folder holding the local genesis, for a node to load.
void make_genesis(const std::filesystem::path& folder, World& w) {
  chain::ChainOptions o;
  o.clock = &w.clock;
  o.env = &w.env;
  chain::Blockchain c(folder / "tessaron.db", local_config(folder), std::move(o));
  const crypto::KeyPair key = founder();
  c.initialize(&key);
}

// An empty block at height 1, and the block at height 2 carrying one
// transfer from each funded test account.
struct RelayBlocks {
  core::Block warm;
  core::Block transfers;
};

RelayBlocks relay_blocks(World& w) {
  const auto folder = w.dir.path() / "relay-maker";
  std::filesystem::remove_all(folder);
  chain::ChainOptions o;
  o.clock = &w.clock;
  o.env = &w.env;
  chain::Blockchain c(folder / "tessaron.db", local_config(folder), std::move(o));
  const crypto::KeyPair key = founder();
  c.initialize(&key);
  std::vector<core::Transaction> none;
  core::Block warm = c.create_block(none, key);
  if (!c.add_block(warm)) throw std::runtime_error("the maker refused its empty block");
  w.clock.advance(12.0);
  std::vector<core::Transaction> txs;
  for (int i = 0; i < core::GENESIS_TEST_ACCOUNT_COUNT; ++i) {
    const crypto::KeyPair sender = core::genesis_test_keypair(i);
    core::Transaction tx(core::TxType::TRANSFER, 0, sender.public_key_bytes(),
                         core::genesis_test_keypair((i + 1) % 10).address().to_bytes(), 1000 + i,
                         1000000000, 21000, {}, {}, w.clock.wall());
    tx.sign(sender);
    txs.push_back(std::move(tx));
  }
  core::Block b = c.create_block(txs, key);
  if (b.tx_count() != txs.size() + 1) throw std::runtime_error("transfers left out of the block");
  return {std::move(warm), std::move(b)};
}

// Flushes the set-up's writes, so the first timed commit on the file system
// does not pay for them.
void settle_disk(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

template <class F>
void on_loop(Running& r, F&& f) {
  asio::post(r.io, asio::use_future(std::forward<F>(f))).get();
}

// Waits until node `i` of the line holds `height`; false at the deadline.
bool reaches(std::vector<std::unique_ptr<Running>>& line, std::size_t i, std::int64_t height,
             std::chrono::steady_clock::time_point deadline) {
  // The poll yields rather than sleeps: a sleeping poll wakes late on a busy
  // core and adds that to the hops.
  while (line[i]->node->blockchain().height() < height) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_RelayLine(benchmark::State& state) {
  World& w = world();
  const RelayBlocks blocks = relay_blocks(w);
  const utils::json::Value warm = blocks.warm.to_dict();
  const utils::json::Value form = blocks.transfers.to_dict();
  const std::int64_t height = blocks.transfers.height();
  double first_import = 0.0, later_hops = 0.0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Running>> line;
    for (int i = 0; i < kLine; ++i) {
      const auto folder = w.dir.path() / ("line" + std::to_string(w.run++));
      make_genesis(folder, w);
      line.push_back(std::make_unique<Running>(local_config(folder), w.clock, w.env, false));
    }
    for (int i = 1; i < kLine; ++i) {
      const std::string url = line[i - 1]->node->server().own_url();
      const bool ok = asio::co_spawn(line[i]->io, line[i]->node->server().connect_to_peer(url),
                                     asio::use_future)
                          .get();
      if (!ok) state.SkipWithError("a link of the line failed");
    }
    // The empty block goes down the line first, untimed.
    on_loop(*line.front(), [&] { line.front()->node->handle_new_block(warm, "bench000bench000"); });
    const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (!reaches(line, i, height - 1, warm_deadline)) {
        state.SkipWithError("the empty block did not reach the end");
      }
    }
    // The greetings after each handshake and the heads announced after the
    // empty block are answered before the timed block comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    settle_disk(w.dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    on_loop(*line.front(), [&] { line.front()->node->handle_new_block(form, "bench000bench000"); });
    const auto deadline = t0 + std::chrono::seconds(60);
    // When each node of the line has the block.
    std::vector<std::chrono::steady_clock::time_point> reached(kLine);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (!reaches(line, i, height, deadline)) {
        state.SkipWithError("the block did not reach the end");
        break;
      }
      reached[i] = std::chrono::steady_clock::now();
    }
    const double hops = std::chrono::duration<double>(reached[kLine - 1] - reached[0]).count();
    state.SetIterationTime(hops);
    first_import += std::chrono::duration<double>(reached[0] - t0).count();
    later_hops += hops / (kLine - 1);
    line.clear();
  }
  // The first node's import (not timed), and each later hop (receive,
  // import, relay).
  const double n = static_cast<double>(state.iterations());
  state.counters["first_import_ms"] = first_import / n * 1e3;
  state.counters["hop_ms"] = later_hops / n * 1e3;
}

// The floor: the same block imported into four chains, one after another,
// each from its own copy rebuilt from the object form, after the same empty
// block the nodes imported first.
void BM_FourImports(benchmark::State& state) {
  World& w = world();
  const RelayBlocks blocks = relay_blocks(w);
  const utils::json::Value warm = blocks.warm.to_dict();
  const utils::json::Value form = blocks.transfers.to_dict();
  double per_import = 0.0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<chain::Blockchain>> chains;
    std::vector<core::Block> copies;
    for (int i = 0; i < kLine - 1; ++i) {
      const auto folder = w.dir.path() / ("floor" + std::to_string(w.run++));
      make_genesis(folder, w);
      // Built as a node builds its chain: the same engine and registries,
      // so the same rules, hooks and tables.
      chain::ChainOptions o;
      o.clock = &w.clock;
      o.env = &w.env;
      o.consensus_factory = chain::dpos_consensus_factory(w.clock);
      o.components = node::registry_factories();
      chains.push_back(std::make_unique<chain::Blockchain>(folder / "tessaron.db",
                                                           local_config(folder), std::move(o)));
      chains.back()->load_chain();
      if (!chains.back()->add_block(core::Block::from_dict(warm))) {
        state.SkipWithError("a bare import refused the empty block");
      }
      copies.push_back(core::Block::from_dict(form));
    }
    settle_disk(w.dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLine - 1; ++i) {
      if (!chains[i]->add_block(copies[i])) state.SkipWithError("a bare import refused the block");
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    per_import += s / (kLine - 1);
  }
  state.counters["import_ms"] = per_import / static_cast<double>(state.iterations()) * 1e3;
}

BENCHMARK(BM_DirectImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SyncFromPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Ten of each steady the ratio.
BENCHMARK(BM_FourImports)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_RelayLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
