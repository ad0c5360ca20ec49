// The node-rank block hook at 1,000 and 100,000 profiles (goal: equal within
// noise; the hook is called for each block's proposer, so the benchmark
// cycles through an epoch's 32 proposers; BM_RankHookAnyNode reaches any
// profile, where caches weigh in), and the leaderboard of 50 at 100,000 profiles beside a stable
// full sort of every profile (goal: 5x faster). The *OverFloor benchmarks time both sides
// alternately and report the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "consensus/node_ranks.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace {

using namespace tessaron::consensus;
namespace utils = tessaron::utils;

// Base time in seconds. Registration and heartbeats use it as is, evaluation comes 400 days later,
// and the hook benchmarks start 500 or 600 days later, so their times always lie past the
// evaluation.
constexpr double kT0 = 1750000000.0;

struct Ladder {
  explicit Ladder(std::size_t n) {
    // Seeding with n gives each size its own repeatable population. The draws form one sequence,
    // so adding or moving an rng() call changes every later address and history.
    std::mt19937_64 rng(n);
    for (std::size_t i = 0; i < n; ++i) {
      tessaron::crypto::Address a;
      for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<std::uint8_t>(rng());
      manager.register_node(a, "", kT0);
      // Varied service: uptime, blocks and so ranks after a few evaluations.
      manager.record_heartbeat(a, static_cast<double>(1 + rng() % 1000), kT0);
      manager.record_missed_block(a, static_cast<double>(rng() % 300));
      const auto blocks = rng() % 3000;
      for (std::uint64_t b = 0; b < blocks; ++b) manager.record_block_validated(a);
      // The move comes last because the manager calls above still read a.
      addresses.push_back(std::move(a));
    }
    for (int e = 0; e < 3; ++e)
      manager.evaluate_all(EVALUATION_INTERVAL_BLOCKS, kT0 + 400 * 86400.0);
    // Breaks the link between position and registration order, so the 32 addresses that hook()
    // uses are scattered over the population instead of being the first ones registered.
    std::shuffle(addresses.begin(), addresses.end(), rng);
  }

  // What the chain does for a block's proposer: one of an epoch's 32.
  void hook(std::size_t i, double now) { hook_address(addresses[i % 32], now); }
  // 7919 is a prime that divides neither 1,000 nor 100,000, so the index reaches each address once
  // before repeating. With 100,000 addresses, i = 1 gives 7919, i = 12 gives 95028 and i = 13
  // wraps to 2947.
  void hook_any(std::size_t i, double now) {
    hook_address(addresses[(i * 7919) % addresses.size()], now);
  }
  void hook_address(const tessaron::crypto::Address& a, double now) {
    manager.record_heartbeat(a, 12.0, now);
    manager.record_block_validated(a);
    manager.record_block_proposed(a);
  }

  // Must stay declared before manager: members are built in declaration order, and manager is
  // constructed from this clock.
  utils::ManualClock clock{kT0};
  NodeRankingManager manager{clock};
  std::vector<tessaron::crypto::Address> addresses;
};

// There are two slots, split at 1,000, and the first call in each range fixes the size:
// ladder(500) after ladder(1000) returns the 1,000-profile one. Benchmarks share these objects, so
// the hooks of one run stay recorded for the next. Callers fetch the ladder before their timed
// loop to keep construction out of the figures.
Ladder& ladder(std::size_t n) {
  static std::unique_ptr<Ladder> small, large;
  auto& slot = n <= 1000 ? small : large;
  if (!slot) slot = std::make_unique<Ladder>(n);
  return *slot;
}

void BM_RankHook(benchmark::State& state) {
  Ladder& l = ladder(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  double now = kT0 + 500 * 86400.0;
  for (auto _ : state) {
    l.hook(i++, now);
    now += 12.0;
  }
}
BENCHMARK(BM_RankHook)->Arg(1000)->Arg(100000);

void BM_RankHookAnyNode(benchmark::State& state) {
  Ladder& l = ladder(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  double now = kT0 + 500 * 86400.0;
  for (auto _ : state) {
    l.hook_any(i++, now);
    now += 12.0;
  }
}
BENCHMARK(BM_RankHookAnyNode)->Arg(1000)->Arg(100000);

void BM_RankHookLargeOverSmall(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  Ladder& small = ladder(1000);
  Ladder& large = ladder(100000);
  clk::duration ts{}, tl{};
  std::size_t i = 0;
  double now = kT0 + 600 * 86400.0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    // A batch of 64 goes twice round the 32 proposers and spreads the cost of reading the clock.
    // Both sides get the same indexes and the same now, so only the population differs.
    for (int k = 0; k < 64; ++k) small.hook(i + static_cast<std::size_t>(k), now);
    const auto t1 = clk::now();
    for (int k = 0; k < 64; ++k) large.hook(i + static_cast<std::size_t>(k), now);
    const auto t2 = clk::now();
    ts += t1 - t0;
    tl += t2 - t1;
    ++i;
    now += 12.0;
  }
  // Divides total times rather than averaging the ratio of each pass. A value near 1 means the
  // hook costs the same at both sizes.
  state.counters["ratio"] =
      std::chrono::duration<double>(tl).count() / std::chrono::duration<double>(ts).count();
}
BENCHMARK(BM_RankHookLargeOverSmall);

// The plain form: every profile sorted, stably, then the first 50 shown.
utils::json::Array full_sort_leaderboard(const NodeRankingManager& m, std::size_t limit,
                                         double now) {
  // Holds pointers into the manager's profiles, so m must not change before the to_dict() calls
  // below.
  std::vector<const NodeProfile*> all;
  all.reserve(m.profiles().size());
  for (const NodeProfile& p : m.profiles()) all.push_back(&p);
  // Carries rank and uptime beside the pointer, so uptime_percentage() runs once per profile and
  // not in each comparison.
  struct Key {
    int rank;
    double uptime;
    const NodeProfile* p;
  };
  std::vector<Key> keys;
  keys.reserve(all.size());
  for (const NodeProfile* p : all)
    keys.push_back({static_cast<int>(p->rank), p->uptime_percentage(), p});
  // Higher rank first, then higher uptime: (3, 90), (5, 40), (5, 70) becomes (5, 70), (5, 40), (3,
  // 90). Full ties keep the order of profiles(), which is why the sort has to be stable.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.uptime > b.uptime;
  });
  utils::json::Array out;
  for (std::size_t i = 0; i < limit && i < keys.size(); ++i)
    out.emplace_back(keys[i].p->to_dict(now));
  return out;
}

void BM_Leaderboard50(benchmark::State& state) {
  Ladder& l = ladder(100000);
  for (auto _ : state) benchmark::DoNotOptimize(l.manager.get_leaderboard(50, kT0));
}
BENCHMARK(BM_Leaderboard50)->Unit(benchmark::kMicrosecond);

void BM_LeaderboardFullSortFloor(benchmark::State& state) {
  Ladder& l = ladder(100000);
  for (auto _ : state) benchmark::DoNotOptimize(full_sort_leaderboard(l.manager, 50, kT0));
}
BENCHMARK(BM_LeaderboardFullSortFloor)->Unit(benchmark::kMicrosecond);

void BM_LeaderboardFloorOverOurs(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  Ladder& l = ladder(100000);
  clk::duration ours{}, floor{};
  bool same = true;
  for (auto _ : state) {
    const auto t0 = clk::now();
    utils::json::Array a = l.manager.get_leaderboard(50, kT0);
    const auto t1 = clk::now();
    utils::json::Array b = full_sort_leaderboard(l.manager, 50, kT0);
    const auto t2 = clk::now();
    // Compared after t2, so the JSON text is in neither total. Once a pass differs, the short
    // circuit skips the comparison in later ones.
    same = same && utils::json::to_json(a) == utils::json::to_json(b);
    ours += t1 - t0;
    floor += t2 - t1;
  }
  if (!same) state.SkipWithError("leaderboards differ");
  // Above 1 means get_leaderboard() beats the full sort. The goal counter is only shown beside it
  // and fails nothing.
  state.counters["speedup"] =
      std::chrono::duration<double>(floor).count() / std::chrono::duration<double>(ours).count();
  state.counters["goal"] = 5.0;
}
BENCHMARK(BM_LeaderboardFloorOverOurs)->Unit(benchmark::kMicrosecond);

}  // namespace
