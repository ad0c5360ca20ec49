// Selection over a full book beside its floor, and TLS links beside plain:
//   get_peers_to_connect over 2,000 entries vs a bare stable sort of their
//   keys ("ratio", goal <= 2); 1,000 frames of 64 KiB echoed over wss vs ws
//   on loopback ("ratio" of throughputs, goal >= 0.6).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "net/any_stream.h"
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
// With this token co_await yields a tuple led by the error code and does not throw, so a closed
// link ends a read loop by a plain co_return.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The constructor runs during static initialization, ahead of the benchmarks. The logger is
// fetched first because the first fetch sets a level of its own.
struct QuietLogs {
  QuietLogs() {
    utils::get_logger("bench");
    utils::set_level(utils::LogLevel::CRITICAL);
  }
} quiet;

void BM_Selection2000_vs_StableSort(benchmark::State& state) {
  // A hand-moved clock: retry delays pass only through the advance() at the end of each iteration,
  // so no round has to wait.
  utils::ManualClock clock(1750000000.0, 1000.0);
  asio::io_context io;
  net::PeerManager table(125, clock);
  net::DiscoverySettings s;
  // Set far above the 2,000 addresses that are handed over in a single call below.
  s.max_urls_per_message = 100000;
  net::PeerDiscovery d(io.get_executor(), table, std::vector<std::string>{"ws://127.0.0.1:1/ws"},
                       "local", std::nullopt, s, clock);
  std::vector<std::string> urls;
  for (int i = 0; i < 2000; ++i) {
    urls.push_back("ws://10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                   ":9000/ws");
  }
  d.add_known_addresses(urls);
  // Marks each third address as reached, 667 in all, so that the entries do not all share one
  // history.
  for (int i = 0; i < 2000; i += 3) d.on_connect_success(urls[i]);
  using C = std::chrono::steady_clock;
  double floor_s = 0.0, subject_s = 0.0;
  for (auto _ : state) {
    // The floor: the same keys of every entry, stably sorted.
    std::vector<std::tuple<bool, double, double, std::size_t>> keys;
    // The 2,000 added addresses plus the one bootstrap URL given to the constructor.
    keys.reserve(2001);
    std::size_t pos = 0;
    for (const auto& u : d.known_addresses()) {
      const auto* a = d.find(u);
      // Shaped for an ascending sort: false sorts before true, which puts bootstrap entries first,
      // and the negated score puts the higher score ahead. The keys are rebuilt each round because
      // scores and attempt times can change between rounds.
      keys.emplace_back(a->source != "bootstrap", -a->score(), a->last_attempt, pos++);
    }
    const auto t0 = C::now();
    // Leaves out the position in the fourth field: entries that tie on the first three keep the
    // book's order because the sort is stable.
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

// An echo server and client over one link on loopback; run() sends kFrames
// and reads each echo back, answering the wall time it took. The link is the
// P2P server's own: TLS with contexts, plain TCP without.
class Echo {
 public:
  // Port 0 lets the system pick a free port, which open() then reads back from the acceptor. The
  // constructor returns only once the client's handshake is through, so run() never times the
  // set-up.
  Echo(asio::io_context& io, ssl::context* server_ctx, ssl::context* client_ctx)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(server_ctx), asio::detached);
    bool ready = false;
    asio::co_spawn(io, open(client_ctx, ready), asio::detached);
    while (!ready) io.run_one();
  }

  // One thread drives both ends here. The coroutine holds a reference to the local flag, which is
  // valid because this function does not return before the flag is set.
  double run() {
    bool done = false;
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io_, send_all(done), asio::detached);
    while (!done) io_.run_one();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  using Ws = websocket::stream<net::AnyStream>;
  static std::shared_ptr<Ws> make(tcp::socket s, ssl::context* ctx) {
    s.set_option(tcp::no_delay(true));  // as the P2P server's links
    if (ctx == nullptr) return std::make_shared<Ws>(std::move(s));
    return std::make_shared<Ws>(std::move(s), *ctx);
  }
  asio::awaitable<void> serve(ssl::context* ctx) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTok);
    if (ec) co_return;
    auto ws = make(std::move(sock), ctx);
    if (ctx != nullptr) {
      // TLS has to be up before the WebSocket accept, since the upgrade request travels inside it.
      // The client keeps the same order in open().
      co_await ws->next_layer().async_tls_handshake(ssl::stream_base::server, kTok);
    }
    co_await ws->async_accept(kTok);
    beast::flat_buffer b;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(b, kTok);
      if (rec) co_return;
      co_await ws->async_write(b.data(), kTok);
      // async_read appends to the buffer, so without this the next echo would carry the earlier
      // frames as well.
      b.consume(n);
    }
  }
  asio::awaitable<void> open(ssl::context* ctx, bool& ready) {
    tcp::socket sock(io_);
    co_await sock.async_connect(acceptor_.local_endpoint(), kTok);
    client_ = make(std::move(sock), ctx);
    if (ctx != nullptr) {
      co_await client_->next_layer().async_tls_handshake(ssl::stream_base::client, kTok);
    }
    co_await client_->async_handshake("127.0.0.1", "/ws", kTok);
    ready = true;
  }
  // Keeps one frame in flight: the next is sent only after the echo of the last has arrived. The
  // time is therefore that of 1,000 round trips in a row, not of a filled pipe.
  asio::awaitable<void> send_all(bool& done) {
    beast::flat_buffer b;
    for (int i = 0; i < kFrames; ++i) {
      co_await client_->async_write(asio::buffer(frame_), kTok);
      co_await client_->async_read(b, kTok);
      b.consume(b.size());
    }
    done = true;
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Ws> client_;
  const std::string frame_ = std::string(kFrameBytes, 'x');
};

// Both links in one run: "ratio" is wss throughput over ws (goal >= 0.6).
void BM_Echo64KiB_WssVsWs(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's directory, which is removed
  // at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tessaron_bench_tls_" + std::to_string(::getpid()));
  auto server_ctx =
      net::create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  auto client_ctx = net::create_client_ssl_context(std::nullopt, false);
  asio::io_context io;
  // Both links live on one io_context, but only one carries frames at a time; the other merely has
  // a read pending.
  Echo ws(io, nullptr, nullptr);
  Echo wss(io, server_ctx.get(), client_ctx.get());
  double ws_s = 0.0, wss_s = 0.0;
  for (auto _ : state) {
    ws_s += ws.run();
    wss_s += wss.run();
  }
  // The factor 2 counts both directions: 1,000 frames of 64 KiB there and back make 125 MiB per
  // iteration.
  const double bytes = static_cast<double>(state.iterations()) * kFrames * kFrameBytes * 2;
  state.counters["ws_MiB_per_s"] = bytes / ws_s / (1024.0 * 1024.0);
  state.counters["wss_MiB_per_s"] = bytes / wss_s / (1024.0 * 1024.0);
  // Both links move the same bytes, so the ratio of throughputs reduces to the inverse ratio of
  // times: 0.5 s for ws and 0.8 s for wss give 0.625.
  state.counters["ratio"] = ws_s / wss_s;
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Selection2000_vs_StableSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo64KiB_WssVsWs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
