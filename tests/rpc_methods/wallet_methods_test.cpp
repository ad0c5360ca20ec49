// Trust, sponsor, wallet, fee and light-client methods through the server.

#include <gtest/gtest.h>

#include <string>

#include "utils/encoding.h"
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

TEST(WalletMethodsTest, FixedAnswersAndRefusals) {
  World w;
  w.start();
  struct Case {
    std::string method;
    json::Value params;
    json::Value result;
  };
  const std::string a = "0x" + std::string(40, '4');
  const Case cases[] = {
      {"tessaron_hasPQKey", json::Array{}, json::Object{{"has_key", false}}},
      {"tessaron_getTrustScore", json::Array{}, json::Value()},
      {"tessaron_getTrustProfile", json::Array{}, json::Value()},
      {"tessaron_registerPaymaster", json::Array{},
       json::Object{{"error", "Sponsor address required"}}},
      {"tessaron_createSmartWallet", json::Array{a},
       json::Object{{"error", "Address and owner key required"}}},
      {"tessaron_getMerkleProof", json::Array{}, json::Value()},
      {"tessaron_getMerkleProof", json::Array{1},
       json::Object{{"status", "available"}, {"note", "SPV light client support enabled"}}},
      {"tessaron_verifyMerkleProof", json::Array{},
       json::Object{{"valid", false}, {"error", "No proof provided"}}},
      {"tessaron_getCheckpoint", json::Array{}, json::Value()},
      {"tessaron_getAddressHistory", json::Array{}, json::Array{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(result_of(rpc_call(w.port(), c.method, c.params, 1, kAdmin)), c.result);
  }
  // The trust, sponsor, smart-wallet and post-quantum registries are not
  // built into the chain object yet: their look-ups fail.
  EXPECT_EQ(
      *rpc_call(w.port(), "tessaron_getTrustScore", json::Array{a}).find("error")->find("code"),
      -32603);
  // Checkpoint 0 is made with the genesis.
  EXPECT_TRUE(result_of(rpc_call(w.port(), "tessaron_getCheckpoint", json::Array{0})).is_object());
  EXPECT_TRUE(
      result_of(rpc_call(w.port(), "tessaron_getLatestCheckpoint", json::Array{})).is_object());
}

TEST(WalletMethodsTest, HdWalletsOnTheNode) {
  World w;
  w.start();
  const json::Value bad =
      result_of(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{13}, 1, kAdmin));
  EXPECT_TRUE(bad.find("error") != nullptr);
  const json::Value made =
      result_of(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{12}, 1, kAdmin));
  const std::string mnemonic = made.find("mnemonic")->as_string();
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 11);
  EXPECT_EQ(*made.find("path"), "m/44'/420420'/0'/0/0");
  const json::Value derived = result_of(
      rpc_call(w.port(), "tessaron_hdDeriveAddress", json::Array{mnemonic, 0, 0}, 1, kAdmin));
  EXPECT_EQ(*derived.find("address"), *made.find("first_address"));
  EXPECT_EQ(*derived.find("path"), "m/44'/420420'/0'/0/0");
  const json::Value far = result_of(
      rpc_call(w.port(), "tessaron_hdDeriveAddress", json::Array{mnemonic, 100, 0}, 1, kAdmin));
  EXPECT_TRUE(far.find("error") != nullptr);
  // ADMIN: refused without the key.
  EXPECT_TRUE(rpc_call(w.port(), "tessaron_hdCreateWallet", json::Array{12}).find("error"));
}

TEST(WalletMethodsTest, HistoryAndFeesFromTheBlocks) {
  World w(false);
  w.start();
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getFeeHistory", json::Array{})), json::Array{});
  w.stop();

  World c;
  const crypto::KeyPair& to = test_support::funded_key(5);
  const core::Transaction tx = c.signed_tx(6, core::TxType::TRANSFER, to.address().to_bytes(), 777);
  const core::Block b = c.produce({tx});
  ASSERT_EQ(b.transactions.size(), 2u);
  c.start();
  const json::Value history = result_of(
      rpc_call(c.port(), "tessaron_getAddressHistory", json::Array{to.address().to_hex(), 5}));
  ASSERT_EQ(history.as_array().size(), 1u);
  EXPECT_EQ(*history.as_array()[0].find("direction"), "received");
  EXPECT_EQ(*history.as_array()[0].find("block_height"), 1);
  const json::Value fees = result_of(rpc_call(c.port(), "tessaron_getFeeHistory", json::Array{5}));
  EXPECT_EQ(fees.as_array().size(), 2u);
  const json::Value oracle = result_of(rpc_call(c.port(), "tessaron_getGasOracle", json::Array{}));
  EXPECT_TRUE(oracle.find("suggestion") != nullptr && oracle.find("stats") != nullptr);
}

}  // namespace
}  // namespace tessaron::rpc_methods
