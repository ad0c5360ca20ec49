// The method table's parameter readers and eth_sendRawTransaction's decoding
// over arbitrary params: the first byte picks the method, the rest is the
// "params" value as JSON text (or, when it is no JSON, that text as the one
// parameter). Every call answers or raises; none may crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "crypto/keys.h"
#include "protocol/config.h"
#include "rpc_methods/methods.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/config.h"
#include "utils/json.h"

namespace {

using namespace tessaron;
namespace json = utils::json;

struct World {
  World() {
    dir = std::filesystem::temp_directory_path() /
          ("tessaron_fuzz_rpc_methods_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    utils::NodeConfig config(protocol::config_defaults());
    config.network.network_type = "local";
    const crypto::KeyPair founder =
        crypto::KeyPair::from_seed(utils::as_view("tessaron-fuzz-founder-seed-000001"));
    config.network.founder_pubkey = founder.public_key_bytes();
    chain::ChainOptions o;
    o.clock = &clock;
    o.env = &env;
    o.network_time = [this] { return clock.wall(); };
    chain =
        std::make_unique<chain::Blockchain>((dir / "tessaron.db").string(), config, std::move(o));
    chain->initialize(&founder);
    rpc_methods::MethodSources s;
    s.chain = chain.get();
    s.pool.add = [](const core::Transaction&) { return false; };
    s.pool.stats = [] { return json::Value(json::Object{{"size", 0}}); };
    s.clock = &clock;
    table = std::make_unique<rpc_methods::RPCMethods>(std::move(s));
    names = table->names();
  }
  ~World() {
    table.reset();
    chain.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  utils::ManualClock clock{1750000000.0};
  utils::MapEnvironment env;
  std::unique_ptr<chain::Blockchain> chain;
  std::unique_ptr<rpc_methods::RPCMethods> table;
  std::vector<std::string> names;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string& method = w.names[data[0] % w.names.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  json::Value params;
  try {
    params = json::from_json(text);
  } catch (const std::exception&) {
    params = json::Array{text};
  }
  try {
    (void)w.table->handle(method, params);
  } catch (const std::exception&) {
    // A refusal of the input: the server answers it with -32603.
  }
  return 0;
}
