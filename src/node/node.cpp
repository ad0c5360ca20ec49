/*
 * Assembles a blockchain node from its parts and runs it: the constructor builds and connects
 * them, start() loads or founds the chain, opens the servers and spawns the loops, and stop()
 * winds them down. Blocks come from own production, peer announcements and sync, and whichever way
 * one is accepted, after_import then brings the mempool, the advertised head and the upgrade
 * manager in line. Transactions and attestations from peers are checked, taken in and passed on to
 * the other peers. The code takes no locks around its shared members, so it relies on loops and
 * callbacks not running in parallel.
 */
#include "node/node.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "ai/immune_system.h"
#include "ai/quarantine.h"
#include "ai/validation_gate.h"
#include "chain/dpos_engine.h"
#include "consensus/finality.h"
#include "consensus/slot_clock.h"
#include "consensus/upgrades.h"
#include "core/genesis.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "emergency/multisig.h"
#include "emergency/sqlite_store.h"
#include "net/message.h"
#include "net/tls.h"
#include "node/founder_seed.h"
#include "node/registries.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"
#include "rpc_methods/methods.h"
#include "storage/db_lock.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "wallet/keystore.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::node {

namespace asio = boost::asio;
namespace json = utils::json;
using core::Block;
using core::Transaction;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.node"); }

// Shortens ids for log lines; substr returns an id of fewer than 8 characters whole.
std::string short_id(const std::string& id) { return id.substr(0, 8); }

inline constexpr std::string_view kValidatorPasswordEnv = "TESSARON_VALIDATOR_PASSWORD";
// Number of attestation keys that remember_attestation keeps before it drops the oldest.
inline constexpr std::size_t kAttestationMemory = 4096;
// Seconds between the STATUS messages a running sync sends.
inline constexpr double kSyncStatusInterval = 5.0;

std::string hex0x(utils::ByteView b) { return "0x" + utils::to_hex(b); }

// Tells a cancelled wait from a real failure. Loops that await inside a try block rethrow it,
// because swallowing it would let them carry on after stop() has cancelled them.
bool is_cancel(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

// Builds the parts in the order they need each other; listening and the loops wait for start().
// Many of the lambdas set up here capture this, so the node must stay at its address and outlive
// the parts that hold them. A negative max_peers becomes 0 first, as a direct cast to size_t would
// turn it into a huge limit.
Node::Node(asio::io_context& io, utils::NodeConfig config, NodeOptions options)
    : io_(io),
      config_(std::move(config)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : utils::system_clock()),
      env_(options_.env ? *options_.env : utils::process_environment()),
      keypair_(crypto::KeyPair::generate()),
      peers_(static_cast<std::size_t>(std::max(0, config_.network.max_peers)), clock_),
      tasks_(io.get_executor()) {
  // 1-2: folders, node key and id.
  config_.ensure_dirs();
  // The chain database is this node's alone while it runs: a second node
  // and a restore see it in use and keep off.
  std::optional<storage::DatabaseLock> lock =
      storage::DatabaseLock::try_acquire(config_.storage.db_path());
  if (!lock) {
    throw std::runtime_error("Database is in use by another node: " +
                             config_.storage.db_path().string());
  }
  // Kept in a member so that the lock lives as long as the node and not just until the constructor
  // returns.
  db_lock_ = std::make_unique<storage::DatabaseLock>(std::move(*lock));
  // The id is the first 16 hex digits, that is 8 bytes, of the SHA-512 of the public key. The key
  // pair is generated anew for each Node object, so the id changes with every restart.
  node_id_ = utils::to_hex(crypto::sha512(keypair_.public_key_bytes())).substr(0, 16);

  // 3: the chain object.
  chain::ChainOptions chain_options;
  chain_options.clock = &clock_;
  chain_options.env = &env_;
  chain_options.consensus_factory = options_.consensus_factory
                                        ? options_.consensus_factory
                                        : chain::dpos_consensus_factory(clock_);
  chain_options.components = registry_factories();
  // time_sync_ is looked up at each call, not captured now: it is still null while the chain is
  // being built and stays null when network time is turned off. The wall clock serves in both
  // cases.
  chain_options.network_time = [this] {
    return time_sync_ ? time_sync_->network_time() : clock_.wall();
  };
  blockchain_ = std::make_unique<chain::Blockchain>(config_.storage.db_path(), config_,
                                                    std::move(chain_options));

  // 4: mempool, discovery, sync, time.
  mempool_ = std::make_unique<mempool::Mempool>(options_.mempool_limits);
  std::optional<std::vector<std::string>> bootstrap;
  // An empty configured list is passed on as no list at all, which is what lets discovery turn to
  // the seeds below.
  if (!config_.network.bootstrap_nodes.empty()) bootstrap = config_.network.bootstrap_nodes;
  // Without a bootstrap list discovery starts from the network's seeds.
  net::DiscoverySettings discovery = options_.discovery;
  discovery.mainnet_seeds = config_.network.seed_nodes.mainnet;
  discovery.testnet_seeds = config_.network.seed_nodes.testnet;
  const std::string& type = config_.network.network_type;
  if (!bootstrap && ((type == "mainnet" && discovery.mainnet_seeds.empty()) ||
                     (type == "testnet" && discovery.testnet_seeds.empty()))) {
    log().warning("No seed nodes for " + type + ": set network.seed_nodes." + type +
                  " or give bootstrap URLs; the node waits for peers to dial it");
  }
  discovery_ =
      std::make_unique<net::PeerDiscovery>(io.get_executor(), peers_, std::move(bootstrap), type,
                                           std::nullopt, std::move(discovery), clock_);
  sync_ = std::make_unique<BlockSync>(io.get_executor(), peers_, clock_, options_.timings.sync);
  // An unset list and an empty one differ. Unset builds the synchronizer with no servers named,
  // while a list given as empty leaves time_sync_ null and so turns network time off; later uses
  // must allow for the null pointer.
  if (!config_.network.ntp_servers || !config_.network.ntp_servers->empty()) {
    time_sync_ = std::make_unique<utils::NetworkTimeSynchronizer>(
        config_.network.ntp_servers.value_or(std::vector<std::string>{}), clock_);
  }

  // 5: TLS contexts; the method table reads the emergency controller, so it
  // comes before the servers.
  setup_tls();
  build_emergency();

  // 6: servers.
  net::ServerSettings p2p;
  p2p.host = config_.network.p2p_host;
  p2p.port = static_cast<std::uint16_t>(config_.network.p2p_port);
  server_ = std::make_unique<net::P2PServer>(io.get_executor(), p2p, node_id_, peers_, clock_,
                                             server_tls_, client_tls_);

  rpc::RPCServerOptions rpc_options;
  rpc_options.host = config_.network.rpc_host;
  rpc_options.port = static_cast<std::uint16_t>(config_.network.rpc_port);
  rpc_options.network_type = config_.network.network_type;
  rpc::ServerServices services;
  services.make_methods =
      [this](rpc::RPCAccessControl& access) -> std::unique_ptr<rpc::MethodTable> {
    // A method table supplied through the options replaces the standard one entirely. Its context
    // holds references to the node's own parts, so emergency_, blockchain_ and mempool_ must
    // already exist when the factory is called.
    if (options_.make_methods) {
      const MethodContext context{access,
                                  *blockchain_,
                                  *mempool_,
                                  *emergency_,
                                  [this](const Transaction& tx) { relay_transaction(tx); },
                                  config_};
      return options_.make_methods(context);
    }
    rpc_methods::MethodSources m;
    m.chain = blockchain_.get();
    // The chain's check runs first, so a transaction it refuses does not reach the mempool. This
    // only admits the transaction; telling the peers is the job of m.announce.
    m.pool.add = [this](const Transaction& tx) {
      return blockchain_->validate_transaction(tx) && mempool_->add(tx);
    };
    m.pool.stats = [this] { return utils::json::Value(mempool_->get_stats()); };
    m.access = &access;
    m.clock = &clock_;
    m.emergency = emergency_.get();
    // Admitted over JSON-RPC: announced like a transaction of our own.
    m.announce = [this](const Transaction& tx) { relay_transaction(tx); };
    return rpc_methods::make_method_table(std::move(m));
  };
  services.chain_height = [this] { return blockchain_->height(); };
  services.clock = &clock_;
  rpc_server_ = std::make_unique<rpc::RPCServer>(io, rpc_options, std::move(services));

  // 7-8: callbacks; the chain's AI defences handed to the mempool.
  wire_callbacks();
  connect_mempool();

  // 9: metrics; the validator key.
  monitoring::CollectorSources sources;
  sources.chain_height = [this] { return blockchain_->height(); };
  sources.mempool_size = [this] { return static_cast<std::int64_t>(mempool_->size()); };
  metrics_ = std::make_unique<monitoring::MetricsCollector>(std::move(sources));
  load_validator_key();
}

// Defaulted here, where the includes above make the member types complete, as destroying a
// unique_ptr requires. Spawned coroutines use this, so stop() should have finished before the node
// is destroyed.
Node::~Node() = default;

// Ends with both contexts or with neither, because an exception from either step resets the two
// together. It must run before the P2P server is built, which is handed both pointers in its
// constructor.
void Node::setup_tls() {
  const utils::TLSConfig& tls = config_.network.tls;
  if (!tls.enabled) return;
  try {
    server_tls_ = net::create_server_ssl_context(tls.cert_path, tls.key_path, tls.ca_path,
                                                 tls.verify_peers, config_.storage.data_dir);
    // The client presents the same certificate, so peers that require one
    // accept our dials.
    net::TlsFiles own;
    if (tls.cert_path && tls.key_path) {
      own = {*tls.cert_path, *tls.key_path};
    } else {
      // Without configured paths the client reads its pair from the tls folder inside the data
      // folder. That same data folder was given to create_server_ssl_context just above, so the
      // server context is made first.
      own = {config_.storage.data_dir / "tls" / "node.crt",
             config_.storage.data_dir / "tls" / "node.key"};
    }
    client_tls_ = net::create_client_ssl_context(tls.ca_path, tls.verify_peers, own);
    log().info("TLS enabled for P2P connections");
  } catch (const std::exception& e) {
    server_tls_.reset();
    client_tls_.reset();
    log().warning(std::string("TLS setup failed, falling back to plain: ") + e.what());
  }
}

// The order follows the pointers: the multi-signature manager is given the store, and the
// controller is given the store, the multi-signature manager and the upgrade manager. All are raw
// pointers into members of this node, so none of those objects may be replaced while the
// controller is in use.
void Node::build_emergency() {
  // A HALTED node stays halted across restarts: the state, its events and
  // every multi-signature action live in a file of their own. One that
  // cannot be opened fails the construction rather than forget a halt.
  emergency_store_ = std::make_unique<emergency::SqliteEmergencyStore>(
      (config_.storage.data_dir / kEmergencyDbName).string());
  multisig_ = std::make_unique<emergency::MultiSigManager>(clock_, crypto::secure_random_bytes,
                                                           emergency_store_.get());
  // Emergency keys are optional. An empty list is passed over silently, and a list that
  // register_keys refuses gives a warning while construction goes on.
  if (!config_.network.emergency_keys.empty() &&
      !multisig_->register_keys(config_.network.emergency_keys)) {
    log().warning("Emergency keys not registered: expected 5 distinct 32-byte keys");
  }
  upgrades_ = std::make_unique<consensus::UpgradeManager>(clock_);
  emergency::ControllerSettings settings;
  settings.height = [this] { return blockchain_->height(); };
  settings.founder_pubkey = config_.network.founder_pubkey;
  settings.store = emergency_store_.get();
  emergency_ = std::make_unique<emergency::EmergencyController>(std::move(settings), clock_);
  emergency_->set_multisig(multisig_.get());
  emergency_->set_upgrade_manager(upgrades_.get());
}

// Hands the mempool callbacks into the chain, so height and nonces are read when they are needed
// and cannot go stale. The AI parts are optional: a missing gate or quarantine pool shows up as an
// exception, a missing immune system as a null pointer, and each case is logged without failing
// the construction.
void Node::connect_mempool() {
  mempool_->set_head_height([this] { return blockchain_->height(); });
  mempool_->set_committed_nonce([this](const crypto::Address& a) -> std::optional<std::int64_t> {
    return blockchain_->get_nonce(a.view());
  });
  try {
    mempool_->set_ai_gate(&blockchain_->ai_gate());
    log().info("AI validation gate connected to mempool");
  } catch (const std::exception& e) {
    log().debug(std::string("AI gate not available for mempool: ") + e.what());
  }
  try {
    mempool_->set_quarantine_pool(&blockchain_->quarantine_pool());
  } catch (const std::exception& e) {
    log().debug(std::string("Quarantine pool not available: ") + e.what());
  }
  if (auto* immune = blockchain_->component<ai::NeuralImmuneSystem>()) {
    mempool_->set_immune_system(immune);
  } else {
    log().debug("Immune system not available: no immune system installed");
  }
}

// Goes out with no peer left out, since it serves transactions that enter through this node
// itself. One that came from a peer is relayed by handle_new_tx instead, which skips the sender.
void Node::relay_transaction(const Transaction& tx) {
  server_->broadcast(net::make_new_tx(node_id_, tx.to_dict(), clock_));
}

// The password comes from the environment if it is set there, otherwise from the first line of the
// password file. No failure here is fatal: validator_key_ stays empty, the reason is logged, and
// start() later leaves block production off. In founder mode start() replaces whatever key was
// loaded here with the founder's.
void Node::load_validator_key() {
  const auto& path = config_.validator.private_key_path;
  if (!config_.validator.enabled || !path) return;
  std::string password;
  if (std::optional<std::string> p = env_.get(kValidatorPasswordEnv)) {
    password = *p;
  } else if (config_.validator.password_path) {
    std::ifstream in(*config_.validator.password_path, std::ios::binary);
    if (!in) {
      log().warning("Validator key not loaded: password file " +
                    config_.validator.password_path->string() + " cannot be read");
      return;
    }
    std::getline(in, password);
    // getline removes only the newline, so a file with Windows line ends would leave "secret\r"
    // and the key would not open with it.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else {
    log().warning("Validator key not loaded: set " + std::string(kValidatorPasswordEnv) +
                  " or validator.password_path");
    return;
  }
  try {
    validator_key_ = wallet::KeyStore::load_key(path->string(), password);
    log().info("Validator key loaded: " + hex0x(validator_key_->address().view()));
  } catch (const std::exception& e) {
    log().warning(std::string("Validator key not loaded: ") + e.what());
  }
  // Reached after a successful load and after a caught failure alike, because the catch above does
  // not return.
  crypto::secure_wipe(password);
}

// Ties the parts together through callbacks: server events go to the handlers below, and block
// sync and discovery reach the chain and the server through lambdas. It needs server_, sync_,
// discovery_ and rpc_server_ to exist, and must be done before start() lets the first peer in.
void Node::wire_callbacks() {
  net::ServerCallbacks& cb = server_->callbacks();
  cb.on_new_block = [this](const json::Value& b, const std::string& p) { handle_new_block(b, p); };
  cb.on_new_tx = [this](const json::Value& t, const std::string& p) { handle_new_tx(t, p); };
  cb.on_attestation = [this](const json::Object& a, const std::string& p) {
    handle_attestation(a, p);
  };
  cb.on_blocks_received = [this](const json::Array& blocks, const std::string& p) {
    sync_->on_blocks_received(blocks, p);
  };
  cb.on_peers_received = [this](const std::vector<std::string>& urls, const std::string& p) {
    discovery_->add_known_addresses(urls, "peer_exchange");
    log().debug("Received " + std::to_string(urls.size()) + " peer addresses from " + short_id(p));
  };
  cb.on_status_received = [this](const std::string& p, std::int64_t h, const std::string& best) {
    handle_status_received(p, h, best);
  };
  cb.on_sync_request = [this](const std::string& p, const std::string& type, std::int64_t start,
                              std::int64_t count) { handle_sync_request(p, type, start, count); };
  cb.on_peer_connected = [this](const std::string& p) { handle_peer_connected(p); };
  cb.on_peer_disconnected = [this](const std::string& p) {
    // Forgets the height with the connection, so that a peer coming back under the same id starts
    // from what handle_peer_connected records and the map does not grow with departed peers.
    verified_heights_.erase(p);
    log().info("Peer " + short_id(p) + " disconnected");
  };
  // A JSON-RPC call that arrives at the P2P server is answered by the RPC server, with the
  // caller's headers and client passed along.
  cb.on_rpc_request = [this](const net::RpcRequest& r) {
    net::RpcReply reply;
    reply.body = rpc_server_->peer_call(r.body, rpc::Headers(r.headers), r.client);
    return reply;
  };

  // Block sync imports, reads and requests blocks through these. Its completion tells the peers
  // our new height, and a peer on which it stalled is disconnected.
  SyncCallbacks sc;
  sc.add_block = [this](const json::Value& b) { return sync_add_block(b); };
  sc.get_block = [this](std::int64_t h) -> std::optional<json::Value> {
    std::optional<Block> b = blockchain_->get_block(h);
    if (!b) return std::nullopt;
    return b->to_dict();
  };
  sc.send_request = [this](const std::string& p, std::int64_t start, std::int64_t count) {
    server_->request_blocks(p, start, count);
  };
  sc.sync_complete = [this] { broadcast_chain_status(); };
  sc.sync_stalled = [this](const std::string& p) { peers_.disconnect_peer(p, "sync stalled"); };
  sync_->set_callbacks(std::move(sc));

  discovery_->set_connect_callback(
      [this](std::string url) { return server_->connect_to_peer(std::move(url)); });
}

// Gives an empty string while the chain has no block yet; callers pass that on as it is.
std::string Node::best_hash() const {
  std::shared_ptr<const Block> head = blockchain_->head();
  return head ? hex0x(head->hash()) : std::string();
}

// The server is given copies of the height and head hash, not a way to look them up, so this must
// be called again whenever the head moves. start() does so once and after_import after each
// accepted block.
void Node::update_server_chain_state() {
  server_->set_chain_state(blockchain_->height(), best_hash());
}

std::string Node::health_url() const {
  std::string host = config_.network.rpc_host;
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "[::1]";
  const std::uint16_t port = rpc_server_->port()
                                 ? rpc_server_->port()
                                 : static_cast<std::uint16_t>(config_.network.rpc_port);
  return "http://" + host + ":" + std::to_string(port) + "/health";
}

// Background work goes through tasks_ so that stop() can cancel it and wait for its end. A
// coroutine started any other way could still be using the node afterwards.
void Node::spawn(asio::awaitable<void> task, std::string name) {
  tasks_.spawn(std::move(task), std::move(name));
}

// Negative waits count as zero. When the task is cancelled the await throws operation_aborted, and
// this is how the endless loops below come to an end.
asio::awaitable<void> Node::sleep(double seconds) {
  asio::steady_timer t(io_);
  t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
  co_await t.async_wait(asio::use_awaitable);
}

// ---- lifecycle ----

asio::awaitable<void> Node::start(bool founder_mode) {
  // The order of the steps matters: the chain comes first so that the server advertises a real
  // head and incoming blocks meet a loaded chain, then the listeners, then the loops. A failure in
  // the founder key, the chain or the P2P listener aborts the start, while trouble with NTP, NAT
  // or RPC is logged and the node runs on.
  if (founder_mode) {
    FounderKey founder = resolve_founder_key(config_, env_);
    if (!founder.key) throw std::runtime_error(founder.key.error);
    if (founder.generated) {
      log().info("Local founder seed created in " + founder.seed_file.string() + " (mode 0600)");
    }
    blockchain_->initialize(&*founder.key.keypair);
    log().info("Genesis block created (deterministic). Node is ready.");
    log().info("Genesis founder: " + hex0x(founder.key.keypair->address().view()));
    log().info("Founder public key: " + utils::to_hex(founder.key.keypair->public_key_bytes()));
    log().info("Node address: " + hex0x(keypair_.address().view()));
    // Moved last, since the lines above still read the key pair. From here on the founder's key
    // signs the blocks, in place of any key loaded by the constructor.
    validator_key_ = std::move(founder.key.keypair);
  } else {
    // A load that fails stops the start: running empty over stored blocks
    // would overwrite them with whatever the peers send. Only an empty
    // database starts empty.
    std::optional<Block> stored;
    try {
      stored = blockchain_->load_chain();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Cannot load the stored chain: ") + e.what());
    }
    if (!stored) log().info("No existing chain, will sync from peers");
  }
  update_server_chain_state();
  // Upgrade delays count from the real head.
  if (std::shared_ptr<const Block> head = blockchain_->head()) {
    upgrades_->check_activation(head->height(), head->header.timestamp().seconds());
  }

  if (time_sync_) {
    // Tried before the server opens, so that the offset is known before peers connect or blocks
    // are made. Only cancellation gets out; any other error leaves the node on its local clock.
    try {
      if (co_await time_sync_->async_sync_ntp(2.0)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", time_sync_->state().offset_seconds);
        log().info(std::string("NTP synced: offset=") + buf + "s");
      } else {
        log().info("NTP sync failed - using local clock");
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancel(e)) throw;
      log().debug(std::string("NTP sync error: ") + e.what());
    } catch (const std::exception& e) {
      log().debug(std::string("NTP sync error: ") + e.what());
    }
  }

  try {
    server_->start();
  } catch (const boost::system::system_error& e) {
    // The address and the reason, without the library's source location.
    throw std::runtime_error("Cannot listen for peers on " + config_.network.p2p_host + ":" +
                             std::to_string(config_.network.p2p_port) + ": " + e.code().message());
  }
  log().info("P2P server started on " + config_.network.p2p_host + ":" +
             std::to_string(server_->port()));
  log().info("Node ID: " + node_id_);
  // The scheme actually served and the bound port. A wildcard listener is
  // this node on the loopback address too, so a local network's loopback
  // seed on our own port is not dialled as a stranger.
  std::string own_url = server_->own_url();
  if (const auto at = own_url.find("://0.0.0.0:"); at != std::string::npos) {
    own_url.replace(at + 3, 7, "127.0.0.1");
  }
  discovery_->set_own_url(std::move(own_url));
  // Comes after server_->start(), because the mapping needs the port that was really bound.
  if (options_.nat_traversal) co_await setup_nat();
  try {
    rpc_server_->start();
    log().info("RPC server started on " + config_.network.rpc_host + ":" +
               std::to_string(rpc_server_->port()));
  } catch (const std::exception& e) {
    log().warning(std::string("RPC server failed to start: ") + e.what());
  }

  // Set before anything is spawned, as eager_sync gives up while it is false. The task group is
  // reopened first so that it takes tasks again after an earlier stop() has joined it.
  running_ = true;
  tasks_.reopen();
  spawn(maintenance_loop(), "maintenance loop");
  spawn(sync_check_loop(), "sync check loop");
  spawn(peer_exchange_loop(), "peer exchange loop");
  if (time_sync_) spawn(time_sync_loop(), "time sync loop");
  spawn(metrics_->start(options_.timings.metrics), "metrics loop");
  // Its dial loop reaches the bootstrap list (or the network's seeds) first.
  discovery_->start();

  // Founder mode produces blocks even when validator.enabled is off. A validator without a usable
  // key still runs as an ordinary node, with only a warning.
  if (config_.validator.enabled || founder_mode) {
    if (validator_key_) {
      producing_ = true;
      spawn(block_production_loop(), "block production loop");
      log().info("Block production enabled");
    } else {
      log().warning("Block production disabled: no validator key");
    }
  }
  log().info("Node started successfully");
}

// The order keeps each part alive while others use it. running_ falls first, so an eager sync that
// wakes up now does nothing; the tasks are joined before the P2P server stops, because the loops
// send through it. An error from the RPC server is only logged, so the remaining parts are still
// stopped.
asio::awaitable<void> Node::stop() {
  log().info("Stopping node...");
  running_ = false;
  try {
    co_await rpc_server_->stop();
  } catch (const std::exception& e) {
    log().debug(std::string("RPC server stop error: ") + e.what());
  }
  co_await discovery_->stop();
  co_await sync_->stop();
  co_await tasks_.cancel_and_join();
  producing_ = false;
  co_await server_->stop();
  log().info("Node stopped");
}

// ---- loops ----

asio::awaitable<void> Node::setup_nat() {
  try {
    // The announced scheme has to match what the server speaks, and server_tls_ is null both when
    // TLS is off and when its setup failed. Finding no external address is not an error: peers can
    // still use the server's own URL.
    const std::string scheme = server_tls_ ? "wss" : "ws";
    std::optional<net::ExternalAddress> external =
        co_await discovery_->setup_nat(server_->port(), scheme);
    if (external) {
      log().info("External address via " + external->method + ": " + external->ip + ":" +
                 std::to_string(external->port));
    } else {
      log().info("No external address found; peers reach " + server_->own_url());
    }
  } catch (const boost::system::system_error& e) {
    if (is_cancel(e)) throw;
    log().warning(std::string("NAT traversal failed: ") + e.what());
  } catch (const std::exception& e) {
    log().warning(std::string("NAT traversal failed: ") + e.what());
  }
}

// Runs until it is cancelled. Both waits stand outside the try block, so cancellation leaves the
// loop, while a failure to make one block is logged and the next slot gets its turn. During a halt
// it polls the emergency state instead of waiting for slots.
asio::awaitable<void> Node::block_production_loop() {
  const consensus::SlotClock slots(protocol::GENESIS_TIMESTAMP, clock_);
  for (;;) {
    if (!emergency_->should_produce_blocks()) {
      co_await sleep(options_.timings.emergency_poll);
      continue;
    }
    // The margin moves the wake-up past the slot boundary: with 2.5 s to go and a margin of 0.1 s
    // it sleeps 2.6 s. Waking a moment early would make produce_block see the old slot, and the
    // new one could be missed.
    co_await sleep(slots.time_until_next_slot(clock_.wall()) + options_.timings.slot_margin);
    try {
      produce_block();
    } catch (const std::exception& e) {
      log().error(std::string("Block production error: ") + e.what());
    }
  }
}

// Makes at most one block for the current slot. An empty result is the normal outcome when it is
// another validator's turn, a sync is running or there is nothing to put in a block, so callers
// should not treat it as an error.
std::optional<Block> Node::produce_block() {
  if (!validator_key_) return std::nullopt;
  // A halt or pause that came during the wait for the slot counts at once.
  if (!emergency_->should_produce_blocks()) return std::nullopt;
  if (sync_->state().syncing) return std::nullopt;
  const std::int64_t height = blockchain_->height();
  // A negative height means that there is no genesis block yet to build on.
  if (height < 0) return std::nullopt;
  const std::int64_t slot = blockchain_->slot_at_time(clock_.wall());
  // With the head in slot 12, a second call during slot 12 stops here and one in slot 13 goes on.
  // Genesis is exempt through the height test, so its slot cannot hold back block 1.
  if (std::shared_ptr<const Block> head = blockchain_->head();
      head && head->height() > 0 && head->header.slot() >= slot) {
    return std::nullopt;  // this slot already has its block
  }
  if (chain::ConsensusEngine* engine = blockchain_->consensus()) {
    // The election for the slot's epoch has to be in place before the engine is asked who
    // proposes. If the engine names nobody, this node goes ahead.
    blockchain_->ensure_epoch_election(slot);
    std::optional<utils::Bytes> proposer = engine->get_proposer(slot);
    if (proposer && *proposer != validator_key_->address().to_bytes()) return std::nullopt;
  }
  std::vector<Transaction> pending = mempool_->get_pending_transactions();
  // An empty block is made only directly after genesis or on a local network, where the chain
  // advances without transactions. Elsewhere a quiet slot stays without a block.
  if (pending.empty() && height > 0 && config_.network.network_type != "local") {
    return std::nullopt;
  }
  Block block = blockchain_->create_block(pending, *validator_key_);
  // Our own block passes the same add_block as one from a peer, and nothing is broadcast unless
  // the chain took it. after_import runs before the broadcast, so a peer that reacts at once
  // already finds the new head advertised.
  if (!blockchain_->add_block(block)) return std::nullopt;
  after_import(block);
  log().info("Block #" + std::to_string(block.height()) + " produced (" +
             std::to_string(block.tx_count()) + " txs)");
  server_->broadcast(net::make_new_block(node_id_, block.to_dict(), clock_));
  if (blockchain_->consensus()) broadcast_attestation(block);
  return block;
}

// Signs the slot and block hash with the validator key, gives the attestation to the local engine
// and then sends it out. Errors stay in here, because the callers have already imported the block
// and must not see it as failed.
void Node::broadcast_attestation(const Block& block) {
  if (!validator_key_) return;
  try {
    const std::int64_t slot = block.header.slot();
    const utils::Bytes& hash = block.hash();
    const utils::Bytes message =
        consensus::FinalityTracker::compute_attestation_message(slot, hash);
    const utils::Bytes signature = validator_key_->sign(message);
    const utils::Bytes address = validator_key_->address().to_bytes();
    blockchain_->submit_attestation(slot, hash, address, signature);
    // The key must be built exactly as in handle_attestation, slot:hash:address with plain hex. It
    // makes our own attestation count as seen when a peer sends it back, so it is not relayed
    // again.
    remember_attestation(std::to_string(slot) + ":" + utils::to_hex(hash) + ":" +
                         utils::to_hex(address));
    server_->broadcast(net::make_attestation(node_id_, utils::to_hex(hash), slot,
                                             utils::to_hex(address), utils::to_hex(signature),
                                             clock_));
    log().debug("Attestation broadcast for slot " + std::to_string(slot) + " (block " +
                hex0x(hash).substr(0, 18) + ")");
  } catch (const std::exception& e) {
    log().error(std::string("Error broadcasting attestation: ") + e.what());
  }
}

// Height and hash are read once before the loop, so every peer is told the same pair. A failed
// send is caught for that peer alone and the others still get theirs.
void Node::broadcast_chain_status() {
  const std::int64_t h = blockchain_->height();
  const std::string best = best_hash();
  for (const net::PeerPtr& p : peers_.get_connected_peers()) {
    try {
      server_->send_to_peer(p->peer_id, net::make_status(node_id_, h, best, clock_));
    } catch (const std::exception& e) {
      log().debug(std::string("Status to ") + short_id(p->peer_id) + " failed: " + e.what());
    }
  }
}

// Each round asks the connected peers for their status, waits for the answers to come in through
// handle_status_received, and only then compares heights. It is the fallback for syncs that no new
// block or fresh connection has set off.
asio::awaitable<void> Node::sync_check_loop() {
  for (;;) {
    co_await sleep(options_.timings.sync_check);
    try {
      if (sync_->is_sync_active()) continue;
      std::vector<net::PeerPtr> connected = peers_.get_connected_peers();
      for (const net::PeerPtr& p : connected) server_->request_status_from_peer(p->peer_id);
      // The replies arrive through callbacks, so without this pause needs_sync would judge by old
      // peer heights. With no peers there is nothing to wait for.
      if (!connected.empty()) co_await sleep(options_.timings.status_wait);
      // Read after the wait, since blocks may have been imported in the meantime.
      const std::int64_t h = blockchain_->height();
      if (sync_->needs_sync(h)) {
        log().info("Periodic sync check: behind peers, starting sync (height=" + std::to_string(h) +
                   ")");
        sync_->start_sync(h);
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancel(e)) throw;
      log().debug(std::string("Sync check error: ") + e.what());
    } catch (const std::exception& e) {
      log().debug(std::string("Sync check error: ") + e.what());
    }
  }
}

asio::awaitable<void> Node::peer_exchange_loop() {
  // Used only to choose which peer to ask for addresses.
  std::mt19937_64 rng(std::random_device{}());
  const double period = config_.network.network_type == "local"
                            ? options_.timings.peer_exchange_local
                            : options_.timings.peer_exchange;
  for (;;) {
    co_await sleep(period);
    try {
      std::vector<net::PeerPtr> connected = peers_.get_connected_peers();
      // With no peers left the loop dials the configured bootstrap nodes again, one after another.
      // Without such a list it does nothing here and tries again next period.
      if (connected.empty()) {
        const auto& urls = config_.network.bootstrap_nodes;
        if (urls.empty()) continue;
        log().warning(utils::strprintf(
            "Connection watchdog: 0 connected peers, reconnecting to %zu bootstrap peer(s)",
            urls.size()));
        for (const std::string& url : urls) {
          // Each URL has its own try block, so one unreachable node does not keep the rest from
          // being dialled.
          try {
            co_await server_->connect_to_peer(url);
          } catch (const boost::system::system_error& e) {
            if (is_cancel(e)) throw;
            log().debug("Reconnect to " + url + ": " + e.what());
          } catch (const std::exception& e) {
            log().debug("Reconnect to " + url + ": " + e.what());
          }
        }
        continue;
      }
      // The branch above has dealt with an empty list, so the modulo cannot divide by zero.
      const net::PeerPtr& pick = connected[rng() % connected.size()];
      server_->request_peers(pick->peer_id);
      broadcast_chain_status();
    } catch (const boost::system::system_error& e) {
      if (is_cancel(e)) throw;
      log().debug(std::string("Peer exchange error: ") + e.what());
    } catch (const std::exception& e) {
      log().debug(std::string("Peer exchange error: ") + e.what());
    }
  }
}

// The wait is outside the try block so that cancellation ends the loop; an error in one pass is
// logged and the next pass still runs.
asio::awaitable<void> Node::maintenance_loop() {
  for (;;) {
    co_await sleep(options_.timings.maintenance);
    try {
      maintenance_pass();
    } catch (const std::exception& e) {
      log().debug(std::string("Maintenance error: ") + e.what());
    }
  }
}

// One round of housekeeping: drops peers that stay silent, pings the others, then clears old
// peers, protocol records and expired bans. The pings come after the stale check, so a peer is
// judged by the time it had since the previous round.
void Node::maintenance_pass() {
  for (const net::PeerPtr& p : peers_.get_connected_peers()) {
    if (p->is_stale()) {
      ++p->ping_failures;
      // The counter is raised before the test, so a peer found stale is still pinged at counts 1,
      // 2 and 3 and is disconnected when it reaches 4.
      if (p->ping_failures > 3) {
        peers_.disconnect_peer(p->peer_id, "ping timeout");
        continue;
      }
    }
    server_->ping_peer(p->peer_id);
  }
  peers_.prune_stale_peers();
  server_->protocol().cleanup();
  peers_.clean_expired_bans();
  const std::int64_t h = blockchain_->height();
  if (peers_.connected_count() > 0 || h > 0) {
    log().debug(utils::strprintf("Stats: height=%lld, peers=%zu, mempool=%zu, syncing=%s",
                                 static_cast<long long>(h), peers_.connected_count(),
                                 mempool_->size(), sync_->state().syncing ? "True" : "False"));
  }
}

// Spawned only when time_sync_ exists, which is why the pointer is not checked here. The
// synchronizer itself decides at each wake-up whether a new query is due.
asio::awaitable<void> Node::time_sync_loop() {
  for (;;) {
    co_await sleep(utils::NetworkTimeSynchronizer::NTP_SYNC_INTERVAL);
    try {
      if (time_sync_->should_resync()) co_await time_sync_->async_sync_ntp(3.0);
    } catch (const boost::system::system_error& e) {
      if (is_cancel(e)) throw;
      log().debug(std::string("Time sync error: ") + e.what());
    } catch (const std::exception& e) {
      log().debug(std::string("Time sync error: ") + e.what());
    }
  }
}

asio::awaitable<void> Node::eager_sync(double delay) {
  co_await sleep(delay);
  // Checked after the delay, because the node may have been stopped or another sync started while
  // this one slept. This also makes the second of the two tasks per connection harmless when the
  // first has already begun a sync.
  if (!running_ || sync_->is_sync_active()) co_return;
  try {
    const std::int64_t h = blockchain_->height();
    if (sync_->needs_sync(h)) {
      log().info("Eager sync: peer has higher height, starting sync after connect");
      sync_->start_sync(h);
    }
  } catch (const std::exception& e) {
    log().debug(std::string("Eager sync after connect: ") + e.what());
  }
}

// ---- handlers ----

void Node::after_import(const Block& block) {
  // To be called only once add_block has returned true, since it reports the block as part of the
  // chain. The mempool learns which transactions are now in a block before the new head is
  // advertised. A failing upgrade check is only logged: the block is in, and the caller still has
  // to announce it.
  mempool_->on_block_added(block.transactions);
  update_server_chain_state();
  try {
    upgrades_->check_activation(block.height(), block.header.timestamp().seconds());
  } catch (const std::exception& e) {
    log().debug(std::string("Upgrade activation check failed: ") + e.what());
  }
}

// Checks get dearer step by step: form, signature, duplicate, then import. A malformed or badly
// signed block costs the sender a penalty, while one that add_block refuses does not and may start
// a sync instead.
void Node::handle_new_block(const json::Value& form, const std::string& peer) {
  std::optional<Block> parsed;
  try {
    parsed = Block::from_dict(form);
  } catch (const std::exception& e) {
    restore_peer_height(peer);
    server_->penalize_peer(peer, kBadPayloadPenalty, std::string("malformed block: ") + e.what());
    return;
  }
  Block& block = *parsed;
  // Through the chain's cache, so the import does not verify it again.
  if (!blockchain_->signature_cache().verify(block.header)) {
    restore_peer_height(peer);
    server_->penalize_peer(peer, kBadPayloadPenalty, "badly signed block");
    return;
  }
  // The sender's height rises only for a header that checks.
  if (net::PeerPtr p = peers_.get_peer(peer)) {
    // A new entry starts at 0, and max keeps an old block from lowering the figure: with 120
    // known, block 118 leaves 120 and block 121 raises it to 121. The result also replaces the
    // height the server had recorded.
    std::int64_t& known = verified_heights_[peer];
    known = std::max(known, block.height());
    p->chain_height = known;
    server_->protocol().update_peer_height(peer, known);
  }
  try {
    const std::int64_t head = blockchain_->height();
    if (block.height() <= head) {
      std::optional<Block> stored = blockchain_->get_block(block.height());
      // Equal height is not enough to call it a duplicate. A different block at a known height may
      // belong to a competing branch, so it goes on to add_block.
      if (stored && stored->hash() == block.hash()) return;
    }
    if (blockchain_->add_block(block)) {
      after_import(block);
      log().info("Block #" + std::to_string(block.height()) + " received from " + short_id(peer) +
                 " (" + std::to_string(block.tx_count()) + " txs)");
      // The form is passed on as received, and the sender is left out because it already has the
      // block.
      server_->broadcast(net::make_new_block(node_id_, form, clock_), peer);
      broadcast_chain_status();
      // This runs for each imported block that was announced by a peer, not only for our own.
      // broadcast_attestation returns at once if no key was loaded.
      if (blockchain_->consensus() && config_.validator.enabled) broadcast_attestation(block);
      return;
    }
    std::int64_t peer_height = 0;
    if (net::PeerPtr p = peers_.get_peer(peer)) peer_height = p->chain_height;
    // A refused block from a peer that is ahead points to a gap or another branch. With our head
    // at 100, block 105 has no parent here, so a sync from 100 is started, unless one is already
    // running.
    if (peer_height > blockchain_->height() && !sync_->state().syncing) {
      log().info("Fork detected: peer " + short_id(peer) + " has height " +
                 std::to_string(peer_height) + " > ours " + std::to_string(blockchain_->height()) +
                 ". Starting sync.");
      sync_->start_sync(blockchain_->height());
    } else {
      log().debug("Block #" + std::to_string(block.height()) + " from " + short_id(peer) +
                  " rejected");
    }
  } catch (const std::exception& e) {
    log().error("Error handling block from " + short_id(peer) + ": " + e.what());
  }
}

void Node::restore_peer_height(const std::string& peer) {
  // The P2P server raised the recorded height before handing the block
  // over; a block that does not check must not move it.
  auto it = verified_heights_.find(peer);
  net::PeerPtr p = peers_.get_peer(peer);
  // If the peer has gone or no height was recorded for it, there is nothing to go back to.
  // Otherwise, with 50 on record and a bad block claiming 9000, both the peer entry and the
  // protocol return to 50.
  if (!p || it == verified_heights_.end()) return;
  p->chain_height = it->second;
  server_->protocol().update_peer_height(peer, it->second);
}

// The sender is penalized only for what it could have checked itself, the form and the signature.
// A transaction that the chain or the mempool refuses is dropped without a penalty.
void Node::handle_new_tx(const json::Value& form, const std::string& peer) {
  std::optional<Transaction> parsed;
  try {
    parsed = Transaction::from_dict(form);
  } catch (const std::exception& e) {
    server_->penalize_peer(peer, kBadPayloadPenalty,
                           std::string("malformed transaction: ") + e.what());
    return;
  }
  if (!parsed->verify_signature()) {
    server_->penalize_peer(peer, kBadPayloadPenalty, "badly signed transaction");
    return;
  }
  try {
    // Ending here for a known transaction keeps it from travelling round and round between
    // connected peers.
    if (mempool_->contains(parsed->tx_hash())) return;
    // The move is sound because && evaluates the chain's check first and parsed is not read
    // afterwards; the relay uses the original form.
    if (blockchain_->validate_transaction(*parsed) && mempool_->add(std::move(*parsed))) {
      server_->broadcast(net::make_new_tx(node_id_, form, clock_), peer);
    }
  } catch (const std::exception& e) {
    log().debug("Error handling tx from " + short_id(peer) + ": " + e.what());
  }
}

// Returns false for a key already known. The set answers lookups and the queue keeps the order of
// arrival, so both must hold the same keys: each insert and removal touches both. With 4096 keys
// held, the next new one pushes out the oldest.
bool Node::remember_attestation(const std::string& key) {
  if (!attestations_seen_.insert(key).second) return false;
  attestation_order_.push_back(key);
  while (attestation_order_.size() > kAttestationMemory) {
    attestations_seen_.erase(attestation_order_.front());
    attestation_order_.pop_front();
  }
  return true;
}

// Takes an attestation from a peer, offers it to the engine and passes it on when it is new and
// accepted. Bad hex and other errors are only logged, without a penalty for the sender.
void Node::handle_attestation(const json::Object& payload, const std::string& peer) {
  try {
    // The message carries the slot under the name "height". A missing field reads as 0, so an
    // attestation for slot 0 is dropped together with the incomplete ones.
    const std::int64_t slot = net::int_field(payload, "height", 0);
    const std::string hash_hex = net::text_field(payload, "block_hash");
    const std::string validator_hex = net::text_field(payload, "validator_id");
    const std::string signature_hex = net::text_field(payload, "signature");
    if (slot == 0 || hash_hex.empty() || validator_hex.empty() || signature_hex.empty()) return;
    utils::Bytes hash, validator, signature;
    const utils::HexForm any{utils::HexPrefix::kOptional};
    if (!utils::parse_hex(hash_hex, hash, any) ||
        !utils::parse_hex(validator_hex, validator, any) ||
        !utils::parse_hex(signature_hex, signature, any)) {
      throw std::invalid_argument("bad hex");
    }
    // Built from the parsed bytes and not from the received text, so the same hash sent with or
    // without 0x gives the same key and is not relayed twice.
    const std::string key =
        std::to_string(slot) + ":" + utils::to_hex(hash) + ":" + utils::to_hex(validator);
    // Only looked up at this point. The key is recorded after the engine has accepted the
    // attestation, so one that is refused now gets another chance when a peer sends it again.
    if (attestations_seen_.contains(key)) return;
    // Relayed once, when the engine takes it, so attestations cross a
    // partial mesh.
    if (blockchain_->submit_attestation(slot, hash, validator, signature) &&
        remember_attestation(key)) {
      server_->broadcast(
          net::make_attestation(node_id_, hash_hex, slot, validator_hex, signature_hex, clock_),
          peer);
    }
  } catch (const std::exception& e) {
    log().debug("Error handling attestation from " + short_id(peer) + ": " + e.what());
  }
}

void Node::handle_status_received(const std::string& peer, std::int64_t height,
                                  const std::string& best_hash) {
  // The test keeps a late STATUS from making an entry for a peer that has already left, which its
  // disconnect would no longer clear.
  if (peers_.has_peer(peer)) verified_heights_[peer] = height;
  // Block sync must hear of the peer's height before start_sync is called below, as it chooses
  // from the heights it knows.
  sync_->on_status_received(peer, height, best_hash);
  if (height > blockchain_->height() && !sync_->state().syncing) {
    sync_->start_sync(blockchain_->height());
  }
}

void Node::handle_sync_request(const std::string& peer, const std::string& type, std::int64_t start,
                               std::int64_t count) {
  // No answer or an empty one sends nothing, so the asking peer gets no BLOCKS message in that
  // case.
  std::optional<json::Array> blocks = sync_->handle_sync_request(peer, type, start, count);
  if (blocks && !blocks->empty()) {
    server_->send_to_peer(peer, net::make_blocks(node_id_, std::move(*blocks), clock_));
  }
}

void Node::handle_peer_connected(const std::string& peer) {
  log().info("Peer " + short_id(peer) + " connected");
  // Records a starting height for the peer, which restore_peer_height falls back on if its first
  // block turns out bad.
  if (net::PeerPtr p = peers_.get_peer(peer)) verified_heights_[peer] = p->chain_height;
  // Background tasks: an inbound peer's HELLO_ACK is still to be sent, and
  // nothing may reach the peer before it.
  spawn(greet(peer), "greet peer");
  // Two attempts with separate delays: if the peer's height is not yet known at the first, the
  // second can still catch it. Neither waits for the next periodic check.
  spawn(eager_sync(options_.timings.eager_sync_first), "eager sync");
  spawn(eager_sync(options_.timings.eager_sync_second), "eager sync");
}

asio::awaitable<void> Node::greet(std::string peer) {
  // Posting puts the rest at the back of the io_context queue, so the handler that spawned this
  // can finish first. The peer id is taken by value because the caller's string may be gone by
  // then.
  co_await asio::post(io_, asio::use_awaitable);
  server_->send_to_peer(peer,
                        net::make_status(node_id_, blockchain_->height(), best_hash(), clock_));
  server_->request_peers(peer);
}

// Import step for block sync. A malformed block, a refusal and an exception all come back as
// false, so nothing is thrown into the sync. Unlike a block from handle_new_block, a synced one is
// not relayed to the peers.
bool Node::sync_add_block(const json::Value& form) {
  try {
    Block block = Block::from_dict(form);
    if (!blockchain_->add_block(block)) return false;
    after_import(block);
    // A STATUS per synced block would cross the peers' STATUS rate limit
    // within a few batches and get this node cut off by its sync peer; the
    // sync's end sends one anyway.
    const double now = clock_.monotonic();
    // If the last STATUS went out at 100.0, a block imported at 103.0 sends none and one at 105.0
    // does. The monotonic clock keeps this spacing right when the wall clock is adjusted.
    if (now - last_sync_status_ >= kSyncStatusInterval) {
      last_sync_status_ = now;
      broadcast_chain_status();
    }
    return true;
  } catch (const std::exception& e) {
    log().error(std::string("Sync add_block error: ") + e.what());
    return false;
  }
}

// Entry for transactions made by this node, with the same two checks as those arriving over
// JSON-RPC. False means that the chain or the mempool refused it, and then nothing is sent to the
// peers.
bool Node::submit_transaction(const Transaction& tx) {
  if (!blockchain_->validate_transaction(tx) || !mempool_->add(tx)) return false;
  relay_transaction(tx);
  return true;
}

// ---- status ----

json::Value Node::get_info() const {
  // A snapshot for display: counts are cast to signed 64-bit for the JSON value, progress is given
  // as formatted text, and time_synced is false when there is no synchronizer.
  return json::Object{{"node_id", node_id_},
                      {"address", hex0x(keypair_.address().view())},
                      {"chain_height", blockchain_->height()},
                      {"peers", static_cast<std::int64_t>(peers_.connected_count())},
                      {"mempool", static_cast<std::int64_t>(mempool_->size())},
                      {"validator", config_.validator.enabled},
                      {"ai_enabled", blockchain_->ai_gate().ai_enabled()},
                      {"syncing", sync_->state().syncing},
                      {"sync_progress", format_percent(sync_->state().progress())},
                      {"running", running_},
                      {"time_synced", time_sync_ ? time_sync_->state().synced : false},
                      {"rpc_port", static_cast<std::int64_t>(config_.network.rpc_port)}};
}

json::Value Node::get_detailed_stats() const {
  // Puts get_info next to the statistics of each part. The time_sync entry stays present when
  // network time is off, holding a default JSON value, so readers can count on the key.
  return json::Object{{"node", get_info()},
                      {"blockchain", blockchain_->get_stats()},
                      {"mempool", mempool_->get_stats()},
                      {"network", server_->get_stats()},
                      {"peers", peers_.get_stats()},
                      {"sync", sync_->get_stats()},
                      {"discovery", discovery_->get_stats()},
                      {"time_sync", time_sync_ ? time_sync_->get_stats() : json::Value()}};
}

}  // namespace tessaron::node
