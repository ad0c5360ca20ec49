// Any frame from a peer: the envelope reader, then the server's whole
// message pipeline with its 18 handlers. Nothing may crash or throw out.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/server.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;

struct World {
  World()
      : clock(1750000000.0, 1000.0),
        table(125, clock),
        server(io.get_executor(), net::ServerSettings{}, "0123456789abcdef", table, clock) {
    utils::get_logger("fuzz");
    utils::set_level(utils::LogLevel::CRITICAL);
    auto& cb = server.callbacks();
    cb.on_new_block = [](const utils::json::Value&, const std::string&) {};
    cb.on_new_tx = [](const utils::json::Value&, const std::string&) {};
    cb.on_blocks_received = [](const utils::json::Array&, const std::string&) {};
    cb.on_peers_received = [](const std::vector<std::string>&, const std::string&) {};
    cb.on_sync_request = [](const std::string&, const std::string&, std::int64_t, std::int64_t) {};
  }
  boost::asio::io_context io;
  utils::ManualClock clock;
  net::PeerManager table;
  net::P2PServer server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  net::NetworkMessage m;
  try {
    m = net::NetworkMessage::deserialize(text, w.clock);
  } catch (const net::MessageError&) {
    return 0;
  }
  // Handshaked, so every type reaches its handler; a fresh window each time.
  w.server.protocol().set_peer_active(m.sender_id, {});
  w.clock.advance(61.0);
  (void)m.serialize();
  (void)m.to_string();
  (void)w.server.protocol().handle_message(m);
  return 0;
}
