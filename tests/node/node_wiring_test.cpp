// What the node composes, shown on started nodes in this process over real
// loopback links: the mempool behind the chain's AI gate with relay and
// inclusion on two nodes, the emergency controller gating production across
// restarts, TLS links and their plain fallback, discovery linking a mesh,
// and NAT traversal against a STUN server on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <filesystem>
#include <thread>

#include "ai/quarantine.h"
#include "consensus/node_ranks.h"
#include "consensus/upgrades.h"
#include "core/sponsors.h"
#include "core/trust.h"
#include "emergency/multisig.h"
#include "net/fake_stun.h"
#include "node_fixture.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "wallet/smart_account.h"

namespace tessaron::node {
namespace {

using namespace testing;

// The transaction arrives as a dict, the way a peer's message delivers it, so the local tx and the
// pool's copy are separate objects. The status therefore has to be read from the pooled copy; the
// local one cannot show the verdict.
TEST(NodeMempool, AdmissionGoesThroughTheChainsGateAndWritesItsVerdict) {
  Fixture f;
  f.add_peer(kP, 0);
  const json::Object before = f.node->mempool().get_stats();
  EXPECT_TRUE(before.find("ai_enforcement")->as_bool());
  const core::Transaction tx = test_transfer(0, f.clock.wall());
  f.node->handle_new_tx(tx.to_dict(), kP);
  ASSERT_EQ(f.node->mempool().size(), 1u);
  EXPECT_EQ(f.node->mempool().ai_accepted(), 1);
  const core::Transaction* held = f.node->mempool().get(tx.tx_hash());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->status(), core::TxStatus::ACCEPTED) << "the gate's verdict is in the stored copy";
  // The node's stats carry the pool's.
  const json::Value stats = f.node->get_detailed_stats();
  EXPECT_EQ(stats.as_object().find("mempool")->as_object().find("size")->as_int64(), 1);
  EXPECT_TRUE(stats.as_object().find("discovery")->is_object());
}

TEST(NodeMempool, ABlockDropsTheSendersStaleCopies) {
  Fixture f;
  // Two transfers of one sender at nonce 0 (different values): the block
  // takes one, the other can never be packed and leaves with it.
  const core::Transaction a = test_transfer(0, f.clock.wall(), 0, 1);
  const core::Transaction b = test_transfer(0, f.clock.wall(), 0, 2);
  ASSERT_TRUE(f.node->submit_transaction(a));
  ASSERT_TRUE(f.node->submit_transaction(b));
  ASSERT_EQ(f.node->mempool().size(), 2u);
  std::optional<core::Block> block = f.node->produce_block();
  ASSERT_TRUE(block);
  // This count and the pool size below prove the point together. Had both transfers been packed,
  // the block would hold 3 transactions; had the unpacked one been kept, the pool would still hold
  // 1.
  EXPECT_EQ(block->tx_count(), 2u) << "reward and one transfer";
  EXPECT_EQ(f.node->mempool().size(), 0u);
}

// The hook runs while the fixture builds its node, so the variables it fills are declared before
// f. It keeps addresses, which are good as long as this node lives, and a copy of the relay
// function, which is called after the hook has returned.
TEST(NodeMethods, TheTableIsBuiltOverTheNodesOwnPartsAndCanRelay) {
  chain::Blockchain* chain = nullptr;
  mempool::Mempool* pool = nullptr;
  emergency::EmergencyController* controller = nullptr;
  std::function<void(const core::Transaction&)> relay;
  Fixture f("local", false, [&](utils::NodeConfig&, NodeOptions& o) {
    o.make_methods = [&](const MethodContext& c) -> std::unique_ptr<rpc::MethodTable> {
      chain = &c.chain;
      pool = &c.mempool;
      controller = &c.emergency;
      relay = c.relay_transaction;
      EXPECT_EQ(c.config.network.network_type, "local");
      // A null table is accepted: the node runs without one, and nothing below needs an RPC call.
      return nullptr;
    };
  });
  EXPECT_EQ(chain, &f.node->blockchain());
  EXPECT_EQ(pool, &f.node->mempool());
  EXPECT_EQ(controller, &f.node->emergency()) << "the controller that gates production";
  // The peer joins after the relay function was handed out, so that function has to look up the
  // connected peers when it is called, not when it is made.
  auto link = f.add_peer(kP, 0);
  ASSERT_TRUE(relay);
  relay(test_transfer(0, f.clock.wall()));
  EXPECT_EQ(count_type(*link, net::MessageType::NEW_TX), 1);
}

TEST(NodeRelay, TransactionAdmittedOnOneNodeReachesABlockOnBoth) {
  Fixture a;
  Fixture b;
  ASSERT_TRUE(link(b, a));
  // Each side counts the link for itself. Waiting for both counts keeps the submission below from
  // running while one end does not yet know its peer.
  ASSERT_TRUE(drive({&a, &b}, [&] {
    return a.node->peers().connected_count() == 1 && b.node->peers().connected_count() == 1;
  }));
  // Submitted to b, admitted by b's gate, relayed to a and admitted by a's.
  const core::Transaction tx = test_transfer(1, b.clock.wall());
  ASSERT_TRUE(b.node->submit_transaction(tx));
  ASSERT_TRUE(drive({&a, &b}, [&] { return a.node->mempool().contains(tx.tx_hash()); }));
  // One acceptance on a shows that it put the relayed copy through its own gate instead of taking
  // over b's verdict.
  EXPECT_EQ(a.node->mempool().ai_accepted(), 1);
  // a packs it; b imports a's block from the link.
  std::optional<core::Block> made = a.node->produce_block();
  ASSERT_TRUE(made);
  // The reward and the transfer. Checking here reports a transfer that was not packed at its
  // source, rather than later as a failed lookup after b's import.
  ASSERT_EQ(made->tx_count(), 2u);
  ASSERT_TRUE(drive({&a, &b}, [&] { return b.node->blockchain().height() == 1; }));
  // The two pools are emptied by different paths: a drops the transfer when it produces the block,
  // b when it imports it.
  for (Fixture* f : {&a, &b}) {
    EXPECT_TRUE(f->node->blockchain().get_transaction(tx.tx_hash()));
    EXPECT_EQ(f->node->mempool().size(), 0u);
  }
  EXPECT_EQ(utils::to_hex(b.node->blockchain().head()->hash()), utils::to_hex(made->hash()));
}

// Built, not started: one node per database, refused before it opens it.
TEST(NodeStartUp, OneNodePerDatabase) {
  test_support::TempDir dir;
  utils::NodeConfig config(protocol::config_defaults());
  config.storage.data_dir = dir.path() / "data";
  // Loopback hosts, port 0 (the system picks a free port) and an empty time server list keep the
  // test on this machine and clear of ports already in use.
  config.network.p2p_host = "127.0.0.1";
  config.network.p2p_port = 0;
  config.network.rpc_host = "127.0.0.1";
  config.network.rpc_port = 0;
  config.network.ntp_servers = std::vector<std::string>{};
  asio::io_context io;
  {
    Node node(io, config);
    try {
      // The refusal has to come from the constructor. If it returns, ADD_FAILURE marks the test as
      // failed; an exception that is not a runtime_error leaves the try block and fails it too.
      Node second(io, config);
      ADD_FAILURE() << "a second node on one database";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Database is in use by another node: " + config.storage.db_path().string());
    }
  }
  // Released with the node.
  Node again(io, config);
  // The genesis block has height 0, as the first block a started node produces has height 1. So -1
  // means a chain without blocks: building a node does not write genesis, starting it does.
  EXPECT_EQ(again.blockchain().height(), -1);
}

// Production is tried in each state the controller passes through: normal, degraded, paused, and
// paused again after a restart. The state is asserted before each attempt that follows a health
// event, so a wrong transition is not mistaken for a wrong production rule.
TEST(NodeEmergency, PausedStopsProductionAndSurvivesARestart) {
  Fixture f;
  ASSERT_TRUE(f.node->produce_block());
  f.next_slot();
  // Degraded still produces.
  f.node->emergency().on_health_degraded({});
  ASSERT_EQ(f.node->emergency().state(), emergency::NetworkState::DEGRADED);
  ASSERT_TRUE(f.node->produce_block());
  // The clock moves to a fresh slot before the pause. Otherwise the refusal below could come from
  // a slot that already has its block, and would say nothing about the controller.
  f.next_slot();
  f.node->emergency().on_health_critical({});
  ASSERT_EQ(f.node->emergency().state(), emergency::NetworkState::PAUSED);
  EXPECT_FALSE(f.node->produce_block());
  EXPECT_TRUE(std::filesystem::exists(f.config.storage.data_dir / kEmergencyDbName));
  // The restart builds a new node on the same data directory, so the paused state can only come
  // from the controller's database there. The checks go through f.node again because pointers into
  // the old node are no longer valid.
  f.restart();
  EXPECT_EQ(f.node->emergency().state(), emergency::NetworkState::PAUSED);
  EXPECT_FALSE(f.node->produce_block()) << "a paused node stays paused";
  // Two blocks were made before the pause. Still 2 here means that the chain was reloaded whole
  // and that neither refused attempt added a block.
  EXPECT_EQ(f.node->blockchain().height(), 2);
  // The controller reads the chain's height.
  EXPECT_EQ(f.node->emergency().get_state().find("block_height")->as_int64(), 2);
}

TEST(NodeEmergency, ConfiguredKeysReachTheMultisigManagerAndUpgradesSeeImports) {
  std::vector<utils::Bytes> keys;
  for (int i = 1; i <= 5; ++i) {
    keys.push_back(test_support::key_from_seed(static_cast<std::uint8_t>(i)).public_key_bytes());
  }
  // The keys are set in the configuration hook, before the node is built, because the multisig
  // manager receives them from the configuration.
  Fixture f("local", false,
            [&](utils::NodeConfig& c, NodeOptions&) { c.network.emergency_keys = keys; });
  EXPECT_EQ(f.node->emergency().multisig(), &f.node->multisig());
  EXPECT_EQ(f.node->emergency().upgrade_manager(), &f.node->upgrades());
  // An unregistered key cannot propose; a registered one can.
  const crypto::KeyPair outsider = crypto::KeyPair::generate();
  const crypto::KeyPair holder = test_support::key_from_seed(1);
  const json::Object params{{"reason", "test"}};
  // Both signers sign these same bytes, so the signatures are valid alike and the one difference
  // between the two calls is whether the key is registered. The message covers the action and its
  // parameters, so the calls must pass the same params.
  const utils::Bytes msg = emergency::MultiSigManager::get_signing_message(
      "", emergency::MultiSigAction::PAUSE_NETWORK, params);
  EXPECT_FALSE(f.node->multisig().create_action(emergency::MultiSigAction::PAUSE_NETWORK, params,
                                                outsider.public_key_bytes(), outsider.sign(msg)));
  EXPECT_TRUE(f.node->multisig().create_action(emergency::MultiSigAction::PAUSE_NETWORK, params,
                                               holder.public_key_bytes(), holder.sign(msg)));
  // The upgrade delay counts from the imported head: after two blocks an
  // activation at 1,001 is too close, at 1,002 it is far enough.
  ASSERT_TRUE(f.node->produce_block());
  f.next_slot();
  ASSERT_TRUE(f.node->produce_block());
  // With the head at 2, activation at 1,001 is 999 blocks away and refused, while 1,002 is exactly
  // 1,000 away and accepted. A manager that had missed the imports and still counted from 0 would
  // accept 1,001. The refused call leaves nothing behind, so the name "u" is free for the second
  // one.
  EXPECT_FALSE(f.node->upgrades().schedule_upgrade("u", 1001, {"feat"}, "0.3.0"));
  EXPECT_TRUE(f.node->upgrades().schedule_upgrade("u", 1002, {"feat"}, "0.3.0"));
}

TEST(NodeRegistries, TheChainOwnsThemAndBlocksFeedTrustOnBlockTime) {
  Fixture f;
  chain::Blockchain& c = f.node->blockchain();
  ASSERT_NE(c.component<core::TrustManager>(), nullptr);
  ASSERT_NE(c.component<core::PaymasterRegistry>(), nullptr);
  ASSERT_NE(c.component<wallet::SmartWalletRegistry>(), nullptr);
  ASSERT_NE(c.component<consensus::NodeRankingManager>(), nullptr);
  const crypto::Address proposer = founder().address();
  // Looking up an unknown address returns null and creates no profile, so the profile found after
  // the block must come from the block.
  EXPECT_EQ(c.component<core::TrustManager>()->find(proposer), nullptr);
  std::optional<core::Block> b = f.node->produce_block();
  ASSERT_TRUE(b);
  const core::TrustProfile* p = c.component<core::TrustManager>()->find(proposer);
  ASSERT_NE(p, nullptr) << "the proposer's trust grows with its block";
  EXPECT_EQ(p->blocks_mined, 1);
  // A node importing the block later counts it at the block's time.
  Fixture late;
  // The importing node's clock is moved 5 seconds on so that block time and local time differ.
  // With equal times the two checks on last_active could not tell which one was stored.
  late.clock.advance(5.0);
  // The block must connect to this node's own genesis, so the import also depends on both fixtures
  // starting from the same genesis block.
  late.node->handle_new_block(b->to_dict(), kP);
  ASSERT_EQ(late.node->blockchain().height(), 1);
  const core::TrustProfile* q =
      late.node->blockchain().component<core::TrustManager>()->find(proposer);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->last_active, b->header.timestamp().seconds()) << "block time, not the clock";
  EXPECT_NE(q->last_active, late.clock.wall());
  const json::Object stats = c.get_stats().as_object();
  for (const char* key : {"trust", "paymaster", "smart_wallets"}) {
    EXPECT_NE(stats.find(key), nullptr) << key;
  }
}

// TLS on both nodes, verification off (their certificates are self-signed).
void tls_on(utils::NodeConfig& c, NodeOptions&) {
  c.network.tls.enabled = true;
  c.network.tls.verify_peers = false;
}

TEST(NodeTls, TwoTlsNodesLinkOverWssAndRelayBlocks) {
  Fixture a("local", false, tls_on);
  Fixture b("local", false, tls_on);
  for (Fixture* f : {&a, &b}) {
    EXPECT_TRUE(f->node->tls_active());
    // rfind with position 0 looks for a match at the very start alone, which makes it a "starts
    // with" test.
    EXPECT_EQ(f->url().rfind("wss://127.0.0.1:", 0), 0u) << f->url();
    // The configuration names no certificate, so the node has made one itself below its data
    // directory.
    EXPECT_TRUE(std::filesystem::exists(f->config.storage.data_dir / "tls" / "node.crt"));
  }
  // The URL announced to other nodes must carry the wss scheme too. value_or turns a missing URL
  // into an ordinary mismatch instead of a read of an empty optional.
  EXPECT_EQ(a.node->discovery().own_url().value_or(""), a.url());
  ASSERT_TRUE(link(b, a));
  std::optional<core::Block> made = a.node->produce_block();
  ASSERT_TRUE(made);
  ASSERT_TRUE(drive({&a, &b}, [&] { return b.node->blockchain().height() == 1; }));
}

TEST(NodeTls, BrokenCertificateFallsBackToPlainLinks) {
  Fixture f("local", false, [](utils::NodeConfig& c, NodeOptions&) {
    c.network.tls.enabled = true;
    c.network.tls.cert_path = c.storage.data_dir / "missing.crt";
    c.network.tls.key_path = c.storage.data_dir / "missing.key";
  });
  EXPECT_FALSE(f.node->tls_active());
  EXPECT_EQ(f.url().rfind("ws://", 0), 0u) << f.url();
  Fixture plain;
  ASSERT_TRUE(link(plain, f)) << "a plain peer still links";
}

TEST(NodeDiscovery, BootstrappedNodesFindEachOtherThroughPeerExchange) {
  Fixture hub;
  // hub.url() is read when b and c are built, so the hub must already be listening by then. The
  // short delays, 0.05 s to the first pass and 0.1 s between passes, keep the waits below brief.
  auto dial_fast = [&](utils::NodeConfig& c, NodeOptions& o) {
    c.network.bootstrap_nodes = {hub.url()};
    o.discovery.first_pass_delay = 0.05;
    o.discovery.low_peer_interval = 0.1;
  };
  Fixture b("local", false, dial_fast);
  // b has to be linked before c starts, so that the hub already has b among its peers when c
  // arrives.
  ASSERT_TRUE(drive({&hub, &b}, [&] { return b.node->peers().connected_count() == 1; }))
      << "the bootstrap entry is dialled";
  Fixture c("local", false, dial_fast);
  // c learns b's URL from the hub's PEERS and dials it itself.
  ASSERT_TRUE(drive({&hub, &b, &c},
                    [&] {
                      // Two links each: the hub and one another. Both were configured with the hub
                      // alone, so the second link can only come from addresses learned at run
                      // time.
                      return c.node->peers().connected_count() == 2 &&
                             b.node->peers().connected_count() == 2;
                    }))
      << "c " << c.node->peers().connected_count() << ", b " << b.node->peers().connected_count();
  EXPECT_GE(c.node->discovery().size(), 2u);
  const json::Object stats = c.node->discovery().get_stats().as_object();
  EXPECT_TRUE(stats.find("running")->as_bool());
  // c is shut down with its links open and its discovery running, while the other two nodes are
  // still up. The shutdown must finish and leave the fixture without a node.
  c.shut();
  EXPECT_FALSE(c.node);
}

// Without a bootstrap list a node starts from its network type's seeds in
// the configuration: hosts become ws://host:9000/ws, URLs stay; a given
// list wins; "local" keeps its loopback seed whatever the lists say. A
// mainnet or testnet node with neither says so.
TEST(NodeDiscovery, SeedNodesOfTheNetworkTypeWithoutABootstrapList) {
  // These addresses come from the ranges reserved for documentation, so a dial made during the
  // test reaches no real host. The second mainnet entry has a port other than 9000, which shows
  // that a full URL is kept as it is.
  const std::vector<std::string> mainnet = {"192.0.2.1", "ws://192.0.2.2:9100/ws"};
  const std::vector<std::string> testnet = {"198.51.100.1"};
  // One row: the network type, the bootstrap list, whether both seed lists are filled, the address
  // book expected from them, and whether the missing-seeds message is due.
  struct Case {
    const char* network;
    std::vector<std::string> bootstrap;
    bool seeds;
    std::vector<std::string> book;
    bool warned;
  };
  // When seeds is true both lists are filled, so taking the wrong network's list shows up as a
  // wrong book. The two rows with a bootstrap list expect the same book with and without seeds,
  // which shows that the lists are not merged.
  for (const Case& c : std::vector<Case>{
           {"mainnet", {}, true, {"ws://192.0.2.1:9000/ws", "ws://192.0.2.2:9100/ws"}, false},
           {"testnet", {}, true, {"ws://198.51.100.1:9000/ws"}, false},
           {"testnet", {"ws://203.0.113.9:9000/ws"}, true, {"ws://203.0.113.9:9000/ws"}, false},
           {"testnet", {"ws://203.0.113.9:9000/ws"}, false, {"ws://203.0.113.9:9000/ws"}, false},
           {"local", {}, true, {"ws://127.0.0.1:9000/ws"}, false},
           {"local", {}, false, {"ws://127.0.0.1:9000/ws"}, false},
           {"mainnet", {}, false, {}, true},
           {"testnet", {}, false, {}, true},
       }) {
    SCOPED_TRACE(std::string(c.network) + (c.seeds ? " seeds" : "") +
                 (c.bootstrap.empty() ? "" : " bootstrap"));
    // The capture has to exist before the fixture, because the message is logged while the node is
    // being set up.
    tessaron::testing::LogCapture log;
    Fixture f(c.network, false, [&](utils::NodeConfig& cfg, NodeOptions&) {
      if (c.seeds) {
        cfg.network.seed_nodes.mainnet = mainnet;
        cfg.network.seed_nodes.testnet = testnet;
      }
      // Assigned even when empty, so that a row without a bootstrap list does not run with a
      // default one.
      cfg.network.bootstrap_nodes = c.bootstrap;
    });
    EXPECT_EQ(f.node->discovery().bootstrap_nodes(), c.book);
    EXPECT_EQ(f.node->discovery().known_addresses().size(), c.book.size());
    // Compared with a bool, so the check works both ways: rows with warned false fail if the
    // message appears.
    EXPECT_EQ(log.contains("No seed nodes for " + std::string(c.network)), c.warned);
  }
}

TEST(NodeDiscovery, ATestnetNodeDialsItsConfiguredSeed) {
  Fixture seed("testnet");
  Fixture f("testnet", false, [&](utils::NodeConfig& c, NodeOptions& o) {
    c.network.seed_nodes.testnet = {seed.url()};
    // A different address in the other list makes the last check meaningful: had the node taken
    // both lists, this entry would be in its book even though nothing answers there.
    c.network.seed_nodes.mainnet = {"ws://127.0.0.1:1/ws"};
    o.discovery.first_pass_delay = 0.05;
    o.discovery.low_peer_interval = 0.1;
  });
  ASSERT_TRUE(drive({&seed, &f}, [&] { return f.node->peers().connected_count() == 1; }))
      << "the seed is dialled";
  const net::AddressInfo* entry = f.node->discovery().find(seed.url());
  ASSERT_NE(entry, nullptr);
  // A configured seed is recorded under the same source as an entry of the bootstrap list.
  EXPECT_EQ(entry->source, "bootstrap");
  EXPECT_GE(entry->successes, 1);
  EXPECT_EQ(f.node->discovery().find("ws://127.0.0.1:1/ws"), nullptr) << "not mainnet's seed";
}

// A STUN server on 127.0.0.1 on a loop of its own.
struct StunThread {
  // The order of the members matters. The server needs io, and the thread runs io, so it comes
  // last and starts when both are complete. The loop has its own thread because the fixture's
  // constructor keeps the test's thread busy while the node asks for its address.
  asio::io_context io;
  net::testing::FakeStun stun{io};
  std::thread thread{[this] {
    // The guard keeps run() from returning at a moment when the loop has no pending work.
    auto guard = asio::make_work_guard(io);
    io.run();
  }};
  ~StunThread() {
    // Stop first, then join: the guard would otherwise keep run() going and join would wait
    // forever. The join is needed because destroying a joinable std::thread ends the process.
    io.stop();
    thread.join();
  }
};

// s is declared before f, so the server outlives the node that queries it.
TEST(NodeNat, ExternalAddressFromStunBecomesTheAnnouncedUrl) {
  StunThread s;
  Fixture f("local", false, [&](utils::NodeConfig&, NodeOptions& o) {
    o.nat_traversal = true;
    o.discovery.nat.upnp = false;  // no SSDP: its multicast would leave the machine
    o.discovery.nat.stun_servers = {s.stun.server()};
    o.discovery.nat.stun_timeout = 0.5;
  });
  // Host and port both come from the STUN answer; the port the node listens on does not appear in
  // the URL.
  EXPECT_EQ(f.node->discovery().own_url().value_or(""), "ws://203.0.113.5:40000/ws");
  EXPECT_GE(s.stun.requests, 1);
  // Without it the own URL is the listener's.
  Fixture plain;
  EXPECT_EQ(plain.node->discovery().own_url().value_or(""), plain.url());
}

}  // namespace
}  // namespace tessaron::node
