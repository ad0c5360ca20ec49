// Chain database costs at node sizes: saving one block's 1,000 changed
// accounts, 200 such saves in a row at a large state (the slowest against the
// median shows commit stalls), and reading a block of 100 transactions with
// 1,000 against 100,000 blocks stored.
//
// TESSARON_BENCH_ACCOUNTS sets the state size of the consecutive saves
// (default 20,000 so the smoke run stays small; 1000000 for the real figure).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "core/block.h"
#include "core/state.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "storage/chain_db.h"
#include "storage/state_db.h"

namespace {

using namespace tessaron;
using utils::Bytes;

std::filesystem::path work_dir() {
  static const std::filesystem::path dir = [] {
    auto p =
        std::filesystem::temp_directory_path() / ("tessaron-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("tessaron-bench-" + std::to_string(::getpid())),
          ec);
    });
    return p;
  }();
  return dir;
}

Bytes address(std::uint32_t i) {
  Bytes a(20, 0x5a);
  for (int b = 0; b < 4; ++b) a[16 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return a;
}

void BM_SaveBlockOf1000ChangedAccounts(benchmark::State& st) {
  storage::Database db((work_dir() / "save.db").string());
  storage::StateDB store(db);
  core::StateManager s;
  const std::uint32_t n = 20000;
  for (std::uint32_t i = 0; i < n; ++i) s.add_balance(address(i), 1000);
  s.save_to_db(store);
  std::uint32_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (int k = 0; k < 1000; ++k) s.add_balance(address((next += 13) % n), 1);
    st.ResumeTiming();
    s.save_to_db(store);
  }
}
BENCHMARK(BM_SaveBlockOf1000ChangedAccounts)->Unit(benchmark::kMillisecond);

std::uint32_t bench_accounts() {
  const char* v = std::getenv("TESSARON_BENCH_ACCOUNTS");
  long n = v == nullptr ? 0 : std::strtol(v, nullptr, 10);
  return n > 1000 ? static_cast<std::uint32_t>(n) : 20000;
}

// Addresses spread like hashes, so every save touches pages all over the
// table and its indexes.
Bytes spread_address(std::uint32_t i) {
  Bytes seed(4);
  for (int b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
  Bytes h = crypto::sha512(seed);
  return Bytes(h.begin(), h.begin() + 20);
}

// 200 saves of 1,000 changed accounts right after the whole state was saved
// (the save that used to pay for a large log checkpoint), each timed on the
// wall clock. max_over_median is the stall figure.
void BM_ConsecutiveSaves(benchmark::State& st) {
  const std::uint32_t n = bench_accounts();
  std::filesystem::remove((work_dir() / "steady.db").string());
  storage::Database db((work_dir() / "steady.db").string());
  storage::StateDB store(db);
  core::StateManager s;
  std::vector<Bytes> addresses;
  addresses.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    addresses.push_back(spread_address(i));
    s.add_balance(addresses.back(), 1000 + i);
  }
  s.save_to_db(store);
  std::vector<double> ms;
  ms.reserve(200);
  std::uint64_t next = 0;
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) {
      next = (next + 0x9E3779B97F4A7C15ull) % n;
      s.add_balance(addresses[next], 1);
    }
    auto t0 = std::chrono::steady_clock::now();
    s.save_to_db(store);
    auto t1 = std::chrono::steady_clock::now();
    double took = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  st.counters["accounts"] = n;
  st.counters["median_ms"] = median;
  st.counters["slowest_ms"] = sorted.back();
  st.counters["max_over_median"] = sorted.back() / median;
  st.counters["first_ms"] = ms.front();
  st.counters["slowest_at"] =
      static_cast<double>(std::max_element(ms.begin(), ms.end()) - ms.begin() + 1);
}
BENCHMARK(BM_ConsecutiveSaves)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

core::Block block_of_100(std::int64_t height) {
  auto key = crypto::KeyPair::from_bytes(Bytes(32, 3));
  core::Block b;
  b.header.set_height(height);
  b.header.set_timestamp(1750000000.0 + 12.0 * static_cast<double>(height));
  for (int i = 0; i < 100; ++i) {
    core::Transaction tx(core::TxType::TRANSFER, i, key.public_key_bytes(), Bytes(20, 1), 5, 1,
                         21000, {}, {}, 1750000000.5 + i);
    b.transactions.push_back(std::move(tx));
  }
  b.finalize(key);
  return b;
}

// Fills the tables with `blocks` blocks of one transaction each (plain rows)
// and one real block of 100 transactions in the middle.
storage::ChainDB& chain_with(std::int64_t blocks) {
  static std::map<std::int64_t,
                  std::pair<std::unique_ptr<storage::Database>, std::unique_ptr<storage::ChainDB>>>
      dbs;
  auto& slot = dbs[blocks];
  if (!slot.first) {
    auto path = work_dir() / ("read-" + std::to_string(blocks) + ".db");
    slot.first = std::make_unique<storage::Database>(path.string());
    slot.second = std::make_unique<storage::ChainDB>(*slot.first);
    storage::Database& db = *slot.first;
    db.begin();
    for (std::int64_t h = 0; h < blocks; ++h) {
      std::string hash = std::to_string(h) + std::string(100, 'b');
      db.execute("INSERT INTO blocks (height, hash, header_json, timestamp) VALUES (?, ?, '{}', 0)",
                 {h, hash});
      db.execute(
          "INSERT INTO transactions (tx_hash, block_hash, block_height, tx_index, tx_json, "
          "sender) VALUES (?, ?, ?, 0, '{}', '')",
          {std::to_string(h) + std::string(100, 't'), hash, h});
    }
    db.commit();
    slot.second->put_block(block_of_100(blocks / 2 + 1000000000));
  }
  return *slot.second;
}

void BM_ReadBlockOf100Txs(benchmark::State& st) {
  std::int64_t blocks = st.range(0);
  storage::ChainDB& chain = chain_with(blocks);
  for (auto _ : st) {
    auto b = chain.get_block_by_height(blocks / 2 + 1000000000);
    if (!b || b->tx_count() != 100) st.SkipWithError("block missing");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ReadBlockOf100Txs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
