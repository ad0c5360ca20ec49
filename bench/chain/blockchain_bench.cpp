// The chain object's costs against floors measured in the same run; floor and
// subject alternate inside one loop so machine load falls on both alike.
//  - loading N accounts vs a bare read and parse of the rows (goal: ratio <= 3)
//  - loading, and get_block, at many vs few stored blocks (goal: ratio within 1.1)
//  - get_stats at N vs 1,000 accounts (goal: equal within noise)
//  - get_balance during back-to-back imports vs idle (goal: speed >= 0.5)
// TESSARON_BENCH_ACCOUNTS and TESSARON_BENCH_BLOCKS set the sizes (real runs:
// 1,000,000 and 100,000; the smoke run uses small ones).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "chain/blockchain.h"
#include "core/account.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/config.h"
#include "utils/json.h"

namespace {

using namespace tessaron;
using utils::Bytes;
using Clock = std::chrono::steady_clock;

std::int64_t env_size(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::max<std::int64_t>(1, std::atoll(v)) : fallback;
}

std::int64_t accounts() { return env_size("TESSARON_BENCH_ACCOUNTS", 1000000); }
std::int64_t blocks() { return env_size("TESSARON_BENCH_BLOCKS", 100000); }

const utils::MapEnvironment& env() {
  static const utils::MapEnvironment e{};
  return e;
}

chain::ChainOptions options() {
  chain::ChainOptions o;
  o.env = &env();
  return o;
}

// Removed with everything in it at exit.
struct ScratchDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("tessaron-chain-bench-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path scratch(const std::string& name) {
  static const ScratchDir dir;
  return dir.path / name;
}

Bytes address_of(std::int64_t i) {
  Bytes a(20, 0);
  for (int b = 0; b < 8; ++b) a[12 + b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
  a[0] = 0x5a;
  return a;
}

core::Block block_at(std::int64_t h, Bytes root) {
  core::BlockHeader header;
  header.set_height(h);
  header.set_timestamp(protocol::GENESIS_TIMESTAMP + 12.0 * static_cast<double>(h));
  header.set_state_root(std::move(root));
  return core::Block(std::move(header));
}

// A chain file with `n` funded accounts beside the genesis ones and
// `heights` blocks; made once per size.
std::filesystem::path chain_file(std::int64_t n, std::int64_t heights) {
  const std::filesystem::path file =
      scratch("c-" + std::to_string(n) + "-" + std::to_string(heights) + ".db");
  if (std::filesystem::exists(file)) return file;
  const std::string seed(32, 'F');
  const auto founder = crypto::KeyPair::from_bytes(Bytes(seed.begin(), seed.end()));
  chain::Blockchain chain(file, std::nullopt, options());
  chain.initialize(&founder);
  for (std::int64_t i = 0; i < n; ++i) chain.state().add_balance(address_of(i), 1000 + i);
  for (std::int64_t h = 1; h <= heights; ++h) {
    core::Block b = block_at(h, h == heights ? chain.state().compute_state_root() : Bytes{});
    storage::WriteTransaction txn(chain.db());
    chain.chain_db().put_block(b, false);
    if (h == heights) {
      chain.state().write_changes(chain.state_db());
      txn.commit();  // rows and state together
      chain.state().changes_saved(chain.state_db());
    } else {
      txn.commit();
    }
  }
  return file;
}

void BM_LoadAccountsVsBareRows(benchmark::State& st) {
  const std::filesystem::path file = chain_file(accounts(), 1);
  double subject = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    {
      storage::Database db(file.string());
      std::int64_t parsed = 0;
      for (const storage::Row& r : db.execute("SELECT account_json FROM accounts")) {
        core::Account a = core::Account::from_dict(utils::json::from_json(r.text("account_json")));
        parsed += a.nonce >= 0;
      }
      benchmark::DoNotOptimize(parsed);
    }
    auto t1 = Clock::now();
    {
      chain::Blockchain chain(file, std::nullopt, options());
      benchmark::DoNotOptimize(chain.load_chain());
    }
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = subject / floor;  // goal <= 3
  st.counters["accounts"] = static_cast<double>(accounts());
}
BENCHMARK(BM_LoadAccountsVsBareRows)->Unit(benchmark::kMillisecond)->Iterations(1);

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Reads `count` blocks spread over the chain's heights; answers the seconds.
double read_spread(chain::Blockchain& c, std::int64_t heights, std::int64_t count) {
  const auto t0 = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    benchmark::DoNotOptimize(c.get_block(1 + (i * 7919) % heights));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_GetBlockManyVsFew(benchmark::State& st) {
  const std::int64_t many = blocks();
  const std::int64_t few = std::max<std::int64_t>(1, many / 100);
  chain::Blockchain big(chain_file(0, many), std::nullopt, options());
  big.load_chain();
  chain::Blockchain small(chain_file(0, few), std::nullopt, options());
  small.load_chain();
  // The first read of a page of a file larger than the CPU's caches costs
  // what a small file never pays again (reported, no goal); the goal is the
  // steady state of a node serving its chain, every block read once before.
  st.counters["first_read_ratio"] = read_spread(big, many, few) / read_spread(small, few, few);
  read_spread(big, many, many);
  read_spread(small, few, few);
  double subject = 0, floor = 0, subject_cpu = 0, floor_cpu = 0;
  std::int64_t i = 0;
  for (auto _ : st) {
    const double c0 = thread_cpu();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(small.get_block(1 + (i * 7919) % few));
    auto t1 = Clock::now();
    const double c1 = thread_cpu();
    benchmark::DoNotOptimize(big.get_block(1 + (i * 7919) % many));
    auto t2 = Clock::now();
    const double c2 = thread_cpu();
    ++i;
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
    floor_cpu += c1 - c0;
    subject_cpu += c2 - c1;
  }
  st.counters["ratio"] = subject / floor;  // goal within 1.1
  // The same on this thread's processor time, which a loaded machine's
  // waits for a core leave out.
  st.counters["cpu_ratio"] = subject_cpu / floor_cpu;
}
BENCHMARK(BM_GetBlockManyVsFew);

void BM_LoadManyVsFewBlocks(benchmark::State& st) {
  const std::int64_t many = blocks();
  const std::int64_t few = std::max<std::int64_t>(1, many / 100);
  const std::filesystem::path big = chain_file(0, many);
  const std::filesystem::path small = chain_file(0, few);
  double subject = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    {
      chain::Blockchain chain(small, std::nullopt, options());
      benchmark::DoNotOptimize(chain.load_chain());
    }
    auto t1 = Clock::now();
    {
      chain::Blockchain chain(big, std::nullopt, options());
      benchmark::DoNotOptimize(chain.load_chain());
    }
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = subject / floor;  // goal within 1.1
  st.counters["blocks"] = static_cast<double>(many);
}
BENCHMARK(BM_LoadManyVsFewBlocks)->Unit(benchmark::kMillisecond);

void BM_GetStatsLargeVsSmall(benchmark::State& st) {
  chain::Blockchain big(chain_file(accounts(), 1), std::nullopt, options());
  big.load_chain();
  chain::Blockchain small(chain_file(1000, 1), std::nullopt, options());
  small.load_chain();
  double subject = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(small.get_stats());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(big.get_stats());
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = subject / floor;  // goal ~1
}
BENCHMARK(BM_GetStatsLargeVsSmall);

// Back-to-back commits of 1,000 transfers each while this thread reads
// balances, against the same reads with the writer paused.
void BM_GetBalanceDuringImports(benchmark::State& st) {
  const std::filesystem::path file = scratch("imports.db");
  std::filesystem::remove(file);
  const std::string seed(32, 'F');
  const auto founder = crypto::KeyPair::from_bytes(Bytes(seed.begin(), seed.end()));
  chain::Blockchain chain(file, std::nullopt, options());
  chain.initialize(&founder);
  const Bytes pool = crypto::COMMUNITY_POOL_ADDRESS.to_bytes();
  std::atomic<bool> busy{false}, stop{false};
  std::thread writer([&] {
    std::int64_t h = 0;
    while (!stop.load()) {
      if (!busy.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      ++h;
      for (std::int64_t i = 0; i < 1000; ++i) chain.state().transfer(pool, address_of(i), 1);
      core::Block b = block_at(h, chain.state().compute_state_root());
      storage::WriteTransaction txn(chain.db());
      chain.chain_db().put_block(b, false);
      chain.state().write_changes(chain.state_db());
      txn.commit();  // rows and state together
      chain.state().changes_saved(chain.state_db());
      chain.publish_head(b);
    }
  });
  double idle = 0, during = 0;
  std::int64_t i = 0;
  for (auto _ : st) {
    for (bool importing : {false, true}) {
      busy = importing;
      auto t0 = Clock::now();
      for (int k = 0; k < 100; ++k)
        benchmark::DoNotOptimize(chain.get_balance(address_of(i++ % 1000)));
      (importing ? during : idle) += std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  stop = true;
  writer.join();
  st.counters["speed"] = idle / during;  // goal >= 0.5
}
BENCHMARK(BM_GetBalanceDuringImports)->Iterations(20);

}  // namespace
