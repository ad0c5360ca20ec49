// The tool's offline reads against floors measured in the same run; floor
// and subject alternate inside one loop so machine load falls on both alike.
//  - `wallet balance` at N accounts and B blocks vs 1,000 accounts and one
//    block (goal: ratio <= 1.5)
//  - `wallet history` over 1,001 blocks of T transactions each vs the plain
//    scan of every block of those heights (goal: speed-up >= 10)
//  - `node status` at N accounts and B blocks vs 1,000 accounts and 100
//    blocks (goal: ratio <= 1.3)
//  - `node backup` of an M MiB chain file vs a bare copy of the file, synced
//    like the backup (goal: ratio <= 1.5)
// TESSARON_BENCH_ACCOUNTS, TESSARON_BENCH_BLOCKS, TESSARON_BENCH_TXS and
// TESSARON_BENCH_BACKUP_MIB set the sizes (real runs: 1,000,000, 100,000,
// 100 and 256; the smoke run uses small ones).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "chain/head_stats.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/rpc_client.h"
#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "wallet/tx_history.h"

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
std::int64_t txs_per_block() { return env_size("TESSARON_BENCH_TXS", 100); }
std::int64_t backup_mib() { return env_size("TESSARON_BENCH_BACKUP_MIB", 256); }
constexpr std::int64_t kHistoryHeights = 1001;

// Removed with everything in it at exit.
struct ScratchDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tessaron-cli-bench-" + std::to_string(::getpid()));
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

std::string hex_of(std::int64_t i) { return "0x" + utils::to_hex(address_of(i)); }

core::Block block_at(std::int64_t h, std::vector<core::Transaction> txs = {}) {
  core::BlockHeader header;
  header.set_height(h);
  header.set_timestamp(protocol::GENESIS_TIMESTAMP + 12.0 * static_cast<double>(h));
  return core::Block(std::move(header), std::move(txs));
}

// A data folder whose chain file holds `n` accounts and `heights` blocks, or
// 1,001 blocks of `txs` transactions each (`n` senders among them).
std::filesystem::path data_folder(const std::string& name, std::int64_t n, std::int64_t heights,
                                  std::int64_t txs = 0) {
  const std::filesystem::path dir = scratch(name);
  if (std::filesystem::exists(dir)) return dir;
  storage::Database db((dir / "tessaron.db").string());
  storage::StateDB state(db);
  storage::ChainDB chain(db);
  std::vector<core::Account> batch;
  for (std::int64_t i = 0; i < n; ++i) {
    core::Account a(address_of(i));
    a.balance = 1000 + i;
    a.nonce = i % 7;
    batch.push_back(std::move(a));
    if (batch.size() == 50000 || i + 1 == n) {
      state.put_accounts_batch(batch);
      batch.clear();
    }
  }
  std::vector<crypto::KeyPair> senders;
  for (int s = 0; s < 8 && txs > 0; ++s)
    senders.push_back(crypto::KeyPair::from_bytes(Bytes(32, 1 + s)));
  storage::WriteTransaction txn(db);
  Bytes head_hash;
  for (std::int64_t h = 0; h < heights; ++h) {
    std::vector<core::Transaction> list;
    for (std::int64_t t = 0; t < txs; ++t) {
      const crypto::KeyPair& from = senders[static_cast<std::size_t>((h + t) % 8)];
      // Every tenth pays the watched address 0.
      const Bytes to = address_of(t % 10 == 0 ? 0 : 1 + (h * txs + t) % 5000);
      list.emplace_back(core::TxType::TRANSFER, h * txs + t, from.public_key_bytes(), to, 1 + t, 1,
                        21000, Bytes{}, Bytes{}, core::Timestamp(protocol::GENESIS_TIMESTAMP + h));
    }
    const core::Block b = block_at(h, std::move(list));
    head_hash = b.hash();
    chain.put_block(b, false);
  }
  if (heights > 0) {
    // The head's statistics as the chain keeps them with each block.
    utils::json::Object stats;
    stats.set("account_count", static_cast<long long>(n));
    stats.set("contract_count", 0LL);
    stats.set("total_supply", utils::BigInt(1000 * n + n * (n - 1) / 2));
    stats.set("snapshots", 0LL);
    chain::HeadStatsStore(db).put(heights - 1, head_hash, utils::json::Value(std::move(stats)));
  }
  txn.commit();
  return dir;
}

class NoConsole final : public cli::Console {
 public:
  cli::Secret read_password(std::string_view) override { throw std::runtime_error("no input"); }
  std::optional<std::string> read_line(std::string_view) override { return std::nullopt; }
};

class NoNode final : public cli::RpcTransport {
 public:
  cli::HttpReply post_json(const std::string&, const std::string&) override { return {}; }
};

// One in-process run; throws when it does not end with status 0.
void tool(const std::vector<std::string>& args) {
  static NoConsole console;
  static NoNode node;
  std::ostringstream out, err;
  if (cli::run(args, out, err, cli::Io{&console, &node}) != 0) {
    throw std::runtime_error("tool failed: " + out.str() + err.str());
  }
  benchmark::DoNotOptimize(out.str().size());
}

void BM_BalanceLargeVsSmall(benchmark::State& st) {
  const std::string big = data_folder("big", accounts(), blocks()).string();
  const std::string small = data_folder("small", 1000, 1).string();
  double subject = 0, floor = 0;
  std::int64_t i = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    tool({"wallet", "balance", hex_of(i % 1000), "--data-dir", small});
    auto t1 = Clock::now();
    tool({"wallet", "balance", hex_of((i * 7919) % accounts()), "--data-dir", big});
    auto t2 = Clock::now();
    ++i;
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = subject / floor;  // goal <= 1.5
  st.counters["accounts"] = static_cast<double>(accounts());
  st.counters["blocks"] = static_cast<double>(blocks());
}
BENCHMARK(BM_BalanceLargeVsSmall)->Unit(benchmark::kMillisecond);

void BM_StatusLargeVsSmall(benchmark::State& st) {
  const std::string big = data_folder("big", accounts(), blocks()).string();
  const std::string small = data_folder("status-small", 1000, 100).string();
  double subject = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    tool({"node", "status", "--data-dir", small});
    auto t1 = Clock::now();
    tool({"node", "status", "--data-dir", big});
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["ratio"] = subject / floor;  // goal <= 1.3
  st.counters["accounts"] = static_cast<double>(accounts());
  st.counters["blocks"] = static_cast<double>(blocks());
}
BENCHMARK(BM_StatusLargeVsSmall)->Unit(benchmark::kMillisecond);

// The scan the history's first form made: every block of the heights, every
// transaction through the tracker.
std::size_t plain_scan(const std::string& dir, const std::string& address) {
  storage::Database db(dir + "/tessaron.db", utils::system_clock(),
                       storage::Database::Access::kReadOnly);
  storage::ChainDB chain(db);
  wallet::TxHistoryTracker tracker;
  tracker.watch_address(std::string_view(address));
  const std::int64_t last = db.get_chain_height();
  for (std::int64_t h = std::max<std::int64_t>(0, last - 1000); h <= last; ++h) {
    if (std::optional<core::Block> b = chain.get_block_by_height(h)) {
      for (const core::Transaction& tx : b->transactions) {
        tracker.record_transaction(tx, h, tx.timestamp().seconds(), "confirmed");
      }
    }
  }
  return tracker.get_history(address, std::nullopt, std::nullopt, 20).size();
}

void BM_HistoryIndexVsPlainScan(benchmark::State& st) {
  const std::string dir = data_folder("history", 0, kHistoryHeights, txs_per_block()).string();
  const std::string watched = hex_of(0);
  double subject = 0, floor = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_scan(dir, watched));
    auto t1 = Clock::now();
    tool({"wallet", "history", watched, "--data-dir", dir});
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    subject += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["speedup"] = floor / subject;  // goal >= 10
  st.counters["txs_per_block"] = static_cast<double>(txs_per_block());
}
BENCHMARK(BM_HistoryIndexVsPlainScan)->Unit(benchmark::kMillisecond);

// A data folder whose chain file holds about `mib` MiB of blocks, their
// transactions carrying 8 KiB of random data each (a node's file is mostly
// transaction rows).
std::filesystem::path backup_folder(std::int64_t mib) {
  const std::filesystem::path dir = scratch("backup");
  if (std::filesystem::exists(dir)) return dir;
  storage::Database db((dir / "tessaron.db").string());
  storage::ChainDB chain(db);
  const crypto::KeyPair key = crypto::KeyPair::from_bytes(Bytes(32, 9));
  std::mt19937_64 rng(42);
  const std::int64_t target = mib << 20;
  std::int64_t written = 0, height = 0, nonce = 0;
  while (written < target) {
    storage::WriteTransaction txn(db);
    for (int b = 0; b < 16 && written < target; ++b, ++height) {
      std::vector<core::Transaction> list;
      for (int t = 0; t < 8; ++t, ++nonce) {
        Bytes data(8192);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
        list.emplace_back(core::TxType::TRANSFER, nonce, key.public_key_bytes(),
                          address_of(nonce % 1000), 1, 1, 21000, std::move(data), Bytes{},
                          core::Timestamp(protocol::GENESIS_TIMESTAMP + height));
        written += 2 * 8192 + 600;  // the data is hex in the row
      }
      chain.put_block(block_at(height, std::move(list)), false);
    }
    txn.commit();
  }
  return dir;
}

void sync_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + p.string());
  ::close(fd);
}

// The floor copies the file's bytes in the kernel and syncs them, as a
// durable copy must; the backup also holds a read transaction, folds the
// copy's log in and links the copy into place.
void BM_BackupVsBareCopy(benchmark::State& st) {
  const std::filesystem::path dir = backup_folder(backup_mib());
  const std::filesystem::path db = dir / "tessaron.db";
  const std::filesystem::path copy = scratch("bare-copy.db");
  double subject = 0, floor = 0, unsynced = 0;
  int run = 0;
  for (auto _ : st) {
    const std::filesystem::path out = scratch("backups-" + std::to_string(run++));
    auto t0 = Clock::now();
    std::filesystem::copy_file(db, copy);
    auto t1 = Clock::now();
    sync_file(copy);
    auto t2 = Clock::now();
    tool({"node", "backup", "--data-dir", dir.string(), "--output", out.string()});
    auto t3 = Clock::now();
    st.PauseTiming();
    std::filesystem::remove(copy);
    std::filesystem::remove_all(out);
    st.ResumeTiming();
    unsynced += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t0).count();
    subject += std::chrono::duration<double>(t3 - t2).count();
  }
  st.counters["ratio"] = subject / floor;  // goal <= 1.5
  st.counters["ratio_vs_unsynced_copy"] = subject / unsynced;
  st.counters["mib"] = static_cast<double>(std::filesystem::file_size(db)) / (1 << 20);
}
BENCHMARK(BM_BackupVsBareCopy)->Unit(benchmark::kMillisecond);

}  // namespace
