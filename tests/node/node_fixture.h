#pragma once

// A started node in this process: loopback, free ports, a manual clock, no
// time server, and discovery's dial loop held back unless a test asks for
// it. Peers are fake links that record what the node sends, or other
// fixtures dialled over real loopback links (drive() polls their loops).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_fixture.h"
#include "chain/chain_test_util.h"
#include "core/genesis.h"
#include "net/fake_link.h"
#include "net/message.h"
#include "node/node.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::node::testing {

namespace asio = boost::asio;
namespace json = utils::json;
using chain::testing::FakeEngine;

inline const std::string kSeed(32, 'N');

struct CountingEngine : FakeEngine {
  int submits = 0;
  bool submit_attestation(std::int64_t, utils::ByteView, utils::ByteView,
                          utils::ByteView) override {
    ++submits;
    return true;
  }
};

inline crypto::KeyPair founder() {
  return crypto::KeyPair::from_bytes(utils::Bytes(kSeed.begin(), kSeed.end()));
}

// Changes to the configuration and options before the node is built.
using Tweak = std::function<void(utils::NodeConfig&, NodeOptions&)>;

struct Fixture {
  explicit Fixture(std::string network = "local", bool with_engine = false, Tweak tweak = {},
                   bool founder_mode = true)
      : env{{"TESSARON_FOUNDER_SEED", kSeed}},
        clock(protocol::GENESIS_TIMESTAMP + 12.0 * 100 + 1.0, 5000.0),
        config(protocol::config_defaults()),
        founder_mode(founder_mode) {
    config.storage.data_dir = dir.path() / "data";
    config.network.network_type = network;
    config.network.p2p_host = "127.0.0.1";
    config.network.p2p_port = 0;
    config.network.rpc_host = "127.0.0.1";
    config.network.rpc_port = 0;
    config.network.ntp_servers = std::vector<std::string>{};
    config.network.founder_pubkey = founder().public_key_bytes();
    config.validator.enabled = true;
    options.clock = &clock;
    options.env = &env;
    NodeTimings& t = options.timings;
    t.sync_check = t.peer_exchange = t.peer_exchange_local = t.maintenance = t.metrics = 1000.0;
    t.eager_sync_first = t.eager_sync_second = 1000.0;
    // No dial towards the loopback seed unless a test wants discovery.
    options.discovery.first_pass_delay = 1000.0;
    if (with_engine) {
      options.consensus_factory = [this](double, std::span<const chain::GenesisValidator>) {
        auto e = std::make_unique<CountingEngine>();
        engine = e.get();
        return e;
      };
    }
    if (tweak) tweak(config, options);
    build();
  }
  ~Fixture() { shut(); }

  void build() {
    node = std::make_unique<Node>(io, config, options);
    run(node->start(founder_mode));
  }
  void shut() {
    if (!node) return;
    run(node->stop());
    node.reset();
  }
  // A new node on the same data folder.
  void restart() {
    shut();
    build();
  }

  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    io.restart();
    while (!done) io.run_one_for(std::chrono::seconds(5));
    if (error) std::rethrow_exception(error);
  }
  // A peer whose link records what the node sends it.
  std::shared_ptr<net::FakeLink> add_peer(const std::string& id, std::int64_t height,
                                          net::PeerState state = net::PeerState::CONNECTED) {
    auto p = std::make_shared<net::Peer>(id, "127.0.0.1", 9100, clock);
    auto link = std::make_shared<net::FakeLink>();
    p->link = link;
    p->state = state;
    p->chain_height = height;
    p->mark_connected();
    p->update_seen();
    node->peers().add_peer(p);
    node->handle_peer_connected(id);
    link->sent.clear();
    return link;
  }
  double score(const std::string& id) { return node->peers().get_peer(id)->score; }
  void next_slot() { clock.advance(12.0); }
  std::string url() const { return node->server().own_url(); }

  test_support::TempDir dir;
  utils::MapEnvironment env;
  utils::ManualClock clock;
  utils::NodeConfig config;
  NodeOptions options;
  bool founder_mode;
  asio::io_context io;
  CountingEngine* engine = nullptr;
  std::unique_ptr<Node> node;
};

// Polls every fixture's loop until `done` holds or the time is up.
inline bool drive(const std::vector<Fixture*>& nodes, const std::function<bool()>& done,
                  double seconds = 20.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (Fixture* f : nodes) f->io.restart();
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::size_t ran = 0;
    for (Fixture* f : nodes) ran += f->io.poll();
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Dials `to` from `from` over a real loopback link.
inline bool link(Fixture& from, Fixture& to) {
  bool done = false, ok = false;
  asio::co_spawn(from.io, from.node->server().connect_to_peer(to.url()),
                 [&](std::exception_ptr e, bool r) {
                   done = true;
                   ok = !e && r;
                 });
  return drive({&from, &to}, [&] { return done; }) && ok;
}

inline int count_type(const net::FakeLink& link, net::MessageType type) {
  int n = 0;
  for (const std::string& text : link.sent) {
    if (net::NetworkMessage::deserialize(text).msg_type == type) ++n;
  }
  return n;
}

// A transfer of `value` from the local genesis's funded test account `i`.
inline core::Transaction test_transfer(int i, double timestamp, std::int64_t nonce = 0,
                                       std::int64_t value = 1) {
  chain::testing::TxSpec spec;
  spec.nonce = nonce;
  spec.value = value;
  spec.gas_price = 1000000000;
  spec.timestamp = timestamp;
  return chain::testing::signed_tx(core::genesis_test_keypair(i), spec);
}

inline const std::string kP = "p1p1p1p1p1p1p1p1";
inline const std::string kQ = "q2q2q2q2q2q2q2q2";

}  // namespace tessaron::node::testing
