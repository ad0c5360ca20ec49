/*
 * Checks how bytecode and transactions turn into risk scores, first on hex strings and raw bytes,
 * then through ContractAnalyzer. Deployments are scored from their code, calls from gas, value,
 * past interactions with the target and the call graph. An analyzer keeps that history between
 * calls, so the order of statements inside the call tests is part of what they check. Scores are
 * compared exactly, so a change in how the partial scores are combined can fail a case even when
 * the result is nearly equal.
 */
#include "ai/contract.h"

#include <gtest/gtest.h>

#include "ai_test_util.h"

namespace tessaron::ai {
namespace {

using testing::addr;
using testing::key;
using testing::make_tx;

// Scores do not simply add up: f4f45500 triggers risks worth 0.4 and 0.25 yet stays at 0.4, while
// gas_bomb adds its 0.15 on top, giving 0.55 for f155f1f1f1f1. Odd-length or non-hex text scores
// zero instead of throwing.
TEST(Bytecode, DetectorTable) {
  struct Case {
    const char* hex;
    double score;
    std::vector<std::string> risks;
  };
  BytecodeAnalyzer b;
  for (const Case& c : std::vector<Case>{
           {"f155", 0.4, {"reentrancy_risk", "storage_after_call"}},
           {"f15b55", 0.35, {"storage_after_call"}},
           {"61f15500", 0.0, {}},
           {"f1f1f1f1f1", 0.15, {"gas_bomb"}},
           {"f155f1f1f1f1", 0.55, {"reentrancy_risk", "gas_bomb", "storage_after_call"}},
           {"34ff", 0.35, {"selfdestruct_drain"}},
           {"f4", 0.25, {"proxy_pattern"}},
           {"6001f4", 0.0, {}},
           {"60015b5b5b5b5bf4", 0.25, {"proxy_pattern"}},
           {"f4f45500", 0.4, {"reentrancy_risk", "proxy_pattern"}},
           {"f655", 0.4, {"reentrancy_risk"}},
           {"f1f355", 0.4, {"reentrancy_risk"}},
           {"", 0.0, {}},
           {"f", 0.0, {}},
           {"zz55", 0.0, {}},
           {"7f", 0.0, {}},
       }) {
    auto r = b.analyze(c.hex);
    EXPECT_EQ(r.score, c.score) << c.hex;
    // The vectors are compared element by element, so the order in which risks are reported
    // matters too.
    EXPECT_EQ(r.risks, c.risks) << c.hex;
  }
}

// 0x61 is PUSH2 and takes the next two bytes as data, so the F1 and 55 here are not instructions
// and only the 00 after them is.
TEST(Bytecode, PushDataSkipped) {
  EXPECT_EQ(BytecodeAnalyzer::opcodes(utils::Bytes{0x61, 0xF1, 0x55, 0x00}),
            (std::vector<std::uint8_t>{0x61, 0x00}));
  // 0x7F is PUSH32 but two bytes follow; the scan has to end at the end of the code and still
  // report the push itself.
  EXPECT_EQ(BytecodeAnalyzer::opcodes(utils::Bytes{0x7F, 1, 2}), (std::vector<std::uint8_t>{0x7F}));
}

core::Transaction create(utils::Bytes code) {
  return make_tx(key(1), addr(0), 0, 1, core::TxType::CONTRACT_CREATE, 100000, std::move(code));
}

// The type and the score can come from different findings. For 61 FF F4 the score 0.3 matches the
// one for an FF byte, while the type is the one for F4. Bytes that are push data still count for
// these two, as 60 FF shows, but not for the call-then-store pattern in 61 F1 55 00. Size is
// flagged from 49153 bytes, not at 49152.
TEST(Contract, DeploymentReports) {
  struct Case {
    utils::Bytes code;
    double score;
    RiskType type;
  };
  utils::ManualClock clock;
  ContractAnalyzer ca(clock);
  for (const Case& c : std::vector<Case>{
           {{0xF1, 0x55}, 0.4, RiskType::REENTRANCY},
           {{0x60, 0xFF}, 0.3, RiskType::SELF_DESTRUCT},
           {{0x60, 0xF4}, 0.25, RiskType::UNAUTHORIZED_CALL},
           {{0x61, 0xFF, 0xF4}, 0.3, RiskType::UNAUTHORIZED_CALL},
           {{0x61, 0xF1, 0x55, 0x00}, 0.0, RiskType::NONE},
           {{0xF1, 0xF1, 0xF1, 0xF1, 0xF1}, 0.15, RiskType::HIGH_GAS_CALL},
           {{0x34, 0xFF}, 0.35, RiskType::SELF_DESTRUCT},
           {{}, 0.0, RiskType::NONE},
           {utils::Bytes(49152, 0x00), 0.0, RiskType::NONE},
           {utils::Bytes(49153, 0x00), 0.4, RiskType::LARGE_DEPLOY},
       }) {
    auto rep = ca.deployment_report(create(c.code));
    EXPECT_EQ(rep.risk_score, c.score) << c.code.size();
    EXPECT_EQ(rep.risk_type, c.type) << c.code.size();
    // The transaction entry point must return the same score as the detailed report for the same
    // code.
    EXPECT_EQ(ca.analyze_transaction(create(c.code)), c.score);
  }
  // When the bytecode analysis decides the result, the description lists its risk names in
  // reported order; otherwise it is a fixed sentence, as in the next check.
  auto rep = ca.deployment_report(create({0xF1, 0x55}));
  EXPECT_EQ(rep.description, "Bytecode analysis: reentrancy_risk, storage_after_call");
  EXPECT_EQ(ca.deployment_report(create({0x61, 0xFF, 0xF4})).description,
            "Contract uses delegatecall");
  // None of the deployments above may leave an edge in the call graph.
  EXPECT_TRUE(ca.call_graph().empty());
}

TEST(Contract, TransferScoresZeroAndRecordsNothing) {
  ContractAnalyzer ca;
  EXPECT_EQ(ca.analyze_transaction(make_tx(key(1), addr(2), 5)), 0.0);
  EXPECT_TRUE(ca.call_graph().empty());
  EXPECT_EQ(ca.analysed_count(), 0);
}

// The target arrives as a view and is copied into an owned buffer for the transaction.
core::Transaction call(const utils::Bytes& sender_key, utils::ByteView target,
                       std::int64_t gas_limit = 100000, int value = 0) {
  return make_tx(sender_key, utils::Bytes(target.begin(), target.end()), value, 1,
                 core::TxType::CONTRACT_CALL, gas_limit);
}

// The score falls as the target becomes familiar: 0.2 at first, 0.1 after 11 recorded
// interactions, 0.05 after 11 + 90 = 101. Reordering the statements changes the expected values.
TEST(Contract, CallReports) {
  ContractAnalyzer ca;
  const auto target = addr(9);
  EXPECT_EQ(ca.analyze_transaction(call(key(1), target)), 0.2);
  auto rep = ca.call_report(call(key(1), target, 5000001));
  EXPECT_EQ(rep.risk_score, 0.3);
  EXPECT_EQ(rep.risk_type, RiskType::HIGH_GAS_CALL);
  // The gas limit is exclusive: 5000000 adds nothing, one more adds 0.1.
  EXPECT_EQ(ca.call_report(call(key(1), target, 5000000)).risk_score, 0.2);
  for (int i = 0; i < 11; ++i) ca.record_interaction(target);
  EXPECT_EQ(ca.call_report(call(key(1), target)).risk_score, 0.1);
  // A non-zero value adds 0.05 to the 0.1 of a known target.
  EXPECT_EQ(ca.call_report(call(key(1), target, 100000, 3)).risk_score, 0.15);
  for (int i = 0; i < 90; ++i) ca.record_interaction(target);
  EXPECT_EQ(ca.call_report(call(key(1), target)).risk_score, 0.05);
}

TEST(Contract, RecursivePattern) {
  ContractAnalyzer ca;
  auto a_key = key(1);
  auto b_key = key(2);
  // Sender addresses are derived from keys, so a throwaway call is built to read each one.
  auto a = call(a_key, addr(0)).sender_address();
  auto b = call(b_key, addr(0)).sender_address();
  // Analysing a to b stores the edge that makes the reply from b to a count as recursive.
  EXPECT_EQ(ca.analyze_transaction(call(a_key, b)), 0.2);
  auto rep = ca.call_pattern_report(call(b_key, a));
  EXPECT_EQ(rep.risk_type, RiskType::RECURSIVE_CALL);
  EXPECT_EQ(rep.risk_score, 0.5);
  // A fresh analyzer has no earlier edges, so the 0.5 comes from the self-call alone.
  ContractAnalyzer self;
  EXPECT_EQ(self.analyze_transaction(call(a_key, a)), 0.5);
}

TEST(Contract, CallGraphAndAccountsBounded) {
  utils::ManualClock clock(1750000100.0);
  ContractAnalyzer ca(clock);
  // The loop is inclusive and makes 10001 distinct senders, one over the limit, so the first one
  // must be dropped.
  for (std::uint32_t i = 0; i <= 10000; ++i) ca.call_pattern_report(call(key(i), addr(1)));
  EXPECT_EQ(ca.call_graph().size(), 10000u);
  EXPECT_FALSE(ca.call_graph().contains(call(key(0), addr(1)).sender_address().to_bytes()));
  for (std::uint32_t i = 0; i <= 10000; ++i) ca.update_account_data(addr(i), 1, 5);
  EXPECT_EQ(ca.account_data().size(), 10000u);
  EXPECT_FALSE(ca.account_data().contains(addr(0)));
  // The second account survives the eviction, and its first_seen is the clock's fixed time because
  // none was passed.
  EXPECT_EQ(ca.account_data().find(addr(1))->first_seen, 1750000100.0);
}

TEST(Contract, AccountDataUpdateRules) {
  ContractAnalyzer ca;
  ca.update_account_data(addr(1), 1, 10, 7, 5.0, 100);
  // Nonce and balance are overwritten, but a code size of 0 keeps the known 7, first_seen keeps
  // 5.0, and a total of 50 does not lower the stored 100.
  ca.update_account_data(addr(1), 2, 20, 0, 9.0, 50);
  const AccountRecord* r = ca.account_data().find(addr(1));
  EXPECT_EQ(r->nonce, 2);
  EXPECT_EQ(r->balance, 20);
  EXPECT_EQ(r->code_size, 7);
  EXPECT_EQ(r->first_seen, 5.0);
  EXPECT_EQ(r->total_value_sent, 100);
  // Here the value is added to the total, 100 + 5, rather than replacing it.
  ca.record_interaction(addr(1), 5);
  EXPECT_EQ(ca.account_data().find(addr(1))->total_value_sent, 105);
  ca.register_contract(addr(3), key(3), 0.2);
  // Registering a contract leaves tracked_accounts at 1. The whole text is compared, so key order
  // and spacing count.
  EXPECT_EQ(utils::json::to_json(ca.get_stats()),
            "{\"deployed_contracts\": 1, \"known_contracts\": 1, \"neural_active\": false, "
            "\"neural_errors\": 0, \"tracked_accounts\": 1, \"tracked_interactions\": 1}");
}

}  // namespace
}  // namespace tessaron::ai
