#pragma once

// The composition root of a running full node: from one configuration it
// builds the chain object, the mempool behind the chain's AI gate, the peer
// table, discovery, block sync, the TLS contexts, the P2P and JSON-RPC
// servers, the emergency controller and the metrics collector, wires them by
// callbacks, runs the periodic loops and block production, and turns what
// peers send into operations on the chain and the mempool.
//
// Everything runs on one io_context thread. Every coroutine the node starts
// (loops, relays, eager syncs) joins one task group; stop cancels and awaits
// them all before the servers close, so none outlives what it uses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "chain/blockchain.h"
#include "emergency/controller.h"
#include "mempool/mempool.h"
#include "monitoring/collector.h"
#include "net/discovery.h"
#include "net/peer.h"
#include "net/server.h"
#include "node/block_sync.h"
#include "node/task_group.h"
#include "rpc/server.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/json.h"
#include "utils/network_time.h"

namespace boost::asio::ssl {
class context;
}
namespace tessaron::consensus {
class UpgradeManager;
}
namespace tessaron::storage {
class DatabaseLock;
}
namespace tessaron::emergency {
class EmergencyStore;
class MultiSigManager;
}  // namespace tessaron::emergency

namespace tessaron::node {

// What the JSON-RPC method table is built over; all of it outlives the table.
struct MethodContext {
  rpc::RPCAccessControl& access;
  chain::Blockchain& chain;
  mempool::Mempool& mempool;
  // The node's own controller: what it decides gates this node's production.
  emergency::EmergencyController& emergency;
  // NEW_TX with the transaction's object form to every connected peer.
  std::function<void(const core::Transaction&)> relay_transaction;
  const utils::NodeConfig& config;
};

// The file beside the chain database that keeps the emergency state and
// actions across restarts.
inline constexpr const char* kEmergencyDbName = "emergency.db";

// Periods in seconds; tests shorten them.
struct NodeTimings {
  double sync_check = 10.0;
  double status_wait = 1.5;
  double peer_exchange_local = 20.0;
  double peer_exchange = 60.0;
  double maintenance = 30.0;
  double metrics = 5.0;
  double emergency_poll = 1.0;
  double eager_sync_first = 1.5;
  double eager_sync_second = 5.0;
  // Production starts this long after a slot boundary.
  double slot_margin = 0.05;
  SyncSettings sync;
};

struct NodeOptions {
  // Must outlive the node; the system clock and environment when null.
  const utils::Clock* clock = nullptr;
  const utils::Environment* env = nullptr;
  NodeTimings timings;
  // Builds the chain's consensus engine; absent: the DPoS engine.
  chain::ConsensusFactory consensus_factory;
  mempool::MempoolLimits mempool_limits;
  // Discovery's periods and NAT settings; its seed lists are the
  // configuration's network.seed_nodes.
  net::DiscoverySettings discovery;
  // Learn an external address at start (UPnP, then STUN, as
  // discovery.nat says) and announce it as the own URL. Off by default: a
  // node dials out and is reached under its configured address.
  bool nat_traversal = false;
  // Builds the JSON-RPC method table; absent: the node's own table.
  std::function<std::unique_ptr<rpc::MethodTable>(const MethodContext&)> make_methods;
};

// A NEW_BLOCK or NEW_TX that cannot be read or whose signature fails.
inline constexpr double kBadPayloadPenalty = 20.0;

class Node {
 public:
  Node(boost::asio::io_context& io, utils::NodeConfig config, NodeOptions options = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Brings the node up; founder mode creates (or loads) the genesis chain.
  // Throws when the chain cannot be initialised or the P2P port not bound.
  boost::asio::awaitable<void> start(bool founder_mode = false);
  // Brings it down; safe to repeat.
  boost::asio::awaitable<void> stop();

  // Rule checks, pool admission, then NEW_TX to every peer.
  bool submit_transaction(const core::Transaction& tx);
  utils::json::Value get_info() const;
  utils::json::Value get_detailed_stats() const;

  // --- Handlers the servers and the sync call (public for tests).
  void handle_new_block(const utils::json::Value& block, const std::string& peer);
  void handle_new_tx(const utils::json::Value& tx, const std::string& peer);
  void handle_attestation(const utils::json::Object& payload, const std::string& peer);
  void handle_status_received(const std::string& peer, std::int64_t height,
                              const std::string& best_hash);
  void handle_sync_request(const std::string& peer, const std::string& type, std::int64_t start,
                           std::int64_t count);
  void handle_peer_connected(const std::string& peer);
  bool sync_add_block(const utils::json::Value& block);
  // One maintenance pass: pings, stale and ping-time-out disconnects, bans
  // and message ids expired.
  void maintenance_pass();

  // One production pass at the current slot (the loop waits for the slot
  // boundary first). Answers the block made and imported, or absent.
  std::optional<core::Block> produce_block();

  // --- Members.
  const utils::NodeConfig& config() const { return config_; }
  const std::string& node_id() const { return node_id_; }
  const crypto::KeyPair& keypair() const { return keypair_; }
  // The key that signs blocks and attestations; absent: no production.
  const crypto::KeyPair* validator_key() const {
    return validator_key_ ? &*validator_key_ : nullptr;
  }
  chain::Blockchain& blockchain() { return *blockchain_; }
  mempool::Mempool& mempool() { return *mempool_; }
  net::PeerManager& peers() { return peers_; }
  net::PeerDiscovery& discovery() { return *discovery_; }
  emergency::EmergencyController& emergency() { return *emergency_; }
  emergency::MultiSigManager& multisig() { return *multisig_; }
  consensus::UpgradeManager& upgrades() { return *upgrades_; }
  // Both absent without TLS (off, or its setup failed).
  bool tls_active() const { return server_tls_ != nullptr; }
  BlockSync& sync() { return *sync_; }
  net::P2PServer& server() { return *server_; }
  rpc::RPCServer& rpc_server() { return *rpc_server_; }
  bool running() const { return running_; }
  // http://host:port/health of the JSON-RPC server (a wildcard host shown as
  // 127.0.0.1).
  std::string health_url() const;

 private:
  void wire_callbacks();
  void setup_tls();
  void build_emergency();
  void connect_mempool();
  void relay_transaction(const core::Transaction& tx);
  boost::asio::awaitable<void> setup_nat();
  void load_validator_key();
  void update_server_chain_state();
  void after_import(const core::Block& block);
  void broadcast_attestation(const core::Block& block);
  void broadcast_chain_status();
  void spawn(boost::asio::awaitable<void> task, std::string name);
  boost::asio::awaitable<void> sleep(double seconds);
  boost::asio::awaitable<void> block_production_loop();
  boost::asio::awaitable<void> sync_check_loop();
  boost::asio::awaitable<void> peer_exchange_loop();
  boost::asio::awaitable<void> maintenance_loop();
  boost::asio::awaitable<void> time_sync_loop();
  boost::asio::awaitable<void> eager_sync(double delay);
  boost::asio::awaitable<void> greet(std::string peer);
  bool remember_attestation(const std::string& key);
  void restore_peer_height(const std::string& peer);
  std::string best_hash() const;

  boost::asio::io_context& io_;
  utils::NodeConfig config_;
  NodeOptions options_;
  const utils::Clock& clock_;
  const utils::Environment& env_;
  crypto::KeyPair keypair_;
  std::string node_id_;
  std::optional<crypto::KeyPair> validator_key_;
  // Held while the node exists, released after the chain closes.
  std::unique_ptr<storage::DatabaseLock> db_lock_;
  std::unique_ptr<chain::Blockchain> blockchain_;
  std::unique_ptr<mempool::Mempool> mempool_;
  net::PeerManager peers_;
  std::unique_ptr<net::PeerDiscovery> discovery_;
  std::unique_ptr<BlockSync> sync_;
  std::unique_ptr<utils::NetworkTimeSynchronizer> time_sync_;  // absent: local clock only
  std::shared_ptr<boost::asio::ssl::context> server_tls_;
  std::shared_ptr<boost::asio::ssl::context> client_tls_;
  // Emergency control; the store and managers outlive the controller.
  std::unique_ptr<emergency::EmergencyStore> emergency_store_;
  std::unique_ptr<emergency::MultiSigManager> multisig_;
  std::unique_ptr<consensus::UpgradeManager> upgrades_;
  std::unique_ptr<emergency::EmergencyController> emergency_;
  std::unique_ptr<net::P2PServer> server_;
  std::unique_ptr<rpc::RPCServer> rpc_server_;
  bool running_ = false;
  bool producing_ = false;
  double last_sync_status_ = -1e300;  // monotonic
  TaskGroup tasks_;
  std::unique_ptr<monitoring::MetricsCollector> metrics_;
  std::map<std::string, std::int64_t> verified_heights_;  // by connected peer
  std::set<std::string> attestations_seen_;
  std::deque<std::string> attestation_order_;
};

}  // namespace tessaron::node
