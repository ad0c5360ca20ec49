// The trust manager at 1,000,000 profiles, each beside a floor measured in the same run:
// get_leaderboard(20) against a bare pass over the stored scores (goal: at most 3x), and one
// block's hooks (one award, 1,400 penalties) against 1,401 bare lookups in a hash map of the
// same addresses (goal: at most 2x).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/trust.h"
#include "crypto/address_hash.h"

namespace core = tessaron::core;
namespace crypto = tessaron::crypto;

namespace {

constexpr std::uint32_t kProfiles = 1000000;
constexpr std::size_t kPenalties = 1400;
constexpr double kT0 = 1750000000.0;

crypto::Address address(std::uint32_t n) {
  crypto::Address::Array a{};
  std::uint64_t z = 0x9E3779B97F4A7C15ULL * (n + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  for (int i = 0; i < 8; ++i) a[i] = static_cast<std::uint8_t>(z >> (8 * i));
  for (int i = 0; i < 4; ++i) a[19 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return crypto::Address(a);
}

struct Population {
  core::TrustManager trust;
  std::vector<crypto::Address> addresses;
  std::unordered_map<crypto::Address, std::size_t, crypto::KeyedAddressHash> bare;
  std::vector<crypto::Address> penalised;  // one block's suspicious senders, spread out
  Population() {
    addresses.reserve(kProfiles);
    bare.reserve(kProfiles);
    for (std::uint32_t i = 0; i < kProfiles; ++i) {
      const crypto::Address a = address(i);
      addresses.push_back(a);
      bare.emplace(a, i);
      // Scores 0 to 6 over the population: many ties, as real scores have.
      const std::uint32_t awards = (i * 2654435761U) % 7;
      if (awards == 0) trust.on_spam_detected(a, kT0);
      for (std::uint32_t k = 0; k < awards; ++k) trust.on_block_mined(a, kT0 + k);
    }
    for (std::size_t k = 0; k < kPenalties; ++k) {
      penalised.push_back(addresses[(k * 7919 + 13) % kProfiles]);
    }
  }
};

Population& population() {
  static Population p;
  return p;
}

void BM_Leaderboard20(benchmark::State& state) {
  Population& p = population();
  for (auto _ : state) benchmark::DoNotOptimize(p.trust.get_leaderboard(20));
  state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(BM_Leaderboard20)->Unit(benchmark::kMillisecond);

// Floor: one pass reading every stored score.
void BM_ScorePassFloor(benchmark::State& state) {
  Population& p = population();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const core::TrustProfile& profile : p.trust.profiles()) sum += profile.score;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(BM_ScorePassFloor)->Unit(benchmark::kMillisecond);

void BM_BlockHooks(benchmark::State& state) {
  Population& p = population();
  double t = kT0 + 86400;
  for (auto _ : state) {
    t += 12;
    p.trust.on_block_mined(p.addresses[7], t);
    for (const crypto::Address& a : p.penalised) p.trust.on_suspicious_tx(a, t);
  }
  state.SetItemsProcessed(state.iterations() * (kPenalties + 1));
}
BENCHMARK(BM_BlockHooks)->Unit(benchmark::kMicrosecond);

// Floor: 1,401 bare lookups of the same addresses.
void BM_BlockLookupsFloor(benchmark::State& state) {
  Population& p = population();
  for (auto _ : state) {
    std::size_t hits = p.bare.count(p.addresses[7]);
    for (const crypto::Address& a : p.penalised) hits += p.bare.count(a);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * (kPenalties + 1));
}
BENCHMARK(BM_BlockLookupsFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
