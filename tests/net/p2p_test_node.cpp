// Test-only program: one P2P server on 127.0.0.1 port 0. It prints
// "PORT <port> ID <node id>", then obeys lines on standard input:
//   connect <url>     -> "DIALED <url> 0|1"
//   broadcast <tag>   -> a NEW_TX carrying the tag to every peer
//   quit
// and reports "CONNECTED <id>", "DISCONNECTED <id>", "TX <tag> <sender>".
// Options: --idle <seconds> (heartbeat), --id <node id>, --tls <folder>
// (listen and dial over TLS with a certificate made there), --bootstrap
// <url> (repeatable: peer discovery with a GET_PEERS exchange twice a
// second).

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "net/discovery.h"
#include "net/server.h"
#include "net/tls.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace asio = boost::asio;
using namespace tessaron;

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads line by line
}

// Eight random bytes give a 16-character id, so nodes started without --id get practically
// distinct ones. Each draw keeps its low 8 bits.
std::string random_id() {
  std::random_device rd;
  utils::Bytes b(8);
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return utils::to_hex(b);
}

// The references point at locals of main, which outlive io.run(). The peer list is fetched anew on
// each pass, so peers that joined since the last one are included.
asio::awaitable<void> exchange(net::P2PServer& server, bool& running) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (running) {
    t.expires_after(std::chrono::milliseconds(500));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    for (const auto& p : server.peers().get_connected_peers()) server.request_peers(p->peer_id);
  }
}

asio::awaitable<void> commands(asio::io_context& io, net::P2PServer& server,
                               net::PeerDiscovery* discovery, bool& running) {
  // The stream descriptor closes what it owns, so it gets a duplicate and standard input itself
  // stays open.
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    // End of input ends the node just as quit does, so it does not linger after its parent closes
    // the pipe.
    if (ec) break;
    // n includes the newline, so n - 1 drops it: a quit line has n = 5 and gives 4 characters. The
    // buffer may already hold later lines; consuming exactly n keeps them for the next turn.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "connect") {
      // Awaited here, so no further command is read until the dial has finished and its result is
      // printed.
      const bool ok = co_await server.connect_to_peer(arg);
      say("DIALED " + arg + " " + (ok ? "1" : "0"));
    } else if (cmd == "broadcast") {
      server.broadcast(net::make_new_tx(server.node_id(), utils::json::Object{{"tag", arg}}));
    } else if (cmd == "quit") {
      break;
    }
  }
  // Order matters: discovery stops first because its connect callback dials through the server.
  // io.stop() comes last because the awaited stops need a running io, and other coroutines may
  // still be pending on it.
  running = false;
  if (discovery) co_await discovery->stop();
  co_await server.stop();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  net::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  std::string id = random_id();
  std::string tls_dir;
  std::vector<std::string> bootstrap;
  // Options are read as pairs, so a last flag without a value is ignored, as is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--idle") settings.idle_timeout = std::stod(argv[i + 1]);
    if (opt == "--id") id = argv[i + 1];
    if (opt == "--tls") tls_dir = argv[i + 1];
    if (opt == "--bootstrap") bootstrap.push_back(argv[i + 1]);
  }
  utils::get_logger("test_node");
  utils::set_level(utils::LogLevel::WARNING);
  asio::io_context io;
  net::PeerManager table(125);
  std::shared_ptr<asio::ssl::context> server_tls, client_tls;
  if (!tls_dir.empty()) {
    server_tls =
        net::create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, tls_dir);
    client_tls = net::create_client_ssl_context(std::nullopt, false);
  }
  net::P2PServer server(io.get_executor(), settings, id, table, utils::system_clock(), server_tls,
                        client_tls);
  // Declared after server and so destroyed before it, since its connect callback holds a reference
  // to server. It stays null without --bootstrap, which commands() checks for.
  std::unique_ptr<net::PeerDiscovery> discovery;
  auto& cb = server.callbacks();
  cb.on_peer_connected = [](const std::string& p) { say("CONNECTED " + p); };
  cb.on_peer_disconnected = [](const std::string& p) { say("DISCONNECTED " + p); };
  cb.on_new_tx = [](const utils::json::Value& tx, const std::string& sender) {
    say("TX " + net::text_field(tx.as_object(), "tag") + " " + sender);
  };
  server.start();
  // A plain bool is enough: the coroutines that share it run on the single thread inside io.run().
  bool running = true;
  if (!bootstrap.empty()) {
    net::DiscoverySettings ds;
    ds.first_pass_delay = 0.2;
    ds.low_peer_interval = 0.5;
    discovery = std::make_unique<net::PeerDiscovery>(io.get_executor(), table, bootstrap, "local",
                                                     std::nullopt, ds);
    // Port 0 is replaced by a real one when the server binds, so own_url() and port() are read
    // after start().
    discovery->set_own_url(server.own_url());
    discovery->set_connect_callback(
        [&server](std::string url) { return server.connect_to_peer(std::move(url)); });
    cb.on_peers_received = [&](const std::vector<std::string>& urls, const std::string&) {
      discovery->add_known_addresses(urls);
    };
    discovery->start();
    asio::co_spawn(io, exchange(server, running), asio::detached);
  }
  say("PORT " + std::to_string(server.port()) + " ID " + id);
  asio::co_spawn(io, commands(io, server, discovery.get(), running), asio::detached);
  io.run();
  return 0;
}
