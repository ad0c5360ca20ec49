/*
 * Checks the score MEVDetector gives a transaction from the pending list around it and from what
 * its sender did before. Exact scores are fixed in a table, then the indexed lookup is compared
 * with a pairwise reference on random lists, and last the validation gate is run over an index and
 * over the plain list. Analysing a transaction also adds it to the detector's history, so tests
 * that want the pending patterns alone build a new detector for each score.
 */
#include "ai/mev.h"

#include <gtest/gtest.h>

#include <random>

#include "ai/gate_models.h"
#include "ai/validation_gate.h"
#include "ai_test_util.h"
#include "utils/clock.h"

namespace tessaron::ai {
namespace {

using core::TxType;
using testing::addr;
using testing::key;
using testing::make_tx;

core::Transaction tx(std::uint32_t sender, std::uint32_t recipient, std::int64_t gp, int value = 1,
                     TxType type = TxType::TRANSFER, double ts = 1750000000.0) {
  return make_tx(key(sender), addr(recipient), value, gp, type, 21000, {}, ts);
}

TEST(Mev, EmptyPendingAndNoHistory) {
  MEVDetector d;
  EXPECT_EQ(d.analyze_transaction(tx(1, 9, 100)), 0.0);
}

// The score is the highest pattern found among pending transactions to the same recipient. A
// sandwich needs another transaction of the same sender and one of a different sender, the victim:
// 0.8 when either price of the first sender exceeds 1.5 times the victim's, 0.5 when only the
// pending one is above it. Front-running compares prices alone: 600/100 gives 0.7, 500/100 only
// 0.4, 200/100 nothing. Contract calls score 0.8 if the values differ by under a tenth: 50 is
// below 95, but 100 is not below 90.
TEST(Mev, PatternTable) {
  struct Case {
    const char* name;
    std::vector<core::Transaction> pending;
    core::Transaction analysed;
    double expected;
  };
  std::vector<Case> cases = {
      {"sandwich above 1.5x", {tx(1, 9, 200, 2), tx(2, 9, 100)}, tx(1, 9, 100), 0.8},
      {"attacker above victim", {tx(1, 9, 120, 2), tx(2, 9, 100)}, tx(1, 9, 100), 0.5},
      {"150 is not above 150", {tx(1, 9, 150, 2), tx(2, 9, 100)}, tx(1, 9, 100), 0.5},
      {"analysed above 1.5x", {tx(1, 9, 10, 2), tx(2, 9, 100)}, tx(1, 9, 151), 0.8},
      {"no victim", {tx(1, 9, 500, 2)}, tx(1, 9, 100), 0.0},
      {"front-run 6x", {tx(2, 9, 100)}, tx(1, 9, 600), 0.7},
      {"front-run ratio 5", {tx(2, 9, 100)}, tx(1, 9, 500), 0.4},
      {"front-run ratio 2", {tx(2, 9, 100)}, tx(1, 9, 200), 0.0},
      {"other recipient", {tx(2, 8, 100)}, tx(1, 9, 600), 0.0},
      {"same sender no victim", {tx(1, 9, 1)}, tx(1, 9, 600), 0.0},
      {"close contract values",
       {tx(2, 9, 100, 1000, TxType::CONTRACT_CALL)},
       tx(1, 9, 101, 950, TxType::CONTRACT_CALL),
       0.8},
      {"values too far apart",
       {tx(2, 9, 100, 1000, TxType::CONTRACT_CALL)},
       tx(1, 9, 101, 900, TxType::CONTRACT_CALL),
       0.0},
      {"zero gas price victim", {tx(2, 9, 0)}, tx(1, 9, 6), 0.7},
  };
  for (const Case& c : cases) {
    MEVDetector d;
    EXPECT_EQ(d.analyze_transaction(c.analysed, c.pending), c.expected) << c.name;
  }
}

TEST(Mev, AnalysedTransactionInPendingIsNeitherRole) {
  MEVDetector d;
  auto t = tx(1, 9, 300);
  // Only the front-run ratio 300/100 = 3 scores here. If the transaction took itself for the
  // attacker, 300 against the limit of 150 would give 0.8.
  EXPECT_EQ(d.analyze_transaction(t, std::vector<core::Transaction>{t, tx(2, 9, 100)}), 0.0 + 0.4);
  MEVDetector d2;
  EXPECT_EQ(d2.analyze_transaction(t, std::vector<core::Transaction>{t}), 0.0);
}

TEST(Mev, GasEscalation) {
  MEVDetector d;
  for (std::int64_t gp : {1, 2, 6}) d.analyze_transaction(tx(1, 9, gp));
  // The history 1, 2, 6 scores although the price being scored is the lowest of them.
  EXPECT_EQ(d.gas_escalation_score(tx(1, 9, 1)), 0.6);
  MEVDetector e;
  for (int i = 0; i < 3; ++i) e.analyze_transaction(tx(1, 9, 10));
  // Three earlier prices of 10 put the limit at 100, which must be exceeded.
  EXPECT_EQ(e.gas_escalation_score(tx(1, 9, 101)), 0.5);
  EXPECT_EQ(e.gas_escalation_score(tx(1, 9, 100)), 0.0);
  EXPECT_EQ(e.analyze_transaction(tx(1, 9, 101)), 0.5);
}

// The indexed scores equal the plain pairwise reading on random lists.
double plain(const core::Transaction& t, const std::vector<core::Transaction>& pending) {
  double sandwich = 0.0;
  std::vector<const core::Transaction*> attackers, victims;
  for (const auto& p : pending) {
    // The hash check keeps the analysed transaction from being its own attacker when it is in the
    // list.
    if (p.sender() == t.sender() && p.recipient() == t.recipient() && p.tx_hash() != t.tx_hash())
      attackers.push_back(&p);
    if (p.sender() != t.sender() && p.recipient() == t.recipient()) victims.push_back(&p);
  }
  for (auto* a : attackers) {
    for (auto* v : victims) {
      double lim = static_cast<double>(v->gas_price()) * 1.5;
      if (static_cast<double>(a->gas_price()) > lim || static_cast<double>(t.gas_price()) > lim)
        sandwich = std::max(sandwich, 0.8);
      else if (a->gas_price() > v->gas_price())
        sandwich = std::max(sandwich, 0.5);
    }
  }
  double front = 0.0;
  for (const auto& p : pending) {
    if (p.recipient() != t.recipient() || p.sender() == t.sender() ||
        !(p.gas_price() < t.gas_price()))
      continue;
    // A price of 0 counts as 1, which avoids a division by zero: 6 against 0 is ratio 6.
    double ratio = static_cast<double>(t.gas_price()) /
                   static_cast<double>(std::max<std::int64_t>(p.gas_price(), 1));
    if (ratio > 5)
      front = std::max(front, 0.7);
    else if (ratio > 2)
      front = std::max(front, 0.4);
    if (t.tx_type() == TxType::CONTRACT_CALL && p.tx_type() == TxType::CONTRACT_CALL) {
      auto diff = boost::multiprecision::abs(t.value() - p.value());
      if (static_cast<double>(diff) < static_cast<double>(t.value()) * 0.1)
        front = std::max(front, 0.8);
    }
  }
  // History has no part in this reference, so it matches only a detector that has analysed nothing
  // yet.
  return std::max({0.0, sandwich, front});
}

TEST(Mev, IndexEqualsPlainReading) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    std::vector<core::Transaction> pending;
    int n = 1 + round % 45;
    for (int i = 0; i < n; ++i) {
      // Few senders and recipients make shared ones common. Argument evaluation order is
      // unspecified, so the seed need not give the same list on each compiler; the comparison
      // holds for any list.
      pending.push_back(tx(rng() % 4, rng() % 3, rng() % 400, 900 + rng() % 200,
                           rng() % 2 ? TxType::CONTRACT_CALL : TxType::TRANSFER));
    }
    PendingIndex index(pending);
    for (int k = 0; k < 10; ++k) {
      // One branch is an element and the other a new object, so the conditional yields a temporary
      // copy, which the reference keeps alive.
      const auto& t = k < 5 ? pending[rng() % pending.size()]
                            : tx(rng() % 4, rng() % 3, rng() % 400, 900 + rng() % 200,
                                 TxType::CONTRACT_CALL, 1750000001.0 + k);
      MEVDetector d;
      ASSERT_EQ(d.analyze_transaction(t, index), plain(t, pending)) << round << "/" << k;
    }
  }
}

// A block builder scores every candidate against one index of the list; the
// verdicts are those of scoring each against the list itself.
TEST(Mev, GateOverOneIndexScoresAsOverTheList) {
  std::mt19937 rng(5);
  std::vector<core::Transaction> pending;
  for (int i = 0; i < 40; ++i) {
    pending.push_back(tx(rng() % 5, rng() % 3, rng() % 700, 900 + rng() % 200,
                         rng() % 2 ? TxType::CONTRACT_CALL : TxType::TRANSFER, 1750000000.0 + i));
  }
  utils::ManualClock clock;
  // Two equal gates, each seeing the same transactions in the same order, so that history built up
  // along the way affects both alike.
  auto plain_gate = make_validation_gate({}, clock, absent_networks());
  auto indexed_gate = make_validation_gate({}, clock, absent_networks());
  const PendingIndex index(pending);
  const auto n = static_cast<std::int64_t>(pending.size());
  bool some_mev = false;
  for (const core::Transaction& t : pending) {
    const ValidationResult a = plain_gate->validate_transaction(t, nullptr, pending, n);
    const ValidationResult b = indexed_gate->validate_indexed(t, nullptr, index, n);
    EXPECT_EQ(a.components.msad, b.components.msad);
    EXPECT_EQ(a.final_score, b.final_score);
    EXPECT_EQ(a.status, b.status);
    some_mev = some_mev || a.components.msad > 0.0;
  }
  // Without this, a list that scores 0 throughout would pass the comparison and prove nothing.
  EXPECT_TRUE(some_mev) << "the list shows no pattern the index serves";
}

TEST(Mev, HistoryBounds) {
  MEVDetector d;
  // 10001 senders are one more than the tracker keeps, while i % 3 leaves just three recipients.
  for (std::uint32_t i = 0; i < 10001; ++i)
    d.analyze_transaction(tx(i, i % 3, 1, 1, TxType::CONTRACT_CALL));
  auto s = d.get_stats();
  EXPECT_EQ(s.find("history_size")->as_int64(), 500);
  EXPECT_EQ(s.find("tracked_senders")->as_int64(), 10000);
  EXPECT_EQ(s.find("tracked_contracts")->as_int64(), 3);
  EXPECT_FALSE(s.find("neural_active")->as_bool());
}

}  // namespace
}  // namespace tessaron::ai
