// Envelope and server costs beside their floors in the same run:
//   deserialize of a 1,000-transfer NEW_BLOCK vs a bare parse (goal <= 1.1x),
//   serialize vs a bare compact write (<= 1.1x), parse + handle_message of
//   NEW_TX vs a bare parse (<= 1.2x): "ratio" counters; a 1 MiB broadcast to 50
//   loopback peers vs 50 bare WebSocket writes (<= 1.25x): compare the times.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "net/server.h"
#include "paired.h"
#include "samples.h"
#include "utils/logging.h"

namespace {

using namespace tessaron;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace json = utils::json;
// Errors come back as the first tuple element and are not thrown, which lets the read loops end
// quietly when a link closes.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

json::Value thousand_transfer_block() {
  json::Array txs;
  for (int i = 0; i < 1000; ++i) txs.push_back(bench::sample_transaction(i));
  json::Object header{{"version", 1},
                      {"height", 12345},
                      {"timestamp", 1750000012.0},
                      {"previous_hash", bench::hex_of(1, 64)},
                      {"state_root", bench::hex_of(2, 64)},
                      {"hash", bench::hex_of(3, 64)}};
  return json::Object{{"header", std::move(header)}, {"transactions", std::move(txs)}};
}

// Built once on first use and shared, so the parse and the write benchmarks work on the same
// block.
const net::NetworkMessage& block_message() {
  static const net::NetworkMessage m =
      net::make_new_block("0123456789abcdef", thousand_transfer_block());
  return m;
}
const std::string& block_frame() {
  static const std::string s = block_message().serialize();
  return s;
}

using tessaron::bench::paired;

// Goal: ratio <= 1.1.
void BM_Deserialize_Block_vs_Parse(benchmark::State& state) {
  // The first function is the floor and the second the subject; both read the same frame, so the
  // difference is the work done beyond parsing.
  paired(
      state, 1, [] { benchmark::DoNotOptimize(json::from_json(block_frame())); },
      [] { benchmark::DoNotOptimize(net::NetworkMessage::deserialize(block_frame())); });
}
// Goal: ratio <= 1.1.
void BM_Serialize_Block_vs_CompactWrite(benchmark::State& state) {
  // The floor writes the payload alone, while serialize() writes the whole message, so the ratio
  // includes the cost of the envelope.
  const json::Value& payload = block_message().payload;
  paired(
      state, 1, [&] { benchmark::DoNotOptimize(json::to_json_compact(payload)); },
      [] { benchmark::DoNotOptimize(block_message().serialize()); });
}

// Distinct ids, so the duplicate cache lets each through.
const std::vector<std::string>& tx_frames() {
  // The 20,000 frames are made once, outside the measured functions, each from a sample
  // transaction with its own number.
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) {
      out.push_back(net::make_new_tx("feedfacefeedface", bench::sample_transaction(i)).serialize());
    }
    return out;
  }();
  return frames;
}

// Goal: ratio <= 1.2 (parse + handle_message with a no-op handler).
void BM_HandleTx_vs_Parse(benchmark::State& state) {
  const auto& frames = tx_frames();
  // The wall time stays at the moment of construction; only the monotonic part is moved, by the
  // subject below.
  utils::ManualClock clock(utils::system_clock().wall(), 1000.0);
  net::ProtocolHandler handler("0123456789abcdef", clock);
  handler.register_handler(net::MessageType::NEW_TX,
                           [](const net::NetworkMessage&) { return std::nullopt; });
  // The same id that tx_frames() puts in as the sender, so the handler knows the peer these
  // messages come from.
  handler.set_peer_active("feedfacefeedface", {});
  // Floor and subject each keep their own index, so both walk the same frames in the same order
  // however their calls are interleaved.
  std::size_t i = 0;
  std::size_t j = 0;
  bool all_handled = true;
  paired(
      state, 64,
      [&] {
        benchmark::DoNotOptimize(json::from_json(frames[i]));
        i = (i + 1) % frames.size();
      },
      [&] {
        // A fresh rate window often enough that the limit never bites.
        if (j % 500 == 0) clock.set_monotonic(clock.monotonic() + 61.0);
        auto m = net::NetworkMessage::deserialize(frames[j], clock);
        auto r = handler.handle_message(m);
        // Gathered into one flag and checked after the run, so that the measured function does no
        // error reporting.
        all_handled &= r.outcome == net::HandleOutcome::Handled;
        benchmark::DoNotOptimize(r);
        // After frame 19999 the ids begin to repeat. By then the clock has moved 40 times by 61
        // seconds, 2,440 in all, and all_handled would show a repeated frame that was not handled.
        j = (j + 1) % frames.size();
      });
  if (!all_handled) state.SkipWithError("message not handled");
}

// 50 WebSocket clients that count the frames they read.
struct Readers {
  explicit Readers(asio::io_context& io) : io(io) {}
  // Connects the clients one after another. With hello set each one also goes through the node
  // handshake that P2PServer expects; the bare servers take the stream right after the WebSocket
  // upgrade.
  asio::awaitable<void> open(std::uint16_t port, int n, bool hello) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(io);
      co_await beast::get_lowest_layer(*ws).async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), port), kTok);
      // Leaves ample room for the 1 MiB blob and the envelope around it.
      ws->read_message_max(16 * 1024 * 1024);
      co_await ws->async_handshake("127.0.0.1", "/ws", kTok);
      if (hello) {
        // Gives each client its own id of 16 hex digits: i = 9 becomes 000000000000000a.
        const std::string id = utils::strprintf("%016x", i + 1);
        const std::string text = net::make_hello(id, 420420, 0, "", 1, 0).serialize();
        co_await ws->async_write(asio::buffer(text), kTok);
        beast::flat_buffer b;
        // Takes the server's answer here so that it is not counted as a broadcast frame. The read
        // loop may start only afterwards, as a WebSocket stream allows one read at a time.
        co_await ws->async_read(b, kTok);
      }
      streams.push_back(ws);
      asio::co_spawn(io, read_loop(ws), asio::detached);
    }
  }
  // Holding the shared pointer by value keeps the stream alive for as long as its loop is
  // suspended in a read.
  asio::awaitable<void> read_loop(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(b, kTok);
      if (ec) co_return;
      b.consume(n);
      ++received;
    }
  }
  // The argument is a total since the start, not a number of further frames, so callers add kPeers
  // to the count they saw before sending.
  void run_until(std::size_t want) {
    while (received < want) io.run_one();
  }
  asio::io_context& io;
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> streams;
  std::size_t received = 0;
};

// Drives the io_context until the coroutine ends. The completion handler also runs when it ends by
// an exception, so the loop stops in that case too.
template <class F>
void run_now(asio::io_context& io, F make) {
  bool done = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

constexpr int kPeers = 50;

void BM_Broadcast_1MiB_50Peers(benchmark::State& state) {
  asio::io_context io;
  net::PeerManager table(125);
  net::ServerSettings s;
  s.host = "127.0.0.1";
  s.port = 0;
  // All 50 clients come from the one loopback address, so the limit per address has to admit them
  // all.
  s.max_pending_per_address = kPeers;
  net::P2PServer server(io.get_executor(), s, "0123456789abcdef", table);
  server.start();
  Readers readers(io);
  run_now(io, [&]() { return readers.open(server.port(), kPeers, true); });
  const json::Object payload{{"blob", std::string(1024 * 1024, 'x')}};
  for (auto _ : state) {
    // Noted before the send; the iteration ends when 50 more frames have been read across all
    // clients, so delivery is timed and not just queueing.
    const std::size_t before = readers.received;
    server.broadcast(net::make_new_tx(server.node_id(), payload));
    readers.run_until(before + kPeers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPeers * 1024 * 1024);
  // stop() is a coroutine and needs the loop to run, so it is driven to its end while the server
  // and the readers still exist.
  run_now(io, [&]() { return server.stop(); });
}

void BM_BareWrites_1MiB_50Peers(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> servers;
  // Only queued here: it accepts nothing until run_now() below drives the io_context, and then it
  // takes turns with the connecting clients.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kPeers; ++i) {
          auto [ec, sock] = co_await acceptor.async_accept(kTok);
          auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
          co_await ws->async_accept(kTok);
          servers.push_back(ws);
        }
      },
      asio::detached);
  Readers readers(io);
  // A client can finish its handshake before the accept loop has stored the matching stream, hence
  // the wait below until all 50 are in the list.
  run_now(io, [&]() { return readers.open(acceptor.local_endpoint().port(), kPeers, false); });
  while (servers.size() < kPeers) io.run_one();
  const net::NetworkMessage m =
      net::make_new_tx("0123456789abcdef", json::Object{{"blob", std::string(1024 * 1024, 'x')}});
  for (auto _ : state) {
    const std::size_t before = readers.received;
    // Serialized once per iteration and shared by all 50 writes. Each write handler holds the
    // pointer, since the buffer must outlive the asynchronous write that reads from it.
    const auto text = std::make_shared<std::string>(m.serialize());
    for (auto& ws : servers) {
      ws->async_write(asio::buffer(*text), [text](beast::error_code, std::size_t) {});
    }
    readers.run_until(before + kPeers);
  }
  // Counts the blob bytes alone, 50 MiB per iteration, by the same formula as the broadcast so
  // that the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPeers * 1024 * 1024);
}

struct QuietLogs {
  QuietLogs() {
    utils::get_logger("bench");
    utils::set_level(utils::LogLevel::CRITICAL);
  }
} quiet;

BENCHMARK(BM_Deserialize_Block_vs_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize_Block_vs_CompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleTx_vs_Parse)->Unit(benchmark::kMicrosecond);
// Judged by wall time, because waiting on the sockets is part of the cost and CPU time would leave
// it out.
BENCHMARK(BM_BareWrites_1MiB_50Peers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Broadcast_1MiB_50Peers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
