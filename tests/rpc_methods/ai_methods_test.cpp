// AI gate, immune system and agent methods through the server.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "ai/immune_system.h"
#include "ai/validation_gate.h"
#include "core/trust.h"
#include "protocol/registries.h"
#include "world.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using testing::kAdmin;
using testing::result_of;
using testing::rpc_call;
using testing::World;

// Walks one appeal from block to decision through the server. The steps build on each other: the
// address must be blocked before an appeal is opened, and the two refused votes must leave the
// appeal pending so that the last vote can still settle it.
TEST(AiMethodsTest, AppealsOfBlockedAddresses) {
  World w;
  const crypto::Address blocked = *crypto::Address::from_bytes(utils::Bytes(20, 0x66));
  const crypto::Address voter = *crypto::Address::from_bytes(utils::Bytes(20, 0x77));
  ai::NeuralImmuneSystem& immune = *w.chain->component<ai::NeuralImmuneSystem>();
  // Only a red alert blocks: threats until the address is blocked.
  for (int i = 0; i < 1000 && !immune.is_address_blocked(blocked); ++i)
    immune.report_attack("double_spend", blocked, "drill", 0);
  // The loop above also ends after 1000 reports, so this tells a real block from a spent limit.
  ASSERT_TRUE(immune.is_address_blocked(blocked));
  // The immune system was used directly up to here; once the server runs, the test reaches chain
  // components through on_loop.
  w.start();

  const std::string minimum = utils::to_string(protocol::IMMUNE_APPEAL_DEPOSIT);
  const json::Value too_low = json::Object{{"error", "Deposit too low. Minimum: " + minimum},
                                           {"min_deposit", protocol::IMMUNE_APPEAL_DEPOSIT}};
  // Forty digits make a well-formed 20-byte address that was not reported. It gets the deposit
  // error, so a low deposit is answered whatever the state of the address.
  const std::string free_address = "0x" + std::string(40, '5');
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal",
                               json::Array{free_address, "100000000000000000000000"})),
            too_low);
  const std::string b = "0x" + blocked.to_hex();
  // A deposit of exactly the minimum is enough: the bound is inclusive.
  const json::Value appeal =
      result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal", json::Array{b, minimum}));
  EXPECT_EQ(*appeal.find("status"), "pending");
  // One address holds one pending appeal at a time, even when the second request brings the full
  // deposit again.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal", json::Array{b, minimum})),
            (json::Object{{"error", "Appeal already pending for this address"}}));
  // With no argument the list uses the "pending" filter and names it in the reply.
  const json::Value listed =
      result_of(rpc_call(w.port(), "tessaron_listImmuneAppeals", json::Array{}));
  EXPECT_EQ(*listed.find("total"), 1);
  EXPECT_EQ(*listed.find("filter"), "pending");

  // Deciding an appeal is an administrator's act.
  const json::Array vote{b, "false", "0x" + voter.to_hex()};
  // The same vote without the administrator key fails as an RPC error, whereas the refusals below
  // come back as ordinary results with an "error" member.
  EXPECT_EQ(*rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote).find("error")->find("code"),
            -32403);
  // An unseen voter has no trust, and asking stores no profile for it.
  core::TrustManager& trust = *w.chain->component<core::TrustManager>();
  // The administrator key alone does not decide: the voter named in the third parameter needs
  // trust of its own.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote, 1, kAdmin)),
            (json::Object{{"error", "Insufficient TRUST level to vote on appeals (min level 3)"}}));
  EXPECT_EQ(w.on_loop([&] { return trust.find(voter); }), nullptr);
  // A voter of trust 30 decides; the text "false" is a true value: approved.
  w.on_loop([&] {
    // Block times advance by an hour a round. The end time bounds the loop at 2778 rounds
    // (10,000,000 s / 3600 s), so a score that stops growing fails the vote below and does not
    // hang the test.
    for (double at = 1750000000.0; trust.get_score(voter) < 30 && at < 1760000000.0; at += 3600.0) {
      trust.on_block_mined(voter, at);
    }
    return 0;
  });
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote, 1, kAdmin)),
            (json::Object{{"address", b},
                          {"resolved", true},
                          {"approved", true},
                          {"voter", "0x" + voter.to_hex()}}));
  // Approval also lifts the block itself, not just the appeal's status.
  EXPECT_FALSE(w.on_loop([&] { return immune.is_address_blocked(blocked); }));
  // A settled appeal is no longer pending, so repeating the vote finds nothing to decide.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote, 1, kAdmin)),
            (json::Object{{"error", "No pending appeal found for this address"}}));
  // The settled appeal is kept: "all" still counts it, while the default filter now counts none.
  const json::Value all =
      result_of(rpc_call(w.port(), "tessaron_listImmuneAppeals", json::Array{"all"}));
  EXPECT_EQ(*all.find("total"), 1);
  EXPECT_EQ(
      *result_of(rpc_call(w.port(), "tessaron_listImmuneAppeals", json::Array{})).find("total"), 0);
}

// A served chain with one stored transfer.
struct StoredTransfer : ::testing::Test {
  World w;
  // Built by w, so it must stay declared after it: members are initialized in declaration order.
  const core::Transaction tx =
      w.signed_tx(3, core::TxType::TRANSFER, test_support::funded_key(4).address().to_bytes(), 5);

  // The block with the transfer is made before the server starts, so the first request already
  // finds it stored.
  void SetUp() override {
    w.produce({tx});
    w.start();
  }
};

TEST_F(StoredTransfer, ExplainsItWithTheMetaEnsemble) {
  // The hash goes in with its "0x" and comes back as bare digits.
  const json::Value shown =
      result_of(rpc_call(w.port(), "tessaron_explainValidation", json::Array{tx.tx_hash_hex()}));
  ASSERT_TRUE(shown.find("tx_hash") != nullptr) << json::to_json_compact(shown, true);
  EXPECT_EQ(*shown.find("tx_hash"), utils::to_hex(tx.tx_hash()));
  // Status and score are compared with the chain's stored copy, not with the fixture's tx, which
  // was signed before the block was made.
  const std::optional<core::Transaction> stored = w.chain->get_transaction(tx.tx_hash());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*shown.find("status"), std::string(core::tx_status_name(stored->status())));
  EXPECT_EQ(*shown.find("final_score"), stored->ai_score());
  // The score must stay a floating-point value in the reply, even when it is a whole number such
  // as 0.
  EXPECT_TRUE(shown.find("final_score")->is_double());
  ai::LearnedMetaEnsemble* meta = w.chain->ai_gate().meta_ensemble();
  // The "models" member is there exactly when the gate has a meta ensemble, so both setups pass.
  EXPECT_EQ(shown.find("models") != nullptr, meta != nullptr);
  if (meta != nullptr) {
    // The reply's breakdown is the one the ensemble gives when all four model scores are zero.
    const std::map<std::string, double> zero{
        {"tad", 0.0}, {"msad", 0.0}, {"scra", 0.0}, {"esg", 0.0}};
    EXPECT_EQ(*shown.find("models"),
              w.on_loop([&] { return meta->get_contribution_breakdown(zero); }));
    // Only the number of correlations is compared, not their values.
    EXPECT_EQ(shown.find("attention_correlations")->as_object().size(),
              w.on_loop([&] { return meta->get_attention_correlations().size(); }));
  }
  // Text that is not hex is answered as a result with an "error" member.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_explainValidation", json::Array{"0xzz"})),
            (json::Object{{"error", "hash is not hexadecimal"}}));
}

// The hash text: one lower-case "0x" is dropped (and the reply echoes the
// digits without it), digits of either case, any even length.
TEST_F(StoredTransfer, ExplainReadsTheHashFormsItAlwaysRead) {
  // Bare digits, as the reply echoes them. Cutting one digit leaves an odd count, which is refused
  // as not hex; cutting two leaves valid hex of a shorter hash, which is merely not found.
  const std::string plain = utils::to_hex(tx.tx_hash());
  std::string upper = plain;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json::Value not_hex = json::Object{{"error", "hash is not hexadecimal"}};
  const json::Value not_found = json::Object{{"error", "Transaction not found"}};
  struct Case {
    std::string text;
    std::optional<std::string> echoed;  // the reply's tx_hash, else `refusal`
    json::Value refusal;
  } cases[] = {
      {plain, plain, {}},
      {"0x" + plain, plain, {}},
      {upper, upper, {}},
      {"0x" + upper, upper, {}},
      {"0X" + plain, std::nullopt, not_hex},
      {"0x0x" + plain, std::nullopt, not_hex},
      {"0x" + plain.substr(1), std::nullopt, not_hex},
      {"0x" + plain.substr(2), std::nullopt, not_found},
      {"0x" + plain.substr(2) + "zz", std::nullopt, not_hex},
      {"", std::nullopt, not_found},
      {"0x", std::nullopt, not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value got =
        result_of(rpc_call(w.port(), "tessaron_explainValidation", json::Array{c.text}));
    // An accepted form is checked by its echo alone, since the other members do not depend on the
    // spelling; a refused one must match the whole reply.
    if (c.echoed) {
      ASSERT_TRUE(got.find("tx_hash") != nullptr) << json::to_json_compact(got, true);
      EXPECT_EQ(*got.find("tx_hash"), *c.echoed);
    } else {
      EXPECT_EQ(got, c.refusal);
    }
  }
}

TEST(AiMethodsTest, AgentsAndGateLookups) {
  World w;
  w.start();
  const std::string owner = "0x" + std::string(40, '9');
  // The refused type must not leave an agent behind: the owner's list below counts only the later
  // one.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_registerAgent", json::Array{owner, "bogus"})),
            (json::Object{{"error", "Invalid agent type: bogus"}}));
  const json::Value agent =
      result_of(rpc_call(w.port(), "tessaron_registerAgent", json::Array{owner, "trading", "bot"}));
  ASSERT_TRUE(agent.find("agent_id") != nullptr);
  const std::string id = agent.find("agent_id")->as_string();
  // Looking the agent up gives the very object that registration returned.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getAgentInfo", json::Array{id})), agent);
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getAgentsByOwner", json::Array{owner}))
                .as_array()
                .size(),
            1u);
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_agentGetActivity", json::Array{"nope"})),
            (json::Object{{"error", "Agent not found"}}));
  // 128 digits are the full length of a transaction hash, so this is a well-formed hash that no
  // block holds.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_explainValidation",
                               json::Array{"0x" + std::string(128, '1')})),
            (json::Object{{"error", "Transaction not found"}}));
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_explainValidation", json::Array{})),
            (json::Object{{"error", "tx_hash required"}}));
  // For an unknown hash the score method answers null, unlike tessaron_explainValidation, which
  // answers an error object.
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getAIScore",
                                 json::Array{"0x" + std::string(128, '1')}))
                  .is_null());
  // From here only the shape of the replies is checked, as their contents depend on the gate's and
  // the immune system's state.
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getAIStats", json::Array{})).is_object());
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getQuarantinePool", json::Array{})).is_object());
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getImmuneStatus", json::Array{})).is_object());
}

}  // namespace
}  // namespace tessaron::rpc_methods
