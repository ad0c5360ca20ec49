/*
 * Accepts HTTP connections and runs each one as a coroutine that reads requests, passes them to
 * the RequestProcessor and writes the replies. The listener and the sessions run on one strand and
 * share a Core, which tracks open connections, idle ones and running tasks without locks. For each
 * request a session reads the header, asks admit, reads the body and awaits respond_async.
 * Stopping sets a flag, closes the sockets so that pending operations fail, and waits until the
 * task count reaches zero.
 */
#include "rpc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <set>

#include "utils/logging.h"

namespace tessaron::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Errors come back as the first tuple element instead of being thrown, so a closed socket or a
// timeout ends a loop with a plain break.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

utils::Logger& logger() {
  static utils::Logger& l = utils::get_logger("rpc.server");
  return l;
}

// A zero or negative setting becomes a deadline that is already due, not an absent one.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s > 0.0 ? s : 0.0));
}

// Lives in its session's coroutine frame while Core keeps bare pointers to it, so it must leave
// both connections and idle before the session ends.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool open = true;  // still counted; cleared when the server drops it
  bool idle = false;
  // Valid only while idle is true; it lets mark_busy unlink the connection without a search.
  std::list<Connection*>::iterator idle_at;
};

}  // namespace

// Held through shared_ptr by the server and by each running task, so it outlives an RPCServer
// destroyed while sessions are still ending.
struct RPCServer::Core {
  Core(asio::io_context& io, RPCServerOptions opts, ServerServices services)
      : strand(asio::make_strand(io)),
        options(std::move(opts)),
        processor(options, std::move(services)),
        acceptor(strand),
        drained(strand) {}

  void mark_idle(Connection* c) {
    if (c->idle || !c->open) return;
    c->idle = true;
    c->idle_at = idle.insert(idle.end(), c);
  }
  void mark_busy(Connection* c) {
    if (!c->idle) return;
    idle.erase(c->idle_at);
    c->idle = false;
  }
  // Stops counting the connection and closes it; its task ends on its own.
  void drop(Connection* c) {
    if (!c->open) return;
    // Takes the connection off the idle list first, so that no pointer to it stays behind.
    mark_busy(c);
    c->open = false;
    connections.erase(c);
    // Pending operations complete with an error; the session then finds open false and leaves its
    // loop.
    c->stream.close();
  }
  // Closing the acceptor ends listen. Each drop erases from the set, so the loop takes a fresh
  // begin() every time.
  void close_all() {
    boost::system::error_code ec;
    acceptor.close(ec);
    while (!connections.empty()) drop(*connections.begin());
  }

  // Declaration order matters: processor is built from options, and acceptor and drained from
  // strand.
  Strand strand;
  RPCServerOptions options;
  RequestProcessor processor;
  tcp::acceptor acceptor;
  std::set<Connection*> connections;
  std::list<Connection*> idle;  // longest idle first
  std::size_t tasks = 0;        // the listener and every session still running
  bool started = false;
  bool stopping = false;
  asio::steady_timer drained;  // cancelled when the last task ends during a stop
  std::uint16_t port = 0;
};

namespace {

using Core = RPCServer::Core;

// Counts a running task; the last one to end during a stop wakes the stopper.
class TaskCount {
 public:
  explicit TaskCount(std::shared_ptr<Core> core) : core_(std::move(core)) { ++core_->tasks; }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() {
    // The cancelled wait returns an error code, which stop_on_strand ignores and takes as its
    // wake-up.
    if (--core_->tasks == 0 && core_->stopping) core_->drained.cancel();
  }

 private:
  std::shared_ptr<Core> core_;
};

asio::awaitable<void> write(Connection& c, HttpResponse r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  // Must follow the body, since it derives Content-Length from it.
  res.prepare_payload();
  // The result is ignored: after a failed write, the session's next read fails and ends it.
  co_await http::async_write(c.stream, res, kTuple);
}

HttpResponse plain_error(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.close = true;
  return r;
}

asio::awaitable<void> session(std::shared_ptr<Core> core, tcp::socket socket) {
  // Declared first and so destroyed last: by the time the count falls, the connection has been
  // forgotten and its socket closed.
  TaskCount count(core);
  Connection conn(std::move(socket));
  core->connections.insert(&conn);
  struct Forget {
    Core& core;
    Connection& c;
    // Covers every way out of the session, exceptions included. After a drop there is nothing left
    // to undo, hence the test of open.
    ~Forget() {
      if (c.open) {
        core.mark_busy(&c);
        c.open = false;
        core.connections.erase(&c);
      }
    }
  } forget{*core, conn};

  std::string client = "unknown";
  {
    boost::system::error_code ec;
    const tcp::endpoint peer = conn.stream.socket().remote_endpoint(ec);
    // The port is left out, so all connections from one address share the same client text.
    if (!ec) client = peer.address().to_string();
  }
  const RPCServerOptions& opt = core->options;
  beast::flat_buffer buffer;
  bool unread_input = false;  // the last reply went out before its request was read
  while (conn.open && !core->stopping) {
    // Idle until the first byte of the next request.
    core->mark_idle(&conn);
    // Bytes left over from the previous read mean the client has already sent more, so that
    // request starts without an idle wait.
    if (buffer.size() == 0) {
      conn.stream.expires_after(seconds(opt.idle_timeout));
      auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec || !conn.open) break;
      buffer.commit(n);
    }
    core->mark_busy(&conn);
    // One deadline spans the header, the body and the reply; nothing extends it while the request
    // is handled.
    conn.stream.expires_after(seconds(opt.request_timeout));

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser.body_limit(boost::none);  // the bound is applied once the limiter has run
    auto [hec, hn] = co_await http::async_read_header(conn.stream, buffer, parser, kTuple);
    if (hec) {
      if (!conn.open) break;
      if (hec == http::error::header_limit) {
        co_await write(conn, plain_error(431, "431: Request Header Fields Too Large"), 11, false);
        unread_input = true;
      } else if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
                 hec != http::error::end_of_stream) {
        // Parse errors share a category with end_of_stream, which only means that the client
        // closed between requests and gets no reply. Socket errors and timeouts fall through
        // unanswered as well.
        co_await write(conn, plain_error(400, "400: Bad Request"), 11, false);
        unread_input = true;
      }
      break;
    }
    const auto& head = parser.get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& f : head)
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.client = client;
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool expects_continue = iequals(req.headers.get("Expect"), "100-continue");

    // Runs before the size check, so oversized requests also pass through the limiter.
    std::optional<HttpResponse> reply = core->processor.admit(req);
    const auto length = parser.content_length();
    // Only a declared length can be judged here. A chunked body has none and is caught by
    // body_limit during the read below.
    const bool too_large = req.method == "POST" && length && *length > opt.max_body_bytes;
    if (!reply && too_large) reply = core->processor.body_too_large(req);
    // A client that sent Expect may or may not still send its body after a refusal, so the next
    // request's start would be uncertain; the connection is closed instead.
    if (reply && (too_large || reply->close || expects_continue)) {
      co_await write(conn, std::move(*reply), version, false);
      unread_input = !parser.is_done();
      break;
    }
    if (!parser.is_done()) {
      // A refused request's body is read too (and dropped), so the connection
      // stays usable.
      if (expects_continue) {
        // The client holds its body back until this interim reply arrives, so it must go out
        // before the read.
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(conn.stream, cont, kTuple);
        if (cec) break;
      }
      parser.body_limit(opt.max_body_bytes);
      auto [bec, bn] = co_await http::async_read(conn.stream, buffer, parser, kTuple);
      if (bec) {
        if (bec == http::error::body_limit && conn.open) {
          co_await write(conn, core->processor.body_too_large(req), version, false);
          unread_input = true;
        }
        break;
      }
    }
    // A refusal from admit is still waiting here, and is sent without running any method.
    if (!reply) {
      req.body = std::move(parser.get().body());
      reply = co_await core->processor.respond_async(std::move(req));
    }
    // Checked again because a stop may have begun while respond_async was suspended.
    keep_alive = keep_alive && !reply->close && !core->stopping;
    co_await write(conn, std::move(*reply), version, keep_alive);
    if (!keep_alive) break;
  }
  if (conn.open) {
    boost::system::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_input) {
      // Closing with unread input resets the connection, which can destroy the
      // reply before the client reads it; drop what still comes for a moment.
      conn.stream.expires_after(seconds(std::min(1.0, opt.request_timeout)));
      // The bytes are never looked at, so sessions share one buffer instead of each carrying 16
      // KiB in its frame.
      static thread_local char sink[16384];
      for (;;) {
        auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(sink), kTuple);
        if (ec || !conn.open) break;
      }
    }
  }
}

asio::awaitable<void> listen(std::shared_ptr<Core> core) {
  TaskCount count(core);
  asio::steady_timer pause(core->strand);
  while (!core->stopping) {
    auto [ec, socket] = co_await core->acceptor.async_accept(kTuple);
    if (core->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !core->acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      logger().warning("RPC accept failed: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (core->connections.size() >= core->options.max_connections) {
      // At the bound, the connection idle longest gives way to the newcomer. If all are busy, the
      // newcomer is closed without a reply.
      if (core->idle.empty()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      core->drop(core->idle.front());
    }
    asio::co_spawn(core->strand, session(core, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> stop_on_strand(std::shared_ptr<Core> core) {
  // A stop before start does nothing, and a second stop returns at once without waiting for the
  // first to finish.
  if (!core->started || core->stopping) co_return;
  core->stopping = true;
  core->close_all();
  // With no task left, nobody would cancel the timer and the wait would never end. A session
  // inside respond_async counts until that call returns.
  if (core->tasks > 0) {
    // The latest possible expiry leaves cancellation as the only thing that ends the wait.
    core->drained.expires_at(asio::steady_timer::time_point::max());
    co_await core->drained.async_wait(kTuple);
  }
  logger().info("RPC server stopped.");
}

}  // namespace

RPCServer::RPCServer(asio::io_context& io, RPCServerOptions options, ServerServices services)
    : core_(std::make_shared<Core>(io, std::move(options), std::move(services))) {}

RPCServer::~RPCServer() {
  // Tasks still running end as their sockets close; they hold the core.
  core_->stopping = true;
  core_->close_all();
}

void RPCServer::start() {
  Core& c = *core_;
  if (c.started) return;
  // The host must be a numeric address: make_address throws on a name such as "localhost".
  // Failures to open, bind or listen throw too, and started stays false.
  const tcp::endpoint ep(asio::ip::make_address(c.options.host), c.options.port);
  c.acceptor.open(ep.protocol());
  c.acceptor.set_option(tcp::acceptor::reuse_address(true));
  c.acceptor.bind(ep);
  c.acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket because a configured port of 0 lets the system choose one.
  c.port = c.acceptor.local_endpoint().port();
  c.started = true;
  asio::co_spawn(c.strand, listen(core_), asio::detached);
  logger().info(utils::strprintf("RPC server started on http://%s:%u", c.options.host.c_str(),
                                 static_cast<unsigned>(c.port)));
}

asio::awaitable<void> RPCServer::stop() {
  // Hops onto the strand, where the sessions use the same state, and resumes the caller when the
  // stop is done.
  co_await asio::co_spawn(core_->strand, stop_on_strand(core_), asio::use_awaitable);
}

// Turns false as soon as a stop begins, even while sessions are still ending.
bool RPCServer::running() const { return core_->started && !core_->stopping; }
std::uint16_t RPCServer::port() const { return core_->port; }
std::size_t RPCServer::connections() const { return core_->connections.size(); }

CallOutcome RPCServer::call(std::string_view method, const utils::json::Value& params,
                            const Headers& headers, std::string_view client) {
  // Goes straight to the processor without passing through the strand, so the caller must already
  // be on the event loop's thread.
  return core_->processor.call(method, params, headers, client);
}

std::string RPCServer::peer_call(std::string_view body, const Headers& headers,
                                 std::string_view client) {
  return core_->processor.peer_call(body, headers, client);
}

RPCAccessControl& RPCServer::access_control() { return core_->processor.access_control(); }
RequestProcessor& RPCServer::processor() { return core_->processor; }

}  // namespace tessaron::rpc
