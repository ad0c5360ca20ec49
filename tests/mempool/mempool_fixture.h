/*
 * Builds transactions and a fully wired mempool for tests, with the AI verdict under the test's
 * control. PoolFixture owns a score that ScoreModels reads through a pointer, so assigning to it
 * changes the result of the next admission without rebuilding the gate. The key, address and
 * transaction helpers share one numbering of senders, so a test can name a sender by a small
 * integer.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ai/chain_time.h"
#include "ai/immune_system.h"
#include "ai/learned.h"
#include "ai/quarantine.h"
#include "ai/validation_gate.h"
#include "core/transaction.h"
#include "mempool/mempool.h"
#include "utils/clock.h"

namespace tessaron::mempool::testing {

// Every component scores `score`, so a test sets the verdict before an
// admission: 0.0 is ACCEPTED, 0.75 QUARANTINED, 1.0 REJECTED (a sender
// scored without its account adds 0.15).
struct ScoreModels final : ai::RiskModels {
  struct Anomaly final : ai::AnomalyModel {
    // A pointer and not a copy, so a score changed after the gate was built is still seen.
    const double* score;
    explicit Anomaly(const double* s) : score(s) {}
    double compute_anomaly_score(const ai::TransactionFeatures&) override { return *score; }
    void train_step(const std::vector<std::vector<double>>&, double) override {}
    bool trained() const override { return false; }
    double mean_error() const override { return 0.0; }
    utils::json::Value get_stats() const override { return utils::json::Object{}; }
  };
  const double* score;
  Anomaly anomaly;
  explicit ScoreModels(const double* s) : score(s), anomaly(s) {}
  ai::AnomalyModel& anomaly_detector() override { return anomaly; }
  double stability_risk_modifier() override { return *score; }
  double mev_score(const core::Transaction&, const ai::PendingIndex&) override { return *score; }
  double contract_score(const core::Transaction&) override { return *score; }
  void update_account_data(const utils::Bytes&, std::int64_t, const utils::BigInt&) override {}
  // The fallback path returns the same score, so a test's verdict does not hinge on which path the
  // gate takes.
  ai::FallbackScore fallback_validate(const ai::FallbackQuery&) override { return {*score, {}}; }
  utils::json::Value mev_stats() const override { return utils::json::Object{}; }
  utils::json::Value contract_stats() const override { return utils::json::Object{}; }
  utils::json::Value stability_stats() const override { return utils::json::Object{}; }
  utils::json::Value fallback_stats() const override { return utils::json::Object{}; }
};

// Values for PoolFixture::score. They rely on the default GateThresholds that the fixture passes
// to the gate, so a change to those defaults can shift the verdicts.
inline constexpr double kAccept = 0.0;
inline constexpr double kQuarantine = 0.75;
inline constexpr double kReject = 1.0;

// A pool wired to a gate, quarantine pool and immune system, as the node wires it.
struct PoolFixture {
  // The models hold the address of score, and the pool is handed pointers to the gate, quarantine
  // and immune members, so a fixture must stay where it was built. The pool is declared last and
  // so is destroyed before them.
  utils::ManualClock clock;
  double score = kAccept;
  std::unique_ptr<ai::AIValidationGate> gate;
  ai::ChainTime chain_time;
  ai::NeuralImmuneSystem immune{chain_time};
  ai::QuarantinePool quarantine{nullptr, clock};
  Mempool pool;

  explicit PoolFixture(MempoolLimits limits = {}, bool with_gate = true) : pool(limits) {
    gate = std::make_unique<ai::AIValidationGate>(
        std::make_unique<ScoreModels>(&score), ai::GateThresholds{}, clock, ai::absent_networks());
    // Without this the gate still exists but the pool does not consult it; quarantine and immune
    // system are attached either way.
    if (with_gate) pool.set_ai_gate(gate.get());
    pool.set_quarantine_pool(&quarantine);
    pool.set_immune_system(&immune);
  }
};

// A 32-byte sender key numbered n.
inline utils::Bytes sender_key(std::uint32_t n) {
  utils::Bytes b(32, 0x5A);
  // Writes n big-endian into the last four bytes: 258 gives 0x01 at index 30 and 0x02 at index 31,
  // with 0x5A or zero before them.
  for (int i = 0; i < 4; ++i) b[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
inline crypto::Address sender_address(std::uint32_t n) {
  // Takes the address from a throwaway transaction with the same sender key as make_tx, so it
  // matches the address the pool sees for that sender number.
  return core::Transaction(core::TxType::TRANSFER, 0, sender_key(n), utils::Bytes(20, 0x22), 1, 1,
                           21000)
      .sender_address();
}

struct TxSpec {
  std::uint32_t sender = 1;
  std::int64_t nonce = 0;
  std::int64_t gas_price = 1;
  std::int64_t gas_limit = 21000;
  double timestamp = 1750000000.0;
  core::TxType type = core::TxType::TRANSFER;
  std::int64_t value = 1;  // distinguishes otherwise equal transactions
  std::size_t data_size = 0;
};

// Equal specs give equal transactions, so a test that needs distinct hashes has to vary a field.
inline core::Transaction make_tx(const TxSpec& s) {
  return core::Transaction(s.type, s.nonce, sender_key(s.sender), utils::Bytes(20, 0x22), s.value,
                           s.gas_price, s.gas_limit, utils::Bytes(s.data_size, 0x01), {},
                           core::Timestamp(s.timestamp));
}

}  // namespace tessaron::mempool::testing
