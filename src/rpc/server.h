#pragma once

// The node's JSON-RPC endpoint over HTTP/1.1 (Boost.Beast on Asio
// coroutines): POST "/", OPTIONS "/", GET "/health", GET "/metrics".
//
// Bounds: at most max_connections connections (a newcomer at the cap closes
// the longest-idle one, or is closed itself when none is idle), headers of at
// most max_header_bytes, bodies of at most max_body_bytes (413, connection
// closed), request_timeout from a request's first byte to the end of its
// reply, idle_timeout between requests. The limiter is asked once a header is
// in, before the body is read.
//
// Runs on one strand of the given io_context; start, stop and call belong on
// that context's thread. stop must be awaited before the server is
// destroyed while the context still runs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "rpc/processor.h"

namespace tessaron::rpc {

class RPCServer {
 public:
  RPCServer(boost::asio::io_context& io, RPCServerOptions options, ServerServices services = {});
  ~RPCServer();
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // Binds host:port and starts accepting. Throws boost::system::system_error
  // when the address cannot be bound (in use, no permission).
  void start();
  // Closes the listener and every connection and waits for their tasks to
  // end. Harmless when never started or already stopped.
  boost::asio::awaitable<void> stop();
  bool running() const;
  // The bound port (the one chosen by the system for port 0); 0 before start.
  std::uint16_t port() const;
  std::size_t connections() const;

  // The call entry of the peer listener's "/rpc" route (see RequestProcessor).
  CallOutcome call(std::string_view method, const utils::json::Value& params,
                   const Headers& headers, std::string_view client);

  // The peer listener's "/rpc" route (see RequestProcessor::peer_call).
  std::string peer_call(std::string_view body, const Headers& headers, std::string_view client);

  RPCAccessControl& access_control();
  RequestProcessor& processor();

  struct Core;  // shared with the connection tasks, which may outlive the server object

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessaron::rpc
