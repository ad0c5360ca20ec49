/*
 * Lets tests talk to a real server over a real socket within one process. TestServer builds the
 * server, starts it and then runs its loop on a second thread; the test thread uses Client, whose
 * calls block. Server state that the loop changes is read through on_loop, which runs a function
 * on the loop and hands back its result. Clock and metrics belong to TestServer, and the server
 * holds pointers to them.
 */
#pragma once

// A JSON-RPC server on 127.0.0.1 with a port chosen by the system, its loop on
// a thread of its own, a test method table and a manual clock; and a Beast
// client that keeps its connection alive and sends lower-case header names.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/metrics.h"
#include "rpc/server.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::rpc::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr char kAdminKey[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::unique_ptr<MethodTable> test_methods() {
  auto t = std::make_unique<FunctionTable>();
  t->add("eth_chainId", [](const json::Array&) { return json::Value("0x66a44"); });
  t->add("echo", [](const json::Array& p) { return json::Value(p); });
  t->add("null_result", [](const json::Array&) { return json::Value(); });
  t->add("first_param", [](const json::Array& p) { return p.at(0); });
  // The return type must be spelled out: a body that only throws would be deduced as void.
  t->add("key_error", [](const json::Array&) -> json::Value {
    throw std::out_of_range("secret internal detail 'x'");
  });
  t->add("unicode", [](const json::Array&) { return json::Value("caf\xc3\xa9"); });
  // Too large for 64 bits, so it has to be carried and written as a big integer.
  t->add("big", [](const json::Array&) {
    return json::Value(utils::BigInt("1000000000000000000000000000000"));
  });
  // Names come from the access control lists themselves, so a newly guarded method gets a stub
  // here without further edits.
  for (auto name : RPCAccessControl::admin_methods())
    t->add(std::string(name), [](const json::Array&) { return json::Value("admin done"); });
  for (auto name : RPCAccessControl::authenticated_methods())
    t->add(std::string(name), [](const json::Array&) { return json::Value("auth done"); });
  return t;
}

inline RPCServerOptions test_options() {
  RPCServerOptions o;
  o.host = "127.0.0.1";
  // Zero lets the system pick a free port; TestServer::port() tells which one.
  o.port = 0;
  o.access.admin_api_key = std::string(kAdminKey);
  o.stress_test = false;  // whatever the environment says
  return o;
}

class TestServer {
 public:
  explicit TestServer(RPCServerOptions options = test_options(),
                      std::function<std::int64_t()> height = {})
      : work_(asio::make_work_guard(io_)) {
    registry_.gauge("test_gauge", "A test gauge").set(42);
    ServerServices s;
    s.make_methods = [](RPCAccessControl&) { return test_methods(); };
    s.chain_height = std::move(height);
    s.metrics = &registry_;
    s.clock = &clock_;
    server_ = std::make_unique<RPCServer>(io_, std::move(options), std::move(s));
    // Started before the loop thread exists, so nothing else is using the server yet.
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // stop() is a coroutine and needs the loop still running, so it goes first. The wait ends
    // after ten seconds at the latest, and the future is not read, so an error from stop() is not
    // rethrown here. The join must come before the members go, since the thread uses io_ and
    // destroying a joinable std::thread ends the program.
    asio::co_spawn(io_, server_->stop(), asio::use_future).wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  utils::ManualClock& clock() { return clock_; }
  // Runs fn on the server's loop and waits for its result.
  template <class F>
  auto on_loop(F fn) {
    // The task passes back the result or the exception of fn. Never call this from the loop's own
    // thread: it would wait for work that only it can run.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  std::size_t connections() {
    return on_loop([this] { return server_->connections(); });
  }
  RPCServer& server() { return *server_; }

 private:
  // Declaration order is part of the design: clock, registry and io_ come before server_, which
  // uses them, and so are destroyed after it.
  utils::ManualClock clock_;
  monitoring::MetricsRegistry registry_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<RPCServer> server_;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keep_alive = false;

  // Returns the first match, ignoring case. An absent field and an empty one both give an empty
  // string.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (iequals(n, name)) return v;
    }
    return {};
  }
  json::Value json() const { return json::from_json(body); }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  Reply send(http::verb verb, const std::string& target, const std::string& body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set("host", "127.0.0.1");
    if (verb == http::verb::post) req.set("content-type", "application/json");
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Sets Content-Length from the body, so the body must be in place before this call.
    req.prepare_payload();
    http::write(stream_, req);
    return read();
  }
  Reply post(const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send(http::verb::post, "/", body, headers);
  }
  Reply get(const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send(http::verb::get, target, {}, headers);
  }
  Reply read() {
    http::response_parser<http::string_body> parser;
    // Raised above Beast's default limit so that large replies can be read whole.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream_, buffer_, parser);
    const auto& res = parser.get();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = res.body();
    r.keep_alive = res.keep_alive();
    return r;
  }
  // True when the server closes the connection within `wait`.
  bool closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd p{stream_.socket().native_handle(), POLLIN, 0};
    // A timeout or a poll error counts as not closed. Peeking leaves the data in place: 0 bytes
    // means the server closed, a reset counts too, but a waiting reply byte gives false, so read
    // pending replies first.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(p.fd, &c, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  beast::tcp_stream& stream() { return stream_; }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  // Kept between reads, because one read may take in bytes of the next reply.
  beast::flat_buffer buffer_;
};

}  // namespace tessaron::rpc::test
