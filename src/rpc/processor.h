#pragma once

// Everything the JSON-RPC server does with a request once its bytes are in,
// free of sockets: the routes, CORS, the limiter, batches, the access check
// and the method call. The transport (server.h) feeds it; fuzzing and tests
// call it directly.
//
// Used from one thread (the node's event loop).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/metrics.h"
#include "rpc/access_control.h"
#include "rpc/envelope.h"
#include "rpc/http_types.h"
#include "rpc/method_table.h"
#include "rpc/rate_limiter.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::rpc {

struct RPCServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8545;
  // Allowed browser origins; when absent, "http://localhost",
  // "http://localhost:3000", "http://127.0.0.1" and deployment_origins.
  std::optional<std::vector<std::string>> cors_origins{};
  // The public deployment's HTTPS origins (its web site, "www" and RPC hosts).
  std::vector<std::string> deployment_origins{};
  std::int64_t rate_limit = 100;
  // "local" (or stress_test) relaxes the limiter and turns bans off.
  std::string network_type = "main";
  // TESSARON_STRESS_TEST=1: relaxed limiter, raised faucet and game quotas.
  bool stress_test = stress_test_from_env();
  AccessControlOptions access{};

  // HTTP bounds.
  std::size_t max_connections = 512;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  double request_timeout = 30.0;  // first byte of a request to the end of its reply
  double idle_timeout = 60.0;     // between requests of a kept-alive connection
  std::size_t max_tracked_addresses = 100000;
};

struct ServerServices {
  // Builds the method table over the access control (which it may keep, to
  // hand out the admin key). Absent: every method is "not found".
  std::function<std::unique_ptr<MethodTable>(RPCAccessControl&)> make_methods{};
  // The chain height for /health, -1 before any block; absent (no chain
  // attached): /health shows no height.
  std::function<std::int64_t()> chain_height{};
  // Served on /metrics; REGISTRY() when null. Must outlive the server.
  const monitoring::MetricsRegistry* metrics = nullptr;
  // Wall clock for the access control, monotonic for the limiter; the system
  // clock when null. Must outlive the server.
  const utils::Clock* clock = nullptr;
};

class PeerCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of one call through the access check and the method table.
struct CallOutcome {
  enum class Kind { Result, Denied, NotFound, Failed };
  Kind kind = Kind::Result;
  utils::json::Value result;  // Result
  // Denied: the refusal reason (sent to the client). NotFound: the method
  // name. Failed: the error's own text, for the log only.
  std::string text;

  bool ok() const { return kind == Kind::Result; }
  // The error the JSON-RPC server sends: -32403 with the reason, -32601
  // "Method not found: <name>" or -32603 "Internal error".
  JSONRPCError error() const;
};

class RequestProcessor {
 public:
  RequestProcessor(const RPCServerOptions& options, ServerServices services);

  // The one entry for a call, also taken by the peer listener's "/rpc" route:
  // the access check, then the method table. Never throws.
  CallOutcome call(std::string_view method, const utils::json::Value& params,
                   const Headers& headers, std::string_view client);

  // The peer listener's POST "/rpc": one call per body (no batch, no limiter,
  // no CORS) through `call`. Returns the reply text: the result, or -32403
  // with the refusal reason, under the request's id. Throws PeerCallError for
  // every other failure (a body that is not a JSON object, an unknown name as
  // "Method <name> not found", the method's own error text); the listener
  // answers those with -32603, the text and id 1.
  std::string peer_call(std::string_view body, const Headers& headers, std::string_view client);

  // Asked once a request's header is in (the body may still be unread): the
  // limiter's hit for POST "/", and its 429 reply when refused.
  std::optional<HttpResponse> admit(const HttpRequest& head);
  // The reply to an admitted request with its body; a deferred method runs
  // to its end before it returns.
  HttpResponse respond(const HttpRequest& request);
  // The same, awaiting the deferred methods (MethodTable::deferred) of the
  // request instead, so the loop serves other requests meanwhile. On the
  // loop's thread.
  boost::asio::awaitable<HttpResponse> respond_async(HttpRequest request);
  // admit, then respond.
  HttpResponse handle(const HttpRequest& request);
  // The 413 reply to a POST whose body exceeds the bound (the connection is
  // then closed).
  HttpResponse body_too_large(const HttpRequest& head) const;

  // The origin sent back for an Origin header text ("" means "null").
  std::string allowed_origin(std::string_view origin) const;

  std::size_t max_body_bytes() const { return max_body_; }
  RPCAccessControl& access_control() { return *access_; }
  RateLimiter& limiter() { return limiter_; }
  MethodTable* methods() { return methods_.get(); }
  bool relaxed() const { return relaxed_; }

 private:
  // One POST body: its replies, with the deferred calls still to run.
  struct PostWork {
    std::optional<HttpResponse> reply;  // answered whole (parse error, batch refusals)
    bool batch = false;
    utils::json::Array replies;  // one per element
    struct Waiting {
      std::size_t index;
      std::string method;
      utils::json::Value params;
      utils::json::Value id;
    };
    std::vector<Waiting> waiting;
  };
  PostWork start_post(const HttpRequest& request, bool defer);
  HttpResponse finish_post(PostWork& work, const HttpRequest& request);
  void element(const utils::json::Value& e, const HttpRequest& request, bool defer, PostWork& work);
  // The refusal of the access check or an unknown name; absent when the
  // method may run.
  std::optional<CallOutcome> refuse(std::string_view method, const utils::json::Value& params,
                                    const Headers& headers, std::string_view client);
  CallOutcome outcome(std::string_view method, std::exception_ptr error, utils::json::Value result);
  boost::asio::awaitable<CallOutcome> run_deferred(std::string method, utils::json::Value params);
  HttpResponse json_reply(int status, const utils::json::Value& body,
                          const HttpRequest& request) const;
  HttpResponse health() const;
  HttpResponse metrics(const HttpRequest& request) const;

  const utils::Clock& clock_;
  std::vector<std::string> origins_;
  bool relaxed_;
  std::unique_ptr<RPCAccessControl> access_;
  std::unique_ptr<MethodTable> methods_;
  RateLimiter limiter_;
  std::function<std::int64_t()> chain_height_;
  const monitoring::MetricsRegistry* registry_;
  std::size_t max_body_;
};

}  // namespace tessaron::rpc
