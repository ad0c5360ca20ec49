/*
 * Queues outgoing text and writes it from one coroutine, so send() returns at once and frames go
 * out in order. send() and the two closing calls change the shared queue and flags, then cancel a
 * timer on which the idle writer sleeps. close() cuts the socket immediately, while
 * close_after_flush() lets the writer empty the queue and perform the WebSocket close first.
 * Nothing here takes a lock, so callers and the writer must share one thread or strand.
 */
#pragma once

// A WebSocket peer link over any Beast stream (plain TCP or TLS): one writer
// task drains a bounded queue, so a peer that stops reading fills its own
// queue and stalls nobody else.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "net/link.h"
#include "utils/clock.h"

namespace tessaron::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct LinkLimits {
  std::size_t max_messages = 16;
  std::size_t max_bytes = 8 * 1024 * 1024;
  double write_timeout = 10.0;  // a write stuck longer makes sends fail
};

// The counter is shared by the links of every stream type and starts at 1. The atomic keeps ids
// distinct even when links are created on several threads.
inline std::uint64_t next_link_id() {
  static std::atomic<std::uint64_t> n{1};
  return n.fetch_add(1);
}

inline asio::steady_timer::duration seconds_to_duration(double s) {
  // Written as a negation so that NaN gives zero too. The one-year cap below keeps the cast to
  // integer ticks from overflowing, even for infinity.
  if (!(s > 0.0)) return asio::steady_timer::duration::zero();
  if (s > 86400.0 * 365) s = 86400.0 * 365;
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s));
}

// The link must be owned by a shared_ptr before start_writer(), which calls shared_from_this().
// The clock is held by reference and must outlive the link.
template <class Stream>
class WsLink final : public Link, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  using Ws = websocket::stream<Stream>;

  template <class... Args>
  WsLink(LinkLimits limits, const utils::Clock& clock, Args&&... stream_args)
      : ws_(std::forward<Args>(stream_args)...),
        signal_(ws_.get_executor()),
        limits_(limits),
        clock_(clock),
        id_(next_link_id()) {}

  Ws& ws() { return ws_; }

  // Frame limit, text frames, and the heartbeat: a ping after half the idle
  // time without traffic, the close after all of it.
  void configure(double handshake_timeout, double idle_timeout, std::size_t max_frame) {
    ws_.read_message_max(max_frame);
    ws_.text(true);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = seconds_to_duration(handshake_timeout);
    t.idle_timeout = seconds_to_duration(idle_timeout);
    t.keep_alive_pings = true;
    ws_.set_option(t);
  }

  void start_writer() {
    // A second writer would break Beast's rule of one outstanding write per stream, so repeated
    // calls do nothing.
    if (writer_started_) return;
    writer_started_ = true;
    asio::co_spawn(ws_.get_executor(), writer(this->shared_from_this()), asio::detached);
  }

  // False means the text was not queued. The message being written stays at the front until it
  // completes, so it counts towards both limits.
  bool send(SharedText text) override {
    if (closed_ || closing_ || !text) return false;
    if (writing_ && clock_.monotonic() - write_started_ > limits_.write_timeout) return false;
    if (queue_.size() >= limits_.max_messages) return false;
    // An oversized text is accepted when the queue is empty. Under the 8 MiB default a 9 MiB text
    // may go alone, but nothing can join it until it is written.
    if (queued_bytes_ + text->size() > limits_.max_bytes && !queue_.empty()) return false;
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    signal_.cancel();
    return true;
  }

  void close() override {
    if (closed_) return;
    // Set first, so repeated calls return early and the woken writer leaves its loop. Socket
    // errors go into ec and are ignored.
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    signal_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void close_after_flush() override {
    if (closed_) return;
    // Without a writer nobody would drain the queue or send the close frame, so the link is closed
    // directly.
    if (!writer_started_) {
      close();
      return;
    }
    closing_ = true;
    signal_.cancel();
  }

  bool is_open() const override { return !closed_; }
  std::uint64_t id() const override { return id_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  static asio::awaitable<void> writer(std::shared_ptr<WsLink> self) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    while (!self->closed_) {
      if (self->queue_.empty()) {
        if (self->closing_) {
          // Bounded: the stream's handshake time-out also covers the close.
          co_await self->ws_.async_close(websocket::close_code::normal, token);
          self->close();
          co_return;
        }
        // The timer never expires in practice and serves as a condition variable. Cancelling it
        // ends the wait, as_tuple turns the error into a value, and the loop looks at the flags
        // and queue again.
        self->signal_.expires_at(asio::steady_timer::time_point::max());
        co_await self->signal_.async_wait(token);
        continue;
      }
      // This copy keeps the buffer alive during the write even if close() empties the queue
      // meanwhile.
      SharedText text = self->queue_.front();
      self->writing_ = true;
      self->write_started_ = self->clock_.monotonic();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*text), token);
      (void)n;
      self->writing_ = false;
      // After a close() during the write the queue is empty and the byte count already zero;
      // subtracting again would wrap the unsigned counter.
      if (!self->queue_.empty() && self->queue_.front() == text) {
        self->queued_bytes_ -= text->size();
        self->queue_.pop_front();
      }
      if (ec) {
        self->close();
        co_return;
      }
    }
  }

  Ws ws_;
  asio::steady_timer signal_;
  LinkLimits limits_;
  const utils::Clock& clock_;
  std::uint64_t id_;
  std::deque<SharedText> queue_;
  std::size_t queued_bytes_ = 0;
  bool writer_started_ = false;
  bool writing_ = false;
  double write_started_ = 0.0;
  bool closed_ = false;
  bool closing_ = false;
};

}  // namespace tessaron::net
