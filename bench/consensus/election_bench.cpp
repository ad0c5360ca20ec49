// Elections per second over registries of 1,000 and 100,000 (the hard cap)
// validators; above 21 validators every slot shuffles the whole list.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "consensus/election.h"
#include "consensus/validator.h"
#include "utils/numeric.h"

namespace {

using tessaron::consensus::ValidatorElection;
using tessaron::consensus::ValidatorRegistry;
using tessaron::utils::BigInt;
using tessaron::utils::Bytes;

// One registry per size, built once for all runs of the benchmark.
ValidatorRegistry& registry_of(int n) {
  static std::map<int, std::unique_ptr<ValidatorRegistry>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<ValidatorRegistry>();
    const BigInt coin("1000000000000000000");
    Bytes key(32, 0x5a);
    for (int i = 0; i < n; ++i) {
      key[0] = static_cast<std::uint8_t>(i);
      key[1] = static_cast<std::uint8_t>(i >> 8);
      key[2] = static_cast<std::uint8_t>(i >> 16);
      slot->register_validator(key, coin * (32 + i % 97), 0.05, false, {}, 1750000000.0 + i % 13);
    }
  }
  return *slot;
}

void BM_Election(benchmark::State& state) {
  ValidatorRegistry& registry = registry_of(static_cast<int>(state.range(0)));
  ValidatorElection election(registry);
  std::int64_t epoch = 0;
  for (auto _ : state) {
    Bytes seed = ValidatorElection::derive_epoch_seed(ValidatorElection::genesis_seed(), epoch);
    benchmark::DoNotOptimize(election.run_election(epoch++, seed).proposer_order.size());
  }
  state.counters["elections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Election)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
