// The AI defences on the node's hot paths, each beside a floor measured in the same run:
// is_address_blocked with 100,000 timed blocks and Sybil flags against a bare hash-set lookup,
// report_anomaly at a full threat log against one of 100 entries, and record_scores of 1,000
// flags over 100,000 unregistered addresses against 100,000 bare lookups.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <unordered_set>
#include <vector>

#include "ai/ai_ranks.h"
#include "ai/immune_system.h"
#include "utils/clock.h"

namespace ai = tessaron::ai;
namespace crypto = tessaron::crypto;

namespace {

crypto::Address address(std::uint32_t n, std::uint8_t tag = 0xAB) {
  crypto::Address::Array a{};
  a[0] = tag;
  for (int i = 0; i < 4; ++i) a[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  a[7] = static_cast<std::uint8_t>(n * 131);  // spread the middle too
  return crypto::Address(a);
}

constexpr std::uint32_t kBlocked = 100000;
constexpr std::uint32_t kQueries = 1 << 16;

// 100,000 timed blocks (reports at RED) and Sybil flags from funding trees, built once.
struct Blocked {
  ai::ChainTime time;
  ai::NeuralImmuneSystem immune{time};
  std::vector<crypto::Address> queries;  // half held, half not
  std::unordered_set<crypto::Address> bare;

  Blocked() {
    time.set(1750000000.0);
    // Twenty reports raise the level to RED; from then on every report blocks its address.
    for (std::uint32_t i = 0; i < 20; ++i) immune.report_anomaly(address(i, 0x99), 0.9, "bench");
    for (std::uint32_t i = 0; i < kBlocked; ++i) immune.report_anomaly(address(i), 0.9, "bench");
    // Funding trees of three fresh accounts each, analysed in rounds that stay within the
    // detector's tracked records; old rounds age out two days later.
    std::uint32_t next = 0;
    for (int round = 0; round < 12; ++round) {
      for (int f = 0; f < 2000; ++f) {
        const crypto::Address funder = address(next++, 0xCD);
        for (int k = 0; k < 3; ++k) immune.on_transaction(funder, address(next++, 0xCD), 1, 1);
      }
      immune.sybil_detector().analyze();
      time.set(time.now() + 2 * 86400.0 + 1);
    }
    // Timed blocks were made at the start: keep them alive for the queries.
    time.set(1750000000.0 + 1000);
    std::uint32_t flagged = 0;
    for (std::uint32_t i = 0; i < next; ++i) flagged += immune.is_address_blocked(address(i, 0xCD));
    for (std::uint32_t i = 0; i < kBlocked; ++i) bare.insert(address(i));
    for (std::uint32_t i = 0; i < flagged; ++i) bare.insert(address(i, 0xCD));
    for (std::uint32_t i = 0; i < kQueries; ++i) {
      queries.push_back(i % 2 == 0 ? address((i * 7919u) % kBlocked) : address(kBlocked + i, 0xEF));
    }
  }
};

Blocked& blocked() {
  static Blocked b;
  return b;
}

void BM_IsAddressBlocked(benchmark::State& state) {
  Blocked& b = blocked();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.immune.is_address_blocked(b.queries[i++ & (kQueries - 1)]));
  }
  state.counters["blocked"] = static_cast<double>(b.immune.blocked_count());
  state.counters["flags"] = static_cast<double>(
      b.immune.sybil_detector().get_stats().find("flagged_addresses")->as_int64());
}
BENCHMARK(BM_IsAddressBlocked);

void BM_BareHashSetLookup(benchmark::State& state) {
  Blocked& b = blocked();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.bare.find(b.queries[i++ & (kQueries - 1)]) != b.bare.end());
  }
}
BENCHMARK(BM_BareHashSetLookup);

// Reports three seconds apart, so 100 are recent whatever the log's length, at BLACK. Each
// iteration times 100 reports; the 100-entry log is cut back between iterations, untimed.
void BM_ReportAnomaly(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  ai::ChainTime time;
  ai::NeuralImmuneSystem immune{time};
  double now = 1750000000.0;
  std::uint32_t n = 0;
  auto report = [&] {
    now += 3.0;
    time.set(now);
    immune.report_anomaly(address(n++ % 1000), 0.5, "TX rejected at mempool: score=0.500");
  };
  for (std::size_t i = 0; i < ai::NeuralImmuneSystem::MAX_THREATS + 100; ++i) report();
  for (auto _ : state) {
    if (!full) immune.clear_old_threats(300.0);  // back to 100 entries
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) report();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["log"] = static_cast<double>(immune.threat_count());
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReportAnomaly)->Arg(1)->Arg(0)->UseManualTime();

struct Ranks {
  tessaron::utils::ManualClock clock;
  ai::AIRankManager ranks{clock};
  std::vector<crypto::Address> addresses;
  std::vector<bool> flags;
  std::unordered_set<crypto::Address> registered;
  Ranks() {
    for (std::uint32_t i = 0; i < 100; ++i) {
      ranks.register_validator(address(i, 0x01));
      registered.insert(address(i, 0x01));
    }
    for (std::uint32_t i = 0; i < 100000; ++i) addresses.push_back(address(i, 0x02));
    for (int i = 0; i < 1000; ++i) flags.push_back(i % 7 != 0);
  }
};

Ranks& ranks() {
  static Ranks r;
  return r;
}

void BM_RecordScoresUnregistered(benchmark::State& state) {
  Ranks& r = ranks();
  for (auto _ : state) r.ranks.record_scores(r.addresses, r.flags, 1750000000.0);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.addresses.size()));
}
BENCHMARK(BM_RecordScoresUnregistered)->Unit(benchmark::kMicrosecond);

void BM_BareLookups(benchmark::State& state) {
  Ranks& r = ranks();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& a : r.addresses) hits += r.registered.count(a);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.addresses.size()));
}
BENCHMARK(BM_BareLookups)->Unit(benchmark::kMicrosecond);

}  // namespace
