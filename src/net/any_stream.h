#pragma once

// One stream type over plain TCP or TLS for the WebSocket and HTTP code, so
// Beast's protocol code is compiled once rather than once per stream type.
// Reads and writes hand the whole buffer sequence to the stream behind it,
// so the bytes and the calls that write them stay that stream's own.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace tessaron::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A copy of a buffer sequence's first entries, up to as many as the socket
// itself takes in one call; the caller's loop sends the rest, as with the
// socket.
template <class Buffer>
class BufferList {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t kMax = 64;

  template <class Sequence>
  explicit BufferList(const Sequence& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    for (; it != end && count_ < kMax; ++it) items_[count_++] = Buffer(*it);
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t count_ = 0;
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

  // Plain TCP, over an accepted socket or one still to connect.
  explicit AnyStream(asio::ip::tcp::socket socket);
  explicit AnyStream(executor_type executor);
  // TLS with the given context (which must outlive the stream).
  AnyStream(asio::ip::tcp::socket socket, asio::ssl::context& tls);
  AnyStream(executor_type executor, asio::ssl::context& tls);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() noexcept { return tcp().get_executor(); }
  // The TCP stream at the bottom, TLS or not.
  beast::tcp_stream& tcp() { return impl_->tcp(); }
  asio::ip::tcp::socket& socket() { return tcp().socket(); }
  bool is_tls() const { return impl_->is_tls(); }

  // TLS client only: names the server for SNI (unless host is an IP
  // address) and, with verify, checks its certificate against host.
  void set_tls_host(const std::string& host, bool verify) { impl_->set_tls_host(host, verify); }

  template <class Token>
  auto async_tls_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code)>(
        [this, type](auto handler) { impl_->tls_handshake(type, DoneHandler(std::move(handler))); },
        token);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const BufferList<asio::mutable_buffer>& list) {
          impl_->read_some(list, IoHandler(std::move(handler)));
        },
        token, BufferList<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const BufferList<asio::const_buffer>& list) {
          impl_->write_some(list, IoHandler(std::move(handler)));
        },
        token, BufferList<asio::const_buffer>(buffers));
  }

  // What Beast's WebSocket code calls to end the connection: the TLS
  // shutdown (for TLS) and then the socket's, as for the stream behind it.
  template <class Handler>
  friend void async_teardown(beast::role_type role, AnyStream& s, Handler&& handler) {
    s.impl_->teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

  friend void beast_close_socket(AnyStream& s) {
    beast::error_code ec;
    s.socket().close(ec);
  }

  struct Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual bool is_tls() const = 0;
    virtual void set_tls_host(const std::string& host, bool verify) = 0;
    virtual void tls_handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h) = 0;
    virtual void read_some(const BufferList<asio::mutable_buffer>& b, IoHandler h) = 0;
    virtual void write_some(const BufferList<asio::const_buffer>& b, IoHandler h) = 0;
    virtual void teardown(beast::role_type role, DoneHandler h) = 0;
  };

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::net
