// Test-only program: one P2P server on 127.0.0.1 port 0. It prints
// "PORT <port> ID <node id>", then obeys lines on standard input:
//   connect <url>     -> "DIALED <url> 0|1"
//   broadcast <tag>   -> a NEW_TX carrying the tag to every peer
//   quit
// and reports "CONNECTED <id>", "DISCONNECTED <id>", "TX <tag> <sender>".
// Options: --idle <seconds> (heartbeat), --id <node id>.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "net/server.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace asio = boost::asio;
using namespace tessaron;

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads line by line
}

std::string random_id() {
  std::random_device rd;
  utils::Bytes b(8);
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return utils::to_hex(b);
}

asio::awaitable<void> commands(asio::io_context& io, net::P2PServer& server) {
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "connect") {
      const bool ok = co_await server.connect_to_peer(arg);
      say("DIALED " + arg + " " + (ok ? "1" : "0"));
    } else if (cmd == "broadcast") {
      server.broadcast(net::make_new_tx(server.node_id(), utils::json::Object{{"tag", arg}}));
    } else if (cmd == "quit") {
      break;
    }
  }
  co_await server.stop();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  net::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  std::string id = random_id();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--idle") settings.idle_timeout = std::stod(argv[i + 1]);
    if (opt == "--id") id = argv[i + 1];
  }
  utils::get_logger("test_node");
  utils::set_level(utils::LogLevel::WARNING);
  asio::io_context io;
  net::PeerManager table(125);
  net::P2PServer server(io.get_executor(), settings, id, table);
  auto& cb = server.callbacks();
  cb.on_peer_connected = [](const std::string& p) { say("CONNECTED " + p); };
  cb.on_peer_disconnected = [](const std::string& p) { say("DISCONNECTED " + p); };
  cb.on_new_tx = [](const utils::json::Value& tx, const std::string& sender) {
    say("TX " + net::text_field(tx.as_object(), "tag") + " " + sender);
  };
  server.start();
  say("PORT " + std::to_string(server.port()) + " ID " + id);
  asio::co_spawn(io, commands(io, server), asio::detached);
  io.run();
  return 0;
}
