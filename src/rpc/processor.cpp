/*
 * Turns an HTTP request into a reply without touching a socket. handle chains admit, the body
 * limit and respond; respond and respond_async ask neither of the first two questions, so whoever
 * calls them directly must have done so. A POST to "/" goes through start_post, which parses the
 * body, charges the limiter for further batch elements and collects one reply per element, and
 * then finish_post, which writes them. Batch elements and peer_call share refuse (access, then
 * lookup) and outcome (result or exception to CallOutcome); peer_call does not consult the
 * limiter.
 */
#include "rpc/processor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

#include "protocol/network.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "utils/utf8.h"

namespace tessaron::rpc {

namespace asio = boost::asio;

namespace {

utils::Logger& processor_logger() {
  static utils::Logger& l = utils::get_logger("rpc.server");
  return l;
}

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kChainName = "Tessaron";

// Without a '?' find gives npos and substr keeps the whole target; "/?x=1" gives "/". The view
// points into the target and must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Accepts nothing at all or a colon with at least one digit: "" and ":3000" pass, ":" and
// ".example" do not. The number's range is not checked.
bool port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The id is null because these errors arise where no request id is known, such as a body that does
// not parse or a request refused before parsing.
json::Value error_body(int code, std::string message) {
  return JSONRPCResponse::failure(nullptr, code, std::move(message)).to_dict();
}

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

}  // namespace

// Maps an outcome to what an HTTP client may see. The text of a failed call is left out on purpose
// of the rule that it stays in the log; a Result has no error, so callers test ok() first.
JSONRPCError CallOutcome::error() const {
  switch (kind) {
    case Kind::Denied:
      return {ACCESS_DENIED_CODE, text, std::nullopt};
    case Kind::NotFound:
      return {METHOD_NOT_FOUND, "Method not found: " + text, std::nullopt};
    case Kind::Result:
    case Kind::Failed:
      break;
  }
  return {INTERNAL_ERROR, "Internal error", std::nullopt};
}

// The limiter's initializer reads relaxed_ and clock_, so both must stay declared before limiter_
// in the class: members are initialized in declaration order, whatever the order written here.
RequestProcessor::RequestProcessor(const RPCServerOptions& options, ServerServices services)
    : clock_(services.clock ? *services.clock : utils::system_clock()),
      relaxed_(options.network_type == "local" || options.stress_test),
      limiter_(relaxed_ ? RateLimiterOptions{10000, 1.0, 10000000, false,
                                             options.max_tracked_addresses, 50000}
                        : RateLimiterOptions{options.rate_limit, 1.0, 50000, true,
                                             options.max_tracked_addresses, 5 * options.rate_limit},
               clock_),
      chain_height_(std::move(services.chain_height)),
      registry_(services.metrics ? services.metrics : &monitoring::REGISTRY()),
      max_body_(options.max_body_bytes) {
  // A list that is set replaces the local defaults and the deployment origins together, even when
  // it is empty, in which case no origin is allowed.
  if (options.cors_origins) {
    origins_ = *options.cors_origins;
  } else {
    origins_ = {"http://localhost", "http://localhost:3000", "http://127.0.0.1"};
    origins_.insert(origins_.end(), options.deployment_origins.begin(),
                    options.deployment_origins.end());
  }
  if (relaxed_) processor_logger().info("RPC rate limiter: RELAXED mode (local/stress-test)");
  AccessControlOptions access = options.access;
  // These two settings come from the server options and overwrite whatever options.access held for
  // them.
  access.stress_test = options.stress_test;
  access.max_tracked = options.max_tracked_addresses;
  // Access control must exist before the methods are made, since make_methods receives a reference
  // to it. Without make_methods the table stays null and refuse answers permitted calls with
  // NotFound.
  access_ = std::make_unique<RPCAccessControl>(std::move(access), clock_);
  if (services.make_methods) methods_ = services.make_methods(*access_);
}

std::string RequestProcessor::allowed_origin(std::string_view origin) const {
  // A separate first pass, so that a "*" anywhere in the list wins over an exact match standing
  // before it, and also answers a request that sent no Origin.
  for (const auto& o : origins_) {
    if (o == "*") return "*";
  }
  // An empty result means "not allowed"; the callers write it as the header value "null".
  if (origin.empty()) return {};
  for (const auto& o : origins_) {
    if (!o.empty() && o.back() == '*') {
      // A trailing star stands for a port: "http://localhost*" allows
      // "http://localhost:3000", never "http://localhost.evil.example".
      const std::string_view prefix = std::string_view(o).substr(0, o.size() - 1);
      if (origin.substr(0, prefix.size()) == prefix && port_suffix(origin.substr(prefix.size()))) {
        return std::string(origin);
      }
    } else if (o == origin) {
      return std::string(origin);
    }
  }
  return {};
}

// Returns nullopt only when access was granted and the method is in a non-null table, so callers
// may use methods_ without a check afterwards. Access comes before the lookup, so a denied caller
// gets the same kind of answer whether or not the method exists.
std::optional<CallOutcome> RequestProcessor::refuse(std::string_view method,
                                                    const json::Value& params,
                                                    const Headers& headers,
                                                    std::string_view client) {
  CallOutcome out;
  try {
    AccessDecision d = access_->check_access(method, params, headers, client);
    if (!d.allowed) {
      out.kind = CallOutcome::Kind::Denied;
      out.text = std::move(d.reason);
      return out;
    }
  } catch (const std::exception& e) {
    processor_logger().error(utils::strprintf("Access control error for %s: %s",
                                              utils::log_text(method).c_str(),
                                              utils::log_text(e.what()).c_str()));
    out.kind = CallOutcome::Kind::Denied;
    out.text = "Internal error";
    return out;
  }
  if (!methods_ || !methods_->has(method)) {
    out.kind = CallOutcome::Kind::NotFound;
    out.text = std::string(method);
    return out;
  }
  return std::nullopt;
}

// The one place where a finished call becomes a CallOutcome, for direct and deferred methods
// alike. A null error means success; otherwise the exception is rethrown here to sort it by type.
CallOutcome RequestProcessor::outcome(std::string_view method, std::exception_ptr error,
                                      json::Value result) {
  CallOutcome out;
  if (!error) {
    out.result = std::move(result);
    return out;
  }
  out.kind = CallOutcome::Kind::Failed;
  try {
    std::rethrow_exception(error);
  } catch (const MethodNotFound&) {
    out.kind = CallOutcome::Kind::NotFound;
    out.text = std::string(method);
    return out;
  } catch (const std::exception& e) {
    out.text = e.what();
  } catch (...) {
    out.text = "unknown error";
  }
  processor_logger().error(utils::strprintf("RPC error for method %s: %s",
                                            utils::log_text(method).c_str(),
                                            utils::log_text(out.text).c_str()));
  return out;
}

// Runs one call to its end on the calling thread, deferred methods included, and reports failures
// of the method in the outcome rather than by throwing.
CallOutcome RequestProcessor::call(std::string_view method, const json::Value& params,
                                   const Headers& headers, std::string_view client) {
  if (std::optional<CallOutcome> refused = refuse(method, params, headers, client)) {
    return std::move(*refused);
  }
  try {
    return outcome(method, nullptr, methods_->handle(method, params));
  } catch (...) {
    return outcome(method, std::current_exception(), {});
  }
}

// Takes its arguments by value so that they live in the coroutine's frame: the initiating lambda
// refers to them, and the frame lasts while the method runs elsewhere.
asio::awaitable<CallOutcome> RequestProcessor::run_deferred(std::string method,
                                                            json::Value params) {
  // With as_tuple the exception arrives as a value instead of being thrown at co_await, so outcome
  // can sort it exactly as for a direct call.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] =
      co_await asio::async_initiate<decltype(token), void(std::exception_ptr, json::Value)>(
          [this, &method, &params](auto handler) {
            // std::function requires a copyable target, while the completion handler can only be
            // moved; sharing it lets done be copied. The handler may be invoked once only, so done
            // must run exactly once.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            // Back onto the loop, whichever thread finishes the method.
            MethodTable::Done done = [h, ex](std::exception_ptr e, json::Value v) {
              // post never runs the handler inside this call, so a method that finishes before
              // handle_deferred returns does not resume the coroutine from within its own start.
              asio::post(ex, [h, e, v = std::move(v)]() mutable { (*h)(e, std::move(v)); });
            };
            try {
              methods_->handle_deferred(method, params, done);
            } catch (...) {
              done(std::current_exception(), {});
            }
          },
          token);
  co_return outcome(method, error, std::move(result));
}

// Handles a single request from its raw text. A result or a denial comes back as a JSON-RPC
// envelope; a malformed request, an unknown method or a failed one is thrown as PeerCallError, and
// a batch is refused because it is not an object.
std::string RequestProcessor::peer_call(std::string_view body, const Headers& headers,
                                        std::string_view client) {
  json::Value doc;
  try {
    doc = json::from_json(body);
  } catch (const std::exception& e) {
    throw PeerCallError(e.what());
  }
  if (!doc.is_object()) throw PeerCallError("Request must be a JSON object");
  JSONRPCRequest req = JSONRPCRequest::from_dict(doc.as_object());
  CallOutcome out = call(req.method, req.params, headers, client);
  switch (out.kind) {
    case CallOutcome::Kind::Result:
      return json::to_json_compact(
          JSONRPCResponse::success(std::move(req.id), std::move(out.result)).to_dict(), true);
    case CallOutcome::Kind::Denied:
      return json::to_json_compact(
          JSONRPCResponse::failure(std::move(req.id), ACCESS_DENIED_CODE, std::move(out.text))
              .to_dict(),
          true);
    case CallOutcome::Kind::NotFound:
      // The name comes from the request and may hold invalid bytes, which are replaced before it
      // enters the message.
      throw PeerCallError("Method " + utils::utf8_replace_invalid(utils::as_view(out.text)) +
                          " not found");
    case CallOutcome::Kind::Failed:
      break;
  }
  // A method's text may carry bytes a reply cannot hold.
  throw PeerCallError(utils::utf8_replace_invalid(utils::as_view(out.text)));
}

HttpResponse RequestProcessor::json_reply(int status, const json::Value& body,
                                          const HttpRequest& request) const {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  // Encoding happens before the headers are built, and a failure replaces the whole body, so a
  // batch with one unwritable result loses its other replies too. The status stays as passed in,
  // and the id becomes null.
  try {
    r.body = json::to_json_compact(body, true);
  } catch (const std::exception& e) {
    // A method answered text that is not UTF-8: nothing of it can be sent.
    processor_logger().error(std::string("RPC reply could not be written: ") +
                             utils::log_text(e.what()));
    r.body = json::to_json_compact(error_body(INTERNAL_ERROR, "Internal error"), true);
  }
  const std::string origin = allowed_origin(request.headers.get("Origin"));
  r.headers = {{"Access-Control-Allow-Origin", origin.empty() ? "null" : origin},
               {"Access-Control-Allow-Methods", "POST"},
               {"Access-Control-Allow-Headers", "Content-Type, X-Admin-Key"},
               {"X-Tessaron-API-Version", std::string(protocol::API_VERSION)},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", "default-src 'none'"},
               {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
               {"Cache-Control", "no-store, no-cache, must-revalidate"}};
  return r;
}

// Reads only the method, target and client, so it can run before the body has arrived. nullopt
// means go on. A POST to "/" costs one unit of the client's limit; other requests pass without
// being counted.
std::optional<HttpResponse> RequestProcessor::admit(const HttpRequest& head) {
  if (head.method != "POST" || path_of(head.target) != "/") return std::nullopt;
  if (limiter_.is_allowed(head.client)) return std::nullopt;
  return json_reply(429, error_body(RATE_LIMIT_CODE, "Rate limit exceeded"), head);
}

HttpResponse RequestProcessor::body_too_large(const HttpRequest& head) const {
  HttpResponse r = json_reply(413, error_body(INVALID_REQUEST, "Request body too large"), head);
  // Ends the connection, so that bytes of the body left unread cannot be taken for the start of
  // another request.
  r.close = true;
  return r;
}

HttpResponse RequestProcessor::handle(const HttpRequest& request) {
  if (auto refused = admit(request)) return *refused;
  // The limit is inclusive: a body of exactly max_body_ bytes passes. It holds for a POST to any
  // path, so an oversized one to an unknown path gets 413, not 404.
  if (request.method == "POST" && request.body.size() > max_body_) return body_too_large(request);
  return respond(request);
}

HttpResponse RequestProcessor::respond(const HttpRequest& request) {
  const std::string_view path = path_of(request.target);
  if (path == "/") {
    if (request.method == "POST") {
      // Without deferring, each method runs to its end inside start_post and nothing is left
      // waiting, so the work can be finished at once.
      PostWork work = start_post(request, false);
      return finish_post(work, request);
    }
    if (request.method == "OPTIONS") {
      const std::string origin = allowed_origin(request.headers.get("Origin"));
      HttpResponse r;
      r.headers = {{"Access-Control-Allow-Origin", origin.empty() ? "null" : origin},
                   {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type, X-Admin-Key"}};
      return r;
    }
  } else if (path == "/health") {
    if (request.method == "GET") return health();
  } else if (path == "/metrics") {
    if (request.method == "GET") return metrics(request);
  } else {
    return plain(404, "404: Not Found");
  }
  // Reached when the path is known but no branch took the method, for example GET "/" or POST
  // "/health".
  return plain(405, "405: Method Not Allowed");
}

// Fills either work.reply, which is then the whole answer, or work.replies with one entry per
// element. With defer set, some entries may still be placeholders listed in work.waiting, to be
// filled before finish_post.
RequestProcessor::PostWork RequestProcessor::start_post(const HttpRequest& request, bool defer) {
  PostWork work;
  json::Value body;
  try {
    body = json::from_json(request.body);
  } catch (const std::exception&) {
    // Answered with status 200: the failure is told by the JSON-RPC error code, not by HTTP.
    work.reply = json_reply(200, error_body(PARSE_ERROR, "Parse error"), request);
    return work;
  }
  if (!body.is_array()) {
    element(body, request, defer, work);
    return work;
  }
  work.batch = true;
  const json::Array& batch = body.as_array();
  // Checked before the limiter, so a batch of 21 is refused without spending any further units,
  // while one of 20 goes on.
  if (batch.size() > static_cast<std::size_t>(MAX_BATCH)) {
    work.reply =
        json_reply(400,
                   error_body(INVALID_REQUEST,
                              "Batch too large: max " + std::to_string(MAX_BATCH) + " requests"),
                   request);
    return work;
  }
  // The request itself paid for the first element.
  for (std::size_t i = 1; i < batch.size(); ++i) {
    if (!limiter_.is_allowed(request.client)) {
      work.reply =
          json_reply(429, error_body(RATE_LIMIT_CODE, "Rate limit exceeded (batch)"), request);
      return work;
    }
  }
  work.replies.reserve(batch.size());
  for (const auto& e : batch) element(e, request, defer, work);
  return work;
}

HttpResponse RequestProcessor::finish_post(PostWork& work, const HttpRequest& request) {
  if (work.reply) return std::move(*work.reply);
  // front() relies on element adding exactly one entry on each of its paths. A batch of one is
  // still answered as an array.
  if (!work.batch) return json_reply(200, work.replies.front(), request);
  return json_reply(200, work.replies, request);
}

namespace {

json::Value reply_of(json::Value id, CallOutcome out) {
  if (out.ok()) return JSONRPCResponse::success(std::move(id), std::move(out.result)).to_dict();
  // Going through error() keeps the text of a failed call out of the reply.
  JSONRPCError err = out.error();
  return JSONRPCResponse::failure(std::move(id), err.code, std::move(err.message)).to_dict();
}

}  // namespace

// Adds exactly one entry to work.replies whatever happens, which keeps the replies of a batch in
// request order.
void RequestProcessor::element(const json::Value& e, const HttpRequest& request, bool defer,
                               PostWork& work) {
  if (!e.is_object()) {
    work.replies.push_back(error_body(INVALID_REQUEST, "Invalid request"));
    return;
  }
  JSONRPCRequest req = JSONRPCRequest::from_dict(e.as_object());
  if (std::optional<CallOutcome> refused =
          refuse(req.method, req.params, request.headers, request.client)) {
    work.replies.push_back(reply_of(std::move(req.id), std::move(*refused)));
    return;
  }
  if (defer && methods_->deferred(req.method)) {
    // The index is the size before the placeholder is added, so it names that placeholder: a
    // deferred method in second place gets index 1. The request's members are moved into the entry
    // because the parsed body is gone once start_post returns.
    work.waiting.push_back(
        {work.replies.size(), std::move(req.method), std::move(req.params), std::move(req.id)});
    work.replies.emplace_back();
    return;
  }
  CallOutcome out;
  try {
    out = outcome(req.method, nullptr, methods_->handle(req.method, req.params));
  } catch (...) {
    out = outcome(req.method, std::current_exception(), {});
  }
  work.replies.push_back(reply_of(std::move(req.id), std::move(out)));
}

// Owns its request, since the coroutine can outlive the caller's copy while a deferred method
// runs.
asio::awaitable<HttpResponse> RequestProcessor::respond_async(HttpRequest request) {
  if (request.method != "POST" || path_of(request.target) != "/") co_return respond(request);
  PostWork work = start_post(request, true);
  // Deferred calls run one after another, and only after the direct ones. For a batch of deferred
  // A, direct B, deferred C the work is done in the order B, A, C, while the replies stand as A,
  // B, C.
  for (PostWork::Waiting& w : work.waiting) {
    CallOutcome out = co_await run_deferred(std::move(w.method), std::move(w.params));
    work.replies[w.index] = reply_of(std::move(w.id), std::move(out));
  }
  co_return finish_post(work, request);
}

HttpResponse RequestProcessor::health() const {
  json::Object o{{"status", "ok"}, {"chain", std::string(kChainName)}};
  if (chain_height_) {
    try {
      // A height that cannot be read only leaves "block_height" out; the status stays "ok", so the
      // reply tells that the server answers, not that the chain is readable.
      o.set("block_height", chain_height_());
    } catch (const std::exception& e) {
      processor_logger().debug(std::string("health_check: could not read block height: ") +
                               utils::log_text(e.what()));
    }
  }
  HttpResponse r;
  r.content_type = std::string(kJsonType);
  r.body = json::to_json_compact(o, true);
  return r;
}

HttpResponse RequestProcessor::metrics(const HttpRequest& request) const {
  // The key is checked before anything is collected. A missing header is passed on as empty text,
  // so is_admin_key decides that case as well.
  if (!access_->is_admin_key(request.headers.get("X-Admin-Key"))) {
    HttpResponse r;
    r.status = 403;
    r.content_type = std::string(kJsonType);
    r.body =
        json::to_json_compact(json::Object{{"error", "Admin key required for /metrics"}}, true);
    return r;
  }
  try {
    HttpResponse r;
    r.content_type = std::string(kMetricsType);
    r.body = registry_->expose_all();
    return r;
  } catch (const std::exception& e) {
    processor_logger().error(std::string("metrics_endpoint_failed: ") + utils::log_text(e.what()));
    HttpResponse r = plain(500, "# error collecting metrics\n");
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
}

}  // namespace tessaron::rpc
