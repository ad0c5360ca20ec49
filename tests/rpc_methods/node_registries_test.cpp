// The registries a node builds reach its JSON-RPC table: trust, sponsors,
// smart wallets, post-quantum keys, node and AI ranks, the attestation
// tracker. Every look-up answers from the node's own objects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "consensus/node_ranks.h"
#include "core/sponsors.h"
#include "core/trust.h"
#include "crypto/post_quantum.h"
#include "local_node.h"
#include "rpc/server.h"
#include "utils/json.h"
#include "wallet/smart_account.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using testing::LocalNode;

// Calls the method table in process, with no HTTP connection, no headers and a loopback caller
// address. A failed call becomes an exception that names the method, so callers can use the
// returned value without checking the outcome.
json::Value call(LocalNode& n, const std::string& method, json::Array params) {
  const rpc::CallOutcome out = n.node->rpc_server().call(method, json::Value(std::move(params)),
                                                         rpc::Headers{}, "127.0.0.1");
  if (!out.ok()) throw std::runtime_error(method + " failed: " + out.text);
  return out.result;
}

TEST(NodeRegistriesTest, EveryRegistryLookUpAnswersFromTheNodesObjects) {
  LocalNode n("cccccccccccccccc");
  // The trust checks below need a block that this node proposed, so the test ends here if none is
  // made.
  ASSERT_TRUE(n.node->produce_block());
  chain::Blockchain& chain = n.node->blockchain();
  // The node signs with the key from kSeed, so the proposer's address can be computed here without
  // asking the node for it.
  const std::string proposer =
      "0x" + crypto::KeyPair::from_bytes(utils::to_bytes(testing::kSeed)).address().to_hex();
  const std::string other = "0x" + std::string(40, '7');

  // Trust: the proposer's block counted; an unseen address stores nothing.
  const json::Value score = call(n, "tessaron_getTrustScore", {proposer});
  EXPECT_EQ(*score.find("address"), proposer);
  EXPECT_GT(score.find("score")->as_int64(), 0);
  // This look-up comes before the leaderboard check on purpose of order: had it stored a profile
  // for the unseen address, the leaderboard would hold two entries and not one.
  EXPECT_EQ(call(n, "tessaron_getTrustProfile", {other}).find("score")->as_int64(), 0);
  EXPECT_EQ(call(n, "tessaron_getTrustLeaderboard", {}).as_array().size(), 1u);
  // Comparing with the manager's own statistics ties the reply to the chain's component, where a
  // separate manager would report different counts.
  EXPECT_EQ(call(n, "tessaron_getTrustStats", {}),
            json::Value(chain.component<core::TrustManager>()->get_stats()));

  // Sponsors and smart wallets land in the chain's registries.
  const json::Value sponsor = call(n, "tessaron_registerPaymaster", {other, 500});
  // The second parameter, 500, becomes the opening balance, and the look-up that follows must
  // return the same object as the registration did.
  EXPECT_EQ(*sponsor.find("balance"), 500);
  EXPECT_EQ(call(n, "tessaron_getPaymasterInfo", {other}), sponsor);
  EXPECT_EQ(chain.component<core::PaymasterRegistry>()->size(), 1u);
  EXPECT_EQ(*call(n, "tessaron_getPaymasterStats", {}).find("total_paymasters"), 1);
  const json::Value wallet =
      call(n, "tessaron_createSmartWallet", {other, "0x" + std::string(64, 'a')});
  EXPECT_EQ(call(n, "tessaron_getSmartWallet", {other}), wallet);
  EXPECT_EQ(chain.component<wallet::SmartWalletRegistry>()->size(), 1u);
  EXPECT_EQ(*call(n, "tessaron_getSmartWalletStats", {}).find("total_wallets"), 1);

  // Post-quantum keys.
  EXPECT_EQ(*call(n, "tessaron_getPQStats", {}).find("registered_pq_keys"), 0);
  // Twenty bytes of 0x77 are the same address as the forty '7' digits in other, so the key stored
  // here directly is the one the next call must find.
  ASSERT_TRUE(chain.component<crypto::PostQuantumManager>()->register_pq_key(
      utils::Bytes(20, 0x77), utils::Bytes(crypto::PQ_PUBLIC_KEY_SIZE, 1)));
  EXPECT_EQ(call(n, "tessaron_hasPQKey", {other}),
            json::Value(json::Object{{"address", other}, {"has_pq_key", true}}));
  EXPECT_EQ(*call(n, "tessaron_getPQStats", {}).find("registered_pq_keys"), 1);

  // Node ranks (a registered node's), AI ranks, attestations.
  EXPECT_TRUE(call(n, "tessaron_getNodeRank", {proposer}).is_null());
  // The same look-up gives null before this registration and an object after it. The proposer text
  // starts with "0x", which substr(2) removes before the address is parsed.
  chain.component<consensus::NodeRankingManager>()->register_node(
      *crypto::Address::from_hex(proposer.substr(2)), "self");
  const json::Value rank = call(n, "tessaron_getNodeRank", {proposer});
  ASSERT_TRUE(rank.is_object()) << json::to_json_compact(rank, true);
  EXPECT_EQ(call(n, "tessaron_getNodeLeaderboard", {}).as_array().size(), 1u);
  EXPECT_EQ(*call(n, "tessaron_getNodeStats", {}).find("total_nodes"), 1);
  EXPECT_TRUE(call(n, "tessaron_getAIRankStats", {}).find("total_validators") != nullptr);
  EXPECT_TRUE(call(n, "tessaron_getAIRank", {other}).is_null());
  const json::Value attestations = call(n, "tessaron_getAttestationStats", {});
  // find returns null for a key that is absent, so this asserts that the reply has no error field;
  // the reply itself is printed if it does.
  EXPECT_EQ(attestations.find("error"), nullptr) << json::to_json_compact(attestations, true);
  EXPECT_TRUE(attestations.find("blocks_processed") != nullptr);
}

}  // namespace
}  // namespace tessaron::rpc_methods
