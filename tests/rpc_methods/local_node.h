/*
 * Starts a complete node inside the test process and exposes its objects through the node member.
 * The constructor fills the configuration, starts the node and then records a peer whose FakeLink
 * a test can inspect; the destructor stops the node before freeing it. The fixture starts no
 * thread for its io_context, so a coroutine handed to run() advances while run() turns the loop.
 */
#pragma once

// A started founder node of a "local" network in this process (loopback,
// free ports, a manual clock, no time server) with one recorded peer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "net/fake_link.h"
#include "node/node.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::rpc_methods::testing {

namespace asio = boost::asio;

// Used twice: the node reads it from its environment as the founder seed, and the constructor
// derives founder_pubkey from it. Both must come from the same 32 bytes, or the node's key would
// not be the configured founder's.
inline const std::string kSeed(32, 'R');

struct LocalNode {
  explicit LocalNode(const std::string& peer_id)
      : env{{"TESSARON_FOUNDER_SEED", kSeed}}, clock(protocol::GENESIS_TIMESTAMP + 1201.0, 5000.0) {
    const crypto::KeyPair founder = crypto::KeyPair::from_bytes(utils::to_bytes(kSeed));
    utils::NodeConfig config(protocol::config_defaults());
    config.storage.data_dir = dir.path() / "data";
    config.network.network_type = "local";
    config.network.p2p_host = "127.0.0.1";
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
    run(node->stop());
    node.reset();
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without running the new task, so the loop below would spin forever.
    io.restart();
    while (!done) io.run_one_for(std::chrono::seconds(5));
  }

  test_support::TempDir dir;
  utils::MapEnvironment env;
  utils::ManualClock clock;
  asio::io_context io;
  std::unique_ptr<node::Node> node;
  std::shared_ptr<net::FakeLink> link;
};

}  // namespace tessaron::rpc_methods::testing
