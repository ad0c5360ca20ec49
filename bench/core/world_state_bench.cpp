// World state costs at real node sizes:
// - resident memory of a state of N hash-spread accounts with its trie
//   (TESSARON_BENCH_ACCOUNTS sets N, default 200,000 so the smoke run stays
//   small; 1000000 for the real figure);
// - the state root after 1,000 account changes at 100,000 accounts, against
//   its floor: the bare SHA-512 of as many buffers of the same sizes as the
//   nodes that root rehashed (counted by the trie), timed in the same run;
// - a full rebuild of that trie, and snapshot+revert at 1,000 and 100,000.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "core/state.h"
#include "crypto/hash.h"
#include "utils/json.h"

namespace {

using namespace tessaron;
using utils::Bytes;

// Addresses spread like the hashes they are.
Bytes address(std::uint32_t i) {
  Bytes seed(4);
  for (int b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
  Bytes h = crypto::sha512(seed);
  return Bytes(h.begin(), h.begin() + 20);
}

std::uint32_t bench_accounts() {
  const char* v = std::getenv("TESSARON_BENCH_ACCOUNTS");
  long n = v == nullptr ? 0 : std::strtol(v, nullptr, 10);
  return n > 1000 ? static_cast<std::uint32_t>(n) : 200000;
}

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

double heap_mb() { return static_cast<double>(mallinfo2().uordblks) / 1e6; }

// Takes every row and keeps none: a save that only clears what is owed.
class NullStore : public core::StateStore {
 public:
  void load_accounts(const std::function<void(core::Account)>&) override {}
  void load_contract_code(const std::function<void(const crypto::Hash&, Bytes)>&) override {}
  void load_contract_storage(
      const std::function<void(const crypto::Address&, const core::StorageWord&,
                               const core::StorageWord&)>&) override {}
  void put_account(const core::Account&) override {}
  void put_contract_code(const crypto::Hash&, utils::ByteView) override {}
  void put_storage(const crypto::Address&, const core::StorageWord&,
                   const core::StorageWord&) override {}
  void erase_account(utils::ByteView) override {}
  void erase_contract_code(const crypto::Hash&) override {}
  void erase_storage(const crypto::Address&, const core::StorageWord&) override {}
  void commit() override {}
};

// Runs first, in a process that holds nothing else yet.
void BM_ResidentMemory(benchmark::State& st) {
  const std::uint32_t n = bench_accounts();
  for (auto _ : st) {
    const double rss0 = resident_mb();
    const double heap0 = heap_mb();
    auto s = std::make_unique<core::StateManager>();
    for (std::uint32_t i = 0; i < n; ++i) s->add_balance(address(i), 1000000 + i);
    benchmark::DoNotOptimize(s->compute_state_root());
    const double rss = resident_mb();
    const double heap = heap_mb();
    NullStore null;
    s->save_to_db(null);
    const double heap_saved = heap_mb();
    st.counters["accounts"] = n;
    st.counters["rss_mb"] = rss;
    st.counters["state_rss_mb"] = rss - rss0;
    st.counters["state_heap_mb"] = heap - heap0;
    st.counters["saved_heap_mb"] = heap_saved - heap0;
    st.counters["bytes_per_account"] = (heap - heap0) * 1e6 / n;
    s.reset();
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One state per size, built once and shared by the benchmarks below.
core::StateManager& state_of(std::uint32_t n) {
  static std::map<std::uint32_t, std::unique_ptr<core::StateManager>> states;
  auto& s = states[n];
  if (!s) {
    s = std::make_unique<core::StateManager>();
    for (std::uint32_t i = 0; i < n; ++i) s->add_balance(address(i), 1000000 + i);
    (void)s->compute_state_root();
  }
  return *s;
}

std::vector<Bytes> addresses_of(std::uint32_t n) {
  std::vector<Bytes> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(address(i));
  return out;
}

// SHA-512 of `nodes` buffers taking `blocks` compression blocks together,
// spread as evenly as whole blocks allow: the hashing a root did, alone.
class Floor {
 public:
  void prepare(const core::TrieHashWork& w) {
    bufs_.clear();
    if (w.nodes == 0) return;
    const std::uint64_t q = w.blocks / w.nodes;
    const std::uint64_t r = w.blocks % w.nodes;
    for (std::uint64_t i = 0; i < w.nodes; ++i) {
      const std::uint64_t blocks = q + (i < r ? 1 : 0);
      bufs_.emplace_back(128 * blocks - 17, static_cast<std::uint8_t>(i));
    }
  }
  void run() {
    for (const Bytes& b : bufs_) crypto::sha512_into(b, out_);
    benchmark::DoNotOptimize(out_);
  }

 private:
  std::vector<Bytes> bufs_;
  std::array<std::uint8_t, crypto::kSha512Size> out_{};
};

// This thread's CPU time: on a shared machine the wall clock also counts
// the time other processes held the core.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The root alone (the changes are made untimed); the floor is timed right
// after each root on the same work, both in CPU time. root_over_floor is the
// goal figure.
void BM_StateRootAfter1000Changes(benchmark::State& st) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  core::StateManager& s = state_of(n);
  const std::vector<Bytes> addrs = addresses_of(n);
  std::uint32_t next = 0;
  Floor floor;
  double root_s = 0;
  double floor_s = 0;
  core::TrieHashWork total;
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) s.add_balance(addrs[(next += 7919) % n], 1);
    const core::TrieHashWork before = s.trie().hash_work();
    double t0 = cpu_seconds();
    benchmark::DoNotOptimize(s.compute_state_root());
    const double took = cpu_seconds() - t0;
    const core::TrieHashWork& after = s.trie().hash_work();
    const core::TrieHashWork work{after.nodes - before.nodes, after.bytes - before.bytes,
                                  after.blocks - before.blocks};
    floor.prepare(work);
    t0 = cpu_seconds();
    floor.run();
    floor_s += cpu_seconds() - t0;
    root_s += took;
    total.nodes += work.nodes;
    total.bytes += work.bytes;
    st.SetIterationTime(took);
  }
  const double iters = static_cast<double>(st.iterations());
  st.counters["nodes_per_root"] = static_cast<double>(total.nodes) / iters;
  st.counters["kb_per_root"] = static_cast<double>(total.bytes) / iters / 1e3;
  st.counters["floor_ms"] = floor_s / iters * 1e3;
  st.counters["root_over_floor"] = root_s / floor_s;
}
BENCHMARK(BM_StateRootAfter1000Changes)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with the 1,000 changes timed too.
void BM_1000ChangesAndRoot(benchmark::State& st) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  core::StateManager& s = state_of(n);
  const std::vector<Bytes> addrs = addresses_of(n);
  std::uint32_t next = 0;
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) s.add_balance(addrs[(next += 7919) % n], 1);
    benchmark::DoNotOptimize(s.compute_state_root());
  }
}
BENCHMARK(BM_1000ChangesAndRoot)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a rehash of everything costs: a trie built afresh from every account.
void BM_StateRootFullRebuild(benchmark::State& st) {
  core::StateManager& s = state_of(static_cast<std::uint32_t>(st.range(0)));
  std::vector<std::pair<Bytes, Bytes>> values;
  values.reserve(s.accounts().size());
  for (const auto& [a, acc] : s.accounts()) {
    values.emplace_back(Bytes(a.begin(), a.end()), utils::json::to_json_bytes(acc.to_dict()));
  }
  for (auto _ : st) {
    core::MerklePatriciaTrie t;
    for (const auto& [k, v] : values) t.put(k, v);
    benchmark::DoNotOptimize(t.root_hash());
  }
}
BENCHMARK(BM_StateRootFullRebuild)->Arg(100000)->Unit(benchmark::kMillisecond);

// A block's pattern: snapshot, a few writes, revert.
void BM_SnapshotRevert(benchmark::State& st) {
  auto n = static_cast<std::uint32_t>(st.range(0));
  core::StateManager& s = state_of(n);
  const std::vector<Bytes> addrs = addresses_of(n);
  for (auto _ : st) {
    auto id = s.snapshot();
    for (std::uint32_t k = 0; k < 10; ++k) s.add_balance(addrs[k * 97 % n], 5);
    s.revert(id);
  }
}
BENCHMARK(BM_SnapshotRevert)->Arg(1000)->Arg(100000);

}  // namespace
