// JSON-RPC server throughput beside floors measured in the same run:
//  - a cheap method over 8 keep-alive connections vs a bare Beast echo server
//    over 8 connections of its own ("ratio" = server rate / echo rate, goal >= 0.7);
//  - a batch of 20 vs 20 single requests on one connection ("ratio" = batch
//    calls/s over single calls/s, goal >= 3);
//  - the limiter's is_allowed for an address at its daily limit vs a fresh one
//    ("ratio" = time at the limit / time fresh, goal <= 1.2).
// Rounds of the two sides alternate, so load on the machine hits both alike.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rate_limiter.h"
#include "rpc/server.h"
#include "utils/logging.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rpc = tessaron::rpc;
namespace json = tessaron::utils::json;
namespace utils = tessaron::utils;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";

// Reads requests and writes their bodies back, nothing else.
asio::awaitable<void> echo_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(req.body());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> echo_listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

class Connection {
 public:
  explicit Connection(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  std::size_t post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    if (res.result_int() != 200)
      throw std::runtime_error("status " + std::to_string(res.result_int()));
    return res.body().size();
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Both servers, each on a loop and thread of its own, as in a node.
struct Servers {
  Servers() : rpc_work(asio::make_work_guard(rpc_io)), echo_work(asio::make_work_guard(echo_io)) {
    utils::package_logger().set_level(utils::LogLevel::WARNING);
    rpc::RPCServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.network_type = "local";  // relaxed limits: the benchmark is one address
    o.access.admin_api_key = "bench";
    rpc::ServerServices s;
    s.make_methods = [](rpc::RPCAccessControl&) {
      auto t = std::make_unique<rpc::FunctionTable>();
      t->add("eth_chainId", [](const json::Array&) { return json::Value("0x66a44"); });
      return std::unique_ptr<rpc::MethodTable>(std::move(t));
    };
    s.clock = &clock;
    server = std::make_unique<rpc::RPCServer>(rpc_io, o, std::move(s));
    server->start();
    echo_acceptor.open(tcp::v4());
    echo_acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    echo_acceptor.listen();
    asio::co_spawn(echo_io, echo_listen(echo_acceptor), asio::detached);
    rpc_thread = std::thread([this] { rpc_io.run(); });
    echo_thread = std::thread([this] { echo_io.run(); });
  }
  ~Servers() {
    asio::co_spawn(rpc_io, server->stop(), asio::use_future).wait();
    asio::post(echo_io, [this] { echo_acceptor.close(); });
    rpc_work.reset();
    echo_work.reset();
    rpc_io.stop();
    echo_io.stop();
    rpc_thread.join();
    echo_thread.join();
  }
  std::uint16_t rpc_port() const { return server->port(); }
  // Moves the server's clock on, so rounds stay under the relaxed limits
  // (10,000 a second, 50,000 a minute).
  void next_round() { clock.advance(10.0); }

  utils::ManualClock clock;
  std::uint16_t echo_port() const { return echo_acceptor.local_endpoint().port(); }

  asio::io_context rpc_io, echo_io;
  asio::executor_work_guard<asio::io_context::executor_type> rpc_work, echo_work;
  std::unique_ptr<rpc::RPCServer> server;
  tcp::acceptor echo_acceptor{echo_io};
  std::thread rpc_thread, echo_thread;
};

// Seconds for every connection to make `per_connection` requests at once.
double round(std::vector<std::unique_ptr<Connection>>& conns, int per_connection,
             const std::string& body) {
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    threads.emplace_back([&c, per_connection, &body] {
      for (int i = 0; i < per_connection; ++i) c->post(body);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_CheapMethodVsBareEcho(benchmark::State& state) {
  Servers servers;
  std::vector<std::unique_ptr<Connection>> to_rpc, to_echo;
  for (int i = 0; i < kConnections; ++i) {
    to_rpc.push_back(std::make_unique<Connection>(servers.rpc_port()));
    to_echo.push_back(std::make_unique<Connection>(servers.echo_port()));
  }
  constexpr int kPer = 250;
  servers.next_round();
  round(to_rpc, 20, kCall);  // warm up both
  round(to_echo, 20, kCall);
  double rpc_s = 0, echo_s = 0;
  std::int64_t requests = 0;
  for (auto _ : state) {
    servers.next_round();
    echo_s += round(to_echo, kPer, kCall);
    rpc_s += round(to_rpc, kPer, kCall);
    requests += kConnections * kPer;
  }
  state.counters["rpc_per_s"] = static_cast<double>(requests) / rpc_s;
  state.counters["echo_per_s"] = static_cast<double>(requests) / echo_s;
  state.counters["ratio"] = echo_s / rpc_s;
}
BENCHMARK(BM_CheapMethodVsBareEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchOf20VsSingles(benchmark::State& state) {
  Servers servers;
  Connection c(servers.rpc_port());
  std::string batch = "[";
  for (int i = 0; i < 20; ++i) batch += (i ? "," : "") + kCall;
  batch += "]";
  constexpr int kRounds = 50;
  double batch_s = 0, single_s = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    servers.next_round();
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < 20; ++i) c.post(kCall);
    }
    auto t1 = Clock::now();
    for (int r = 0; r < kRounds; ++r) c.post(batch);
    auto t2 = Clock::now();
    single_s += std::chrono::duration<double>(t1 - t0).count();
    batch_s += std::chrono::duration<double>(t2 - t1).count();
    calls += kRounds * 20;
  }
  state.counters["single_calls_per_s"] = static_cast<double>(calls) / single_s;
  state.counters["batch_calls_per_s"] = static_cast<double>(calls) / batch_s;
  state.counters["ratio"] = single_s / batch_s;
}
BENCHMARK(BM_BatchOf20VsSingles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IsAllowedAtDailyLimitVsFresh(benchmark::State& state) {
  utils::get_logger("rpc").set_level(utils::LogLevel::ERROR);
  // Strict limits with bans off, so the address at its limit stays refused by
  // the daily check instead of being banned (a ban is cheaper still).
  const rpc::RateLimiterOptions opts{.ban_enabled = false};
  utils::ManualClock limit_clock, fresh_clock;
  rpc::RateLimiter at_limit(opts, limit_clock), fresh(opts, fresh_clock);
  // 50,000 admissions spread over 20 hours: the burst and sustained windows
  // stay quiet, the daily one is full.
  for (int i = 0; i < 50000; ++i) {
    if (!at_limit.is_allowed("10.0.0.1")) state.SkipWithError("set-up refused");
    limit_clock.advance(1.44);
  }
  if (at_limit.is_allowed("10.0.0.1")) state.SkipWithError("not at the daily limit");
  constexpr int kBlock = 256;
  double limit_s = 0, fresh_s = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(at_limit.is_allowed("10.0.0.1"));
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      fresh_clock.advance(0.125);  // 8 per second stays under every limit
      benchmark::DoNotOptimize(fresh.is_allowed("10.0.0.2"));
    }
    auto t2 = Clock::now();
    limit_s += std::chrono::duration<double>(t1 - t0).count();
    fresh_s += std::chrono::duration<double>(t2 - t1).count();
    calls += kBlock;
  }
  state.counters["at_limit_ns"] = limit_s / static_cast<double>(calls) * 1e9;
  state.counters["fresh_ns"] = fresh_s / static_cast<double>(calls) * 1e9;
  state.counters["ratio"] = limit_s / fresh_s;
}
BENCHMARK(BM_IsAllowedAtDailyLimitVsFresh);

}  // namespace
