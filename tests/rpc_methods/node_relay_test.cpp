// A transfer sent to a node's JSON-RPC table is announced to its peers and
// admitted by a peer that receives the announcement.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "core/genesis.h"
#include "net/fake_link.h"
#include "net/message.h"
#include "node/node.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::rpc_methods {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;

const std::string kSeed(32, 'R');

// A started founder node of a "local" network with one recorded peer.
struct LocalNode {
  explicit LocalNode(const std::string& peer_id)
      : env{{"TESSARON_FOUNDER_SEED", kSeed}}, clock(protocol::GENESIS_TIMESTAMP + 1201.0, 5000.0) {
    const crypto::KeyPair founder = crypto::KeyPair::from_bytes(utils::to_bytes(kSeed));
    utils::NodeConfig config(protocol::config_defaults());
    config.storage.data_dir = dir.path() / "data";
    config.network.network_type = "local";
    config.network.p2p_host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which the test below relies on when it runs two
    // of these nodes at the same time.
    config.network.p2p_port = 0;
    config.network.rpc_host = "127.0.0.1";
    config.network.rpc_port = 0;
    config.network.ntp_servers = std::vector<std::string>{};
    config.network.founder_pubkey = founder.public_key_bytes();
    node::NodeOptions options;
    options.clock = &clock;
    options.env = &env;
    node::NodeTimings& t = options.timings;
    t.sync_check = t.peer_exchange = t.peer_exchange_local = t.maintenance = t.metrics = 1000.0;
    t.eager_sync_first = t.eager_sync_second = 1000.0;
    node = std::make_unique<node::Node>(io, config, std::move(options));
    // The start coroutine has finished when run returns, so the peer is added to a node that is
    // already up.
    run(node->start(true));
    auto p = std::make_shared<net::Peer>(peer_id, "127.0.0.1", 9100, clock);
    link = std::make_shared<net::FakeLink>();
    p->link = link;
    p->state = net::PeerState::CONNECTED;
    p->mark_connected();
    p->update_seen();
    node->peers().add_peer(p);
  }
  ~LocalNode() {
    // Stopping is a coroutine that needs both the loop and the node, so it must complete before
    // the node is released.
    run(node->stop());
    node.reset();
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    // The handler refers to the local done, which stays alive because run does not return normally
    // until the handler has set it. An exception rethrown here leaves through run_one_for and so
    // reaches the caller of run.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    while (!done) io.run_one_for(std::chrono::seconds(5));
  }

  // The node holds pointers to clock and env and uses io, so these members are declared ahead of
  // it and are destroyed after it.
  test_support::TempDir dir;
  utils::MapEnvironment env;
  utils::ManualClock clock;
  asio::io_context io;
  std::unique_ptr<node::Node> node;
  std::shared_ptr<net::FakeLink> link;
};

TEST(NodeRelayTest, TransferSentOverJsonRpcReachesThePeersPool) {
  // Each node records the other under a fixed id, but no connection joins them: the test itself
  // carries the message from a's link to b.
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
  // The link keeps every sent message as serialized text, and other types may be among them, so
  // each is parsed and filtered by type. If several transactions were announced, the last would be
  // kept.
  for (const std::string& text : a.link->sent) {
    const net::NetworkMessage m = net::NetworkMessage::deserialize(text);
    if (m.msg_type == net::MessageType::NEW_TX) announced = *m.payload.find("transaction");
  }
  ASSERT_TRUE(announced);
  // The second argument is the sender's id, and it matches the peer that b recorded in its
  // constructor.
  b.node->handle_new_tx(*announced, "aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(b.node->mempool().contains(tx.tx_hash()));
}

}  // namespace
}  // namespace tessaron::rpc_methods
