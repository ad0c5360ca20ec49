#pragma once

// Coroutine helpers for tests that run servers and raw clients on one
// io_context over 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "net/message.h"

namespace tessaron::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Runs the coroutine to its end (or fails the test after `seconds`) and
// rethrows what it threw.
template <class F>
void run_async(asio::io_context& io, F make, double seconds = 30.0) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  if (!done) {
    ADD_FAILURE() << "test coroutine timed out";
    return;
  }
  if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(seconds)));
  co_await t.async_wait(kTok);
}

// Polls until pred() holds or the time is up; answers pred().
template <class P>
asio::awaitable<bool> eventually(P pred, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred() && std::chrono::steady_clock::now() < end) co_await sleep_for(0.01);
  co_return pred();
}

// A WebSocket client that sends whatever it is told.
class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : ws_(ex) {}

  asio::awaitable<bool> open(std::uint16_t port) {
    auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTok);
    if (ec) co_return false;
    ws_.read_message_max(64 * 1024 * 1024);
    auto [hec] = co_await ws_.async_handshake("127.0.0.1", "/ws", kTok);
    co_return !hec;
  }
  asio::awaitable<bool> send(std::string text) {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTok);
    (void)n;
    co_return !ec;
  }
  // The next text frame; nothing when the link closed (closed()) or the time
  // ran out (timed_out()).
  asio::awaitable<std::optional<std::string>> read(double timeout = 5.0) {
    asio::steady_timer t(ws_.get_executor());
    t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(timeout)));
    auto fired = std::make_shared<bool>(false);
    t.async_wait([this, fired](const beast::error_code& ec) {
      if (ec) return;
      *fired = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().cancel(ignored);
    });
    beast::flat_buffer b;
    auto [ec, n] = co_await ws_.async_read(b, kTok);
    (void)n;
    t.cancel();
    if (ec) {
      timed_out_ = *fired;
      closed_ = !*fired;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(b.data());
  }
  // Reads until the link closes; true when it did within the time.
  asio::awaitable<bool> wait_closed(double timeout = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < end) {
      const double left =
          std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      auto frame = co_await read(left);
      if (!frame) co_return closed_;
    }
    co_return false;
  }
  // HELLO as our own node would send it, then its answer.
  asio::awaitable<std::optional<NetworkMessage>> handshake(const std::string& id,
                                                           std::int64_t chain_id = 420420) {
    co_await send(make_hello(id, chain_id, 0, "", 1, 0).serialize());
    auto reply = co_await read();
    if (!reply) co_return std::nullopt;
    co_return NetworkMessage::deserialize(*reply);
  }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// One HTTP request on its own connection; (status, body).
inline asio::awaitable<std::pair<unsigned, std::string>> http_request(std::uint16_t port,
                                                                      http::verb verb,
                                                                      std::string target,
                                                                      std::string body = {}) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       kTok);
  if (ec) co_return std::pair<unsigned, std::string>{0, ec.message()};
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-Test", "yes");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(s, req, kTok);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  auto [rec, n] = co_await http::async_read(s, b, res, kTok);
  (void)n;
  if (rec) co_return std::pair<unsigned, std::string>{0, rec.message()};
  co_return std::pair<unsigned, std::string>{res.result_int(), res.body()};
}

}  // namespace tessaron::net::testing
