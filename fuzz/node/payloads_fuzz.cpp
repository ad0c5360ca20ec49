// What peers hand the node: any JSON as a NEW_BLOCK, NEW_TX, ATTESTATION,
// STATUS, block request or BLOCKS payload, on a started local node. The
// first byte picks the reader. Nothing may crash or throw out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/peer.h"
#include "node/node.h"
#include "protocol/config.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
namespace json = utils::json;

const std::string kPeer = "f00df00df00df00d";

struct World {
  World() : env{{"TESSARON_FOUNDER_SEED", std::string(32, 'Z')}} {
    utils::get_logger("fuzz");
    utils::set_level(utils::LogLevel::CRITICAL);
    dir = std::filesystem::temp_directory_path() /
          ("tessaron-fuzz-node-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    utils::NodeConfig config(protocol::config_defaults());
    config.storage.data_dir = dir;
    config.network.network_type = "local";
    config.network.p2p_host = "127.0.0.1";
    config.network.p2p_port = 0;
    config.network.rpc_host = "127.0.0.1";
    config.network.rpc_port = 0;
    config.network.ntp_servers = std::vector<std::string>{};
    node::NodeOptions options;
    options.env = &env;
    options.discovery.first_pass_delay = 1e6;  // no dial towards the loopback seed
    node = std::make_unique<node::Node>(io, config, std::move(options));
    bool done = false;
    boost::asio::co_spawn(io, node->start(true), [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
    add_peer();
  }
  void add_peer() {
    if (node->peers().has_peer(kPeer)) return;
    auto p = std::make_shared<net::Peer>(kPeer, "127.0.0.1", 9000);
    p->state = net::PeerState::CONNECTED;
    node->peers().add_peer(p);
  }
  utils::MapEnvironment env;
  std::filesystem::path dir;
  boost::asio::io_context io;
  std::unique_ptr<node::Node> node;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  json::Value v;
  try {
    v = json::from_json(text);
  } catch (const std::exception&) {
    return 0;
  }
  w.add_peer();  // a ban at score 0 removes it
  static const json::Object kEmpty;
  const json::Object& o = v.is_object() ? v.as_object() : kEmpty;
  switch (data[0] % 6) {
    case 0:
      w.node->handle_new_block(v, kPeer);
      break;
    case 1:
      w.node->handle_new_tx(v, kPeer);
      break;
    case 2:
      w.node->handle_attestation(o, kPeer);
      break;
    case 3:
    case 4: {
      // The protocol handler refuses a payload whose fields have the wrong
      // kind before any handler sees it; so does this reading.
      std::int64_t a = 0;
      std::int64_t b = 0;
      std::string best;
      try {
        a = net::int_field(o, data[0] % 6 == 3 ? "height" : "start_height", 0);
        b = net::int_field(o, "count", 50);
        best = net::text_field(o, "best_hash");
      } catch (const std::invalid_argument&) {
        return 0;
      }
      if (data[0] % 6 == 3) {
        w.node->handle_status_received(kPeer, a, best);
      } else {
        w.node->handle_sync_request(kPeer, "get_blocks", a, b);
      }
      break;
    }
    default:
      if (v.is_array()) w.node->sync().on_blocks_received(v.as_array(), kPeer);
      w.node->sync().process_buffer();
      break;
  }
  w.io.poll();
  return 0;
}
