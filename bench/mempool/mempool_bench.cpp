// Mempool speed beside floors measured in the same loop, so machine load falls
// on both alike ("ratio" is subject time over floor time):
//  - add of a transfer vs the bare gate scoring it (goal <= 1.1);
//  - add at a full pool of 10,000 vs a full pool of 100 (goal <= 1.1);
//  - one admission plus the selection at 10,000 pending vs a full stable sort
//    of the 10,000 selection keys (goal <= 0.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ai/gate_models.h"
#include "chain/lanes.h"
#include "core/transaction.h"
#include "mempool/mempool.h"
#include "protocol/amounts.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
using core::Transaction;
using core::TxType;
using Clock = std::chrono::steady_clock;

// The earlier point goes first; swapped arguments would give a negative time.
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Transfer number i: its own sender, a price that grows with `price_base`.
Transaction transfer(std::uint32_t i, std::int64_t gas_price, TxType type = TxType::TRANSFER,
                     std::int64_t gas_limit = 21000) {
  utils::Bytes sender(32, 0x77);
  // The number goes big-endian into the last four bytes: 258 sets byte 30 to 1 and byte 31 to 2.
  // Different numbers therefore give different senders, and the benchmarks start their groups at
  // bases far apart to avoid overlap.
  for (int b = 0; b < 4; ++b) sender[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  Transaction tx(type, 1 + i % 5, sender, utils::Bytes(20, static_cast<std::uint8_t>(i % 97)),
                 utils::BigInt(1 + i % 50) * protocol::BASE_UNIT / 10, gas_price, gas_limit, {}, {},
                 1750000000.0 + i);
  // Decoding and the rule checks hash the transaction before it reaches the pool.
  (void)tx.tx_hash();
  (void)tx.sender_address();
  return tx;
}

void quiet() {
  (void)utils::get_logger("bench");  // the first call sets the package level to DEBUG
  // Must come after the call above, whose DEBUG level would otherwise replace this one.
  utils::set_level(utils::LogLevel::WARNING);
}

// Each call builds and warms its own gate, so one benchmark's traffic does not reach the histories
// of another.
std::unique_ptr<ai::AIValidationGate> warm_gate() {
  quiet();
  auto gate = ai::make_validation_gate({}, utils::system_clock(), ai::absent_networks());
  for (std::uint32_t i = 0; i < 20000; ++i) {  // past the gate's history caps
    gate->validate_transaction(transfer(1000000 + i, 1 + i % 20), nullptr, {}, 100);
  }
  return gate;
}

void BM_AddVsBareGate(benchmark::State& state) {
  auto gate = warm_gate();
  mempool::Mempool pool;
  // These 100 go in before the gate is attached, so the pool takes them without scoring.
  for (std::uint32_t i = 0; i < 100; ++i) pool.add(transfer(2000000 + i, 5));
  pool.set_ai_gate(gate.get());
  constexpr std::uint32_t kBatch = 256;
  std::uint32_t next = 0;
  double floor_s = 0.0, subject_s = 0.0;
  std::int64_t added = 0;
  std::vector<Transaction> a, b;
  std::vector<utils::Bytes> added_hashes;
  for (auto _ : state) {
    state.PauseTiming();
    a.clear();
    b.clear();
    added_hashes.clear();
    // Each pair uses two sender numbers, even for the bare gate and odd for the pool, but one
    // price taken from the even number. Both sides thus score equally priced transfers from
    // senders of their own.
    for (std::uint32_t k = 0; k < kBatch; ++k, next += 2) {
      a.push_back(transfer(next, 1 + next % 20));
      b.push_back(transfer(next + 1, 1 + next % 20));
      // The hash has to be noted now, because the timed loop moves the transaction into the pool.
      added_hashes.push_back(b.back().tx_hash());
    }
    state.ResumeTiming();
    for (std::uint32_t k = 0; k < kBatch; ++k) {
      const auto t0 = Clock::now();
      // This is the same gate the pool calls, so both sides work against one shared history. The
      // pending count is read from the pool each time, since it grows through the batch.
      auto verdict =
          gate->validate_transaction(a[k], nullptr, {}, static_cast<std::int64_t>(pool.size()));
      const auto t1 = Clock::now();
      const bool ok = pool.add(std::move(b[k]));
      const auto t2 = Clock::now();
      benchmark::DoNotOptimize(verdict);
      added += ok;
      floor_s += seconds(t0, t1);
      subject_s += seconds(t1, t2);
    }
    state.PauseTiming();
    // Takes the batch out again, untimed. Otherwise the pool would grow by up to 256 entries per
    // iteration and the later adds would run against a different size.
    for (const utils::Bytes& h : added_hashes) pool.remove(h);
    state.ResumeTiming();
  }
  state.counters["ratio"] = subject_s / floor_s;
  // An iteration holds 256 pairs, so the sums are divided by iterations x 256 to give the cost of
  // one call. The time the library reports is for the whole batch.
  state.counters["gate_us"] = floor_s * 1e6 / static_cast<double>(state.iterations() * kBatch);
  state.counters["add_us"] = subject_s * 1e6 / static_cast<double>(state.iterations() * kBatch);
  state.counters["accepted_share"] =
      static_cast<double>(added) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_AddVsBareGate)->Unit(benchmark::kMillisecond);

// range(0): 1 with the gate (as a node runs), 0 without (the pool's own work).
void BM_AddAtFullPool10000Vs100(benchmark::State& state) {
  const bool with_gate = state.range(0) != 0;
  auto gate = warm_gate();
  mempool::Mempool big;
  mempool::Mempool small({.max_size = 100});
  // Prices here run from 1 to 1000, and those of the small pool from 1 to 100, all below the 2000
  // at which the measured transfers start.
  for (std::uint32_t i = 0; i < 10000; ++i) big.add(transfer(3000000 + i, 1 + i % 1000));
  for (std::uint32_t i = 0; i < 100; ++i) small.add(transfer(3100000 + i, 1 + i % 1000));
  if (with_gate) {
    big.set_ai_gate(gate.get());
    small.set_ai_gate(gate.get());
  }
  constexpr std::uint32_t kBatch = 256;
  std::uint32_t next = 0;
  // Starts above the prices of the fill and rises by one per pair, so each newcomer outbids what
  // either pool already holds. A newcomer with too low a price would measure a refusal and not a
  // replacement.
  std::int64_t price = 2000;
  double big_s = 0.0, small_s = 0.0;
  std::vector<Transaction> a, b;
  for (auto _ : state) {
    state.PauseTiming();
    a.clear();
    b.clear();
    for (std::uint32_t k = 0; k < kBatch; ++k, next += 2, ++price) {
      a.push_back(transfer(next, price));
      b.push_back(transfer(next + 1, price));
    }
    state.ResumeTiming();
    for (std::uint32_t k = 0; k < kBatch; ++k) {
      const auto t0 = Clock::now();
      // Each pool gets its own transaction at the same price, so neither sees a sender or a hash
      // that the other has just scored through the shared gate.
      const bool x = big.add(std::move(a[k]));
      const auto t1 = Clock::now();
      const bool y = small.add(std::move(b[k]));
      const auto t2 = Clock::now();
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(y);
      big_s += seconds(t0, t1);
      small_s += seconds(t1, t2);
    }
  }
  // The ratio means something only if both pools stayed full, with one entry leaving for each that
  // came in.
  if (big.size() != 10000 || small.size() != 100) state.SkipWithError("a pool left its bound");
  state.counters["ratio"] = big_s / small_s;
  state.counters["add_10000_us"] = big_s * 1e6 / static_cast<double>(state.iterations() * kBatch);
  state.counters["add_100_us"] = small_s * 1e6 / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_AddAtFullPool10000Vs100)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The index ties a sorted key back to its place in the pending list. The comparison reads the key
// alone, so equal keys keep their order through the stable sort.
struct IndexedKey {
  chain::LaneKey key;
  std::size_t index;
};

void BM_SelectionAfterAdmissionVsFullSort(benchmark::State& state) {
  quiet();
  mempool::Mempool pool;
  // TRANSFER stands twice, so i % 4 makes half of the pool transfers and a quarter each of the
  // other two types.
  const TxType types[] = {TxType::TRANSFER, TxType::TRANSFER, TxType::CONTRACT_CALL, TxType::STAKE};
  for (std::uint32_t i = 0; i < 10000; ++i) {
    // Each tenth entry gets the large limit; the others cycle through 21000, 36000 and 51000, so i
    // = 1 gives 36000.
    const std::int64_t limit = i % 10 == 0 ? 600000 : 21000 + (i % 3) * 15000;
    // 7919 shares no factor with 500, so the prices jump about yet visit all of 1 to 500 before
    // repeating: i = 1 gives 420 and i = 2 gives 339. The pool is thus not filled in price order.
    pool.add(transfer(4000000 + i, 1 + (i * 7919) % 500, types[i % 4], limit));
  }
  std::vector<IndexedKey> keys;
  for (const Transaction* t : pool.get_all_pending()) {
    keys.push_back({chain::LaneKey::of(*t), keys.size()});
  }
  std::uint32_t next = 0;
  // Above the highest price of the fill, 500, and rising, so each admitted transfer outbids the
  // ones before it.
  std::int64_t price = 1000;
  double floor_s = 0.0, subject_s = 0.0, copy_s = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const Transaction tx = transfer(next++, price++);
    // Sorting works in place, so each round needs its own unsorted copy; a second sort of the same
    // vector would find it already in order. The copy is made while the timer is paused.
    std::vector<IndexedKey> sorted = keys;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const IndexedKey& x, const IndexedKey& y) { return x.key < y.key; });
    const auto t1 = Clock::now();
    // An add precedes each selection, so the pool's work of keeping its order is counted together
    // with the picking.
    pool.add(tx);
    auto picked = pool.select_pending();
    const auto t2 = Clock::now();
    // Timed apart and left out of the ratio, since it also pays for copying transactions out of
    // the pool.
    auto copies = pool.get_pending_transactions();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(sorted.data());
    benchmark::DoNotOptimize(picked.data());
    benchmark::DoNotOptimize(copies.data());
    floor_s += seconds(t0, t1);
    subject_s += seconds(t1, t2);
    copy_s += seconds(t2, t3);
  }
  state.counters["ratio"] = subject_s / floor_s;
  state.counters["sort_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["select_us"] = subject_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["copy_1000_us"] = copy_s * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SelectionAfterAdmissionVsFullSort)->Unit(benchmark::kMillisecond);

}  // namespace
