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

// A WebSocket client that sends whatever it is told. Its coroutines are
// compiled once, in net_test_util.cpp, not in every test file.
class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : ws_(ex) {}

  asio::awaitable<bool> open(std::uint16_t port);
  asio::awaitable<bool> send(std::string text);
  // The next text frame; nothing when the link closed (closed()) or the time
  // ran out (timed_out()).
  asio::awaitable<std::optional<std::string>> read(double timeout = 5.0);
  // Reads until the link closes; true when it did within the time.
  asio::awaitable<bool> wait_closed(double timeout = 5.0);
  // HELLO as our own node would send it, then its answer.
  asio::awaitable<std::optional<NetworkMessage>> handshake(const std::string& id,
                                                           std::int64_t chain_id = 420420);
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// One HTTP request on its own connection; (status, body).
asio::awaitable<std::pair<unsigned, std::string>> http_request(std::uint16_t port, http::verb verb,
                                                               std::string target,
                                                               std::string body = {});

}  // namespace tessaron::net::testing
