// Block checks and execution beside their floor, 1,000 bare libsodium
// verifies measured in the same iterations: the rules and execution of a
// block of 1,000 transfers (goal <= 1.5x), of 1,000 counter-contract calls
// (<= 1.75x), of a block whose signatures a cache already holds (<= 0.5x),
// and the transfer block with 10,000 NVNs beside it without (<= 1.2x).
//
// Each figure covers what import does in memory: the rule checks (hashes
// and signatures included), execution on a snapshot and the state root; the
// database commit and the hooks belong to block import and are measured
// there. Times are the thread's CPU time. TESSARON_BENCH_ACCOUNTS sets the
// accounts in the state (default 1,000,000; the smoke run uses fewer).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chain/executor.h"
#include "chain/rewards.h"
#include "chain/signature_cache.h"
#include "chain/validation.h"
#include "core/block.h"
#include "core/genesis.h"
#include "core/state.h"
#include "core/trie.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/types.h"
#include "protocol/amounts.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
using utils::BigInt;
using utils::Bytes;

// This thread's CPU time, in seconds: on a shared machine the wall clock also
// counts the time other processes held the core (everything timed here runs
// on the calling thread).
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kTxs = 1000;
constexpr int kNvns = 10000;

std::uint32_t account_count() {
  const char* v = std::getenv("TESSARON_BENCH_ACCOUNTS");
  return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 1000000;
}

Bytes filler_address(std::uint32_t i) {
  Bytes a(20, 0);
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) a[b] = static_cast<std::uint8_t>(x >> (8 * b));
  for (int b = 0; b < 4; ++b) a[16 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return a;
}

Bytes seed_of(std::uint32_t i) {
  Bytes s(32, 0x5a);
  for (int b = 0; b < 4; ++b) s[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return s;
}

// A world of `accounts` accounts with 1,000 funded senders and the blocks the
// benchmarks import, built once.
struct World {
  core::StateManager state;
  std::vector<crypto::KeyPair> senders;
  crypto::KeyPair proposer = crypto::KeyPair::from_bytes(Bytes(32, 0x41));
  core::Block parent;
  core::Block transfers;
  core::Block calls;
  std::vector<crypto::Address> nvns;
  Bytes counter = Bytes(20, 0xc1);

  World() {
    utils::get_logger("chain").set_level(utils::LogLevel::WARNING);
    const std::uint32_t n = account_count();
    for (std::uint32_t i = 0; i < n; ++i) state.add_balance(filler_address(i), 1000000 + i);
    for (int i = 0; i < kTxs; ++i) {
      senders.push_back(crypto::KeyPair::from_bytes(seed_of(static_cast<std::uint32_t>(i))));
      state.add_balance(senders.back().address(), 1000 * protocol::BASE_UNIT);
    }
    for (int i = 0; i < kNvns; ++i) {
      nvns.push_back(*crypto::Address::from_bytes(
          filler_address(static_cast<std::uint32_t>((i * 7919u + 13u) % n))));
    }
    state.deploy_contract(counter,
                          Bytes{0x60, 0x00, 0x54, 0x60, 0x01, 0x01, 0x60, 0x00, 0x55, 0x00});
    (void)state.compute_state_root();

    parent = core::create_genesis_block(proposer);
    transfers = block_of([&](int i) {
      core::Transaction tx(core::TxType::TRANSFER, 0, {}, filler_address((i * 104729u) % n),
                           BigInt(1000 + i), 1, 21000, {}, {}, 1750000001.0 + i * 0.001);
      return tx;
    });
    calls = block_of([&](int i) {
      return core::Transaction(core::TxType::CONTRACT_CALL, 0, {}, counter, 0, 1, 100000, {}, {},
                               1750000001.0 + i * 0.001);
    });
  }

  template <typename Make>
  core::Block block_of(Make make) {
    std::vector<core::Transaction> txs;
    txs.push_back(
        *chain::RewardCalculator().create_reward_transaction(1, proposer.address(), 1750000012.0));
    for (int i = 0; i < kTxs; ++i) {
      core::Transaction tx = make(i);
      tx.sign(senders[static_cast<std::size_t>(i)]);
      txs.push_back(std::move(tx));
    }
    core::BlockHeader h;
    h.set_height(1);
    h.set_timestamp(1750000012.0);
    h.set_previous_hash(parent.hash());
    core::Block b(std::move(h), std::move(txs));
    b.finalize(proposer);
    return b;
  }
};

World& world() {
  static World w;
  return w;
}

// The floor: libsodium's own verification of the block's 1,000 signatures.
double bare_verifies(const core::Block& block) {
  static std::vector<Bytes> messages;
  if (messages.empty()) {
    for (const auto& tx : block.transactions) messages.push_back(tx.signing_data());
  }
  const double t0 = cpu_now();
  int ok = 0;
  for (std::size_t i = 1; i < block.transactions.size(); ++i) {
    const auto& tx = block.transactions[i];
    ok += crypto_sign_verify_detached(tx.signature().data(), messages[i].data(), messages[i].size(),
                                      tx.sender().data()) == 0;
  }
  benchmark::DoNotOptimize(ok);
  return cpu_now() - t0;
}

// A copy as a peer's block arrives: no hash or address memo yet.
core::Block fresh_copy(const core::Block& b) {
  core::Block copy = b;
  for (auto& tx : copy.transactions) tx.set_chain_id(tx.chain_id());
  copy.header.set_chain_id(copy.header.chain_id());
  return copy;
}

struct Phases {
  double rules = 0, execution = 0, root = 0;
  std::uint64_t nodes_hashed = 0;
  std::uint64_t blocks_hashed = 0;  // SHA-512 compression blocks of those nodes
};
Phases phases;

// Rules, execution on a snapshot and the root; the state is put back after.
double import(const core::Block& block, const std::vector<crypto::Address>& nvns,
              chain::VerifiedSignatureCache* cache) {
  World& w = world();
  chain::BlockValidator validator(chain::BlockValidatorOptions{w.parent.hash(), std::nullopt,
                                                               [] { return 1750000020.0; }, cache});
  chain::TransactionExecutor executor(w.state);
  core::Block b = fresh_copy(block);
  const double t0 = cpu_now();
  chain::ValidationResult r = validator.validate(b, &w.parent, w.state);
  if (!r) throw std::runtime_error(r.error);
  const double t1 = cpu_now();
  const std::int64_t snap = w.state.snapshot();
  chain::BlockEnvironment env;
  env.height = b.height();
  env.block_hash = *crypto::Hash::from_bytes(b.hash());
  env.validator = w.proposer.address();
  env.nvn_addresses = nvns;
  env.timestamp = b.header.timestamp();
  {
    chain::BlockExecution session = executor.begin_block(env);
    for (const auto& tx : b.transactions) {
      chain::ExecutionOutcome out = session.execute(tx);
      if (!out.receipt.status) throw std::runtime_error(out.receipt.error);
    }
    session.finish();
  }
  const double t2 = cpu_now();
  const core::TrieHashWork hashed_before = w.state.trie().hash_work();
  benchmark::DoNotOptimize(w.state.compute_state_root());
  const double t3 = cpu_now();
  phases.nodes_hashed += w.state.trie().hash_work().nodes - hashed_before.nodes;
  phases.blocks_hashed += w.state.trie().hash_work().blocks - hashed_before.blocks;
  const double elapsed = t3 - t0;
  phases.rules += t1 - t0;
  phases.execution += t2 - t1;
  phases.root += t3 - t2;
  w.state.revert(snap);
  (void)w.state.compute_state_root();
  return elapsed;
}

void report(benchmark::State& st, double total, double floor, const char* name) {
  const double iters = static_cast<double>(st.iterations());
  const double runs =
      total > 0 ? (phases.rules + phases.execution + phases.root) / total * iters : 1;
  st.counters["rules_ms"] = phases.rules / runs * 1e3;
  st.counters["exec_ms"] = phases.execution / runs * 1e3;
  st.counters["root_ms"] = phases.root / runs * 1e3;
  st.counters["nodes_hashed"] = static_cast<double>(phases.nodes_hashed) / runs;
  phases = {};
  st.counters["ms"] = total / iters * 1e3;
  st.counters["bare_ms"] = floor / iters * 1e3;
  st.counters[name] = total / floor;
}

void run_against_bare(benchmark::State& st, const core::Block& block, bool cached) {
  World& w = world();
  chain::VerifiedSignatureCache cache(4 * kTxs);
  if (cached) {
    // What packing leaves behind: every signature verified once.
    for (const auto& tx : block.transactions) cache.verify(tx);
  }
  double total = 0, floor = 0;
  phases = {};
  for (auto _ : st) {
    floor += bare_verifies(block);
    const double t = import(block, {}, cached ? &cache : nullptr);
    total += t;
    st.SetIterationTime(t);
  }
  report(st, total, floor, "x_bare");
  (void)w;
}

void BM_Import1000Transfers(benchmark::State& st) {
  run_against_bare(st, world().transfers, false);
}
BENCHMARK(BM_Import1000Transfers)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Import1000ContractCalls(benchmark::State& st) {
  run_against_bare(st, world().calls, false);
}
BENCHMARK(BM_Import1000ContractCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ImportOwnBlockSignaturesCached(benchmark::State& st) {
  run_against_bare(st, world().transfers, true);
}
BENCHMARK(BM_ImportOwnBlockSignaturesCached)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Import1000TransfersWith10000Nvns(benchmark::State& st) {
  World& w = world();
  double with = 0, without = 0;
  // The phases of the block without NVNs, kept apart.
  Phases base;
  phases = {};
  for (auto _ : st) {
    const Phases kept = phases;
    phases = {};
    without += import(w.transfers, {}, nullptr);
    base.execution += phases.execution;
    base.root += phases.root;
    base.nodes_hashed += phases.nodes_hashed;
    base.blocks_hashed += phases.blocks_hashed;
    phases = kept;
    const double t = import(w.transfers, w.nvns, nullptr);
    with += t;
    st.SetIterationTime(t);
  }
  const double iters = static_cast<double>(st.iterations());
  st.counters["base_exec_ms"] = base.execution / iters * 1e3;
  st.counters["base_root_ms"] = base.root / iters * 1e3;
  st.counters["base_nodes_hashed"] = static_cast<double>(base.nodes_hashed) / iters;
  // What the NVNs' extra root nodes cost in SHA-512 alone: as many buffers,
  // taking as many compression blocks, hashed bare (the fastest of 3 runs).
  // The figure can come no nearer to 1 than this over the block without.
  const std::uint64_t nodes = (phases.nodes_hashed - base.nodes_hashed) / st.iterations();
  const std::uint64_t blocks = (phases.blocks_hashed - base.blocks_hashed) / st.iterations();
  std::vector<Bytes> bufs;
  for (std::uint64_t i = 0; nodes > 0 && i < nodes; ++i) {
    bufs.emplace_back(128 * (blocks / nodes + (i < blocks % nodes ? 1 : 0)) - 17, 0x5a);
  }
  double sha = 1e9;
  std::array<std::uint8_t, crypto::kSha512Size> out{};
  for (int run = 0; run < 3; ++run) {
    const double t0 = cpu_now();
    for (const Bytes& b : bufs) crypto::sha512_into(b, out);
    sha = std::min(sha, cpu_now() - t0);
  }
  benchmark::DoNotOptimize(out);
  st.counters["extra_sha_ms"] = sha * 1e3;
  st.counters["x_floor_of_sha"] = 1 + sha / (without / iters);
  report(st, with, without, "x_without_nvns");
}
BENCHMARK(BM_Import1000TransfersWith10000Nvns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
