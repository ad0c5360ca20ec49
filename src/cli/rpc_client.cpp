/*
 * Sends one JSON body to a node over plain HTTP and sorts the answer into accepted, refused or
 * unreachable. post_json looks blocking to its caller but runs a chain of asynchronous steps
 * (resolve, connect, write, read) on an io_context of its own, so that one deadline can stop any
 * of them. URL and network failures come back in HttpReply::error with reached left false;
 * read_submit_reply then interprets the reply without touching the network.
 */
#include "cli/rpc_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <stdexcept>

#include "utils/json.h"

namespace tessaron::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

std::optional<Target> parse_target(const std::string& url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "not a URL";
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "http") {
    error = "only http:// is supported";
    return std::nullopt;
  }
  Target t;
  t.host = std::string(u.encoded_host());
  // The encoded form of an IPv6 host keeps its brackets, "[::1]", which the resolver would not
  // take as an address; this gives "::1".
  if (u.host_type() == boost::urls::host_type::ipv6) t.host = u.host_ipv6_address().to_string();
  if (t.host.empty()) {
    error = "no host";
    return std::nullopt;
  }
  t.port = u.has_port() ? std::string(u.port()) : std::string("80");
  // Path and query stay percent-encoded, as they go into the request line unchanged. A fragment is
  // left out.
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

class HttpTransport final : public RpcTransport {
 public:
  HttpTransport(std::chrono::milliseconds deadline, std::size_t max_reply)
      : deadline_(deadline), max_reply_(max_reply) {}

  HttpReply post_json(const std::string& url, const std::string& body) override {
    HttpReply reply;
    std::optional<Target> target = parse_target(url, reply.error);
    if (!target) return reply;

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    // One deadline for the whole exchange: name lookup, connect, write, read.
    const auto until = std::chrono::steady_clock::now() + deadline_;
    // The stream's own expiry covers connect, write and read but not the name lookup, so a
    // separate timer has to cancel the resolver.
    asio::steady_timer timer(io, until);
    bool expired = false;
    timer.async_wait([&](const boost::system::error_code& ec) {
      // An error here means finish cancelled the timer, so nothing has expired.
      if (ec) return;
      expired = true;
      resolver.cancel();
      stream.cancel();
    });
    stream.expires_at(until);

    http::request<http::string_body> req{http::verb::post, target->path, 11};
    req.set(http::field::host, target->host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, "tessaron-cli");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A longer body ends the read with an error, which is reported as not reached and never as a
    // shortened reply.
    parser.body_limit(max_reply_);
    parser.header_limit(64 * 1024);
    boost::system::error_code result;

    auto finish = [&](const boost::system::error_code& ec) {
      result = ec;
      // Without this, io.run would wait for the pending timer, and a reply after 20 ms would still
      // take the full deadline.
      timer.cancel();
    };
    // The handlers capture locals by reference. That holds because io.run returns only when no
    // handler is left to run.
    resolver.async_resolve(
        target->host, target->port,
        [&](const boost::system::error_code& ec, const tcp::resolver::results_type& endpoints) {
          if (ec) return finish(ec);
          stream.async_connect(endpoints, [&](const boost::system::error_code& ec2,
                                              const tcp::endpoint&) {
            if (ec2) return finish(ec2);
            http::async_write(stream, req, [&](const boost::system::error_code& ec3, std::size_t) {
              if (ec3) return finish(ec3);
              http::async_read(
                  stream, buffer, parser,
                  [&](const boost::system::error_code& ec4, std::size_t) { finish(ec4); });
            });
          });
        });
    io.run();
    boost::system::error_code ignored;
    // The connection may never have been made, so an error here says nothing about the exchange.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    // Checked before result: a cancelled step reports only that it was aborted, which would hide
    // the time-out. Either the timer or the stream's expiry may come first.
    if (expired || result == beast::error::timeout) {
      reply.error = "timed out";
      return reply;
    }
    if (result) {
      reply.error = result.message();
      return reply;
    }
    reply.reached = true;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = std::move(parser.get().body());
    return reply;
  }

 private:
  std::chrono::milliseconds deadline_;
  std::size_t max_reply_;
};

}  // namespace

SubmitOutcome read_submit_reply(const HttpReply& reply) {
  namespace json = utils::json;
  SubmitOutcome o;
  if (!reply.reached) {
    o.detail = reply.error;
    return o;
  }
  // The body is not looked at in this case, even if it holds a JSON-RPC error; detail reads like
  // "HTTP status 503".
  if (reply.status < 200 || reply.status >= 300) {
    o.detail = "HTTP status " + std::to_string(reply.status);
    return o;
  }
  json::Value answer;
  try {
    answer = json::from_json(reply.body, kMaxReplyBytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The node's reply is not JSON: ") + e.what());
  }
  if (!answer.is_object()) throw std::runtime_error("The node's reply is not a JSON-RPC object");
  const json::Value* error = answer.as_object().find("error");
  // Both {"error": null} and an object without the key go on to the accepted branch.
  if (error != nullptr && !error->is_null()) {
    o.kind = SubmitOutcome::Kind::kRefused;
    o.detail = json::to_json(*error);
  } else {
    o.kind = SubmitOutcome::Kind::kAccepted;
  }
  return o;
}

std::unique_ptr<RpcTransport> make_http_transport(std::chrono::milliseconds deadline,
                                                  std::size_t max_reply) {
  return std::make_unique<HttpTransport>(deadline, max_reply);
}

}  // namespace tessaron::cli
