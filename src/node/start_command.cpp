/*
 * Turns the start options into a configuration and runs one node on a local event loop until a
 * signal or a failed start ends it. A single coroutine drives the whole life: start, wait for a
 * signal, stop, then halt the loop so that the blocking run call returns. Progress goes out
 * through optional callbacks, and the exit status is read once the loop has ended.
 */
#include "node/start_command.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>

#include "node/node.h"
#include "protocol/config.h"
#include "utils/logging.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::node {

namespace asio = boost::asio;

namespace {

// Invoking an empty std::function throws, so callbacks left unset are skipped.
template <typename F, typename... A>
void call(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

}  // namespace

utils::NodeConfig start_config(const StartOptions& o,
                               const std::function<void(std::string_view)>& config_line) {
  utils::NodeConfig config(protocol::config_defaults());
  if (o.config) {
    config =
        utils::load_config_or_defaults(*o.config, protocol::config_defaults(),
                                       [&](std::string_view line) { call(config_line, line); });
  }
  // Written after the file is loaded, so options win even at their defaults: a file's port 9100
  // gives way to an option left at 9000.
  config.network.p2p_port = o.p2p_port;
  config.network.rpc_port = o.rpc_port;
  config.network.rpc_host = o.rpc_host;
  config.storage.data_dir = o.data_dir;
  config.network.network_type = o.network_type;
  config.validator.enabled = o.validator || o.founder;
  if (!o.bootstrap.empty()) config.network.bootstrap_nodes = o.bootstrap;
  if (o.tls) config.network.tls.enabled = true;
  return config;
}

int run_node_start(const StartOptions& o, const StartReport& report) {
  const utils::NodeConfig config = start_config(o, report.config_line);
  call(report.configured, config);

  asio::io_context io;
  std::unique_ptr<Node> node;
  try {
    node = std::make_unique<Node>(io, config);
  } catch (const std::exception& e) {
    call(report.failed, std::string(e.what()));
    return 1;
  }

  int status = 0;
  bool failed = false;
  // Registered before start, so a signal that arrives while the node is starting is queued for the
  // wait below.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto run = [&]() -> asio::awaitable<void> {
    std::string error;
    try {
      co_await node->start(o.founder);
    } catch (const std::exception& e) {
      // co_await is not allowed inside a catch handler, so the message is carried out and the stop
      // happens after it.
      error = e.what();
    }
    if (!error.empty()) {
      call(report.failed, error);
      failed = true;
      signals.cancel();
      // What start brought up is released; the loop's other tasks end with it.
      co_await node->stop();
      io.stop();
      co_return;
    }
    call(report.started, *node);

    // as_tuple delivers a failed wait as an error code instead of an exception, so the stop below
    // still runs.
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && signo == SIGTERM) call(report.sigterm);
    // 130 is the shell convention of 128 plus signal number 2.
    if (!ec && signo == SIGINT) status = 130;
    call(report.stopping);
    co_await node->stop();
    call(report.stopped);
    io.stop();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  // The node holds a reference to io, so it is destroyed while io still exists.
  node.reset();
  if (failed) return 1;
  return status;
}

}  // namespace tessaron::node
