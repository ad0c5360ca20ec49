#pragma once

// A real chain of a "local" network (fixed founder seed, funded test
// accounts, manual clock; its files in the temporary folder that outlives
// everything below) with the node's registries, a real mempool behind the chain's AI gate,
// and the method table over both served by a JSON-RPC server on 127.0.0.1 whose loop runs on a
// thread of its own. Blocks are made before start() or on the loop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "chain/dpos_engine.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "mempool/mempool.h"
#include "node/registries.h"
#include "protocol/chain.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "rpc/server.h"
#include "rpc/server_fixture.h"
#include "rpc_methods/methods.h"
#include "support/genesis.h"
#include "support/keys.h"
#include "support/local_chain.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/json.h"

namespace tessaron::rpc_methods::testing {

namespace asio = boost::asio;
namespace json = utils::json;
using utils::Bytes;

class World : public test_support::LocalChain {
 public:
  explicit World(bool genesis = true, bool with_engine = false)
      : LocalChain(test_support::key_from_text(test_support::kFounderSeed),
                   setup(genesis, with_engine)) {
    pool.set_ai_gate(&chain->ai_gate());
    pool.set_quarantine_pool(&chain->quarantine_pool());
    pool.set_head_height([this] { return chain->height(); });
  }
  static test_support::LocalChainSetup setup(bool genesis, bool with_engine) {
    test_support::LocalChainSetup s;
    s.start = protocol::GENESIS_TIMESTAMP + 12.5;
    utils::NodeConfig config(protocol::config_defaults());
    config.network.network_type = "local";
    config.network.founder_pubkey =
        test_support::key_from_text(test_support::kFounderSeed).public_key_bytes();
    s.config = config;
    s.dpos = with_engine;
    // The registries a node installs: trust, sponsors, smart wallets,
    // post-quantum keys, node ranks.
    s.components = node::registry_factories();
    s.genesis = genesis;
    return s;
  }
  ~World() { stop(); }

  MethodSources sources() {
    MethodSources s;
    s.chain = chain.get();
    s.pool.add = [this](const core::Transaction& tx) { return pool.add(tx); };
    s.pool.stats = [this] { return json::Value(pool.get_stats()); };
    s.clock = &clock;
    s.announce = [this](const core::Transaction& tx) { announced.push_back(tx.tx_hash_hex()); };
    s.call_queue = call_queue;
    s.emergency = emergency;
    s.admin_challenges = challenges_path();
    return s;
  }

  void start() {
    rpc::RPCServerOptions o = rpc::test::test_options();
    o.network_type = "local";
    rpc::ServerServices s;
    s.make_methods = [this](rpc::RPCAccessControl& access) -> std::unique_ptr<rpc::MethodTable> {
      MethodSources m = sources();
      m.access = &access;
      auto table = std::make_unique<RPCMethods>(std::move(m));
      methods = table.get();
      return table;
    };
    s.chain_height = [this] { return chain->height(); };
    s.clock = &clock;
    server_ = std::make_unique<rpc::RPCServer>(io_, std::move(o), std::move(s));
    server_->start();
    work_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (!server_) return;
    asio::co_spawn(io_, server_->stop(), asio::use_future).wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }

  // Runs fn on the server's loop (or here before start) and waits for it.
  template <class F>
  auto on_loop(F fn) {
    if (!server_) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // The next block over these candidates, made and imported 12 s later.
  core::Block produce(std::vector<core::Transaction> candidates = {}) {
    return on_loop([&] {
      core::Block b = next(std::move(candidates));
      pool.on_block_added(b.transactions);
      return b;
    });
  }

  // A signed transaction of funded test account `from` at its committed nonce.
  core::Transaction signed_tx(int from, core::TxType type, Bytes recipient, utils::BigInt value,
                              Bytes data = {}, std::int64_t gas = 21000) {
    return sign(type, test_support::funded_key(from), recipient, value, std::nullopt,
                std::move(data), gas);
  }

  mempool::Mempool pool;
  std::vector<std::string> announced;
  std::size_t call_queue = 64;                          // set before start()
  RPCMethods* methods = nullptr;                        // the served table, after start()
  emergency::EmergencyController* emergency = nullptr;  // the node's, set before start()
  std::filesystem::path challenges_path() const {
    return db_file().parent_path() / "admin_challenges";
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<rpc::RPCServer> server_;
  std::thread thread_;
};

// One JSON-RPC call over a connection of its own; the whole reply object.
inline json::Value rpc_call(std::uint16_t port, const std::string& method, json::Value params,
                            json::Value id = 1,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  rpc::test::Client c(port);
  json::Object req{
      {"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  return c.post(json::to_json_compact(req, true), headers).json();
}

// The "result" of a reply; throws when it has none.
inline json::Value result_of(const json::Value& reply) {
  const json::Value* r = reply.find("result");
  if (r == nullptr) throw std::runtime_error("no result: " + json::to_json_compact(reply, true));
  return *r;
}

// The error code of a reply, 0 for none.
inline int error_code(const json::Value& reply) {
  const json::Value* e = reply.find("error");
  return e == nullptr ? 0 : static_cast<int>(e->find("code")->as_int64());
}

// The header of a call at the admin level.
inline const std::vector<std::pair<std::string, std::string>> kAdmin = {
    {"X-Admin-Key", rpc::test::kAdminKey}};

}  // namespace tessaron::rpc_methods::testing
