#include "rpc/processor.h"

#include <exception>

#include "protocol/network.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "utils/utf8.h"

namespace tessaron::rpc {
namespace {

utils::Logger& logger() {
  static utils::Logger& l = utils::get_logger("rpc.server");
  return l;
}

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kChainName = "Tessaron";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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
  if (options.cors_origins) {
    origins_ = *options.cors_origins;
  } else {
    origins_ = {"http://localhost", "http://localhost:3000", "http://127.0.0.1"};
    origins_.insert(origins_.end(), options.deployment_origins.begin(),
                    options.deployment_origins.end());
  }
  if (relaxed_) logger().info("RPC rate limiter: RELAXED mode (local/stress-test)");
  AccessControlOptions access = options.access;
  access.stress_test = options.stress_test;
  access.max_tracked = options.max_tracked_addresses;
  access_ = std::make_unique<RPCAccessControl>(std::move(access), clock_);
  if (services.make_methods) methods_ = services.make_methods(*access_);
}

std::string RequestProcessor::allowed_origin(std::string_view origin) const {
  for (const auto& o : origins_) {
    if (o == "*") return "*";
  }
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

CallOutcome RequestProcessor::call(std::string_view method, const json::Value& params,
                                   const Headers& headers, std::string_view client) {
  CallOutcome out;
  try {
    AccessDecision d = access_->check_access(method, params, headers, client);
    if (!d.allowed) {
      out.kind = CallOutcome::Kind::Denied;
      out.text = std::move(d.reason);
      return out;
    }
  } catch (const std::exception& e) {
    logger().error(utils::strprintf("Access control error for %s: %s",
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
  out.kind = CallOutcome::Kind::Failed;
  try {
    if (!params.is_array()) throw std::invalid_argument("params must be an array");
    out.result = methods_->handle(method, params.as_array());
    out.kind = CallOutcome::Kind::Result;
    return out;
  } catch (const MethodNotFound&) {
    out.kind = CallOutcome::Kind::NotFound;
    out.text = std::string(method);
    return out;
  } catch (const std::exception& e) {
    out.text = e.what();
  } catch (...) {
    out.text = "unknown error";
  }
  logger().error(utils::strprintf("RPC error for method %s: %s", utils::log_text(method).c_str(),
                                  utils::log_text(out.text).c_str()));
  return out;
}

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
  try {
    r.body = json::to_json_compact(body, true);
  } catch (const std::exception& e) {
    // A method answered text that is not UTF-8: nothing of it can be sent.
    logger().error(std::string("RPC reply could not be written: ") + utils::log_text(e.what()));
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

std::optional<HttpResponse> RequestProcessor::admit(const HttpRequest& head) {
  if (head.method != "POST" || path_of(head.target) != "/") return std::nullopt;
  if (limiter_.is_allowed(head.client)) return std::nullopt;
  return json_reply(429, error_body(RATE_LIMIT_CODE, "Rate limit exceeded"), head);
}

HttpResponse RequestProcessor::body_too_large(const HttpRequest& head) const {
  HttpResponse r = json_reply(413, error_body(INVALID_REQUEST, "Request body too large"), head);
  r.close = true;
  return r;
}

HttpResponse RequestProcessor::handle(const HttpRequest& request) {
  if (auto refused = admit(request)) return *refused;
  if (request.method == "POST" && request.body.size() > max_body_) return body_too_large(request);
  return respond(request);
}

HttpResponse RequestProcessor::respond(const HttpRequest& request) {
  const std::string_view path = path_of(request.target);
  if (path == "/") {
    if (request.method == "POST") return post(request);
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
  return plain(405, "405: Method Not Allowed");
}

HttpResponse RequestProcessor::post(const HttpRequest& request) {
  json::Value body;
  try {
    body = json::from_json(request.body);
  } catch (const std::exception&) {
    return json_reply(200, error_body(PARSE_ERROR, "Parse error"), request);
  }
  if (!body.is_array()) return json_reply(200, element(body, request), request);

  const json::Array& batch = body.as_array();
  if (batch.size() > static_cast<std::size_t>(MAX_BATCH)) {
    return json_reply(400,
                      error_body(INVALID_REQUEST,
                                 "Batch too large: max " + std::to_string(MAX_BATCH) + " requests"),
                      request);
  }
  // The request itself paid for the first element.
  for (std::size_t i = 1; i < batch.size(); ++i) {
    if (!limiter_.is_allowed(request.client)) {
      return json_reply(429, error_body(RATE_LIMIT_CODE, "Rate limit exceeded (batch)"), request);
    }
  }
  json::Array replies;
  replies.reserve(batch.size());
  for (const auto& e : batch) replies.push_back(element(e, request));
  return json_reply(200, replies, request);
}

json::Value RequestProcessor::element(const json::Value& e, const HttpRequest& request) {
  if (!e.is_object()) return error_body(INVALID_REQUEST, "Invalid request");
  JSONRPCRequest req = JSONRPCRequest::from_dict(e.as_object());
  CallOutcome out = call(req.method, req.params, request.headers, request.client);
  if (out.ok()) return JSONRPCResponse::success(std::move(req.id), std::move(out.result)).to_dict();
  JSONRPCError err = out.error();
  return JSONRPCResponse::failure(std::move(req.id), err.code, std::move(err.message)).to_dict();
}

HttpResponse RequestProcessor::health() const {
  json::Object o{{"status", "ok"}, {"chain", std::string(kChainName)}};
  if (chain_height_) {
    try {
      o.set("block_height", chain_height_());
    } catch (const std::exception& e) {
      logger().debug(std::string("health_check: could not read block height: ") +
                     utils::log_text(e.what()));
    }
  }
  HttpResponse r;
  r.content_type = std::string(kJsonType);
  r.body = json::to_json_compact(o, true);
  return r;
}

HttpResponse RequestProcessor::metrics(const HttpRequest& request) const {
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
    logger().error(std::string("metrics_endpoint_failed: ") + utils::log_text(e.what()));
    HttpResponse r = plain(500, "# error collecting metrics\n");
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
}

}  // namespace tessaron::rpc
