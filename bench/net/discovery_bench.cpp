// Selection over a full book beside its floor, and TLS links beside plain:
//   get_peers_to_connect over 2,000 entries vs a bare stable sort of their
//   keys ("ratio", goal <= 2); 1,000 frames of 64 KiB echoed over wss vs ws
//   on loopback (compare bytes_per_second, goal wss >= 0.6x ws).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <unistd.h>

#include "net/discovery.h"
#include "net/tls.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

struct QuietLogs {
  QuietLogs() {
    utils::get_logger("bench");
    utils::set_level(utils::LogLevel::CRITICAL);
  }
} quiet;

void BM_Selection2000_vs_StableSort(benchmark::State& state) {
  utils::ManualClock clock(1750000000.0, 1000.0);
  asio::io_context io;
  net::PeerManager table(125, clock);
  net::DiscoverySettings s;
  s.max_urls_per_message = 100000;
  net::PeerDiscovery d(io.get_executor(), table, std::vector<std::string>{"ws://127.0.0.1:1/ws"},
                       "local", std::nullopt, s, clock);
  std::vector<std::string> urls;
  for (int i = 0; i < 2000; ++i) {
    urls.push_back("ws://10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                   ":9000/ws");
  }
  d.add_known_addresses(urls);
  for (int i = 0; i < 2000; i += 3) d.on_connect_success(urls[i]);
  using C = std::chrono::steady_clock;
  double floor_s = 0.0, subject_s = 0.0;
  for (auto _ : state) {
    // The floor: the same keys of every entry, stably sorted.
    std::vector<std::tuple<bool, double, double, std::size_t>> keys;
    keys.reserve(2001);
    std::size_t pos = 0;
    for (const auto& u : d.known_addresses()) {
      const auto* a = d.find(u);
      keys.emplace_back(a->source != "bootstrap", -a->score(), a->last_attempt, pos++);
    }
    const auto t0 = C::now();
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
      if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
      if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) < std::get<1>(y);
      return std::get<2>(x) < std::get<2>(y);
    });
    benchmark::DoNotOptimize(keys);
    const auto t1 = C::now();
    auto picked = d.get_peers_to_connect(1);
    benchmark::DoNotOptimize(picked);
    const auto t2 = C::now();
    clock.advance(400.0);  // every entry may be retried again
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    subject_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = subject_s / floor_s;
}

constexpr int kFrames = 1000;
constexpr std::size_t kFrameBytes = 64 * 1024;

// An echo server and client over one link; the client sends kFrames and
// reads each echo back.
template <class Stream>
void echo(benchmark::State& state, ssl::context* server_ctx, ssl::context* client_ctx) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string frame(kFrameBytes, 'x');
  auto make = [&](tcp::socket s, ssl::context* ctx) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      (void)ctx;
      return std::make_shared<websocket::stream<Stream>>(std::move(s));
    } else {
      return std::make_shared<websocket::stream<Stream>>(std::move(s), *ctx);
    }
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(kTok);
    auto ws = make(std::move(sock), server_ctx);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTok);
    }
    co_await ws->async_accept(kTok);
    beast::flat_buffer b;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(b, kTok);
      if (rec) co_return;
      co_await ws->async_write(b.data(), kTok);
      b.consume(n);
    }
  }, asio::detached);
  std::shared_ptr<websocket::stream<Stream>> client;
  bool ready = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    co_await sock.async_connect(acceptor.local_endpoint(), kTok);
    client = make(std::move(sock), client_ctx);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await client->next_layer().async_handshake(ssl::stream_base::client, kTok);
    }
    co_await client->async_handshake("127.0.0.1", "/ws", kTok);
    ready = true;
  }, asio::detached);
  while (!ready) io.run_one();
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      beast::flat_buffer b;
      for (int i = 0; i < kFrames; ++i) {
        co_await client->async_write(asio::buffer(frame), kTok);
        co_await client->async_read(b, kTok);
        b.consume(b.size());
      }
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames * kFrameBytes * 2);
}

void BM_Echo64KiB_Ws(benchmark::State& state) {
  echo<beast::tcp_stream>(state, nullptr, nullptr);
}

void BM_Echo64KiB_Wss(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaron_bench_tls_" + std::to_string(::getpid()));
  auto server_ctx = net::create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  auto client_ctx = net::create_client_ssl_context(std::nullopt, false);
  echo<beast::ssl_stream<beast::tcp_stream>>(state, server_ctx.get(), client_ctx.get());
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Selection2000_vs_StableSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo64KiB_Ws)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Echo64KiB_Wss)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
