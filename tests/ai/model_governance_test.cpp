/*
 * Takes governance proposals through their life: creation, stake-weighted votes, finalisation at
 * the deadline, execution, and for model updates a later activation. Each step needs the status
 * left by the one before, so a proposal must be finalised as approved before it can be executed,
 * and a refused execution leaves it approved. Block heights are passed in as arguments, so no test
 * waits for anything. Treasury spends have a parameter reader of their own and stricter limits at
 * execution.
 */
#include "ai/model_governance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ai/gate_models.h"
#include "utils/clock.h"

namespace tessaron::ai {
namespace {

using utils::BigInt;
using utils::json::Object;
using utils::json::Value;

const BigInt kGovernanceCoin("1000000000000000000");
// Forty hex digits, the 20 bytes of an address, without a prefix.
const std::string kRecipient(40, 'a');

utils::Bytes voter(int n) { return utils::Bytes(20, static_cast<std::uint8_t>(n)); }

// Shortcut to a finalised proposal. The helper returns the id whatever the outcome, so with too
// few votes in favour the proposal behind it is rejected or expired.
struct GovernanceFixture {
  ModelGovernance g;
  // A proposal created at `block`, voted as given and finalised at its deadline.
  std::int64_t approved(ProposalType type, Object params, int votes_for = 1, int against = 0,
                        std::int64_t block = 0) {
    const auto& p = g.create_proposal(voter(0), type, "t", "d", std::move(params), block);
    // Numbering runs on from the first loop into the second, so no voter votes twice; a repeated
    // vote would be refused and the tally would be short.
    int n = 1;
    for (int i = 0; i < votes_for; ++i) g.vote(p.proposal_id, voter(n++), true);
    for (int i = 0; i < against; ++i) g.vote(p.proposal_id, voter(n++), false);
    g.finalize_proposals(block + ModelGovernance::VOTING_PERIOD);
    return p.proposal_id;
  }
};

// The quorum is checked before the ratio: with no voters the proposal expires, while one voter
// against meets the quorum and rejects it. Approval needs a ratio of 0.66, so 2 of 3 votes pass
// and 65 of 100 do not.
TEST(ModelGovernance, FinalisationByQuorumAndRatio) {
  struct {
    int votes_for, against;
    ProposalStatus want;
  } cases[] = {
      {2, 1, ProposalStatus::APPROVED},  // 0.667
      {0, 0, ProposalStatus::EXPIRED},   // no voter: no quorum with total_stakers 1
      {1, 0, ProposalStatus::APPROVED},  // one voter meets the quorum
      {0, 1, ProposalStatus::REJECTED},
  };
  for (const auto& c : cases) {
    GovernanceFixture fx;
    const std::int64_t id = fx.approved(ProposalType::WEIGHT_CHANGE, {}, c.votes_for, c.against);
    EXPECT_EQ(fx.g.get_proposal(id)->status, c.want) << c.votes_for << "/" << c.against;
  }
  // 0.65 by stake weight rejects.
  GovernanceFixture fx;
  const auto& p = fx.g.create_proposal(voter(0), ProposalType::KILL_SWITCH, "t", "d", {}, 10);
  fx.g.vote(p.proposal_id, voter(1), true, 65);
  fx.g.vote(p.proposal_id, voter(2), false, 35);
  EXPECT_TRUE(fx.g.finalize_proposals(1009).empty());  // deadline not reached
  EXPECT_EQ(p.status, ProposalStatus::VOTING);
  // The returned list holds approved proposals only. It is empty here even though this call ends
  // the vote, which shows in p because it refers to the stored proposal.
  EXPECT_TRUE(fx.g.finalize_proposals(1010).empty());
  EXPECT_EQ(p.status, ProposalStatus::REJECTED);
  EXPECT_EQ(p.vote_ratio(), 0.65);
}

// The two stakes add up to 100000000000000000000001, and the exact quotient lies below 0.66 by
// less than 1e-22. That is far finer than the spacing of doubles there, so the nearest double is
// 0.66 itself and the proposal passes. Converting each stake to a double first would add rounding
// errors and turn the result into a rejection.
TEST(ModelGovernance, RatioIsTheDoubleNearestTheExactQuotient) {
  ModelGovernance g;
  const auto& p = g.create_proposal(voter(0), ProposalType::WEIGHT_CHANGE, "t", "d", {}, 0);
  ASSERT_TRUE(g.vote(p.proposal_id, voter(1), true, BigInt("65999999999999999999996")));
  ASSERT_TRUE(g.vote(p.proposal_id, voter(2), false, BigInt("34000000000000000000005")));
  EXPECT_EQ(p.vote_ratio(), 0.66);  // dividing the two doubles would give 0.6599999999999999
  EXPECT_EQ(g.finalize_proposals(1000).size(), 1u);
  EXPECT_EQ(p.status, ProposalStatus::APPROVED);
  EXPECT_EQ(p.to_dict().find("votes_for")->as_bigint(), BigInt("65999999999999999999996"));
}

TEST(ModelGovernance, VotingRules) {
  ModelGovernance g;
  const auto& p = g.create_proposal(voter(0), ProposalType::WEIGHT_CHANGE, "t", "d", {}, 0);
  EXPECT_EQ(p.proposal_id, 1);
  EXPECT_EQ(p.voting_deadline_block, 1000);
  EXPECT_FALSE(g.vote(p.proposal_id, voter(1), true, -1));  // would subtract votes
  EXPECT_TRUE(g.vote(p.proposal_id, voter(1), true, 3));
  EXPECT_FALSE(g.vote(p.proposal_id, voter(1), false, 3));  // second vote of one voter
  // A stake of 0 is accepted: it adds no weight, but the voter is one of the three counted below
  // and so helps to meet a quorum.
  EXPECT_TRUE(g.vote(p.proposal_id, voter(2), true, 0));
  EXPECT_FALSE(g.vote(99, voter(3), true));
  // Past the deadline a vote counts while the proposal is still in VOTING.
  EXPECT_TRUE(g.vote(p.proposal_id, voter(3), false, 1));
  EXPECT_EQ(p.votes_for, 3);
  EXPECT_EQ(p.votes_against, 1);
  EXPECT_EQ(p.voters.size(), 3u);
  g.finalize_proposals(5000);
  // Finalising is what closes the vote, not the deadline: voter 3 was still accepted above, voter
  // 4 is not.
  EXPECT_FALSE(g.vote(p.proposal_id, voter(4), true));
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.to_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"proposal_id", "proposal_type", "proposer", "title",
                                            "description", "parameters", "created_at_block",
                                            "voting_deadline_block", "votes_for", "votes_against",
                                            "voter_count", "status", "vote_ratio"}));
}

TEST(ModelGovernance, ModelUpdateActivatesAfterTheDelay) {
  GovernanceFixture fx;
  auto gate = make_validation_gate({}, utils::system_clock(), absent_networks());
  const std::int64_t id = fx.approved(ProposalType::MODEL_UPDATE, {{"model_hash", "abc"}});
  // No activation height is given, so it becomes the execution height plus 1000, here 1500.
  // Executing only schedules the update; the version does not change yet.
  const GovernanceProposal* done = fx.g.execute_proposal(id, 500);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, ProposalStatus::EXECUTED);
  EXPECT_EQ(done->executed_at_block, 500);
  EXPECT_FALSE(fx.g.execute_proposal(id, 501));  // executed once
  EXPECT_TRUE(fx.g.check_pending_activations(1499, gate.get()).empty());
  // Activation raises the version from 1 to 2 both in the governance object and in the gate passed
  // in, moves the update to the log and removes it from the pending ones.
  const auto activated = fx.g.check_pending_activations(1500, gate.get());
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(
      utils::json::to_json_compact(activated[0].to_dict()),
      R"({"model_hash":"abc","activation_height":1500,"new_version":2,"activated_at_block":1500})");
  EXPECT_EQ(gate->model_version(), 2);
  EXPECT_EQ(fx.g.active_model_version(), 2);
  EXPECT_EQ(fx.g.get_model_update_log().size(), 1u);
  EXPECT_TRUE(fx.g.get_pending_updates().empty());
}

TEST(ModelGovernance, TwoUpdatesDueAtOnceLowerHeightFirst) {
  GovernanceFixture fx;
  const std::int64_t late =
      fx.approved(ProposalType::MODEL_UPDATE, {{"model_hash", "late"}, {"activation_height", 900}});
  const std::int64_t early = fx.approved(ProposalType::MODEL_UPDATE,
                                         {{"model_hash", "early"}, {"activation_height", 800}});
  const std::int64_t past =
      fx.approved(ProposalType::MODEL_UPDATE, {{"model_hash", "past"}, {"activation_height", 5}});
  // Executed out of height order on purpose, so that the order of activation must come from the
  // heights and not from the calls.
  ASSERT_TRUE(fx.g.execute_proposal(late, 10));
  ASSERT_TRUE(fx.g.execute_proposal(early, 10));
  ASSERT_TRUE(fx.g.execute_proposal(past, 10));  // at or below the height: 10 + 1000
  EXPECT_EQ(fx.g.get_pending_updates(),
            (std::map<std::int64_t, std::string>{{800, "early"}, {900, "late"}, {1010, "past"}}));
  // At block 1000 the heights 800 and 900 are due and 1010 is not. Versions are handed out in
  // activation order, so the update executed second gets version 2. No gate is needed for this.
  const auto a = fx.g.check_pending_activations(1000);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].model_hash, "early");
  EXPECT_EQ(a[0].new_version, 2);
  EXPECT_EQ(a[1].model_hash, "late");
  EXPECT_EQ(a[1].new_version, 3);
}

// The hash must be a text that is not empty, and the height, if given, a real integer that fits 64
// bits. A double such as 1500.0, digits in a text, and a boolean are refused and not converted.
TEST(ModelGovernance, ModelUpdateRefusals) {
  const Object cases[] = {
      {},
      {{"model_hash", ""}},
      {{"model_hash", 7}},
      {{"model_hash", "h"}, {"activation_height", 1500.0}},
      {{"model_hash", "h"}, {"activation_height", "1500"}},
      {{"model_hash", "h"}, {"activation_height", true}},
      {{"model_hash", "h"}, {"activation_height", BigInt("99999999999999999999")}},
  };
  for (const Object& params : cases) {
    GovernanceFixture fx;
    const std::int64_t id = fx.approved(ProposalType::MODEL_UPDATE, params);
    EXPECT_EQ(fx.g.execute_proposal(id, 10), nullptr) << utils::json::to_json_compact(params);
    // A refusal changes nothing, so the proposal is neither marked as executed nor given up.
    EXPECT_EQ(fx.g.get_proposal(id)->status, ProposalStatus::APPROVED);
  }
  GovernanceFixture fx;
  const std::int64_t id = fx.approved(ProposalType::MODEL_UPDATE,
                                      {{"model_hash", "h"}, {"activation_height", nullptr}});
  EXPECT_NE(fx.g.execute_proposal(id, 10), nullptr);  // null counts as missing
  EXPECT_EQ(fx.g.get_pending_updates().begin()->first, 1010);
}

TEST(ModelGovernance, TreasuryParameterReader) {
  const BigInt max = ModelGovernance::MAX_TREASURY_SPEND;
  struct Case {
    const char* name;
    Value recipient;
    Value amount;
    std::optional<BigInt> want;
  };
  const Case cases[] = {
      {"integer", kRecipient, 5, BigInt(5)},
      {"largest", kRecipient, max, max},
      {"above the largest", kRecipient, BigInt(max + 1), std::nullopt},
      {"zero", kRecipient, 0, std::nullopt},
      {"negative", kRecipient, -5, std::nullopt},
      {"double truncated", kRecipient, 2.9, BigInt(2)},
      {"double below one", kRecipient, 0.5, std::nullopt},
      {"infinite double", kRecipient, std::numeric_limits<double>::infinity(), std::nullopt},
      {"NaN", kRecipient, std::nan(""), std::nullopt},
      {"decimal text", kRecipient, "123", BigInt(123)},
      {"signed text", kRecipient, "+7", BigInt(7)},
      {"leading zeros", kRecipient, std::string(100, '0') + "9", BigInt(9)},
      {"negative text", kRecipient, "-7", std::nullopt},
      {"fraction text", kRecipient, "1.5", std::nullopt},
      {"spaced text", kRecipient, " 12", std::nullopt},
      {"empty text", kRecipient, "", std::nullopt},
      {"huge text", kRecipient, std::string(5000, '9'), std::nullopt},
      {"bool amount", kRecipient, true, std::nullopt},
      {"null amount", kRecipient, nullptr, std::nullopt},
      {"prefixed recipient", "0x" + kRecipient, 5, BigInt(5)},
      {"0x anywhere", "0x" + std::string(10, 'a') + "0x" + std::string(30, 'a') + "0x", 5,
       BigInt(5)},
      {"0x left by a removal", "00xx" + std::string(38, 'a'), 5, std::nullopt},
      {"upper-case hex", std::string(40, 'F'), 5, BigInt(5)},
      {"19 bytes", std::string(38, 'a'), 5, std::nullopt},
      {"21 bytes", std::string(42, 'a'), 5, std::nullopt},
      {"not hex", std::string(39, 'a') + "g", 5, std::nullopt},
      {"0X is not removed", "0X" + std::string(38, 'a'), 5, std::nullopt},
      {"inner blank", std::string(20, 'a') + " " + std::string(20, 'a'), 5, std::nullopt},
      {"recipient not text", 12, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_treasury_spend(Object{{"recipient", c.recipient}, {"amount", c.amount}});
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->amount, *c.want);
      // A prefixed recipient must come back as plain 20 bytes too.
      EXPECT_EQ(got->recipient.to_hex().size(), 40u);
    }
  }
  // Leaving out either field refuses the spend.
  EXPECT_FALSE(read_treasury_spend(Object{{"recipient", kRecipient}}));
  EXPECT_FALSE(read_treasury_spend(Object{{"amount", 5}}));
}

TEST(ModelGovernance, TreasurySpendExecutionAndParameters) {
  // The amount is given as text and the recipient with a prefix, so execution and the later
  // reading both have to convert them. The additional key does no harm.
  const Object params{{"recipient", "0x" + kRecipient}, {"amount", "1000"}, {"note", 1}};
  // 7 for, 3 against: 0.70 passes finalisation but not the treasury's 0.75.
  GovernanceFixture low;
  const std::int64_t refused = low.approved(ProposalType::TREASURY_SPEND, params, 7, 3);
  ASSERT_EQ(low.g.get_proposal(refused)->status, ProposalStatus::APPROVED);
  EXPECT_EQ(low.g.execute_proposal(refused, 2000), nullptr);
  EXPECT_EQ(low.g.get_proposal(refused)->status, ProposalStatus::APPROVED);
  EXPECT_FALSE(low.g.get_treasury_spend_tx_params(refused));

  // The treasury quorum: a fifth of the stakers.
  GovernanceFixture few;
  // With 20 stakers a fifth is 4 voters, so three votes are too few even if all are in favour. The
  // same voters can vote again on the next proposal, because a repeated vote is refused per
  // proposal.
  few.g.total_stakers = 20;
  const std::int64_t thin = few.approved(ProposalType::TREASURY_SPEND, params, 3, 0);
  EXPECT_EQ(few.g.execute_proposal(thin, 2000), nullptr);  // 3 < 4
  const std::int64_t enough = few.approved(ProposalType::TREASURY_SPEND, params, 4, 0);
  EXPECT_NE(few.g.execute_proposal(enough, 2000), nullptr);

  GovernanceFixture fx;
  // Three of four votes are exactly 0.75, which is enough for the treasury.
  const std::int64_t id = fx.approved(ProposalType::TREASURY_SPEND, params, 3, 1);
  EXPECT_FALSE(fx.g.get_treasury_spend_tx_params(id));  // approved, not executed
  ASSERT_NE(fx.g.execute_proposal(id, 2000), nullptr);
  const auto tx = fx.g.get_treasury_spend_tx_params(id);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->recipient.to_hex(), kRecipient);
  EXPECT_EQ(tx->amount, 1000);
  EXPECT_EQ(tx->proposal_id, id);
  EXPECT_EQ(tx->title, "t");
  EXPECT_EQ(fx.g.get_stats().find("total_treasury_spent")->as_bigint(), 1000);
  EXPECT_FALSE(fx.g.get_treasury_spend_tx_params(99));
  // Being executed is not enough to get spend parameters; the proposal must also be a treasury
  // spend.
  const std::int64_t other = fx.approved(ProposalType::WEIGHT_CHANGE, {});
  ASSERT_NE(fx.g.execute_proposal(other, 2000), nullptr);
  EXPECT_FALSE(fx.g.get_treasury_spend_tx_params(other));
  const Object s = fx.g.get_stats();
  // The proposals made in the other two fixtures do not count, as each holds its own governance
  // object.
  EXPECT_EQ(s.find("total_proposals")->as_int64(), 2);
  EXPECT_EQ(s.find("active_proposals")->as_int64(), 0);
  EXPECT_EQ(s.find("executed_proposals")->as_int64(), 2);
  EXPECT_EQ(s.find("total_stakers")->as_int64(), 1);
}

}  // namespace
}  // namespace tessaron::ai
