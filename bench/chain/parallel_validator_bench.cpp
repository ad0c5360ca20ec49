// validate_batch at 1-8 workers beside as many threads doing bare Ed25519
// verifies of the same signatures (goal: speed >= 0.85 of the floor). Floor
// and subject alternate inside one loop so machine load falls on both alike;
// "speed" is floor time over subject time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "chain/parallel_validator.h"
#include "crypto/keys.h"

namespace {

using namespace tessaron;

// Signs one fixed batch of transfers up front, then times two ways of checking it at each worker
// count. One way splits the signatures by hand over newly started threads; the other hands the
// whole batch to a validator whose pool is already running. Both read the same shared, unchanging
// batch, and the summed seconds become the counters.
constexpr int kBatch = 1000;

struct Batch {
  std::vector<core::Transaction> txs;
  std::vector<utils::Bytes> messages;
};

const Batch& batch() {
  static const Batch b = [] {
    Batch out;
    for (int i = 0; i < kBatch; ++i) {
      // Seed bytes run from 1 to 200 and then repeat, so transactions 0 and 200 share a key.
      auto key =
          crypto::KeyPair::from_bytes(utils::Bytes(32, static_cast<std::uint8_t>(1 + i % 200)));
      core::Transaction tx(core::TxType::TRANSFER, i, {}, utils::Bytes(20, 0x22), 5, 1, 21000, {},
                           {}, 1750000000.5 + i);
      tx.sign(key);
      // Taken after signing, since the transaction is built with an empty sender. bare_verifies
      // indexes both vectors with i, so they must stay in step.
      out.messages.push_back(tx.signing_data());
      out.txs.push_back(std::move(tx));
    }
    return out;
  }();
  return b;
}

void bare_verifies(const Batch& b, int workers) {
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Neighbouring ranges share their bound, so no index is lost or checked twice: 3 workers get
      // 0-332, 333-665 and 666-999.
      for (int i = kBatch * w / workers; i < kBatch * (w + 1) / workers; ++i) {
        if (!crypto::KeyPair::verify(b.txs[i].sender(), b.txs[i].signature(), b.messages[i])) {
          std::abort();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void BM_ValidateBatchVsBareVerifies(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const Batch& b = batch();
  chain::ParallelTxValidator validator(workers);
  validator.validate_batch(b.txs);  // starts the pool
  double floor_s = 0.0;
  double subject_s = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bare_verifies(b, workers);
    auto t1 = std::chrono::steady_clock::now();
    auto results = validator.validate_batch(b.txs);
    auto t2 = std::chrono::steady_clock::now();
    if (!results.back().is_valid) state.SkipWithError("verify failed");
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    subject_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // With 20 ms for the floor and 25 ms for the subject, speed is 0.8.
  state.counters["speed"] = floor_s / subject_s;
  state.counters["floor_ms"] = floor_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["subject_ms"] = subject_s * 1e3 / static_cast<double>(state.iterations());
}
// Real time is used because the verifies run on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_ValidateBatchVsBareVerifies)
    ->DenseRange(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
