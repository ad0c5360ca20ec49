// Gate throughput for transfers against warm histories, beside a bare Ed25519 verify.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ai/gate_models.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "utils/logging.h"

namespace {

using tessaron::core::Transaction;
using tessaron::core::TxType;
namespace utils = tessaron::utils;

// With 10,000 warm-up transfers over 2,000 senders, each sender has five in its history before
// timing starts.
constexpr int kSenders = 2000;
constexpr int kWarmup = 10000;

// Transfer i belongs to sender (i + offset) % kSenders. An offset changes which sender goes with
// which price and amount, while the senders stay the same set.
std::vector<Transaction> transfers(int n, int offset) {
  std::vector<Transaction> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    utils::Bytes sender(32, 0);
    const int s = (i + offset) % kSenders;
    // The sender number goes in two bytes, low byte first: 1999 is 0x07CF and gives CF 07.
    sender[0] = static_cast<std::uint8_t>(s & 0xff);
    sender[1] = static_cast<std::uint8_t>(s >> 8);
    utils::Bytes recipient(20, static_cast<std::uint8_t>(i % 97));
    // The second argument rises by one per round of senders: i = 1999 gives 1 and i = 2000 gives
    // 2. The amount is multiplied before it is divided by 10, so tenths of a unit survive integer
    // division.
    out.emplace_back(TxType::TRANSFER, i / kSenders + 1, sender, recipient,
                     utils::BigInt(1 + i % 50) * tessaron::protocol::BASE_UNIT / 10, 1 + i % 20,
                     21000, utils::Bytes{}, utils::Bytes{}, 1750000000.0 + i);
  }
  return out;
}

void BM_ValidateTransfer(benchmark::State& state) {
  utils::get_logger("ai").set_level(utils::LogLevel::WARNING);
  auto gate = tessaron::ai::make_validation_gate({}, utils::system_clock(),
                                                 tessaron::ai::absent_networks());
  std::vector<Transaction> warm = transfers(kWarmup, 0);
  // The verdicts are dropped; these calls serve only to fill the gate's histories.
  for (const auto& tx : warm) gate->validate_transaction(tx, nullptr, {}, 100);
  std::vector<Transaction> txs = transfers(4096, 7);
  for (auto& tx : txs) (void)tx.tx_hash();  // hashing belongs to decoding, not to the gate
  std::vector<double> lat;
  // Reserved up front so that no push_back reallocates during the run. The capacity is also the
  // cap on samples, so p99 describes the first 65,536 or so calls of a longer run.
  lat.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The mask works because 4096 is a power of two: after index 4095 the count comes round to 0.
    auto r = gate->validate_transaction(txs[i++ & 4095], nullptr, {}, 100);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    if (lat.size() < lat.capacity())
      lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // Integer arithmetic picks the rank: 1,000 samples give index 990, and a single sample gives
    // index 0.
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  state.counters["tx_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateTransfer)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = tessaron::crypto::KeyPair::from_bytes(utils::Bytes(32, 7));
  Transaction tx = transfers(1, 0)[0];
  tx.sign(key);
  // Taken before the loop, so that building the signed message is not counted as verifying.
  const utils::Bytes msg = tx.signing_data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tessaron::crypto::KeyPair::verify(key.public_key_bytes(), tx.signature(), msg));
  }
  state.counters["verify_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
