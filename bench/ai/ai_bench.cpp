// Scoring cost of one transaction: features plus the four models, against a warm history of
// 10,000 senders, and MEV scoring of every candidate against a pending list of 10,000.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ai/anomaly.h"
#include "ai/contract.h"
#include "ai/features.h"
#include "ai/mev.h"
#include "ai/stability.h"

namespace ai = tessaron::ai;
namespace core = tessaron::core;
using tessaron::utils::BigInt;
using tessaron::utils::Bytes;

namespace {

// Puts n big-endian into the last four bytes and fills the rest with 0x5A, so n = 258 ends in 00
// 00 01 02. Needs len of at least 4, or the index wraps below zero.
Bytes make_key(std::uint32_t n, std::size_t len) {
  Bytes b(len, 0x5A);
  for (std::size_t i = 0; i < 4; ++i) b[len - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

core::Transaction transfer(std::uint32_t sender, std::uint32_t recipient, std::int64_t gp,
                           core::TxType type = core::TxType::TRANSFER) {
  // Sender 40 gives (1 + 3) * 10^18 plus the recipient number; the leading 1 keeps the amount
  // above zero for senders divisible by 37.
  BigInt value = BigInt(1000000000000000000ULL) * (1 + sender % 37) + recipient;
  return core::Transaction(type, 1, make_key(sender, 32), make_key(recipient, 20), value, gp, 21000,
                           {}, {}, core::Timestamp(1750000000.0 + sender));
}

constexpr std::uint32_t kSenders = 10000;

// Built once: 10,000 senders with a few recorded transactions each.
struct Warm {
  ai::FeatureExtractor fx;
  // A fixed seed repeats the same random sequence on each run. This autoencoder gets no training
  // step; BM_AnomalyTrainedForward times a trained one.
  ai::Autoencoder ae{35, ai::seeded_random(1)};
  ai::MEVDetector mev;
  ai::ContractAnalyzer contract;
  ai::StabilityGuardian esg;
  std::vector<core::Transaction> txs;
  Warm() {
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t s = 0; s < kSenders; ++s) {
        // The recipient moves by one per round, so sender 10 pays 70, 71 and 72. Gas prices stay
        // within 1 to 40.
        fx.update_stats(transfer(s, (s * 7 + round) % 5000, 1 + (s + round) % 40));
        if (s % 4 == 0) fx.extract(transfer(s, 0, 1));
      }
    }
    // 4099 shares no factor with 10,000, so the 2,048 senders are distinct and scattered (0, 4099,
    // 8198, 2297), and each already has history from the rounds above.
    for (std::uint32_t i = 0; i < 2048; ++i)
      txs.push_back(transfer((i * 4099) % kSenders, i % 97, 5));
    for (int i = 0; i < 10; ++i) esg.update_metrics(ai::NetworkMetrics{});
    esg.assess_network_risk();
  }
};

// Built on the first call, before the timed loop, then kept: a repeated run of the benchmark goes
// on with the history the last one left.
Warm& warm() {
  static Warm w;
  return w;
}

void BM_ScoreTransferWarmHistory(benchmark::State& state) {
  Warm& w = warm();
  core::Account account;
  // Far above the largest transfer, about 37 * 10^18, so the balance covers each one.
  account.balance = BigInt(1000000000000000000ULL) * 1000;
  account.nonce = 12;
  std::size_t i = 0;
  for (auto _ : state) {
    const core::Transaction& tx = w.txs[i++ % w.txs.size()];
    ai::TransactionFeatures f = w.fx.extract(tx, &account, 100);
    double tad = w.ae.compute_anomaly_score(f);
    double esg = w.esg.get_transaction_risk_modifier();
    double msad = w.mev.analyze_transaction(tx);
    double scra = w.contract.analyze_transaction(tx);
    // Recorded after scoring, so a transaction is not part of its own history when its features
    // are extracted.
    w.fx.update_stats(tx);
    // Summing the four scores keeps the compiler from dropping a model's work as unused.
    benchmark::DoNotOptimize(tad + esg + msad + scra);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreTransferWarmHistory);

void BM_AnomalyTrainedForward(benchmark::State& state) {
  ai::Autoencoder ae(35, ai::seeded_random(2));
  std::vector<std::vector<double>> batch;
  for (int i = 0; i < 200; ++i) batch.push_back(std::vector<double>(35, (i % 9) * 0.1));
  // One step over 200 constant rows, with values from 0 to 0.8, runs before the clock starts.
  ae.train_step(batch);
  ai::TransactionFeatures f;
  f.sender_balance_ratio = 0.3;
  for (auto _ : state) benchmark::DoNotOptimize(ae.compute_anomaly_score(f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnomalyTrainedForward);

struct Pending {
  std::vector<core::Transaction> list;
  Pending() {
    for (std::uint32_t i = 0; i < 10000; ++i) {
      // 250 recipients share the 10,000 entries, 40 each; every third entry is a contract call.
      list.push_back(transfer(i % 3000, i % 250, 1 + (i * 31) % 500,
                              i % 3 ? core::TxType::TRANSFER : core::TxType::CONTRACT_CALL));
    }
  }
};

Pending& pending() {
  static Pending p;
  return p;
}

void BM_PendingIndexBuild10k(benchmark::State& state) {
  Pending& p = pending();
  for (auto _ : state) {
    ai::PendingIndex index(p.list);
    benchmark::DoNotOptimize(&index);
  }
  // Counts transactions indexed, not indexes built.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.list.size()));
}
BENCHMARK(BM_PendingIndexBuild10k)->Unit(benchmark::kMillisecond);

// One candidate of a 10,000-transaction block scored against all candidates.
void BM_MevAgainstPending10k(benchmark::State& state) {
  Pending& p = pending();
  // Static, so the build is paid once and stays out of the timed loop; the list it is built from
  // is static too.
  static const ai::PendingIndex index(p.list);
  ai::MEVDetector mev;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mev.analyze_transaction(p.list[i++ % p.list.size()], index));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MevAgainstPending10k);

// Worst case for the close-value test: 10,000 calls of similar value to one contract.
void BM_MevOneContractPending10k(benchmark::State& state) {
  static const std::vector<core::Transaction> list = [] {
    std::vector<core::Transaction> v;
    for (std::uint32_t i = 0; i < 10000; ++i) {
      // Senders all differ, but amounts repeat every 37 calls: calls 0 and 37 both carry 10^18 +
      // 7. Gas prices run from 1000 to 1999.
      v.push_back(transfer(i, 7, 1000 + (i * 13) % 1000, core::TxType::CONTRACT_CALL));
    }
    return v;
  }();
  static const ai::PendingIndex index(list);
  ai::MEVDetector mev;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mev.analyze_transaction(list[i++ % list.size()], index));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MevOneContractPending10k);

}  // namespace
