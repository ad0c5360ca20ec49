// State root and snapshot costs at real node sizes: an incremental root after
// 1,000 account changes beside a full rebuild of 100,000 accounts, and
// snapshot+revert at 1,000 against 100,000 accounts.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "core/state.h"
#include "utils/json.h"

namespace {

using namespace tessaron;
using utils::Bytes;

Bytes address(std::uint32_t i) {
  Bytes a(20, 0);
  // Spread the keys like hashes do.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (int b = 0; b < 8; ++b) a[b] = static_cast<std::uint8_t>(x >> (8 * b));
  a[16] = static_cast<std::uint8_t>(i >> 24);
  a[17] = static_cast<std::uint8_t>(i >> 16);
  a[18] = static_cast<std::uint8_t>(i >> 8);
  a[19] = static_cast<std::uint8_t>(i);
  return a;
}

// One state per size, built once and shared by every benchmark.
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

void BM_StateRootAfter1000Changes(benchmark::State& st) {
  auto n = static_cast<std::uint32_t>(st.range(0));
  core::StateManager& s = state_of(n);
  std::uint32_t next = 0;
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) s.add_balance(address((next += 7919) % n), 1);
    benchmark::DoNotOptimize(s.compute_state_root());
  }
}
BENCHMARK(BM_StateRootAfter1000Changes)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a rehash of everything costs: a trie built afresh from every account.
void BM_StateRootFullRebuild(benchmark::State& st) {
  core::StateManager& s = state_of(static_cast<std::uint32_t>(st.range(0)));
  std::vector<std::pair<Bytes, Bytes>> values;
  values.reserve(s.accounts().size());
  for (const auto& [a, acc] : s.accounts()) {
    values.emplace_back(a, utils::json::to_json_bytes(acc.to_dict()));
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
  for (auto _ : st) {
    auto id = s.snapshot();
    for (std::uint32_t k = 0; k < 10; ++k) s.add_balance(address(k * 97 % n), 5);
    s.revert(id);
  }
}
BENCHMARK(BM_SnapshotRevert)->Arg(1000)->Arg(100000);

}  // namespace
