// Cost of the learned networks: VAE scoring of one row beside the list-based autoencoder's
// (goal: at most 5x), and the transfer scoring of the risk models with every network switched
// on (goal: at least 30,000 per second), beside the same path without networks.

#include <benchmark/benchmark.h>

#include <vector>

#include "ai/anomaly.h"
#include "ai/contract.h"
#include "ai/features.h"
#include "ai/mev.h"
#include "ai/models/package.h"
#include "ai/models/vae.h"
#include "ai/stability.h"
#include "paired.h"

namespace ai = tessaron::ai;
namespace core = tessaron::core;
namespace models = tessaron::ai::models;
using tessaron::utils::BigInt;
using tessaron::utils::Bytes;

namespace {

Bytes make_key(std::uint32_t n, std::size_t len) {
  Bytes b(len, 0x5A);
  for (std::size_t i = 0; i < 4; ++i) b[len - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

core::Transaction transfer(std::uint32_t sender, std::uint32_t recipient, std::int64_t gp,
                           core::TxType type = core::TxType::TRANSFER) {
  BigInt value = BigInt(1000000000000000000ULL) * (1 + sender % 37) + recipient;
  return core::Transaction(type, 1, make_key(sender, 32), make_key(recipient, 20), value, gp, 21000,
                           {}, {}, core::Timestamp(1750000000.0 + sender));
}

std::vector<std::vector<double>> training_rows(int n) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r(35, 0.0);
    for (int j = 0; j < 35; ++j) r[j] = ((i * 7 + j * 3) % 11) * 0.05;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Goal: ratio <= 5. Floor: the list-based autoencoder, trained, scoring one feature vector;
// subject: the VAE, after one training step, scoring one row.
void BM_VAERowVsAutoencoderRow(benchmark::State& state) {
  ai::Autoencoder ae(35, ai::seeded_random(2), ai::absent_networks());
  ae.train_step(training_rows(200));
  ai::TransactionFeatures f;
  f.sender_balance_ratio = 0.3;
  models::VAE vae;
  tessaron::ai::engine::Adam opt(vae.parameters(), 0.001);
  auto rows = training_rows(64);
  tessaron::ai::engine::NDArray batch({64, 35});
  for (std::size_t i = 0; i < 64; ++i)
    for (std::size_t j = 0; j < 35; ++j) batch[i * 35 + j] = rows[i][j];
  vae.train_step(batch, opt);
  ai::FloatRows one{std::vector<float>(35, 0.1f)};
  tessaron::bench::paired(
      state, 20, [&] { benchmark::DoNotOptimize(ae.compute_anomaly_score(f)); },
      [&] { benchmark::DoNotOptimize(vae.compute_anomaly_score(one)); });
}
BENCHMARK(BM_VAERowVsAutoencoderRow);

// The transfer path of the risk models, warmed until every network has switched on (or,
// for the floor, the same path with no networks).
struct Warm {
  ai::FeatureExtractor fx;
  ai::Autoencoder ae;
  ai::MEVDetector mev;
  ai::ContractAnalyzer contract;
  ai::StabilityGuardian esg;
  std::vector<core::Transaction> txs;
  core::Account account;
  std::size_t next = 0;
  explicit Warm(const ai::LearnedNetworks& nets)
      : ae(35, ai::seeded_random(1), nets),
        mev(tessaron::utils::system_clock(), nets),
        contract(tessaron::utils::system_clock(), nets),
        esg(100, nets) {
    for (int round = 0; round < 3; ++round)
      for (std::uint32_t s = 0; s < 10000; ++s)
        fx.update_stats(transfer(s, (s * 7 + round) % 5000, 1 + (s + round) % 40));
    auto rows = training_rows(64);
    for (int i = 0; i < 9; ++i) ae.train_step(rows);  // 576 samples: the VAE scores
    for (std::uint32_t i = 0; i < 510; ++i) {
      mev.analyze_transaction(transfer(i, i % 13, 5));
      contract.analyze_transaction(transfer(i, i % 13, 5, core::TxType::CONTRACT_CALL));
    }
    for (int i = 0; i < 210; ++i) {
      esg.update_metrics(ai::NetworkMetrics{});
      esg.assess_network_risk();
    }
    for (std::uint32_t i = 0; i < 2048; ++i) txs.push_back(transfer((i * 4099) % 10000, i % 97, 5));
    account.balance = BigInt(1000000000000000000ULL) * 1000;
    account.nonce = 12;
  }
  void score_next() {
    const core::Transaction& tx = txs[next++ % txs.size()];
    ai::TransactionFeatures f = fx.extract(tx, &account, 100);
    double tad = ae.compute_anomaly_score(f);
    double risk = esg.get_transaction_risk_modifier();
    double msad = mev.analyze_transaction(tx);
    double scra = contract.analyze_transaction(tx);
    fx.update_stats(tx);
    benchmark::DoNotOptimize(tad + risk + msad + scra);
  }
};

// Goal: subject_per_s >= 30,000 with every network on; "ratio" is its cost over the path
// without networks.
void BM_ScoreTransferAllNetworksOn(benchmark::State& state) {
  static Warm off(ai::absent_networks());
  static Warm on(models::learned_networks());
  if (!on.ae.neural_active() || !on.mev.neural_active()) state.SkipWithError("networks are off");
  tessaron::bench::paired(
      state, 20, [&] { off.score_next(); }, [&] { on.score_next(); });
}
BENCHMARK(BM_ScoreTransferAllNetworksOn);

}  // namespace
