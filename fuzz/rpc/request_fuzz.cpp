// Any request (method, target, headers, body) gets a reply with a known
// status; POST replies are JSON and carry the nine fixed headers; nothing
// throws or crashes. The input is the request's text: a first line
// "<METHOD> <target>", header lines "name: value", an empty line, the body.
// A POST body also goes through the peer listener's "/rpc" entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/processor.h"
#include "utils/logging.h"

namespace rpc = tessaron::rpc;
namespace json = tessaron::utils::json;
namespace utils = tessaron::utils;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<rpc::MethodTable> methods() {
  auto t = std::make_unique<rpc::FunctionTable>();
  t->add("eth_chainId", [](const json::Array&) { return json::Value("0x66a44"); });
  t->add("echo", [](const json::Array& p) { return json::Value(p); });
  t->add("first", [](const json::Array& p) { return p.at(0); });
  for (auto n : rpc::RPCAccessControl::admin_methods())
    t->add(std::string(n), [](const json::Array& p) { return json::Value(p); });
  for (auto n : rpc::RPCAccessControl::authenticated_methods())
    t->add(std::string(n), [](const json::Array& p) { return json::Value(p); });
  return t;
}

struct World {
  World() {
    utils::package_logger().set_level(utils::LogLevel::CRITICAL);
    rpc::RPCServerOptions o;
    o.access.admin_api_key = "k";
    o.max_body_bytes = 1 << 20;
    o.cors_origins = std::vector<std::string>{"http://localhost*", "https://a.example"};
    rpc::ServerServices s;
    s.make_methods = [](rpc::RPCAccessControl&) { return methods(); };
    s.clock = &clock;
    s.chain_height = [] { return std::int64_t{7}; };
    processor = std::make_unique<rpc::RequestProcessor>(o, std::move(s));
  }
  utils::ManualClock clock;
  std::unique_ptr<rpc::RequestProcessor> processor;
};

std::string_view take_line(std::string_view& in) {
  const std::size_t n = in.find('\n');
  std::string_view line = in.substr(0, n);
  in = n == std::string_view::npos ? std::string_view() : in.substr(n + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.clock.advance(0.37);  // the limiter and quotas move on
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rpc::HttpRequest req;
  const std::string_view first = take_line(in);
  const std::size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  for (std::string_view line = take_line(in); !line.empty(); line = take_line(in)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);
  req.client = size % 3 == 0 ? "unknown" : "10.0.0." + std::to_string(size % 7);

  const rpc::HttpResponse r = world.processor->handle(req);
  check(r.status == 200 || r.status == 400 || r.status == 403 || r.status == 404 ||
        r.status == 405 || r.status == 413 || r.status == 429 || r.status == 500);
  if (req.method == "POST" && req.target == "/") {
    check(r.headers.size() == 9);
    check(r.content_type == "application/json; charset=utf-8");
    json::Value reply;
    try {
      reply = json::from_json(r.body);
    } catch (const json::ParseError&) {
      std::abort();  // every POST reply is JSON
    }
    check(reply.is_object() || reply.is_array());
    for (unsigned char c : r.body) check(c < 0x80);  // ASCII only

    // The peer listener's route: a JSON reply or a PeerCallError, nothing else.
    try {
      const std::string peer = world.processor->peer_call(req.body, req.headers, req.client);
      check(json::from_json(peer).is_object());
    } catch (const rpc::PeerCallError&) {
    }
  }
  return 0;
}
