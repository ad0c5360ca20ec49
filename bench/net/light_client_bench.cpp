// Every proof of a 1,000-transaction block, all cut from one tree, beside one
// bare merkle_root of the same hashes (goal: ratio <= 1.2). Floor and subject
// alternate in one loop so machine load falls on both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "net/light_client.h"

namespace {

using namespace tessaron;
using Clock = std::chrono::steady_clock;

void BM_AllProofsVsMerkleRoot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<utils::Bytes> leaves;
  for (std::size_t i = 0; i < n; ++i)
    leaves.push_back(crypto::sha512(utils::as_view(std::to_string(i))));
  const utils::Bytes block_hash(64, 0xB1);
  const utils::Bytes root = crypto::merkle_root(leaves);
  double floor_s = 0.0, subject_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    utils::Bytes r = crypto::merkle_root(leaves);
    const auto t1 = Clock::now();
    std::vector<net::MerkleProof> proofs = net::generate_merkle_proofs(leaves, block_hash, 1, root);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(r.data());
    benchmark::DoNotOptimize(proofs.data());
    if (proofs.size() != n || !proofs.back().verify()) state.SkipWithError("bad proof");
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    subject_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = subject_s / floor_s;
  state.counters["merkle_root_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["all_proofs_us"] = subject_s * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AllProofsVsMerkleRoot)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
