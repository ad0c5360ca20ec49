/*
 * Drives NeuralValidator and NVNRegistry with a gate whose score the test picks. The fixture's
 * shared double goes through FixedModels into the gate's fallback path, so score_transaction
 * returns it once that path has been forced. A consensus value handed back through
 * on_score_confirmed, or through the registry's finalize_scores, settles the pending score and
 * moves the counts behind accuracy. That accuracy then weighs a node's vote in the consensus and
 * its part of the rewards. Other tests skip the scoring and submit hand-made scores, and the
 * clocks are set by hand so that times come out exact.
 */
#include "consensus/nvn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "ai/gate_models.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

// Byte 0 is fixed and byte 19 holds the low byte of i, so addresses differ for i from 0 to 255 and
// 256 would give the address of 0 again. StatusForm spells out nvn_addr(1) as 4e, zeros, 01.
crypto::Address nvn_addr(int i) {
  crypto::Address a;
  a[0] = 0x4e;
  a[19] = static_cast<std::uint8_t>(i);
  return a;
}

// Fills the whole hash with the low byte of i, so hash(1) and hash(257) would be the same key.
crypto::Hash hash(int i) {
  crypto::Hash h;
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = static_cast<std::uint8_t>(i);
  return h;
}

// Turns the transaction's hash into the key type under which pending and buffered scores are
// looked up. The bytes must be ones that from_bytes accepts, since its result is dereferenced at
// once.
crypto::Hash nvn_hash_of(const core::Transaction& tx) {
  return *crypto::Hash::from_bytes(tx.tx_hash());
}

// The nonce also shifts the timestamp by that many seconds. Equal nonces give the same hash, which
// the tests use to score one transaction twice, and different nonces give separate pending scores.
core::Transaction transfer(int nonce, const utils::Clock& clock) {
  utils::Bytes sender(32, 0x11);
  return core::Transaction(core::TxType::TRANSFER, nonce, sender, nvn_addr(200).to_bytes(), 1000, 1,
                           21000, {}, {}, core::Timestamp(1750000000.0 + nonce), protocol::CHAIN_ID,
                           0.0, 0, core::TxStatus::PENDING, clock);
}

// Models whose fallback answers a score the test sets; every model scores 0.
class FixedModels final : public ai::RiskModels {
 public:
  // The pointer is shared with the test, not copied from: writing to the double later changes what
  // gates already built will answer.
  explicit FixedModels(std::shared_ptr<double> score) : score_(std::move(score)) {}
  ai::AnomalyModel& anomaly_detector() override { return anomaly_; }
  double stability_risk_modifier() override { return 0.0; }
  double mev_score(const core::Transaction&, const ai::PendingIndex&) override { return 0.0; }
  double contract_score(const core::Transaction&) override { return 0.0; }
  void update_account_data(const utils::Bytes&, std::int64_t, const utils::BigInt&) override {}
  // Reads the double at each call, with an empty second member, so the answer follows the test's
  // latest value.
  ai::FallbackScore fallback_validate(const ai::FallbackQuery&) override { return {*score_, {}}; }
  utils::json::Value mev_stats() const override { return {}; }
  utils::json::Value contract_stats() const override { return {}; }
  utils::json::Value stability_stats() const override { return {}; }
  utils::json::Value fallback_stats() const override { return {}; }

 private:
  struct Anomaly final : ai::AnomalyModel {
    double compute_anomaly_score(const ai::TransactionFeatures&) override { return 0.0; }
    void train_step(const std::vector<std::vector<double>>&, double) override {}
    bool trained() const override { return false; }
    double mean_error() const override { return 0.0; }
    utils::json::Value get_stats() const override { return {}; }
  };
  Anomaly anomaly_;
  std::shared_ptr<double> score_;
};

// Each gate owns its own models, yet gates made from the same pointer answer the same score. The
// path to the fallback is still to be forced with force_fallback.
std::unique_ptr<ai::AIValidationGate> fixed_gate(std::shared_ptr<double> score,
                                                 const utils::Clock& clock) {
  return std::make_unique<ai::AIValidationGate>(std::make_unique<FixedModels>(std::move(score)),
                                                ai::GateThresholds{}, clock);
}

// Puts the gate on its fallback path (kill switch at level 3), where the
// fallback's score is the final score.
void force_fallback(ai::AIValidationGate& gate, const utils::Clock& clock) {
  // These go straight to the gate, so they leave the validator's total_scored at 0. The nonces
  // 1000 to 1099 keep clear of the small ones the tests use.
  for (int i = 0; i < 100; ++i) gate.validate_transaction(transfer(1000 + i, clock));
  for (int i = 0; i < 100; ++i) gate.report_false_positive({});
  // ASSERT_ macros return from the function they stand in, so they need a void one. That is why
  // this step can't sit inside fixed_nvn, which returns a reference.
  ASSERT_FALSE(gate.ai_enabled());
}

// GoogleTest builds a new fixture for each test, so the registry starts empty. The clock is
// declared before the registry because the registry is constructed from it, and members are
// destroyed in reverse order.
class NvnTest : public ::testing::Test {
 protected:
  // The reference points into the registry. Calling this again with the same i replaces that node,
  // so don't go on using a reference taken before.
  NeuralValidator& fixed_nvn(int i) {
    NeuralValidator& n = registry.register_nvn(nvn_addr(i), fixed_gate(own, clock));
    force_fallback(n.ai_gate(), clock);
    return n;
  }
  // Puts a score straight into the registry's buffer without any validator having produced it. The
  // scorer need not be registered, and nothing becomes pending on a node.
  NVNScore submitted(int tx, double score, int scorer) {
    NVNScore s;
    s.tx_hash = hash(tx);
    s.score = score;
    s.nvn_address = nvn_addr(scorer);
    registry.submit_score(s);
    return s;
  }

  utils::ManualClock clock{1750000000.0};
  std::shared_ptr<double> own = std::make_shared<double>(0.5);
  NVNRegistry registry{clock};
};

// The sign of own minus consensus picks the count. 0.5 against 0.625 is -0.125 and still accurate,
// 0.5 against 0.25 is 0.25 too high and a false positive, and 0.5 against 0.75 is 0.25 too low and
// a false negative. The last two rows sit one rounding step past 0.15, where the score already
// counts as wrong.
TEST_F(NvnTest, ConfirmationAgainstTheConsensus) {
  struct Case {
    double own, consensus;
    int accurate, fp, fn;
  } cases[] = {
      {0.5, 0.625, 1, 0, 0}, {0.5, 0.25, 0, 1, 0},
      {0.5, 0.75, 0, 0, 1},  {0.5, 0.35, 0, 1, 0},  // d = 0.15000000000000002
      {0.5, 0.65, 0, 0, 1},                         // d = -0.15000000000000002
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consensus);
    *own = c.own;
    // Registering address 1 afresh in each pass resets the counts, so a row's expected numbers are
    // totals and not increments.
    NeuralValidator& n = fixed_nvn(1);
    const core::Transaction tx = transfer(1, clock);
    EXPECT_EQ(n.score_transaction(tx).score, c.own);
    n.on_score_confirmed(nvn_hash_of(tx), c.consensus);
    EXPECT_EQ(n.stats().accurate_scores, c.accurate);
    EXPECT_EQ(n.stats().false_positives, c.fp);
    EXPECT_EQ(n.stats().false_negatives, c.fn);
    EXPECT_EQ(n.pending_count(), 0u);
    n.on_score_confirmed(nvn_hash_of(tx), c.consensus);  // nothing pending any more
    EXPECT_EQ(n.stats().confirmed_count(), 1);
  }
  // Pins the double arithmetic behind the two boundary rows. If this fails, the rows no longer
  // test the edge they were chosen for.
  EXPECT_EQ(0.5 - 0.35, 0.15000000000000002);
}

// The transaction starts with a score of its own, 0.123, so a validator that wrote its result back
// into the caller's object would change the JSON text.
TEST_F(NvnTest, ScoringLeavesTheCallersTransactionAlone) {
  NeuralValidator n(nvn_addr(1), nullptr, clock);  // the default gate
  core::Transaction tx = transfer(0, clock);
  tx.set_ai_score(0.123);
  const std::string before = utils::json::to_json(tx.to_dict());
  const NVNScore s = n.score_transaction(tx);
  EXPECT_EQ(utils::json::to_json(tx.to_dict()), before);
  EXPECT_EQ(s.tx_hash, nvn_hash_of(tx));
  EXPECT_EQ(s.nvn_address, nvn_addr(1));
  EXPECT_EQ(s.model_version, n.model_version());
  EXPECT_EQ(s.timestamp, 1750000000.0);
  EXPECT_TRUE(s.signature.empty());
  // The default gate's score isn't set by the test, so the range is checked and not a value.
  EXPECT_GE(s.score, 0.0);
  EXPECT_LE(s.score, 1.0);
  ASSERT_NE(n.pending_score(nvn_hash_of(tx)), nullptr);
  EXPECT_EQ(n.stats().total_scored, 1);
}

// A clock whose monotonic reading moves by a set step at every read.
class SteppingClock final : public utils::Clock {
 public:
  double wall() const override { return 1750000000.0; }
  // Adds the step before returning, so two readings that are n reads apart differ by n steps. t_
  // is mutable because the interface makes this method const.
  double monotonic() const override { return t_ += step; }
  double step = 0.0;

 private:
  mutable double t_ = 0.0;
};

// The test needn't know how often scoring reads the clock, just that both calls read it equally
// often. With a step four times as long the second call takes 4 * first, and the mean of the two
// is 2.5 * first.
TEST_F(NvnTest, RunningMeanOfScoringTimeOnTheMonotonicClock) {
  SteppingClock steps;
  NeuralValidator n(nvn_addr(1), fixed_gate(own, steps), steps);
  // Set after construction: with a step of 0 the clock stood still while the gate and validator
  // were built.
  steps.step = 0.001;
  n.score_transaction(transfer(1, steps));
  const double first = n.stats().avg_score_time_ms;
  EXPECT_GT(first, 0.0);
  steps.step = 0.004;
  n.score_transaction(transfer(2, steps));
  EXPECT_NEAR(n.stats().avg_score_time_ms, (first + 4 * first) / 2, 1e-9);
  // Scoring the same transaction again replaces its pending score.
  n.score_transaction(transfer(2, steps));
  EXPECT_EQ(n.pending_count(), 2u);
  // Counts calls, not distinct transactions, so it is 3 while two scores are pending.
  EXPECT_EQ(n.stats().total_scored, 3);
}

// The scores are sorted upwards and their weights added until the running sum reaches half of the
// total; the score reached there is the consensus. A registered node weighs by its accuracy, which
// is 1.0 before any confirmation.
TEST_F(NvnTest, ConsensusIsTheAccuracyWeightedMedian) {
  registry.register_nvn(nvn_addr(1), fixed_gate(own, clock));
  registry.register_nvn(nvn_addr(2), fixed_gate(own, clock));
  // A transaction without scores has no consensus at all, which is distinct from a consensus of 0.
  EXPECT_FALSE(registry.get_consensus_score(hash(1)));

  submitted(1, 0.7, 1);
  EXPECT_EQ(registry.get_consensus_score(hash(1)), 0.7);  // one score is the consensus

  // Registered 0.9 (weight 1.0), unregistered 0.1 and 0.2 (0.5 each).
  submitted(2, 0.9, 1);
  submitted(2, 0.1, 50);
  submitted(2, 0.2, 51);
  // The total weight is 2. After 0.1 the sum is 0.5, a fraction of 0.25; after 0.2 it is 1.0, a
  // fraction of exactly 0.5, so the walk stops before 0.9.
  EXPECT_EQ(registry.get_consensus_score(hash(2)), 0.2);

  // Equal weights: the fraction reaches exactly 0.5 at the lower middle.
  submitted(3, 0.9, 1);
  submitted(3, 0.2, 2);
  EXPECT_EQ(registry.get_consensus_score(hash(3)), 0.2);

  // Equal scores keep submission order; one scorer may submit twice.
  submitted(4, 0.3, 1);
  submitted(4, 0.3, 1);
  submitted(4, 0.8, 50);
  // Weights 1, 1 and 0.5 make 2.5. The fraction is 0.4 after the first 0.3 and 0.8 after the
  // second.
  EXPECT_EQ(registry.get_consensus_score(hash(4)), 0.3);
  EXPECT_EQ(registry.buffered_scores(hash(4))->size(), 3u);
}

// With a total weight of 0 no fraction can be formed. The answer is then 0.6, the first submitted,
// and not 0.2, which sorting would put first.
TEST_F(NvnTest, AllWeightsZeroGiveTheFirstSubmittedScore) {
  for (int i : {1, 2}) {
    NeuralValidator& n = fixed_nvn(i);
    const core::Transaction tx = transfer(i, clock);
    n.score_transaction(tx);
    n.on_score_confirmed(nvn_hash_of(tx), 0.0 + 0.9);  // inaccurate: accuracy 0
    // Makes sure the setup worked: a node with weight left would send the lookup below down the
    // ordinary median path.
    ASSERT_EQ(n.stats().accuracy(), 0.0);
  }
  submitted(5, 0.6, 1);
  submitted(5, 0.2, 2);
  EXPECT_EQ(registry.get_consensus_score(hash(5)), 0.6);
}

// Finalising takes the consensus, confirms it to the scorers found in the registry and drops the
// buffer. The three scores here are all 0.5, so the consensus equals the node's own score and
// counts as accurate.
TEST_F(NvnTest, FinaliseConfirmsRegisteredScorersOnce) {
  NeuralValidator& n = fixed_nvn(1);
  registry.finalize_scores(hash(9));  // nothing submitted: nothing happens
  EXPECT_EQ(registry.buffered_scores(hash(9)), nullptr);

  const core::Transaction tx = transfer(3, clock);
  const NVNScore mine = n.score_transaction(tx);
  // Replaces the pending score of the same hash, leaving one pending entry for two submissions.
  const NVNScore again = n.score_transaction(tx);
  registry.submit_score(mine);
  registry.submit_score(again);
  NVNScore stranger = mine;
  // No node has this address, so this score takes part in the consensus but has nobody to be
  // confirmed to.
  stranger.nvn_address = nvn_addr(77);
  registry.submit_score(stranger);
  registry.finalize_scores(nvn_hash_of(tx));
  EXPECT_EQ(registry.buffered_scores(nvn_hash_of(tx)), nullptr);
  EXPECT_EQ(n.stats().accurate_scores, 1);  // the second confirmation found nothing pending
  EXPECT_EQ(n.stats().confirmed_count(), 1);
  registry.finalize_scores(nvn_hash_of(tx));
  EXPECT_EQ(n.stats().confirmed_count(), 1);
}

// A node's part is the pool times its weight over the total weight. Unconfirmed nodes have full
// accuracy, so here the weight is the number of scored transactions.
TEST_F(NvnTest, RewardsByAccuracyAndWork) {
  NeuralValidator& a = fixed_nvn(1);
  NeuralValidator& b = fixed_nvn(2);
  a.score_transaction(transfer(1, clock));  // weight 1
  b.score_transaction(transfer(2, clock));
  b.score_transaction(transfer(3, clock));  // weight 2
  // The weights 1 and 2 give 33.3 and 66.7, both rounded down to 33 and 66. The remaining 1 isn't
  // handed out.
  const auto shares = registry.distribute_rewards(100);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0], std::make_pair(nvn_addr(1), utils::BigInt(33)));
  EXPECT_EQ(shares[1], std::make_pair(nvn_addr(2), utils::BigInt(66)));
  EXPECT_EQ(a.stats().total_rewards, 33);
  EXPECT_EQ(b.stats().total_rewards, 66);

  // Inactive nodes take no share; a fresh node weighs 1.
  b.deactivate();
  registry.register_nvn(nvn_addr(3), fixed_gate(own, clock));
  // Node 1 and the fresh node 3 weigh 1 each, so each gets half of 10. Node 2, with weight 2, is
  // left out of the total as well.
  const auto next = registry.distribute_rewards(10);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].second, 5);
  EXPECT_EQ(next[1].first, nvn_addr(3));
  EXPECT_EQ(registry.active_count(), 2u);
  EXPECT_EQ(registry.total_count(), 3u);

  // Shares of 0 are left out: 1 over two equal weights gives none.
  EXPECT_TRUE(registry.distribute_rewards(1).empty());
}

// A double can't hold 999999999999999999 and rounds it up to 10^18. A sole node with the whole
// weight would then get one unit more than the pool, so shares have to be held to what the pool
// has.
TEST_F(NvnTest, SharesNeverPassThePool) {
  registry.register_nvn(nvn_addr(1), fixed_gate(own, clock));
  const utils::BigInt pool("999999999999999999");
  // The pool as a double is 10^18.
  const auto shares = registry.distribute_rewards(pool);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].second, pool);

  registry.register_nvn(nvn_addr(2), fixed_gate(own, clock));
  registry.register_nvn(nvn_addr(3), fixed_gate(own, clock));
  for (const utils::BigInt& p : {utils::BigInt("999999999999999999"),
                                 utils::BigInt("123456789012345678901234567"), utils::BigInt(2)}) {
    utils::BigInt sum = 0;
    for (const auto& [a, s] : registry.distribute_rewards(p)) sum += s;
    // At most, not equal: rounding down leaves a rest. A pool of 2 over three equal weights gives
    // 0.67 each, so nothing is paid.
    EXPECT_LE(sum, p);
  }
  // An empty registry has no weight to divide by and returns no shares.
  EXPECT_TRUE(NVNRegistry(clock).distribute_rewards(100).empty());
}

// The new node takes over the old one's position but none of its counts, so node 1 stays in front
// of node 2.
TEST_F(NvnTest, RegisteringAgainReplacesInPlace) {
  fixed_nvn(1).score_transaction(transfer(1, clock));
  registry.register_nvn(nvn_addr(2), fixed_gate(own, clock));
  NeuralValidator& fresh = registry.register_nvn(nvn_addr(1), fixed_gate(own, clock));
  EXPECT_EQ(fresh.stats().total_scored, 0);
  EXPECT_EQ(registry.nvns().front()->address(), nvn_addr(1));
  registry.unregister(nvn_addr(1));
  // An unknown address is ignored, and the count below stays at 1.
  registry.unregister(nvn_addr(9));
  ASSERT_EQ(registry.total_count(), 1u);
  // Node 2 has moved up to first position by now, and lookup by address must still find it.
  EXPECT_EQ(registry.get(nvn_addr(2))->address(), nvn_addr(2));
  EXPECT_EQ(registry.get(nvn_addr(1)), nullptr);
  EXPECT_EQ(registry.get_active_nvns().size(), 1u);
}

// Compares the whole text, so key order and number forms are fixed too. One confirmation, a false
// positive, gives accuracy 0/1, while the false positive rate divides by the 3 scored
// transactions. The reward of 10^21 is beyond 64 bits and still appears as a plain integer. The
// average time is 0.0 because the clock stands still during scoring.
TEST_F(NvnTest, StatusForm) {
  NeuralValidator& n = fixed_nvn(1);
  const core::Transaction tx = transfer(1, clock);
  n.score_transaction(tx);
  n.score_transaction(transfer(2, clock));
  n.score_transaction(transfer(3, clock));
  n.on_score_confirmed(nvn_hash_of(tx), 0.0);  // a false positive
  n.record_reward(utils::BigInt("1000000000000000000000"));
  // 5400 seconds after registration are 1.5 hours of uptime.
  clock.advance(5400);
  const auto st = n.get_status();
  EXPECT_EQ(utils::json::to_json_compact(st),
            R"({"address":"4e00000000000000000000000000000000000001","active":true,)"
            R"("model_version":)" +
                std::to_string(n.model_version()) +
                R"(,"total_scored":3,"accuracy":0.0,"avg_score_time_ms":0.0,)"
                R"("false_positive_rate":0.3333333333333333,)"
                R"("total_rewards":1000000000000000000000,"uptime_hours":1.5})");
  n.deactivate();
  EXPECT_FALSE(n.get_status().at("active").as_bool());
}

// Feedback needs no earlier scoring of the transaction: one call puts one sample into the
// trainer's buffer.
TEST_F(NvnTest, TrainingOnFeedbackFeedsTheTrainer) {
  NeuralValidator n(nvn_addr(1), nullptr, clock);
  n.train_on_feedback(transfer(1, clock), core::TxStatus::CONFIRMED);
  EXPECT_EQ(n.trainer().buffer_size(), 1u);
}

// Three rules add up: more than 500 points a second gives 0.3, more than 100 coins a level 0.2,
// and more than 50 enemies without damage 0.15. The limits themselves are still allowed, as the
// rows with 5000, 200 and 50 show. Rules that would divide by zero time or zero levels are
// skipped.
TEST(GameProof, PlausibilityRules) {
  struct Case {
    std::int64_t score;
    double time;
    std::int64_t levels, coins, enemies;
    bool no_damage;
    double risk;
  } cases[] = {
      {5001, 10.0, 1, 0, 0, false, 0.3},  // 500.1 points a second
      {5000, 10.0, 1, 0, 0, false, 0.0},  // exactly 500
      {99999, 0.0, 1, 0, 0, false, 0.0},  // no time: the speed rule is skipped
      {0, 1.0, 2, 201, 0, false, 0.2},    // 100.5 coins a level
      {0, 1.0, 2, 200, 0, false, 0.0},
      {0, 1.0, 0, 999, 0, false, 0.0},  // no level completed
      {0, 1.0, 1, 0, 51, true, 0.15},
      {0, 1.0, 1, 0, 50, true, 0.0},
      {0, 1.0, 1, 0, 99, false, 0.0},
      {5001, 10.0, 1, 0, 51, true, 0.45},  // 0.44999999999999996 shown as 0.45
      {5001, 10.0, 2, 201, 51, true, 0.65},
  };
  utils::ManualClock clock;
  std::shared_ptr<double> s = std::make_shared<double>(0.0);
  NeuralValidator n(nvn_addr(5), fixed_gate(s, clock), clock);
  for (const Case& c : cases) {
    core::GameProof p;
    p.game_result.score = c.score;
    p.game_result.time_taken = c.time;
    p.game_result.level_completed = c.levels;
    p.game_result.coins_collected = c.coins;
    p.game_result.enemies_defeated = c.enemies;
    p.game_result.no_damage = c.no_damage;
    const auto r = n.validate_game_proof(p);
    // An exact comparison works because the sum is rounded first: 0.3 + 0.15 is
    // 0.44999999999999996 as a double.
    EXPECT_EQ(r.at("risk_score").as_double(), c.risk) << c.score << " " << c.coins;
    // The risk never turns the proof down here: valid stays true even with the three rules broken
    // at 0.65.
    EXPECT_TRUE(r.at("valid").as_bool());
    EXPECT_EQ(r.at("nvn_address").as_string(), "4e00000000000000000000000000000000000005");
  }
}

// Two limits are tested: scores kept for one transaction, and transactions kept at once. Five
// submissions past the first limit don't make the buffer grow.
TEST_F(NvnTest, BuffersAreBounded) {
  for (std::size_t i = 0; i < NVNRegistry::kMaxScoresPerTransaction + 5; ++i) submitted(1, 0.5, 1);
  EXPECT_EQ(registry.buffered_scores(hash(1))->size(), NVNRegistry::kMaxScoresPerTransaction);
  // Together with hash(1) this makes one transaction more than the limit, so exactly one must go.
  for (std::size_t i = 0; i < NVNRegistry::kMaxBufferedTransactions; ++i) {
    NVNScore s;
    s.tx_hash[0] = 0xEE;
    // Spreads i over three bytes, which keeps the hashes distinct up to 2^24. The leading 0xEE
    // keeps them apart from hash(1).
    s.tx_hash[1] = static_cast<std::uint8_t>(i >> 16);
    s.tx_hash[2] = static_cast<std::uint8_t>(i >> 8);
    s.tx_hash[3] = static_cast<std::uint8_t>(i);
    registry.submit_score(s);
  }
  EXPECT_EQ(registry.buffered_scores(hash(1)), nullptr);  // the oldest went first
  crypto::Hash first;
  first[0] = 0xEE;
  // This is the hash made for i = 0, the second oldest. It must still be there, which shows that
  // no more than needed was dropped.
  EXPECT_NE(registry.buffered_scores(first), nullptr);
}

}  // namespace
}  // namespace tessaron::consensus
