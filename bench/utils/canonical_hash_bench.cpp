// Canonical bytes plus SHA-512 of a transaction-sized object, beside the bare
// SHA-512 of the same bytes: the writer should cost at most as much as the hash.

#include <benchmark/benchmark.h>

#include "crypto/hash.h"
#include "samples.h"

namespace {

using namespace tessaron;

const utils::json::Value& tx() {
  static const utils::json::Value v = bench::sample_transaction(5);
  return v;
}

void BM_CanonicalBytesAndSha512(benchmark::State& state) {
  for (auto _ : state) {
    const utils::Bytes bytes = utils::json::to_json_bytes(tx());
    benchmark::DoNotOptimize(crypto::sha512(bytes));
  }
}

void BM_Sha512Only(benchmark::State& state) {
  const utils::Bytes bytes = utils::json::to_json_bytes(tx());
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha512(bytes));
}

void BM_CanonicalBytesOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::json::to_json_bytes(tx()));
}

BENCHMARK(BM_CanonicalBytesAndSha512);
BENCHMARK(BM_Sha512Only);
BENCHMARK(BM_CanonicalBytesOnly);

}  // namespace
