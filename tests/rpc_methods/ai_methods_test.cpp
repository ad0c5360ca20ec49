// AI gate, immune system and agent methods through the server.

#include <gtest/gtest.h>

#include <string>

#include "ai/immune_system.h"
#include "core/trust.h"
#include "protocol/registries.h"
#include "world.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using testing::rpc_call;
using testing::World;

json::Value result_of(const json::Value& reply) {
  const json::Value* r = reply.find("result");
  if (r == nullptr) throw std::runtime_error("no result: " + json::to_json_compact(reply, true));
  return *r;
}

const std::vector<std::pair<std::string, std::string>> kAdmin = {
    {"X-Admin-Key", rpc::test::kAdminKey}};

TEST(AiMethodsTest, AppealsOfBlockedAddresses) {
  World w;
  const crypto::Address blocked = *crypto::Address::from_bytes(utils::Bytes(20, 0x66));
  const crypto::Address voter = *crypto::Address::from_bytes(utils::Bytes(20, 0x77));
  ai::NeuralImmuneSystem& immune = *w.chain->component<ai::NeuralImmuneSystem>();
  // Only a red alert blocks: threats until the address is blocked.
  for (int i = 0; i < 1000 && !immune.is_address_blocked(blocked); ++i)
    immune.report_attack("double_spend", blocked, "drill", 0);
  ASSERT_TRUE(immune.is_address_blocked(blocked));
  w.start();

  const std::string minimum = utils::to_string(protocol::IMMUNE_APPEAL_DEPOSIT);
  const json::Value too_low = json::Object{{"error", "Deposit too low. Minimum: " + minimum},
                                           {"min_deposit", protocol::IMMUNE_APPEAL_DEPOSIT}};
  const std::string free_address = "0x" + std::string(40, '5');
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal",
                               json::Array{free_address, "100000000000000000000000"})),
            too_low);
  const std::string b = "0x" + blocked.to_hex();
  const json::Value appeal =
      result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal", json::Array{b, minimum}));
  EXPECT_EQ(*appeal.find("status"), "pending");
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_requestImmuneAppeal", json::Array{b, minimum})),
            (json::Object{{"error", "Appeal already pending for this address"}}));
  const json::Value listed =
      result_of(rpc_call(w.port(), "tessaron_listImmuneAppeals", json::Array{}));
  EXPECT_EQ(*listed.find("total"), 1);
  EXPECT_EQ(*listed.find("filter"), "pending");

  // Deciding an appeal is an administrator's act.
  const json::Array vote{b, "false", "0x" + voter.to_hex()};
  EXPECT_EQ(*rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote).find("error")->find("code"),
            -32403);
  // Without a trust manager in the chain object no voter qualifies yet.
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_resolveImmuneAppeal", vote, 1, kAdmin))
                  .find("error") != nullptr);
  const json::Value all =
      result_of(rpc_call(w.port(), "tessaron_listImmuneAppeals", json::Array{"all"}));
  EXPECT_EQ(*all.find("total"), 1);
  (void)voter;
}

TEST(AiMethodsTest, AgentsAndGateLookups) {
  World w;
  w.start();
  const std::string owner = "0x" + std::string(40, '9');
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_registerAgent", json::Array{owner, "bogus"})),
            (json::Object{{"error", "Invalid agent type: bogus"}}));
  const json::Value agent =
      result_of(rpc_call(w.port(), "tessaron_registerAgent", json::Array{owner, "trading", "bot"}));
  ASSERT_TRUE(agent.find("agent_id") != nullptr);
  const std::string id = agent.find("agent_id")->as_string();
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getAgentInfo", json::Array{id})), agent);
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getAgentsByOwner", json::Array{owner}))
                .as_array()
                .size(),
            1u);
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_agentGetActivity", json::Array{"nope"})),
            (json::Object{{"error", "Agent not found"}}));
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_explainValidation",
                               json::Array{"0x" + std::string(128, '1')})),
            (json::Object{{"error", "Transaction not found"}}));
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_explainValidation", json::Array{})),
            (json::Object{{"error", "tx_hash required"}}));
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getAIScore",
                                 json::Array{"0x" + std::string(128, '1')}))
                  .is_null());
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getAIStats", json::Array{})).is_object());
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getQuarantinePool", json::Array{})).is_object());
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getImmuneStatus", json::Array{})).is_object());
}

}  // namespace
}  // namespace tessaron::rpc_methods
