/*
 * Checks how the validation gate turns component risk scores into a verdict on a transaction. Most
 * tests put a gate on fake models with preset scores and call counters, so the weighting, tiers,
 * adjustments and kill switch show without real models. The gate gives a floating-point score and
 * an integer score, and the status is tested against the integer one. Kill switch tests first
 * score at least 100 transactions, because the false-positive rate is ignored below that number. A
 * verdict reaches a transaction only through write_into.
 */
#include "ai/validation_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "ai/gate_models.h"
#include "core/transaction.h"
#include "protocol/amounts.h"
#include "utils/clock.h"

namespace tessaron::ai {
namespace {

using core::Transaction;
using core::TxStatus;
using core::TxType;

// Converts whole coins to base units, the unit in which transaction values and balances are given.
utils::BigInt coins(long n) { return utils::BigInt(n) * protocol::BASE_UNIT; }

// The who byte fills the 32-byte sender field, so a different byte means a different sender. By
// default this is a first transfer of one coin.
Transaction make_tx(TxType type = TxType::TRANSFER, std::int64_t nonce = 0,
                    utils::BigInt value = coins(1), std::uint8_t who = 0x11) {
  return Transaction(type, nonce, utils::Bytes(32, who), utils::Bytes(20, 0x22), value, 1, 21000,
                     {}, {}, 1750000000.5);
}

// Tests usually pass the same nonce here and to make_tx, so that account and transaction agree.
// The balance of 1,000,000 coins keeps ordinary test amounts small beside it.
core::Account account(std::int64_t nonce, double reputation = 1.0) {
  core::Account a(utils::Bytes(20, 0x33));
  a.nonce = nonce;
  a.balance = coins(1000000);
  a.ai_reputation = reputation;
  return a;
}

// Fixed component scores; counts the calls so tier rules can be seen.
struct FakeAnomaly : AnomalyModel {
  double score = 0.0;
  // Holds the size of each training batch, which shows both how often train_step ran and how much
  // it was given.
  std::vector<std::size_t> batches;
  double compute_anomaly_score(const TransactionFeatures&) override { return score; }
  void train_step(const std::vector<std::vector<double>>& b, double) override {
    batches.push_back(b.size());
  }
  bool trained() const override { return false; }
  double mean_error() const override { return 0.25; }
  utils::json::Value get_stats() const override { return utils::json::Object{}; }
};

struct FakeModels : RiskModels {
  FakeAnomaly anomaly;
  double msad = 0.0, scra = 0.0, esg = 0.0;
  // These counters tell a component that was skipped from one that ran and returned 0, which the
  // scores alone cannot do.
  int mev_calls = 0, contract_calls = 0, stability_calls = 0, account_calls = 0;
  FallbackScore fallback{0.2, {}};
  AnomalyModel& anomaly_detector() override { return anomaly; }
  double stability_risk_modifier() override {
    ++stability_calls;
    return esg;
  }
  double mev_score(const Transaction&, const PendingIndex&) override {
    ++mev_calls;
    return msad;
  }
  double contract_score(const Transaction&) override {
    ++contract_calls;
    return scra;
  }
  void update_account_data(const utils::Bytes&, std::int64_t, const utils::BigInt&) override {
    ++account_calls;
  }
  FallbackScore fallback_validate(const FallbackQuery&) override { return fallback; }
  utils::json::Value mev_stats() const override { return utils::json::Object{}; }
  utils::json::Value contract_stats() const override { return utils::json::Object{}; }
  utils::json::Value stability_stats() const override { return utils::json::Object{}; }
  utils::json::Value fallback_stats() const override { return utils::json::Object{}; }
};

// The gate owns the fake models, and m is a plain pointer into them for changing scores during a
// test. It is valid only while the gate lives. The clock is declared before the gate and is
// therefore destroyed after it.
struct GateFixture {
  utils::ManualClock clock;
  FakeModels* m;
  std::unique_ptr<AIValidationGate> gate;
  explicit GateFixture(const LearnedNetworks& nets = absent_networks()) {
    auto models = std::make_unique<FakeModels>();
    // Taken before the move on the next line, after which the local pointer is empty.
    m = models.get();
    gate = std::make_unique<AIValidationGate>(std::move(models), GateThresholds{}, clock, nets);
  }
  // 100 clean scorings, then the false positives that set the level.
  void score_clean(int n = 100) {
    for (int i = 0; i < n; ++i) {
      // The loop index is used as the sender byte, so the 100 scorings come from 100 different
      // senders.
      Transaction t = make_tx(TxType::TRANSFER, 5, coins(1), static_cast<std::uint8_t>(i));
      core::Account a = account(5);
      gate->validate_transaction(t, &a);
    }
  }
  // After exactly 100 scorings each reported false positive adds one percentage point to the rate.
  void set_level(int false_positives) {
    score_clean();
    for (int i = 0; i < false_positives; ++i) gate->report_false_positive({});
  }
};

// The zone reaches 50 points beyond both thresholds: 8500 - 50 = 8450 is the first quarantined
// score, and 9500 + 50 = 9550 is the first rejected one.
TEST(GateArithmetic, DeadZoneEdges) {
  struct {
    std::int64_t score;
    TxStatus want;
  } cases[] = {{8449, TxStatus::ACCEPTED},    {8450, TxStatus::QUARANTINED},
               {9549, TxStatus::QUARANTINED}, {9550, TxStatus::REJECTED},
               {0, TxStatus::ACCEPTED},       {10000, TxStatus::REJECTED}};
  for (const auto& c : cases) {
    EXPECT_EQ(AIValidationGate::classify_with_dead_zone(c.score, 8500, 9500), c.want) << c.score;
  }
}

// The integer weights are 30, 25, 25 and 20 out of 100. 0.57 x 10000 lands just under 5700 and is
// cut to 5699. Four scores of 0.0001 give 1 x 100 / 100 = 1, which would be 0 if each share were
// floored separately. Out-of-range scores are limited to 0 and 1 first, so 1.2 counts as 10000 and
// -0.1 as 0.
TEST(GateArithmetic, QuantizedWeightedSumTruncatesEachComponentThenFloors) {
  EXPECT_EQ(AIValidationGate::quantized_weighted_sum({0.95, 0, 0, 0}), 2850);
  EXPECT_EQ(AIValidationGate::quantized_weighted_sum({0.44999999999999996, 0, 0, 0}), 1350);
  EXPECT_EQ(AIValidationGate::quantized_weighted_sum({0.57, 0.57, 0.57, 0.57}), 5699);
  EXPECT_EQ(AIValidationGate::quantized_weighted_sum({0.0001, 0.0001, 0.0001, 0.0001}), 1);
  EXPECT_EQ(AIValidationGate::quantized_weighted_sum({1.2, -0.1, 0, 0}), 3000);
}

TEST(GateArithmetic, HarmonicWeightedMean) {
  // The mean is the sum of the weights divided by the sum of weight / score. The first case is 1 /
  // (0.5 / 0.5 + 0.5 / 0.25) = 1/3, and the second is 1 / (0.5 / 0.001) = 0.002.
  AIValidationGate::Weights w{{"tad", 0.5}, {"msad", 0.5}};
  EXPECT_DOUBLE_EQ(AIValidationGate::harmonic_weighted_mean({{"tad", 0.5}, {"msad", 0.25}}, w),
                   1.0 / 3.0);
  // Scores are raised to 0.001; weights without a score only count in the numerator.
  EXPECT_DOUBLE_EQ(AIValidationGate::harmonic_weighted_mean({{"tad", 0.0}}, w), 0.002);
  // With no scores the divisor would be 0, so the result is set to 0 instead.
  EXPECT_EQ(AIValidationGate::harmonic_weighted_mean({}, w), 0.0);
}

// Runs the gate with its default models, no networks and no account, and pins every figure. The
// anomaly score gives 0.45 x 0.3 = 0.135 and adjustments add 0.15, which makes 0.285. In integers
// this is 1350 + 1500 = 2850.
TEST(ValidationGate, WorkedExampleGolden) {
  utils::ManualClock clock;
  auto gate = make_validation_gate({}, clock, absent_networks());
  Transaction tx = make_tx();
  ValidationResult r = gate->validate_transaction(tx, nullptr, {}, 0, Explain::YES);
  EXPECT_EQ(r.components.tad, 0.44999999999999996);
  EXPECT_EQ(r.final_score, 0.28500000000000003);
  EXPECT_EQ(r.score_quantized, 2850);
  EXPECT_EQ(r.status, TxStatus::ACCEPTED);
  EXPECT_EQ(r.explanation,
            "Risk 0.29 (ACCEPTED). TAD:0.45(30%), MSAD:0.00(25%), SCRA:0.00(25%), "
            "ESG:0.00(20%). Top signal: TAD(anomaly) at 0.45.");
  // The gate leaves the transaction alone; the caller writes the verdict into its copy.
  EXPECT_EQ(tx.ai_score(), 0.0);
  EXPECT_EQ(tx.status(), TxStatus::PENDING);
  r.write_into(tx);
  EXPECT_EQ(tx.ai_score(), 0.28500000000000003);
  EXPECT_EQ(tx.status(), TxStatus::ACCEPTED);
  EXPECT_EQ(tx.ai_model_version(), 1);
  // Without asking, no explanation is built; the scores are the same.
  Transaction again = make_tx();
  ValidationResult quiet = make_validation_gate({}, clock, absent_networks())
                               ->validate_transaction(again, nullptr, {}, 0);
  EXPECT_TRUE(quiet.explanation.empty());
  EXPECT_EQ(quiet.final_score, r.final_score);
  EXPECT_EQ(quiet.score_quantized, r.score_quantized);
  // Still 1, because the second transaction was scored by a separate gate.
  EXPECT_EQ(gate->tier_count("full"), 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.component_scores()) keys.push_back(k);
  // The order is pinned as well as the names. It differs from the tad, msad, scra, esg order used
  // for weights and explanations.
  EXPECT_EQ(keys, (std::vector<std::string>{"tad", "esg", "msad", "scra"}));
  keys.clear();
  for (const auto& [k, v] : r.to_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tx_hash", "final_score", "score_quantized", "status",
                                            "model_version", "component_scores", "timestamp",
                                            "explanation"}));
  EXPECT_EQ(r.timestamp, clock.wall());
}

// An anomaly score of 0.95 alone is worth only 2850 after weighting, but the veto lifts the
// integer score to 8500. At level 0 that falls in the quarantine zone. At levels 1 and 2 the score
// is the same, yet the status is ACCEPTED.
TEST(ValidationGate, VetoQuarantinesAtLevelZeroOnly) {
  for (int fps : {0, 3, 5}) {  // levels 0, 1, 2
    GateFixture fx;
    fx.set_level(fps);
    ASSERT_EQ(fx.gate->kill_switch_level(), fps == 0 ? 0 : fps == 3 ? 1 : 2);
    fx.m->anomaly.score = 0.95;
    Transaction t = make_tx(TxType::TRANSFER, 5);
    core::Account a = account(5);
    ValidationResult r = fx.gate->validate_transaction(t, &a);
    EXPECT_EQ(r.score_quantized, 8500) << fps;
    EXPECT_EQ(r.status, fps == 0 ? TxStatus::QUARANTINED : TxStatus::ACCEPTED) << fps;
    EXPECT_NEAR(r.final_score, 0.285, 1e-12);  // no float adjustment applies
  }
}

// With 100 scorings the rates read as percentages: level 1 starts at 3 %, level 2 at 5 % and level
// 3 at 8 %. Only level 3 triggers the switch and turns the AI off.
TEST(ValidationGate, KillSwitchLevelsFromFalsePositiveRate) {
  struct {
    int fps, level;
  } cases[] = {{2, 0}, {3, 1}, {4, 1}, {5, 2}, {7, 2}, {8, 3}};
  for (const auto& c : cases) {
    GateFixture fx;
    fx.set_level(c.fps);
    EXPECT_EQ(fx.gate->kill_switch_level(), c.level) << c.fps;
    EXPECT_EQ(fx.gate->ai_enabled(), c.level < 3);
    EXPECT_EQ(fx.gate->kill_switch_triggered(), c.level == 3);
  }
  GateFixture few;
  // One scoring short of the minimum, so even 50 reports against 99 transactions leave the level
  // at 0.
  few.score_clean(99);
  for (int i = 0; i < 50; ++i) few.gate->report_false_positive({});
  EXPECT_EQ(few.gate->kill_switch_level(), 0);  // fewer than 100 scored
}

// Takes the switch through a full cycle: triggered at level 3, scoring by the fallback, a reset
// refused and then granted, and normal scoring again.
TEST(ValidationGate, TriggeredSwitchScoresByFallbackUntilResetAfterCooldown) {
  GateFixture fx;
  fx.set_level(8);
  fx.m->fallback = {0.9, {"high_gas_price", "new_sender"}};
  Transaction t = make_tx();
  // A version is set beforehand so that the check after write_into can show that a fallback
  // verdict does not replace it.
  t.set_ai_model_version(4);
  ValidationResult r = fx.gate->validate_transaction(t, nullptr, {}, 0, Explain::YES);
  EXPECT_EQ(r.status, TxStatus::QUARANTINED);  // 9000 against 8500 and 9500, whatever the level
  EXPECT_EQ(r.explanation, "Fallback validation (KS level 3): high_gas_price, new_sender");
  EXPECT_TRUE(r.component_scores().find("fallback")->as_bool());
  EXPECT_EQ(utils::json::to_json_compact(r.component_scores()),
            R"({"fallback":true,"reasons":["high_gas_price","new_sender"]})");
  EXPECT_EQ(t.ai_score(), 0.0);
  r.write_into(t);
  EXPECT_EQ(t.ai_score(), 0.9);
  EXPECT_EQ(t.status(), TxStatus::QUARANTINED);
  EXPECT_EQ(t.ai_model_version(), 4);  // left as it was

  // A system transaction is scored by the fallback scorer too while it is active.
  fx.m->fallback = {0.0, {}};
  Transaction reward = make_tx(TxType::REWARD);
  r = fx.gate->validate_transaction(reward, nullptr, {}, 0, Explain::YES);
  EXPECT_EQ(r.explanation, "Fallback validation (KS level 3): clean");
  // 100 clean scorings plus the two fallback ones. The reward counts here, although outside
  // fallback a system transaction does not.
  EXPECT_EQ(fx.gate->total_scored(), 102);

  // The cooldown is 300: after 299 a reset is refused, and one more makes it possible. The reset
  // also clears the false positives, so the old rate cannot trigger the switch again.
  fx.clock.advance(299);
  EXPECT_FALSE(fx.gate->reset_kill_switch());
  fx.clock.advance(1);
  EXPECT_TRUE(fx.gate->reset_kill_switch());
  EXPECT_EQ(fx.gate->kill_switch_level(), 0);
  EXPECT_EQ(fx.gate->false_positives(), 0);
  EXPECT_TRUE(fx.gate->ai_enabled());
  r = fx.gate->validate_transaction(reward, nullptr, {}, 0, Explain::YES);
  EXPECT_EQ(r.explanation, "System transaction - auto-accepted");
}

// The level and the triggered state are kept apart. A better rate can lower the level, but scoring
// stays with the fallback until reset_kill_switch is called.
TEST(ValidationGate, LaterCheckNeverReenablesTriggeredSwitch) {
  GateFixture fx;
  fx.set_level(8);
  // This is past the 300 cooldown, so an automatic return to normal scoring would show up here.
  fx.clock.advance(400);
  // Fallback scorings dilute the rate; the next report's check lowers the level only.
  for (int i = 0; i < 200; ++i) {
    Transaction t = make_tx();
    fx.gate->validate_transaction(t);
  }
  fx.gate->report_false_positive({});
  EXPECT_EQ(fx.gate->kill_switch_level(), 1);  // 9 / 300
  EXPECT_FALSE(fx.gate->ai_enabled());
  Transaction t = make_tx();
  // rfind with position 0 returns 0 only when the text starts with this prefix, so the reasons
  // after it do not matter.
  EXPECT_EQ(fx.gate->validate_transaction(t, nullptr, {}, 0, Explain::YES)
                .explanation.rfind("Fallback validation (KS level 1)", 0),
            0u);
}

TEST(ValidationGate, SystemTransactionsAreAcceptedUnscored) {
  GateFixture fx;
  for (TxType type : {TxType::REWARD, TxType::AI_TREASURY}) {
    Transaction t = make_tx(type);
    ValidationResult r = fx.gate->validate_transaction(t);
    EXPECT_EQ(r.status, TxStatus::ACCEPTED);
    EXPECT_EQ(r.final_score, 0.0);
    EXPECT_EQ(r.score_quantized, 0);
    EXPECT_TRUE(r.component_scores().find("system_tx")->as_bool());
    r.write_into(t);
    EXPECT_EQ(t.status(), TxStatus::PENDING);  // nothing is written for a system transaction
  }
  EXPECT_EQ(fx.gate->total_scored(), 0);
  // Despite its name this type is not treated as a system transaction: it is scored and counted.
  Transaction game = make_tx(TxType::GAME_REWARD);
  fx.gate->validate_transaction(game);
  EXPECT_EQ(fx.gate->total_scored(), 1);
}

// The tier decides which components run. Full runs the lot, medium leaves out the MEV and contract
// scorers, and light leaves out stability too. A high anomaly score brings the missing ones back.
TEST(ValidationGate, TiersAndUpgrade) {
  // mev stands for the MEV and contract scorers together, since the checks expect both to run or
  // neither. tier is the tier that gets counted, which stays the same after an upgrade.
  struct Case {
    const char* name;
    TxType type;
    std::int64_t nonce;
    long value;
    double reputation;
    double tad;
    const char* tier;
    bool mev, esg;
  } cases[] = {
      {"contract", TxType::CONTRACT_CALL, 20, 1, 1.0, 0.0, "full", true, true},
      {"new sender", TxType::TRANSFER, 0, 1, 1.0, 0.0, "full", true, true},
      {"large value", TxType::TRANSFER, 20, 1000, 1.0, 0.0, "full", true, true},
      {"light", TxType::TRANSFER, 20, 99, 0.9, 0.0, "light", false, false},
      {"light upgraded", TxType::TRANSFER, 20, 99, 0.9, 0.86, "light", true, true},
      {"medium low reputation", TxType::TRANSFER, 20, 99, 0.89, 0.0, "medium", false, true},
      {"medium nonce 10", TxType::TRANSFER, 10, 99, 1.0, 0.85, "medium", false, true},
      {"medium value", TxType::TRANSFER, 20, 100, 1.0, 0.9, "medium", true, true},
  };
  // The rows sit close to the limits. Reputation 0.9 is light and 0.89 medium; 99 coins is light
  // and 100 medium. An anomaly score of 0.85 does not upgrade, while 0.86 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture fx;
    fx.m->anomaly.score = c.tad;
    fx.m->msad = 0.4;
    fx.m->scra = 0.3;
    fx.m->esg = 0.2;
    Transaction t = make_tx(c.type, c.nonce, coins(c.value));
    core::Account a = account(c.nonce, c.reputation);
    ValidationResult r = fx.gate->validate_transaction(t, &a);
    EXPECT_EQ(fx.gate->tier_count(c.tier), 1);
    EXPECT_EQ(fx.m->mev_calls, c.mev ? 1 : 0);
    EXPECT_EQ(fx.m->contract_calls, c.mev ? 1 : 0);
    EXPECT_EQ(fx.m->stability_calls, c.esg ? 1 : 0);
    EXPECT_EQ(r.components.msad, c.mev ? 0.4 : 0.0);
    EXPECT_EQ(r.components.esg, c.esg ? 0.2 : 0.0);
    // The account data is passed on once whatever the tier, including the light one.
    EXPECT_EQ(fx.m->account_calls, 1);
  }
}

// A contract call with an anomaly score of 0.95 would normally run both scorers. Level 2 overrides
// the tier and the upgrade, and the scores count as 0.
TEST(ValidationGate, LevelTwoSkipsMevAndContract) {
  GateFixture fx;
  fx.set_level(5);
  fx.m->msad = 0.5;
  fx.m->scra = 0.5;
  fx.m->anomaly.score = 0.95;
  Transaction t = make_tx(TxType::CONTRACT_CALL, 3);
  core::Account a = account(3);
  ValidationResult r = fx.gate->validate_transaction(t, &a);
  EXPECT_EQ(r.components.msad, 0.0);
  EXPECT_EQ(r.components.scra, 0.0);
  EXPECT_EQ(fx.m->mev_calls, 0);
}

// The integer and floating-point paths apply the same factor and surcharge separately. 0.5 x 0.3 x
// 0.8 + 0.1 = 0.22 corresponds to 2200.
TEST(ValidationGate, IntegerAndFloatAdjustments) {
  GateFixture fx;
  fx.m->anomaly.score = 0.5;
  Transaction t = make_tx(TxType::TRANSFER, 60, coins(2000));
  core::Account a = account(60, 0.95);
  a.balance = coins(2100);  // ratio 0.952... > 0.8
  ValidationResult r = fx.gate->validate_transaction(t, &a);
  // 5000 * 30 // 100 = 1500; * 80 // 100 = 1200; + 1000.
  EXPECT_EQ(r.score_quantized, 2200);
  EXPECT_EQ(r.final_score, 0.5 * 0.3 * 0.8 + 0.1);
}

TEST(ValidationGate, UpdateWeights) {
  GateFixture fx;
  // Sums of 0.99 and 1.01 are both refused, so the tolerance around 1.0 is narrower than 0.01.
  for (AIValidationGate::Weights bad :
       {AIValidationGate::Weights{{"tad", 0.99}}, AIValidationGate::Weights{{"tad", 1.01}},
        AIValidationGate::Weights{{"tad", 0.49}, {"msad", 0.5}}}) {
    try {
      fx.gate->update_weights(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Weights must sum to 1.0");
    }
  }
  for (double bad : {-0.5, std::nan("")}) {  // a NaN would pass a sum test and poison scores
    try {
      // -0.5 + 1.5 is exactly 1.0, so the sum check alone would let the negative weight through.
      fx.gate->update_weights({{"tad", bad}, {"msad", 1.5}});
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "All weights must be non-negative");
    }
  }
  // The refused updates above left the first weight at its default, so an update is checked before
  // any of it is stored.
  EXPECT_EQ(fx.gate->weights()[0].second, 0.3);

  fx.m->anomaly.score = 0.6;
  Transaction t1 = make_tx(TxType::TRANSFER, 5);
  core::Account a = account(5);
  const std::int64_t before = fx.gate->validate_transaction(t1, &a).score_quantized;
  fx.gate->update_weights({{"tad", 0.5}, {"msad", 0.5}});
  // Only the named keys are replaced; scra and esg keep the weights they had.
  EXPECT_EQ(fx.gate->weights(),
            (AIValidationGate::Weights{{"tad", 0.5}, {"msad", 0.5}, {"scra", 0.25}, {"esg", 0.2}}));
  Transaction t2 = make_tx(TxType::TRANSFER, 5);
  ValidationResult r = fx.gate->validate_transaction(t2, &a, {}, 0, Explain::YES);
  // The integer score uses its own fixed weights, so changing the configurable ones alters the
  // explanation text but not the value that decides the status.
  EXPECT_EQ(r.score_quantized, before);
  EXPECT_NE(r.explanation.find("TAD:0.60(50%), MSAD:0.00(50%), SCRA:0.00(25%), ESG:0.00(20%)."),
            std::string::npos)
      << r.explanation;
}

TEST(ValidationGate, ExplanationRoundingAndTopSignal) {
  GateFixture fx;
  // Ties of score x weight go to the first key; scores at or below 0.1 name no top signal.
  EXPECT_EQ(fx.gate->generate_explanation({0.1, 0.0, 0.0, 0.0}, 0.125, TxStatus::ACCEPTED),
            "Risk 0.12 (ACCEPTED). TAD:0.10(30%), MSAD:0.00(25%), SCRA:0.00(25%), ESG:0.00(20%).");
  EXPECT_EQ(fx.gate->generate_explanation({0.25, 0.3, 0.3, 0.0}, 0.285, TxStatus::QUARANTINED),
            "Risk 0.28 (QUARANTINED). TAD:0.25(30%), MSAD:0.30(25%), SCRA:0.30(25%), "
            "ESG:0.00(20%). Top signal: TAD(anomaly) at 0.25.");  // 0.075 each: first wins
  EXPECT_NE(fx.gate->generate_explanation({0.0, 0.0, 0.0, 0.3}, 0.2, TxStatus::ACCEPTED)
                .find("Top signal: ESG(stability) at 0.30."),
            std::string::npos);
}

// A meta ensemble that is always ready and always returns 0.5, a value the zero component scores
// in the test could not produce.
struct FakeMeta : LearnedMetaEnsemble {
  bool is_ready() const override { return true; }
  double score(const std::map<std::string, double>&,
               const std::map<std::string, double>&) override {
    return 0.5;
  }
  std::vector<std::pair<std::string, double>> get_attention_correlations() override {
    // The 600-character name makes the explanation longer than its limit. It shares the top value
    // of 0.9 with the last entry and is listed third.
    return {{"tad-msad", 0.55}, {"tad-scra", 0.4}, {std::string(600, 'x'), 0.9}, {"msad-esg", 0.9}};
  }
  utils::json::Value get_contribution_breakdown(const std::map<std::string, double>&) override {
    return utils::json::Object{};
  }
  std::int64_t training_steps() const override { return 7; }
};
// Replaces just the meta ensemble factory; the other networks come from the base class.
struct MetaNetworks : LearnedNetworks {
  std::unique_ptr<LearnedMetaEnsemble> make_meta_ensemble() const override {
    return std::make_unique<FakeMeta>();
  }
};

TEST(ValidationGate, MetaEnsembleDrivesTheFloatScoreOnlyAndExplanationIsCut) {
  MetaNetworks nets;
  GateFixture fx(nets);
  Transaction t = make_tx(TxType::TRANSFER, 5);
  core::Account a = account(5);
  ValidationResult r = fx.gate->validate_transaction(t, &a, {}, 0, Explain::YES);
  EXPECT_EQ(r.final_score, 0.5);
  // The component scores are all 0 and the integer path does not consult the meta ensemble, so its
  // 0.5 has no effect here.
  EXPECT_EQ(r.score_quantized, 0);
  EXPECT_EQ(r.explanation.size(), 500u);
  // The attention part opens with the long name although two entries are listed before it, so the
  // strongest correlation comes first.
  EXPECT_NE(r.explanation.find(" Attention: " + std::string(100, 'x')), std::string::npos);
  auto stats = fx.gate->get_stats();
  EXPECT_TRUE(stats.find("neural_engine")->as_object().find("meta_ensemble_ready")->as_bool());
}

TEST(ValidationGate, StatsAndKillSwitchStatus) {
  GateFixture fx;
  fx.m->anomaly.score = 0.5;
  for (int i = 0; i < 3; ++i) {
    Transaction t = make_tx(TxType::TRANSFER, 5);
    core::Account a = account(5);
    fx.gate->validate_transaction(t, &a);
  }
  auto s = fx.gate->get_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // The list pins the order of the keys too, so a new statistic has to be added here at its exact
  // position.
  EXPECT_EQ(keys, (std::vector<std::string>{"model_version",
                                            "ai_enabled",
                                            "kill_switch_triggered",
                                            "kill_switch_level",
                                            "total_scored",
                                            "accepted",
                                            "quarantined",
                                            "rejected",
                                            "false_positives",
                                            "false_positive_rate",
                                            "avg_score",
                                            "score_histogram",
                                            "recent_scores_count",
                                            "weights",
                                            "thresholds",
                                            "tier_counts",
                                            "anomaly_detector",
                                            "mev_detector",
                                            "contract_analyzer",
                                            "stability_guardian",
                                            "neural_engine"}));
  // Each of the three scores is 0.5 x 0.3 = 0.15 with no adjustment, which also puts them in the
  // lowest histogram range.
  EXPECT_EQ(s.find("avg_score")->as_double(), 0.15);
  EXPECT_EQ(s.find("score_histogram")->as_object().find("0.0-0.2")->as_int64(), 3);
  EXPECT_EQ(s.find("accepted")->as_int64(), 3);
  auto ks = fx.gate->get_kill_switch_status();
  EXPECT_EQ(ks.find("level_name")->as_string(), "normal");
  auto th = fx.gate->get_thresholds();
  // The same limit in its two forms: 0.85 for the floating-point settings and 8500 on the integer
  // scale.
  EXPECT_EQ(th.find("accept_threshold")->as_double(), 0.85);
  EXPECT_EQ(th.find("consensus_accept_q")->as_int64(), 8500);
}

// An empty list must not reach the model as an empty batch. Two transactions go in as one batch of
// 2, and the feature extractor's counter rises by one for each.
TEST(ValidationGate, TrainModelsBatchesWithoutAccount) {
  GateFixture fx;
  fx.gate->train_models({});
  EXPECT_TRUE(fx.m->anomaly.batches.empty());
  fx.gate->train_models({make_tx(), make_tx(TxType::TRANSFER, 1)});
  EXPECT_EQ(fx.m->anomaly.batches, (std::vector<std::size_t>{2}));
  EXPECT_EQ(fx.gate->feature_extractor().counter(), 2);
}

}  // namespace
}  // namespace tessaron::ai
