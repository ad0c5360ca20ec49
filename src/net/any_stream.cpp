/*
 * Puts a plain TCP or a TLS stream behind the AnyStream::Impl interface. The constructor chosen
 * decides which: those taking a context build the TLS one. StreamImpl serves both, with kTls
 * selecting the TLS-only code at compile time, and passes each operation on with its handler bound
 * to the stream's executor. A TLS client connects through tcp(), calls set_tls_host, and then does
 * the handshake before it reads or writes.
 */
#include "net/any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/ssl.h>

#include <stdexcept>

namespace tessaron::net {

namespace {

namespace ssl = asio::ssl;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Boost 1.81's erased handler executor cannot be posted to; the handler
// runs on the stream's executor, which is the one it came from (its
// cancellation slot and allocator pass through the binder).
template <class Handler>
auto on_executor(beast::tcp_stream& s, Handler h) {
  return asio::bind_executor(s.get_executor(), std::move(h));
}

template <class Stream>
class StreamImpl final : public AnyStream::Impl {
 public:
  template <class... Args>
  explicit StreamImpl(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
  bool is_tls() const override { return kTls; }

  void set_tls_host(const std::string& host, bool verify) override {
    if constexpr (kTls) {
      beast::error_code ignored;
      const bool is_ip = !asio::ip::make_address(host, ignored).is_unspecified() && !ignored;
      // SNI carries DNS names only, so an IP literal is not sent. The name travels in the first
      // handshake message and must be set before the handshake starts.
      if (!is_ip) SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
      // Installs the name check only; the verify mode is left as the context set it.
      if (verify) stream_.set_verify_callback(ssl::host_name_verification(host));
    } else {
      (void)host;
      (void)verify;
      throw std::logic_error("not a TLS stream");
    }
  }

  void tls_handshake(ssl::stream_base::handshake_type type, AnyStream::DoneHandler h) override {
    if constexpr (kTls) {
      stream_.async_handshake(type, on_executor(tcp(), std::move(h)));
    } else {
      (void)type;
      (void)h;
      // Thrown while the operation is being started, so the handler is not called. Ask is_tls()
      // first.
      throw std::logic_error("not a TLS stream");
    }
  }

  void read_some(const BufferList<asio::mutable_buffer>& b, AnyStream::IoHandler h) override {
    // The list itself need not outlive this call, but the memory it points to must stay valid
    // until the handler runs.
    stream_.async_read_some(b, on_executor(tcp(), std::move(h)));
  }

  void write_some(const BufferList<asio::const_buffer>& b, AnyStream::IoHandler h) override {
    stream_.async_write_some(b, on_executor(tcp(), std::move(h)));
  }

  void teardown(beast::role_type role, AnyStream::DoneHandler h) override {
    using beast::websocket::async_teardown;
    // The unqualified call lets argument-dependent lookup find the overload made for the stream's
    // own type.
    async_teardown(role, stream_, on_executor(tcp(), std::move(h)));
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  Stream stream_;
};

}  // namespace

AnyStream::AnyStream(asio::ip::tcp::socket socket)
    : impl_(std::make_unique<StreamImpl<PlainStream>>(std::move(socket))) {}

AnyStream::AnyStream(executor_type executor)
    : impl_(std::make_unique<StreamImpl<PlainStream>>(std::move(executor))) {}

AnyStream::AnyStream(asio::ip::tcp::socket socket, ssl::context& tls)
    : impl_(std::make_unique<StreamImpl<TlsStream>>(std::move(socket), tls)) {}

// Nothing is connected or negotiated yet; the caller does both.
AnyStream::AnyStream(executor_type executor, ssl::context& tls)
    : impl_(std::make_unique<StreamImpl<TlsStream>>(std::move(executor), tls)) {}

// A move hands over the pointer, so the stream behind it keeps its place in memory. The moved-from
// object has no stream and may only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

}  // namespace tessaron::net
