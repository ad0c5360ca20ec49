#include "node/start_command.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <ostream>

#include "node/node.h"
#include "protocol/config.h"
#include "utils/config.h"
#include "utils/logging.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::node {

namespace asio = boost::asio;

namespace {

void kv(std::ostream& out, const std::string& key, const std::string& value) {
  out << "  " << key << " " << value << "\n";
}

const std::string kSeparator(60, '-');

}  // namespace

int run_node_start(const StartOptions& o, std::ostream& out) {
  out << "\n  Starting Tessaron Node\n" << kSeparator << "\n";
  utils::NodeConfig config(protocol::config_defaults());
  if (o.config) {
    config = utils::load_config_or_defaults(*o.config, protocol::config_defaults(),
                                            [&](std::string_view line) { out << line << "\n"; });
  }
  config.network.p2p_port = o.p2p_port;
  config.network.rpc_port = o.rpc_port;
  config.network.rpc_host = o.rpc_host;
  config.storage.data_dir = o.data_dir;
  config.network.network_type = o.network_type;
  config.validator.enabled = o.validator || o.founder;
  if (!o.bootstrap.empty()) config.network.bootstrap_nodes = o.bootstrap;
  if (o.tls) config.network.tls.enabled = true;

  kv(out, "P2P Port:", std::to_string(o.p2p_port));
  kv(out, "RPC Port:", std::to_string(o.rpc_port));
  kv(out, "RPC Host:", o.rpc_host);
  kv(out, "Data Dir:", o.data_dir.string());
  kv(out, "Validator:", config.validator.enabled ? "Yes" : "No");
  kv(out, "Founder Mode:", o.founder ? "Yes" : "No");
  kv(out, "TLS:", config.network.tls.enabled ? "Enabled" : "Disabled");
  kv(out, "Network:", o.network_type);
  if (!o.bootstrap.empty()) {
    std::string joined;
    for (const std::string& u : o.bootstrap) joined += (joined.empty() ? "" : ", ") + u;
    kv(out, "Bootstrap Nodes:", joined);
  }
  out << kSeparator << std::endl;

  asio::io_context io;
  std::unique_ptr<Node> node;
  try {
    node = std::make_unique<Node>(io, config);
  } catch (const std::exception& e) {
    out << "[ERROR] " << e.what() << std::endl;
    return 1;
  }

  int status = 0;
  bool failed = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto run = [&]() -> asio::awaitable<void> {
    std::string error;
    try {
      co_await node->start(o.founder);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      out << "[ERROR] " << error << std::endl;
      failed = true;
      signals.cancel();
      co_await node->stop();
      io.stop();
      co_return;
    }
    if (o.founder && node->validator_key()) {
      const crypto::KeyPair& key = *node->validator_key();
      out << "\n";
      kv(out, "Founder Address:", "0x" + utils::to_hex(key.address().view()));
      kv(out, "Founder Public Key:", utils::to_hex(key.public_key_bytes()));
      out << kSeparator << "\n";
    }
    out << "\n  Node is running. Press Ctrl+C to stop.\n";
    kv(out, "Health:", node->health_url());
    kv(out, "P2P URL:", node->server().own_url());
    out << kSeparator << std::endl;

    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && signo == SIGTERM) out << "\n  Received SIGTERM signal." << std::endl;
    if (!ec && signo == SIGINT) status = 130;
    out << "\n  Shutting down gracefully..." << std::endl;
    co_await node->stop();
    out << "  Node stopped." << std::endl;
    io.stop();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  node.reset();
  if (failed) return 1;
  if (status == 130) out << "\n  Interrupted." << std::endl;
  return status;
}

}  // namespace tessaron::node
