// ML-DSA-44 and Keccak throughput; "per_second" counters give operations per
// second.
#include <benchmark/benchmark.h>

#include "crypto/keccak.h"
#include "crypto/mldsa.h"

namespace {

using namespace tessaron;
namespace ml = crypto::mldsa44;

// Signing and verifying share these 64 bytes, so their rates are for one short message.
const utils::Bytes kMessage(64, 0x5a);

// Call it after the timing loop, when the iteration count is final; kIsRate divides by the
// measured time, so 5000 iterations in 2 s give 2500.
void set_rate(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MlDsa44_KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ml::keygen());
  set_rate(state);
}
BENCHMARK(BM_MlDsa44_KeyGen);

void BM_MlDsa44_Sign(benchmark::State& state) {
  // A fixed 32-byte seed gives the same key every run, made before the loop so that key generation
  // is not timed.
  const ml::KeyPairBytes kp = ml::keygen_internal(utils::Bytes(32, 1));
  for (auto _ : state) benchmark::DoNotOptimize(ml::sign(kp.secret_key, kMessage));
  set_rate(state);
}
BENCHMARK(BM_MlDsa44_Sign);

void BM_MlDsa44_SignDeterministic(benchmark::State& state) {
  const ml::KeyPairBytes kp = ml::keygen_internal(utils::Bytes(32, 1));
  // Signing retries until a candidate passes its bounds; with key, message and randomness fixed,
  // every iteration repeats the same number of attempts, so this rate reflects that one count, not
  // an average.
  for (auto _ : state) benchmark::DoNotOptimize(ml::sign_deterministic(kp.secret_key, kMessage));
  set_rate(state);
}
BENCHMARK(BM_MlDsa44_SignDeterministic);

void BM_MlDsa44_Verify(benchmark::State& state) {
  const ml::KeyPairBytes kp = ml::keygen_internal(utils::Bytes(32, 1));
  // Signed once, untimed, with the matching key, so the loop times the path of a valid signature.
  const utils::Bytes sig = ml::sign(kp.secret_key, kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(ml::verify(kp.public_key, kMessage, sig));
  set_rate(state);
}
BENCHMARK(BM_MlDsa44_Verify);

void BM_KeccakF1600(benchmark::State& state) {
  crypto::KeccakState s{};
  for (auto _ : state) {
    // Each permutation takes the previous output as input, so the calls depend on one another and
    // cannot overlap.
    crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
  set_rate(state);
}
BENCHMARK(BM_KeccakF1600);

void BM_Shake128_4KiB(benchmark::State& state) {
  // SHAKE128 absorbs 168 bytes per permutation: 24 full blocks take 4032 bytes, and the last 64
  // with padding make a 25th.
  const utils::Bytes data(4096, 0xa3);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::shake128(data, 32));
  // Counts input bytes only, not the 32 squeezed out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Shake128_4KiB);

}  // namespace
