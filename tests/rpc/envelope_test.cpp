/*
 * Pins the JSON that the RPC message types read and write. Text is parsed into a value whose
 * object goes through from_dict for field checks; in the other direction a struct goes through
 * to_dict and is compared as compact text or by member names, so written order counts too. Structs
 * are often filled in only partly, which makes the expected output fix the defaults as well.
 */
#include "rpc/envelope.h"

#include <gtest/gtest.h>

namespace tessaron::rpc {
namespace {

std::string compact(const json::Value& v) { return json::to_json_compact(v, true); }

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Unlike a JSON-RPC 2.0 notification, a request with no id still gets a reply: from_dict fills in
// the number 1. Missing params become an empty array, not null.
TEST(Envelope, RequestWithoutIdParamsOrVersionIsAnsweredWithIdOne) {
  const auto r =
      JSONRPCRequest::from_dict(json::from_json(R"({"method": "eth_chainId"})").as_object());
  EXPECT_EQ(r.method, "eth_chainId");
  EXPECT_EQ(r.params, json::Value(json::Array{}));
  EXPECT_EQ(r.id, json::Value(1));
  EXPECT_EQ(r.jsonrpc, "2.0");
  EXPECT_EQ(compact(JSONRPCResponse::success(r.id, "0x66a44").to_dict()),
            R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})");
}

// The request keeps the version it was sent, while the response takes only the id from it and
// writes 2.0 itself.
TEST(Envelope, OtherVersionTextIsAnsweredLikeTwoPointZero) {
  const auto r = JSONRPCRequest::from_dict(
      json::from_json(R"({"jsonrpc": "1.0", "method": "eth_chainId", "id": "a"})").as_object());
  EXPECT_EQ(r.jsonrpc, "1.0");
  EXPECT_EQ(compact(JSONRPCResponse::success(r.id, 7).to_dict()),
            R"({"jsonrpc":"2.0","id":"a","result":7})");
}

TEST(Envelope, NullResultStillSendsResultAndNoError) {
  // The first argument is the id, the second the result. A null result must still be written,
  // because the reply shows success or failure by which member it holds.
  EXPECT_EQ(compact(JSONRPCResponse::success(nullptr, nullptr).to_dict()),
            R"({"jsonrpc":"2.0","id":null,"result":null})");
  EXPECT_EQ(compact(JSONRPCResponse::failure(3, PARSE_ERROR, "Parse error").to_dict()),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32700,"message":"Parse error"}})");
  JSONRPCError with_data{INVALID_PARAMS, "bad", json::Value(json::Array{1})};
  EXPECT_EQ(compact(with_data.to_dict()), R"({"code":-32602,"message":"bad","data":[1]})");
}

// An absent id becomes 1, but an explicit null stays null. A numeric method turns into text, 5
// into "5", and an object in params is kept as sent.
TEST(Envelope, ExplicitNullIdStaysNullAndOddMembersAreKept) {
  const auto r = JSONRPCRequest::from_dict(
      json::from_json(R"({"id": null, "method": 5, "params": {"a": 1}})").as_object());
  EXPECT_TRUE(r.id.is_null());
  EXPECT_EQ(r.method, "5");
  EXPECT_TRUE(r.params.is_object());  // the server refuses it when calling
}

TEST(Envelope, TransactionAndReceiptEndWithFrom) {
  // Designated initializers follow declaration order, so from is declared before to, yet to_dict
  // writes it last. An unset to is written as null, not left out.
  EthTransaction tx{.hash = "0xh", .from = "0xf", .to = std::nullopt};
  const json::Value t = tx.to_dict();
  EXPECT_EQ(keys(t), (std::vector<std::string>{"hash", "nonce", "blockHash", "blockNumber",
                                               "transactionIndex", "to", "value", "gas", "gasPrice",
                                               "input", "v", "r", "s", "type", "from"}));
  EXPECT_TRUE(t.find("to")->is_null());
  EXPECT_EQ(t.find("from")->as_string(), "0xf");

  EthTransactionReceipt rc{.from = "0xf", .to = "0xt"};
  const json::Value r = rc.to_dict();
  EXPECT_EQ(keys(r).back(), "from");
  EXPECT_EQ(keys(r).front(), "transactionHash");
  EXPECT_TRUE(r.find("contractAddress")->is_null());
  EXPECT_EQ(r.find("status")->as_string(), "0x1");
  EXPECT_EQ(r.find("effectiveGasPrice")->as_string(), "0x1");
}

TEST(Envelope, BlockAndLogDefaults) {
  const json::Value b = EthBlock{.number = "0x1"}.to_dict();
  EXPECT_EQ(keys(b).size(), 21u);
  EXPECT_EQ(keys(b).front(), "number");
  EXPECT_EQ(keys(b).back(), "baseFeePerGas");
  // At two hex digits a byte after 0x, an 8-byte nonce has 16 digits, a 32-byte mixHash 64, and a
  // 256-byte logsBloom 512, hence 514 characters.
  EXPECT_EQ(b.find("nonce")->as_string(), "0x0000000000000000");
  EXPECT_EQ(b.find("logsBloom")->as_string().size(), 514u);
  EXPECT_EQ(b.find("mixHash")->as_string(), "0x" + std::string(64, '0'));

  const json::Value l = EthLog{.address = "0xa", .topics = {"0x1"}}.to_dict();
  EXPECT_EQ(
      compact(l),
      R"({"address":"0xa","topics":["0x1"],"data":"0x","blockNumber":"0x0","transactionHash":"0x)" +
          std::string(64, '0') + R"(","transactionIndex":"0x0","blockHash":"0x)" +
          std::string(64, '0') + R"(","logIndex":"0x0","removed":false})");
}

// Counts are plain JSON numbers here, not hex text. In the score, mev comes before anomaly, so
// components keep the order given and are not sorted by name.
TEST(Envelope, NodeRecordsListEveryField) {
  EXPECT_EQ(
      compact(TessaronNodeInfo{.node_id = "n", .address = "a"}.to_dict()),
      R"({"node_id":"n","address":"a","chain_height":0,"peers":0,"mempool":0,"validator":false,"ai_enabled":false,"ai_model_version":1,"nvn_count":0})");
  EXPECT_EQ(
      compact(TessaronValidatorInfo{.address = "a", .stake = "1", .delegated = "0"}.to_dict()),
      R"({"address":"a","stake":"1","delegated":"0","is_active":false,"blocks_produced":0,"ai_accuracy":1.0})");
  EXPECT_EQ(
      compact(TessaronAIScore{.tx_hash = "h",
                              .score = 0.25,
                              .status = "ACCEPTED",
                              .model_version = 2,
                              .components = {{"mev", 0.5}, {"anomaly", 0.0}}}
                  .to_dict()),
      R"({"tx_hash":"h","score":0.25,"status":"ACCEPTED","model_version":2,"components":{"mev":0.5,"anomaly":0.0},"explanation":""})");
}

TEST(Envelope, CallAndFilterParamsReadTheirDefaults) {
  const auto c = CallParams::from_dict(
      json::from_json(R"({"from": "0x1", "gas": 21000, "data": "0xab"})").as_object());
  EXPECT_EQ(c.from, "0x1");
  EXPECT_EQ(c.gas, "21000");
  EXPECT_EQ(c.data, "0xab");
  EXPECT_FALSE(c.to.has_value());
  EXPECT_FALSE(c.value.has_value());

  const auto f = FilterParams::from_dict(json::Object{});
  EXPECT_EQ(f.fromBlock, "latest");
  EXPECT_EQ(f.toBlock, "latest");
  EXPECT_FALSE(f.address.has_value());
  EXPECT_FALSE(f.topics.has_value());
  // The null topic counts as an entry. Position matters in Ethereum topic filters and null matches
  // anything, so dropping it would change the filter.
  const auto g = FilterParams::from_dict(
      json::from_json(R"({"fromBlock": "0x1", "topics": ["0xa", null]})").as_object());
  EXPECT_EQ(g.fromBlock, "0x1");
  ASSERT_TRUE(g.topics.has_value());
  EXPECT_EQ(g.topics->size(), 2u);
}

}  // namespace
}  // namespace tessaron::rpc
