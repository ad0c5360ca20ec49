/*
 * Gives tests a WebSocket client and a one-shot HTTP client whose coroutines report I/O errors
 * through return values instead of exceptions. RawClient needs a successful open() first;
 * handshake() and wait_closed() are then built on read(). A failed read() also sets the flags that
 * tell a closed link from a timeout.
 */
#include "net_test_util.h"

#include <memory>
#include <utility>

namespace tessaron::net::testing {

asio::awaitable<bool> RawClient::open(std::uint16_t port) {
  auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTok);
  if (ec) co_return false;
  ws_.read_message_max(64 * 1024 * 1024);
  auto [hec] = co_await ws_.async_handshake("127.0.0.1", "/ws", kTok);
  co_return !hec;
}

// text is taken by value so that it lives in the coroutine frame until the write pointing into it
// completes.
asio::awaitable<bool> RawClient::send(std::string text) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTok);
  (void)n;
  co_return !ec;
}

// Races a timer against the frame: the timer cancels the socket, the pending read fails, and fired
// then tells a timeout from a closed link. fired is shared because the cancelled timer's handler
// can run after this coroutine has ended.
asio::awaitable<std::optional<std::string>> RawClient::read(double timeout) {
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

// The deadline covers the whole call: with 5 s and a frame after 2 s, the next read gets 3 s.
// Frames are discarded, and a timeout gives false because read() then leaves closed_ false.
asio::awaitable<bool> RawClient::wait_closed(double timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < end) {
    const double left =
        std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    auto frame = co_await read(left);
    if (!frame) co_return closed_;
  }
  co_return false;
}

asio::awaitable<std::optional<NetworkMessage>> RawClient::handshake(const std::string& id,
                                                                    std::int64_t chain_id) {
  co_await send(make_hello(id, chain_id, 0, "", 1, 0).serialize());
  auto reply = co_await read();
  if (!reply) co_return std::nullopt;
  co_return NetworkMessage::deserialize(*reply);
}

// Status 0, which no HTTP response carries, marks a failed connect or read; the body then holds
// the error text.
asio::awaitable<std::pair<unsigned, std::string>> http_request(std::uint16_t port, http::verb verb,
                                                               std::string target,
                                                               std::string body) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  auto [ec] =
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTok);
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
