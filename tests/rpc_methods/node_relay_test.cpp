// A transfer sent to a node's JSON-RPC table is announced to its peers and
// admitted by a peer that receives the announcement.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "core/genesis.h"
#include "local_node.h"
#include "net/fake_link.h"
#include "net/message.h"
#include "node/node.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "utils/json.h"

namespace tessaron::rpc_methods {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using testing::LocalNode;

TEST(NodeRelayTest, TransferSentOverJsonRpcReachesThePeersPool) {
  LocalNode a("bbbbbbbbbbbbbbbb");
  LocalNode b("aaaaaaaaaaaaaaaa");
  const crypto::KeyPair& sender = core::genesis_test_keypair(0);
  core::Transaction tx(core::TxType::TRANSFER, 0, sender.public_key_bytes(),
                       core::genesis_test_keypair(1).address().to_bytes(), 1000,
                       protocol::MIN_GAS_PRICE, 21000, {}, {}, a.clock.wall());
  tx.sign(sender);

  const rpc::CallOutcome out = a.node->rpc_server().call(
      "eth_sendRawTransaction", json::Array{tx.to_dict()}, rpc::Headers{}, "127.0.0.1");
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(out.result, tx.tx_hash_hex());
  EXPECT_TRUE(a.node->mempool().contains(tx.tx_hash()));

  std::optional<json::Value> announced;
  for (const std::string& text : a.link->sent) {
    const net::NetworkMessage m = net::NetworkMessage::deserialize(text);
    if (m.msg_type == net::MessageType::NEW_TX) announced = *m.payload.find("transaction");
  }
  ASSERT_TRUE(announced);
  b.node->handle_new_tx(*announced, "aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(b.node->mempool().contains(tx.tx_hash()));
}

}  // namespace
}  // namespace tessaron::rpc_methods
