/*
 * Accepts connections on one port, serves each as a single HTTP request or as a long-lived
 * WebSocket link, and dials outbound links. A Connection record follows each link; read_frames
 * hands its text frames to process_frame, which ties the link to one peer id, gates what comes
 * before the handshake and passes the message to protocol_, which calls the on_ methods registered
 * here. A handler finds its link through current_ and ends it by setting flags that process_frame
 * and read_frames act on. The counters and maps are shared without locks, so everything has to run
 * on one event loop. The coroutines use this object, so stop() should be awaited before it is
 * destroyed.
 */
#include "net/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <limits>

#include "net/any_stream.h"
#include "net/tls.h"
#include "net/url.h"
#include "net/ws_link.h"
#include "protocol/chain.h"
#include "utils/logging.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new when sanitizers are on; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::net {

namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// With as_tuple an await hands back the error code as the first tuple element instead of throwing,
// so each call site has to test it.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Applies to the first request on an inbound link, the WebSocket upgrade included.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Caps the list in both directions: what on_get_peers sends and how many entries on_peers looks
// at.
constexpr std::size_t kMaxPeersPerMessage = 20;

utils::Logger& log() { return utils::get_logger("network.p2p"); }

// For log lines only; an id shorter than eight characters comes back whole, since substr(0, 8)
// does not throw.
std::string short_id(const std::string& id) { return id.substr(0, 8); }

using StreamLink = WsLink<AnyStream>;

// Runs a callback and logs what it throws; the message still counts as handled.
template <class F>
void guarded(const char* what, F&& f) {
  // Keeps a failure in local code from being taken for a bad payload, which costs the sending peer
  // score.
  try {
    f();
  } catch (const std::exception& e) {
    log().error(std::string(what) + e.what());
  }
}

// The id is null where the request was never parsed, as with a body over the limit; handle_rpc
// passes 1 instead.
std::string rpc_error(const json::Value& id, int code, const std::string& message) {
  return json::to_json_compact(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"error", json::Object{{"code", code}, {"message", message}}}});
}

// Ordinary ways for a link to end. read_frames stops on these as on other errors, but does not log
// them.
bool quiet_close(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

// Closes the link when it fires (unless cancelled) and notes the time-out.
std::shared_ptr<asio::steady_timer> arm(asio::any_io_executor ex, std::shared_ptr<Link> link,
                                        double seconds, std::shared_ptr<bool> fired = nullptr) {
  // The caller has to hold the returned pointer for as long as the deadline should count:
  // destroying the timer cancels the wait, and the callback then sees an error and does nothing.
  auto t = std::make_shared<asio::steady_timer>(ex);
  t->expires_after(seconds_to_duration(seconds));
  // The weak pointer keeps a waiting timer from prolonging the link's life.
  t->async_wait([weak = std::weak_ptr<Link>(link), fired](const beast::error_code& ec) {
    if (ec) return;
    // Set before the close, so the coroutine that the close wakes up already finds the flag and
    // can tell a time-out from another abort.
    if (fired) *fired = true;
    if (auto l = weak.lock()) l->close();
  });
  return t;
}

}  // namespace

// State of one link, shared by the coroutine that reads it, the live_ index and, during a handler
// call, current_. It outlives neither a change of peer id nor a reconnect: a new link gets a new
// record.
struct P2PServer::Connection {
  std::shared_ptr<Link> link;
  std::string host;
  // Empty until the first message that names a sender, or until dial has read the HELLO_ACK; once
  // set it does not change for the life of the link.
  std::string peer_id;
  bool inbound = true;
  bool tls = false;  // the link runs over TLS
  // Set by on_hello or dial after the HELLO exchange. It opens process_frame to the other message
  // types and makes the inbound deadline harmless.
  bool handshaked = false;
  // True while this link is counted in pending_total_ and pending_by_address_, so that the count
  // is given back exactly once.
  bool pending = false;
  bool close_now = false;          // a handler asked to end the link at once
  bool close_after_reply = false;  // ... or once its reply is written
  // Makes a second end_connection call a no-op.
  bool ended = false;
};

// The initialisers of protocol_ and relay_cache_ read the members node_id_ and settings_, because
// the parameters have been moved from by then; those two members must therefore be declared ahead
// of them. A null server_tls means plain ws, and a null client_tls is filled at the first wss
// dial. The clock must outlive the server, as protocol_ keeps a reference to it.
P2PServer::P2PServer(asio::any_io_executor executor, ServerSettings settings, std::string node_id,
                     PeerManager& peers, const utils::Clock& clock,
                     std::shared_ptr<ssl::context> server_tls,
                     std::shared_ptr<ssl::context> client_tls)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      node_id_(std::move(node_id)),
      peers_(peers),
      clock_(clock),
      server_tls_(std::move(server_tls)),
      client_tls_(std::move(client_tls)),
      protocol_(node_id_, clock),
      relay_cache_(settings_.relay_cache_size, clock) {
  register_handlers();
}

P2PServer::~P2PServer() = default;

// Both values go out in HELLO, HELLO_ACK and status messages, so they have to be renewed whenever
// the local head moves.
void P2PServer::set_chain_state(std::int64_t height, std::string best_hash) {
  head_height_ = height;
  best_hash_ = std::move(best_hash);
}

// Uses the port read back from the socket, so the result has a meaning only after start().
std::string P2PServer::own_url() const {
  return std::string(server_tls_ ? "wss" : "ws") + "://" + settings_.host + ":" +
         std::to_string(bound_port_) + "/ws";
}

// Counts links from the start of their coroutine to its end, including those without a peer entry;
// stop() waits for this to reach zero.
std::size_t P2PServer::live_links() const { return live_.size(); }

void P2PServer::register_handlers() {
  using T = MessageType;
  // Turns a member function pointer into a handler. The lambda captures this, so the server must
  // stay at one address while protocol_ can call it.
  auto bind = [this](auto fn) {
    return [this, fn](const NetworkMessage& m) { return (this->*fn)(m); };
  };
  // What a handler returns is sent back on the same link by process_frame; an empty optional means
  // no answer.
  protocol_.register_many({
      {T::HELLO, bind(&P2PServer::on_hello)},
      {T::HELLO_ACK, bind(&P2PServer::on_hello_ack)},
      {T::DISCONNECT, bind(&P2PServer::on_disconnect)},
      {T::PING, bind(&P2PServer::on_ping)},
      {T::PONG, bind(&P2PServer::on_pong)},
      {T::GET_PEERS, bind(&P2PServer::on_get_peers)},
      {T::PEERS, bind(&P2PServer::on_peers)},
      {T::NEW_BLOCK, bind(&P2PServer::on_new_block)},
      {T::NEW_TX, bind(&P2PServer::on_new_tx)},
      {T::ATTESTATION, bind(&P2PServer::on_attestation)},
      {T::STATUS, bind(&P2PServer::on_status)},
      {T::REQUEST_STATUS, bind(&P2PServer::on_request_status)},
      {T::GET_BLOCKS, bind(&P2PServer::on_get_blocks)},
      {T::BLOCKS, bind(&P2PServer::on_blocks)},
      {T::GET_HEADERS, bind(&P2PServer::on_get_headers)},
      {T::HEADERS, bind(&P2PServer::on_headers)},
      {T::SYNC_REQUEST, bind(&P2PServer::on_sync_request)},
      {T::SYNC_RESPONSE, bind(&P2PServer::on_sync_response)},
  });
}

void P2PServer::start() {
  // A second call while running changes nothing.
  if (running_) return;
  // Takes a numeric address; a host name makes it throw, since nothing is resolved here.
  const auto address = asio::ip::make_address(settings_.host);
  // Held in a local until it listens, so a throw from open, bind or listen leaves acceptor_ and
  // running_ as they were and start() can be tried again.
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  const tcp::endpoint endpoint(address, settings_.port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  // With a configured port of 0 the system picks one, and this is where it becomes known to
  // own_url and to our HELLO.
  bound_port_ = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  // accept_loop tests running_ and acceptor_ before its first accept, so both are set before it is
  // spawned.
  running_ = true;
  asio::co_spawn(executor_, accept_loop(), asio::detached);
  log().info(std::string("P2P server listening on ") + (server_tls_ ? "wss" : "ws") + "://" +
             settings_.host + ":" + std::to_string(bound_port_));
}

asio::awaitable<void> P2PServer::stop() {
  // Cleared before the acceptor closes, so that the accept woken by the close ends the loop
  // instead of trying again.
  running_ = false;
  if (acceptor_) {
    beast::error_code ec;
    acceptor_->close(ec);
  }
  for (auto& [id, conn] : listener_tasks_) {
    if (conn->link) conn->link->close();
  }
  peers_.disconnect_all();
  // Reaches links that have no peer entry, such as those still in the TLS or WebSocket handshake.
  // The pointers are weak, as the coroutines own the records.
  for (auto& [lid, weak] : live_) {
    if (auto c = weak.lock()) {
      if (c->link) c->link->close();
    }
  }
  asio::steady_timer wait(executor_);
  // Closing only wakes the coroutines; they take themselves out of live_ when they next run. 500
  // rounds of 10 ms bound the wait to about 5 s, after which stop() returns even if some remain.
  for (int i = 0; i < 500 && (!live_.empty() || accept_tasks_ > 0); ++i) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(kToken);
  }
  listener_tasks_.clear();
  log().info("P2P server stopped");
}

asio::awaitable<void> P2PServer::accept_loop() {
  // stop() waits for this count to fall back to zero, so the decrement at the end has to be
  // reached on each way out of the loop.
  ++accept_tasks_;
  while (running_ && acceptor_) {
    auto [ec, socket] = co_await acceptor_->async_accept(kToken);
    if (ec) {
      // Only a stop or an aborted accept ends the loop; an error on a single accept does not end
      // listening.
      if (!running_ || ec == asio::error::operation_aborted) break;
      continue;
    }
    beast::error_code addr_ec;
    // Replies go out at once rather than waiting on the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), addr_ec);
    // The error code overload is used because the peer may have gone already. Such links are filed
    // under "unknown" and share one per-address count.
    const auto remote = socket.remote_endpoint(addr_ec);
    const std::string host = addr_ec ? "unknown" : remote.address().to_string();
    // Links without a valid HELLO are bounded overall and per address.
    const auto per = pending_by_address_.find(host);
    // Tested before this link is counted: with a per-address limit of 3, the fourth link from an
    // address that has three pending is closed without a reply.
    if (pending_total_ >= settings_.max_pending_links ||
        (per != pending_by_address_.end() && per->second >= settings_.max_pending_per_address)) {
      socket.close(addr_ec);
      continue;
    }
    auto conn = std::make_shared<Connection>();
    conn->host = host;
    conn->inbound = true;
    conn->pending = true;
    // Counted here and not in the coroutine, so several accepts in a row cannot get ahead of the
    // limits. on_hello or end_connection gives the place back through release_pending.
    ++pending_total_;
    ++pending_by_address_[host];
    asio::co_spawn(executor_, serve_inbound(conn, std::move(socket), server_tls_ != nullptr),
                   asio::detached);
  }
  --accept_tasks_;
}

// Called once the HELLO is accepted and again when the link ends; the flag makes the second call
// do nothing.
void P2PServer::release_pending(Connection& conn) {
  if (!conn.pending) return;
  conn.pending = false;
  --pending_total_;
  auto it = pending_by_address_.find(conn.host);
  // Dropping the entry at zero keeps the map to addresses that have a pending link right now.
  if (it != pending_by_address_.end() && --it->second == 0) pending_by_address_.erase(it);
}

// The parameters are taken by value because they must live in the coroutine frame, which outlasts
// the accept_loop iteration that started it. The code after the try block is the one place where
// an inbound link is wound up.
asio::awaitable<void> P2PServer::serve_inbound(std::shared_ptr<Connection> conn, tcp::socket socket,
                                               bool tls) {
  const LinkLimits limits{settings_.send_queue_messages, settings_.send_queue_bytes,
                          settings_.write_timeout};
  std::shared_ptr<StreamLink> link;
  if (tls) {
    link = std::make_shared<StreamLink>(limits, clock_, std::move(socket), *server_tls_);
  } else {
    link = std::make_shared<StreamLink>(limits, clock_, std::move(socket));
  }
  conn->link = link;
  conn->tls = tls;
  // Entered before the first await, so stop() can close the link in any later phase.
  live_[link->id()] = conn;

  // A link that has not shown a valid HELLO in time is closed.
  auto deadline = std::make_shared<asio::steady_timer>(executor_);
  // One time limit covers the TLS handshake, the HTTP request, the upgrade and the HELLO together,
  // so a slow plain HTTP client is bound by it too.
  deadline->expires_after(seconds_to_duration(settings_.handshake_timeout));
  deadline->async_wait([weak = std::weak_ptr<Connection>(conn)](const beast::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      // on_hello does not cancel the timer, so it also fires on links that shook hands in time,
      // and the flag is what keeps those open.
      if (!c->handshaked && c->link) c->link->close();
    }
  });

  try {
    bool ok = true;
    if (tls) {
      auto [ec] =
          co_await link->ws().next_layer().async_tls_handshake(ssl::stream_base::server, kToken);
      if (ec) {
        log().debug("TLS handshake failed from " + conn->host + ": " + ec.message());
        ok = false;
      }
    }
    if (ok) {
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(settings_.rpc_body_limit);
      parser.header_limit(kHeaderLimit);
      // Both kinds of client start with an HTTP request, so it is read in full first and then
      // decides between the WebSocket and the plain route.
      auto [ec, n] = co_await http::async_read(link->ws().next_layer(), buffer, parser, kToken);
      (void)n;
      // This read error alone is answered, with status 413 and a JSON-RPC error body; after
      // others, such as end of stream, the link is just closed.
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::connection, "close");
        res.body() = rpc_error(nullptr, -32600, "Request body too large");
        res.prepare_payload();
        co_await http::async_write(link->ws().next_layer(), res, kToken);
      } else if (!ec) {
        auto& req = parser.get();
        // The target has to match exactly. An upgrade request for "/ws?x=1" falls through to
        // http_route and gets 404, and a plain GET of "/ws" gets 405.
        if (websocket::is_upgrade(req) && req.target() == "/ws") {
          link->configure(settings_.open_timeout, settings_.idle_timeout,
                          settings_.max_frame_bytes);
          auto [aec] = co_await link->ws().async_accept(req, kToken);
          if (!aec) {
            // The writer may start only after the upgrade has succeeded, since a WebSocket stream
            // cannot send messages before that.
            link->start_writer();
            // Returns when the link is finished, so the cleanup below runs at the end of the
            // peer's session.
            co_await read_frames(conn, link);
          }
        } else {
          RpcRequest request;
          request.body = req.body();
          request.client = conn->host;
          for (const auto& field : req) {
            // A header sent more than once stays as separate entries.
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
          }
          unsigned status = 200;
          std::string body = http_route(std::string(req.method_string()), std::string(req.target()),
                                        req.body(), request, status);
          http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
          res.set(http::field::content_type, "application/json");
          // One request per connection: after this answer the coroutine goes on to the cleanup.
          res.set(http::field::connection, "close");
          res.body() = std::move(body);
          res.prepare_payload();
          co_await http::async_write(link->ws().next_layer(), res, kToken);
        }
      }
    }
  } catch (const std::exception& e) {
    // Caught here so that the cleanup below still runs; otherwise the pending counts and the live_
    // entry would stay behind.
    log().error("Error handling inbound connection from " + conn->host + ": " + e.what());
  }
  deadline->cancel();
  end_connection(*conn);
  // In the close_after_reply case read_frames has already asked for a close after flushing, and
  // closing now could cut off the queued DISCONNECT.
  if (!conn->close_after_reply) link->close();
  live_.erase(link->id());
}

// Reads until an error, a closed link or a false from process_frame. Shared by inbound and
// outbound links; the caller does the winding up.
template <class L>
asio::awaitable<void> P2PServer::read_frames(std::shared_ptr<Connection> conn,
                                             std::shared_ptr<L> link) {
  beast::flat_buffer buffer;
  while (link->is_open()) {
    // Beast appends a whole message to the buffer, so each pass has to consume it before the next
    // read.
    auto [ec, n] = co_await link->ws().async_read(buffer, kToken);
    (void)n;
    if (ec) {
      if (!quiet_close(ec)) {
        log().debug("WS error from " +
                    (conn->peer_id.empty() ? conn->host : short_id(conn->peer_id)) + ": " +
                    ec.message());
      }
      break;
    }
    // Binary messages are skipped without a penalty and without ending the link.
    if (!link->ws().got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    // The view points into the buffer, so the consume has to wait until process_frame is done with
    // it.
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const bool go_on = process_frame(*conn, text);
    buffer.consume(buffer.size());
    // One frame's room per link, not the largest frame ever seen.
    if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    if (!go_on) {
      // A refusal still has to reach the peer, so that link closes once its queue is written; in
      // other cases it closes at once.
      if (conn->close_after_reply) {
        link->close_after_flush();
      } else {
        link->close();
      }
      break;
    }
  }
}

// Returns false when the link should end. The order matters: the message is parsed, the link gets
// its id, the sender is checked against it, traffic is counted, the handshake gate applies, and
// only then does the handler run.
bool P2PServer::process_frame(Connection& conn, std::string_view text) {
  // The peer entry under this id may belong to another link, because ids are merely claimed. Only
  // an entry whose link is this one counts as ours.
  auto owned_entry = [&]() -> PeerPtr {
    if (conn.peer_id.empty()) return nullptr;
    PeerPtr p = peers_.get_peer(conn.peer_id);
    return p && p->link == conn.link ? p : nullptr;
  };
  // Without an entry of its own a link is not charged, so bad input sent under a borrowed id
  // cannot lower the score of the peer that really holds it.
  auto charge = [&](const char* why) {
    if (owned_entry()) penalize_peer(conn.peer_id, settings_.bad_input_penalty, why);
  };

  NetworkMessage m;
  try {
    m = NetworkMessage::deserialize(text, clock_);
  } catch (const std::exception& e) {
    log().warning("Invalid message from " + conn.host + ": " + e.what());
    charge("invalid message");
    // One malformed message costs score but not the link, unless the link has been closed in the
    // meantime.
    return conn.link && conn.link->is_open();
  }
  const MessageType type = m.msg_type;

  // The first named sender becomes the link's id for good. An inbound peer has to begin with
  // HELLO: if a PING comes first, the id is taken without creating an entry, and on_hello later
  // ends the link because it finds none.
  if (conn.peer_id.empty() && !m.sender_id.empty()) {
    conn.peer_id = m.sender_id;
    if (type == MessageType::HELLO && conn.inbound) {
      // A connected id is taken only from a dead link, never from a live one.
      if (PeerPtr existing = peers_.get_peer(conn.peer_id);
          existing && existing->link && existing->link->is_open() && existing->link != conn.link) {
        log().warning("HELLO from " + conn.host + " names connected peer " +
                      short_id(conn.peer_id) + ", closing");
        return false;
      }
      // Read leniently, with 0 for a missing or odd value; on_hello reads the same field strictly
      // and overwrites it.
      const json::Value* lp = m.fields().find("listen_port");
      const std::int64_t port = lp != nullptr && lp->is_small_int() ? lp->small_int() : 0;
      // The entry must exist before the message is dispatched, because on_hello looks it up and
      // promotes it from HANDSHAKING to CONNECTED.
      auto peer = std::make_shared<Peer>(conn.peer_id, conn.host, port, clock_);
      peer->state = PeerState::HANDSHAKING;
      peer->direction = ConnectionDirection::INBOUND;
      // A peer that reached our TLS listener over TLS is taken to listen
      // with TLS too, so the URL we pass on for it works.
      peer->tls_enabled = conn.tls;
      peer->link = conn.link;
      peer->mark_connected();
      peer->update_seen();
      if (!peers_.add_peer(peer)) return false;
    }
  }
  // One link speaks for one id. A message naming another sender, or none, is charged and dropped,
  // but the link may stay.
  if (!conn.peer_id.empty() && m.sender_id != conn.peer_id) {
    charge("foreign sender id");
    return conn.link->is_open();
  }
  PeerPtr entry = owned_entry();
  if (entry) {
    entry->update_seen();
    ++entry->messages_received;
    entry->bytes_received += static_cast<std::int64_t>(text.size());
  } else if (conn.handshaked) {
    return false;  // evicted or banned meanwhile
  }
  // Ids are unauthenticated: before its own HELLO a link gets only the
  // handshake and health types through, whatever another link did for that id.
  if (!conn.handshaked && !is_handshake_type(type) && !is_health_type(type)) {
    // Dropped without a penalty, and the link stays open so that its HELLO can still come.
    log().debug(std::string("Dropped ") + type_name(type) + " from " + conn.host +
                ": not handshaked");
    return true;
  }

  // Valid only during the call. Handlers run to completion without awaiting, so another link's
  // message cannot come in between and change it.
  current_ = &conn;
  HandleResult result = protocol_.handle_message(m);
  current_ = nullptr;
  if (result.outcome == HandleOutcome::HandlerFailed) charge("bad payload field");
  // The reply is queued before the flags are tested, so a DISCONNECT is already in the queue when
  // read_frames closes after the flush.
  if (result.reply) send_reply(conn, *result.reply);
  if (conn.close_now || conn.close_after_reply) return false;
  return conn.link->is_open();
}

void P2PServer::send_reply(Connection& conn, const NetworkMessage& reply) {
  auto text = std::make_shared<const std::string>(reply.serialize());
  bool sent = false;
  PeerPtr p = conn.peer_id.empty() ? nullptr : peers_.get_peer(conn.peer_id);
  // The send goes through the peer only if its entry belongs to this link. A link without its own
  // entry, such as one that has not sent HELLO yet, is answered directly; otherwise the answer
  // would go to another link with the same id.
  if (p && p->link == conn.link) {
    sent = p->send(text);
  } else if (conn.link) {
    sent = conn.link->send(text);
  }
  // A failed reply is only logged; unlike a failed broadcast it does not count towards
  // disconnecting the peer.
  if (!sent) {
    log().debug("Failed to send response to " +
                (conn.peer_id.empty() ? conn.host : short_id(conn.peer_id)) +
                ": link busy or closed");
  }
}

// Undoes what the link set up: the pending count, the peer entry, the protocol state and the
// outbound registration.
void P2PServer::end_connection(Connection& conn) {
  if (conn.ended) return;
  conn.ended = true;
  release_pending(conn);
  if (conn.peer_id.empty()) return;
  const std::string id = conn.peer_id;
  PeerPtr entry = peers_.get_peer(id);
  // A link removes only its own entry; another link's stays.
  const bool owned = entry && entry->link == conn.link;
  if (owned) peers_.remove_peer(id);
  // If the entry is gone already, for instance after a ban, the state left under the id is cleared
  // too. If it belongs to another link, that state is in use and stays.
  if (owned || !entry) {
    send_failures_.erase(id);
    protocol_.remove_peer(id);
  }
  if (!conn.inbound) {
    auto it = listener_tasks_.find(id);
    // The slot may hold a newer connection to the same peer, so it is erased only if it is this
    // very record.
    if (it != listener_tasks_.end() && it->second.get() == &conn) listener_tasks_.erase(it);
  }
  if (owned) {
    log().info(std::string(conn.inbound ? "Inbound" : "Outbound") + " peer " + short_id(id) +
               " disconnected");
    if (callbacks_.on_peer_disconnected) {
      try {
        callbacks_.on_peer_disconnected(id);
      } catch (const std::exception& e) {
        log().warning(std::string("on_peer_disconnected callback error: ") + e.what());
      }
    }
  }
}

asio::awaitable<bool> P2PServer::connect_to_peer(std::string url) {
  // Nothing is dialled before start() or after stop().
  if (!running_) co_return false;
  const PeerAddress addr = parse_peer_address(url);
  if (addr.tls) {
    // Made at the first wss dial and kept for later ones.
    if (!client_tls_) {
      // No client context: the platform's trust store with host checks.
      client_tls_ = create_client_ssl_context(std::nullopt, true);
    }
    co_return co_await dial(std::move(url), true);
  }
  co_return co_await dial(std::move(url), false);
}

// Goes through resolve, connect, TLS, upgrade, HELLO and HELLO_ACK in turn. Returns true once the
// peer is registered and its read loop has been spawned, and false after any failure on the way.
asio::awaitable<bool> P2PServer::dial(std::string url, bool tls) {
  const PeerAddress addr = parse_peer_address(url);
  const LinkLimits limits{settings_.send_queue_messages, settings_.send_queue_bytes,
                          settings_.write_timeout};
  std::shared_ptr<StreamLink> link;
  if (tls) {
    link = std::make_shared<StreamLink>(limits, clock_, executor_, *client_tls_);
  } else {
    link = std::make_shared<StreamLink>(limits, clock_, executor_);
  }
  auto conn = std::make_shared<Connection>();
  conn->inbound = false;
  conn->host = addr.host;
  conn->link = link;
  // Registered before the first await, so stop() can close a dial in progress.
  live_[link->id()] = conn;
  // Shared by both deadlines. A link closed by a timer shows up as an aborted operation, and this
  // flag tells the two apart.
  auto timed_out = std::make_shared<bool>(false);
  // A failed dial has to leave through here once the link is in live_; a leftover entry would keep
  // stop() waiting for its full time.
  auto fail = [&]() {
    link->close();
    live_.erase(link->id());
    return false;
  };

  try {
    auto resolver = std::make_shared<tcp::resolver>(executor_);
    // One limit for name lookup, connect, TLS and upgrade together, not one for each.
    auto open_deadline = arm(executor_, link, settings_.open_timeout, timed_out);
    // The resolver is not tied to the socket; the deadline cancels it too.
    open_deadline->async_wait(
        [weak = std::weak_ptr<tcp::resolver>(resolver)](const beast::error_code& ec) {
          if (ec) return;
          if (auto r = weak.lock()) r->cancel();
        });
    auto [rec, results] =
        co_await resolver->async_resolve(addr.host, std::to_string(addr.port), kToken);
    // The flag is tested beside the error because a step may complete just as the timer fires; the
    // link is closed then, and a time-out is raised although the step itself reported success.
    if (rec || *timed_out) throw beast::system_error(rec ? rec : beast::error::timeout);
    AnyStream& stream = link->ws().next_layer();
    auto [cec, ep] = co_await stream.tcp().async_connect(results, kToken);
    (void)ep;
    if (cec || *timed_out) throw beast::system_error(cec ? cec : beast::error::timeout);
    beast::error_code nodelay_ec;
    stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (tls) {
      // The host name must be known to the TLS layer before the client handshake starts.
      stream.set_tls_host(addr.host, verifies_peer(*client_tls_));
      auto [hec] = co_await stream.async_tls_handshake(ssl::stream_base::client, kToken);
      if (hec || *timed_out) throw beast::system_error(hec ? hec : beast::error::timeout);
    }
    link->configure(settings_.open_timeout, settings_.idle_timeout, settings_.max_frame_bytes);
    auto [wec] = co_await link->ws().async_handshake(addr.host + ":" + std::to_string(addr.port),
                                                     addr.path, kToken);
    if (wec || *timed_out) throw beast::system_error(wec ? wec : beast::error::timeout);
    open_deadline->cancel();

    const NetworkMessage hello =
        make_hello(node_id_, protocol::CHAIN_ID, head_height_, best_hash_, 1, bound_port_, clock_);
    const std::string hello_text = hello.serialize();
    // A fresh timer, so time spent on opening the link does not shorten the wait for the
    // HELLO_ACK.
    auto ack_deadline = arm(executor_, link, settings_.handshake_timeout, timed_out);
    // Written straight to the stream, as the queue's writer is not running yet.
    auto [hwec, hn] = co_await link->ws().async_write(asio::buffer(hello_text), kToken);
    (void)hn;
    if (hwec || *timed_out) throw beast::system_error(hwec ? hwec : beast::error::timeout);
    beast::flat_buffer buffer;
    // Exactly one frame is read here, and it has to be the HELLO_ACK; anything else fails the
    // dial.
    auto [rdec, rn] = co_await link->ws().async_read(buffer, kToken);
    (void)rn;
    ack_deadline->cancel();
    if (rdec || *timed_out) throw beast::system_error(rdec ? rdec : beast::error::timeout);
    if (!link->ws().got_text()) co_return fail();
    const auto data = buffer.cdata();
    NetworkMessage ack;
    try {
      ack = NetworkMessage::deserialize(
          std::string_view(static_cast<const char*>(data.data()), data.size()), clock_);
    } catch (const std::exception&) {
      co_return fail();
    }
    if (ack.msg_type != MessageType::HELLO_ACK) {
      if (ack.msg_type == MessageType::DISCONNECT) {
        const json::Value* reason = ack.fields().find("reason");
        log().info("Peer at " + url + " refused the handshake: " +
                   (reason && reason->is_string() ? reason->as_string() : std::string()));
      }
      co_return fail();
    }
    const json::Object& p = ack.fields();
    const json::Value* nid = p.find("node_id");
    std::string remote = nid && nid->is_string() ? nid->as_string() : std::string();
    // The payload's node_id comes first, and the message's sender id stands in when it is missing,
    // empty or not a string.
    if (remote.empty()) remote = ack.sender_id;
    // Our own id in the answer means we have dialled ourselves.
    if (remote.empty() || remote == node_id_) co_return fail();
    // From the ack to add_peer there is no await, so another coroutine cannot register the same id
    // after this test.
    if (PeerPtr existing = peers_.get_peer(remote); existing && existing->is_connected()) {
      co_return fail();
    }
    std::int64_t height = 0;
    std::string best_hash;
    try {
      height = int_field(p, "height", 0);
      best_hash = text_field(p, "best_hash");
      // A field of the wrong kind throws, and the dial fails before any peer entry has been made.
      protocol_.set_peer_active(remote, p);
    } catch (const std::exception&) {
      co_return fail();
    }
    auto peer = std::make_shared<Peer>(remote, addr.host, addr.port, clock_);
    peer->state = PeerState::CONNECTED;
    peer->chain_height = height;
    peer->best_hash = best_hash;
    peer->direction = ConnectionDirection::OUTBOUND;
    peer->tls_enabled = tls;
    peer->link = link;
    peer->mark_connected();
    peer->update_seen();
    if (!peers_.add_peer(peer)) {
      // The peer was marked active a few steps earlier, so a refusal by add_peer has to take that
      // back.
      protocol_.remove_peer(remote);
      co_return fail();
    }
    conn->peer_id = remote;
    conn->handshaked = true;
    // Started only now that the HELLO is written: Beast allows one write at a time on a WebSocket
    // stream.
    link->start_writer();
    listener_tasks_[remote] = conn;
    log().info("Connected to peer " + short_id(remote) + " at " + url +
               " (height=" + std::to_string(height) + ")");
    // The peer is registered and the writer started by now, so the callback can send to it.
    if (callbacks_.on_peer_connected) {
      try {
        callbacks_.on_peer_connected(remote);
      } catch (const std::exception& e) {
        log().warning(std::string("on_peer_connected callback error: ") + e.what());
      }
    }
    // The read loop gets its own coroutine so that dial can return. The captured pointers keep the
    // record and the link alive, and the tail does the same cleanup as serve_inbound.
    asio::co_spawn(
        executor_,
        [this, conn, link]() -> asio::awaitable<void> {
          try {
            co_await read_frames(conn, link);
          } catch (const std::exception& e) {
            log().debug("Outbound listener error for " + short_id(conn->peer_id) + ": " + e.what());
          }
          end_connection(*conn);
          if (!conn->close_after_reply) link->close();
          live_.erase(link->id());
        },
        asio::detached);
    co_return true;
  } catch (const std::exception& e) {
    if (*timed_out) {
      log().debug("Connection timeout to " + url);
    } else {
      log().debug("Failed to connect to " + url + ": " + e.what());
    }
  }
  // Reached after a caught exception; returning from the try block has skipped it.
  co_return fail();
}

// Returns the number of peers that took the message. The relay cache lets a message id through
// once, so sending the same message again yields 0 until the cache has forgotten the id.
std::size_t P2PServer::broadcast(const NetworkMessage& message, const std::string& excluded) {
  if (!relay_cache_.add_and_check(message.msg_id)) return 0;
  // Serialised once; the peers share the same read-only text.
  const auto text = std::make_shared<const std::string>(message.serialize());
  std::size_t sent = 0;
  std::vector<std::string> failed;
  for (const PeerPtr& p : peers_.get_connected_peers()) {
    // Neither the peer named by the caller nor the message's own sender gets it back.
    if (p->peer_id == excluded || p->peer_id == message.sender_id) continue;
    if (p->send(text)) {
      // One success wipes the count, so the threshold applies to failures in a row.
      send_failures_.erase(p->peer_id);
      ++sent;
    } else {
      failed.push_back(p->peer_id);
    }
  }
  // Dealt with after the loop, so that no peer is disconnected while the list is being walked.
  note_send_failures(failed);
  return sent;
}

void P2PServer::note_send_failures(const std::vector<std::string>& failed) {
  for (const std::string& id : failed) {
    PeerPtr p = peers_.get_peer(id);
    if (!p) continue;
    // Each failure also costs 5 points: with a threshold of 3, the third in a row disconnects the
    // peer after 15 points in all. This path disconnects and does not ban.
    p->adjust_score(-5.0);
    int& count = send_failures_[id];
    ++count;
    if (count >= settings_.send_failure_threshold) {
      log().warning(
          utils::strprintf("Peer %s: %d send failures in a row, disconnecting (zombie "
                           "connection)",
                           short_id(id).c_str(), count));
      // Cleared so that the peer starts from zero if it comes back.
      send_failures_.erase(id);
      peers_.disconnect_peer(id, "repeated send failure");
    }
  }
}

// False means that the peer is unknown or that its link did not take the message.
bool P2PServer::send_to_peer(const std::string& peer_id, const NetworkMessage& message) {
  PeerPtr p = peers_.get_peer(peer_id);
  if (!p) return false;
  return p->send(std::make_shared<const std::string>(message.serialize()));
}

bool P2PServer::request_peers(const std::string& peer_id) {
  return send_to_peer(peer_id, make_get_peers(node_id_, clock_));
}

bool P2PServer::send_status(const std::string& peer_id) {
  return send_to_peer(peer_id, make_status(node_id_, head_height_, best_hash_, clock_));
}

bool P2PServer::request_status_from_peer(const std::string& peer_id) {
  return send_to_peer(peer_id, make_request_status(node_id_, clock_));
}

bool P2PServer::ping_peer(const std::string& peer_id) {
  PeerPtr p = peers_.get_peer(peer_id);
  if (!p) return false;
  const bool ok = send_to_peer(peer_id, make_ping(node_id_, clock_));
  // Recorded whether or not the ping could be sent.
  p->last_ping_sent = clock_.wall();
  return ok;
}

bool P2PServer::request_blocks(const std::string& peer_id, std::int64_t start_height,
                               std::int64_t count) {
  return send_to_peer(peer_id, make_get_blocks(node_id_, start_height, count, clock_));
}

void P2PServer::penalize_peer(const std::string& peer_id, double amount,
                              const std::string& reason) {
  PeerPtr p = peers_.get_peer(peer_id);
  if (!p) return;
  p->adjust_score(-amount);
  log().debug("Peer " + short_id(peer_id) + " penalised " + utils::strprintf("%.1f", amount) +
              ": " + reason);
  // A score of zero or less is a ban for ban_seconds. If the ban removes the entry, process_frame
  // ends a handshaked link at its next frame.
  if (p->score <= 0.0) {
    log().warning("Peer " + short_id(peer_id) + " banned: " + reason);
    peers_.ban_peer(peer_id, settings_.ban_seconds);
  }
}

json::Value P2PServer::get_stats() const {
  return json::Object{{"running", running_},
                      {"host", settings_.host},
                      {"port", static_cast<std::int64_t>(bound_port_)},
                      {"node_id", node_id_},
                      {"listener_tasks", static_cast<std::int64_t>(listener_tasks_.size())},
                      {"relay_cache_size", static_cast<std::int64_t>(relay_cache_.size())},
                      {"protocol", protocol_.get_stats()},
                      {"peers", peers_.get_stats()}};
}

// Returns the JSON body and sets status. The target is compared as a whole, so a query string
// leads to 404.
std::string P2PServer::http_route(const std::string& method, const std::string& target,
                                  const std::string& body, const RpcRequest& request,
                                  unsigned& status) {
  (void)body;
  status = 200;
  if (target == "/rpc" && method == "POST") return handle_rpc(request);
  if (target == "/health" && method == "GET") {
    return json::to_json_compact(
        json::Object{{"status", "ok"},
                     {"node_id", node_id_},
                     {"peers", static_cast<std::int64_t>(peers_.connected_count())},
                     {"height", head_height_},
                     {"running", running_}});
  }
  if (target == "/peers" && method == "GET") {
    json::Array list;
    for (const PeerPtr& p : peers_.get_connected_peers()) list.push_back(p->to_dict());
    return json::to_json_compact(
        json::Object{{"connected", static_cast<std::int64_t>(peers_.connected_count())},
                     {"peers", std::move(list)},
                     {"stats", peers_.get_stats()}});
  }
  // A known path with the wrong method gives 405; "/ws" gets here when the request was not an
  // upgrade.
  if (target == "/rpc" || target == "/health" || target == "/peers" || target == "/ws") {
    status = 405;
    return R"({"error":"Method not allowed"})";
  }
  status = 404;
  return R"({"error":"Not found"})";
}

// Failures come back as JSON-RPC errors in the body while the HTTP status stays 200. An exception
// is reported under id 1, not under the id of the request.
std::string P2PServer::handle_rpc(const RpcRequest& request) {
  if (callbacks_.on_rpc_request) {
    try {
      return callbacks_.on_rpc_request(request).body;
    } catch (const std::exception& e) {
      log().warning(std::string("RPC request error: ") + e.what());
      return rpc_error(1, -32603, e.what());
    }
  }
  // Without a callback the request is still checked: a body that is no object, or a method or
  // params of the wrong kind, gives the error answer. A sound request gets the "not configured"
  // result under its own id, or under 1 if it has none.
  try {
    json::Value doc = json::from_json(request.body);
    if (!doc.is_object()) throw std::invalid_argument("Request must be a JSON object");
    const json::Object& o = doc.as_object();
    (void)text_field(o, "method");
    (void)array_field(o, "params");
    const json::Value* id = o.find("id");
    return json::to_json_compact(
        json::Object{{"jsonrpc", "2.0"},
                     {"id", id ? *id : json::Value(1)},
                     {"result", json::Object{{"error", "RPC not configured"}}}});
  } catch (const std::exception& e) {
    log().warning(std::string("RPC request error: ") + e.what());
    return rpc_error(1, -32603, e.what());
  }
}

// ---- message handlers ----

std::optional<NetworkMessage> P2PServer::on_hello(const NetworkMessage& m) {
  // The fields are read before the HELLO is judged, so one of the wrong kind throws and counts as
  // a failed handler, not as a refusal with a reason.
  Connection* conn = current_;
  const json::Object& p = m.fields();
  const std::string nid = text_field(p, "node_id");
  const std::string hello_peer = nid.empty() ? m.sender_id : nid;
  const std::int64_t height = int_field(p, "height", 0);
  std::string best_hash = text_field(p, "best_hash");
  const std::int64_t version = int_field(p, "protocol_version", 1);
  const bool has_client = p.contains("client");
  std::string client = text_field(p, "client");
  const std::int64_t listen_port = int_field(p, "listen_port", 0);
  const auto [accepted, reason] = protocol_.validate_hello(p);
  if (!accepted) {
    log().warning("HELLO rejected from " + short_id(hello_peer) + ": " + reason);
    // The refused link goes once the answer is out, and with it its entry.
    if (conn) conn->close_after_reply = true;
    return make_disconnect(node_id_, reason, clock_);
  }
  PeerPtr entry = peers_.get_peer(hello_peer);
  // The id in the payload must be the one this link is bound to, and the entry must be this link's
  // own. A HELLO on an outbound link fails here too and closes it.
  if (conn == nullptr || !conn->inbound || hello_peer != conn->peer_id || !entry ||
      entry->link != conn->link) {
    if (conn) conn->close_now = true;
    return std::nullopt;
  }
  entry->state = PeerState::CONNECTED;
  entry->chain_height = height;
  entry->best_hash = std::move(best_hash);
  entry->protocol_version = version;
  entry->client_name = client;
  entry->listen_port = listen_port;
  protocol_.set_peer_active(hello_peer, p);
  // From here on process_frame lets the remaining message types through, and the handshake
  // deadline leaves the link alone.
  conn->handshaked = true;
  // The link no longer takes up one of the places for unproven links.
  release_pending(*conn);
  log().info("Handshake with inbound peer " + short_id(hello_peer) + " (height=" +
             std::to_string(height) + ", client=" + (has_client ? client : "unknown") + ")");
  if (callbacks_.on_peer_connected) {
    try {
      callbacks_.on_peer_connected(hello_peer);
    } catch (const std::exception& e) {
      log().warning(std::string("on_peer_connected callback error: ") + e.what());
    }
  }
  return make_hello_ack(node_id_, head_height_, best_hash_, clock_);
}

std::optional<NetworkMessage> P2PServer::on_hello_ack(const NetworkMessage& m) {
  // dial reads the real HELLO_ACK itself, so one arriving here can only refresh a peer that is
  // already active; it cannot activate one.
  const PeerProtocolInfo* info = protocol_.find_peer(m.sender_id);
  if (info != nullptr && info->is_handshaked()) protocol_.set_peer_active(m.sender_id, m.fields());
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_disconnect(const NetworkMessage& m) {
  // Only logged; the link ends when its read loop sees the close.
  const std::string reason = text_field(m.fields(), "reason");
  log().info("Peer " + short_id(m.sender_id) + " disconnecting: " + reason);
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_ping(const NetworkMessage& m) {
  // The sender's time is echoed untouched, so it can measure the round trip on its own clock.
  const double time = double_field(m.fields(), "time", 0.0);
  if (PeerPtr p = peers_.get_peer(m.sender_id)) p->update_seen();
  return make_pong(node_id_, time, clock_);
}

std::optional<NetworkMessage> P2PServer::on_pong(const NetworkMessage& m) {
  const json::Object& p = m.fields();
  // Our own ping time, echoed by the peer. If it is 100.00 and the clock now shows 100.25, the
  // round trip took 0.25 s.
  const double ping_time = double_field(p, "ping_time", 0.0);
  (void)double_field(p, "pong_time", 0.0);
  PeerPtr peer = peers_.get_peer(m.sender_id);
  if (!peer) return std::nullopt;
  // Both ends of the round trip on our own clock: the peer's clock may be
  // anywhere.
  const double now = clock_.wall();
  peer->update_latency(ping_time, now);
  peer->last_pong_received = now;
  peer->ping_failures = 0;
  peer->update_seen();
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_get_peers(const NetworkMessage&) {
  std::vector<std::string> urls = peers_.get_peer_urls();
  const std::string own = own_url();
  // Added at the end, so our own URL drops out of the answer when 20 or more others are known.
  if (std::find(urls.begin(), urls.end(), own) == urls.end()) urls.push_back(own);
  json::Array list;
  for (std::size_t i = 0; i < urls.size() && i < kMaxPeersPerMessage; ++i) list.push_back(urls[i]);
  return make_peers(node_id_, std::move(list), clock_);
}

std::optional<NetworkMessage> P2PServer::on_peers(const NetworkMessage& m) {
  const json::Array* list = array_field(m.fields(), "peers");
  std::vector<std::string> urls;
  if (list != nullptr) {
    // The cap counts the entries looked at, not the strings kept: 5 non-strings among the first 20
    // leave at most 15 URLs.
    for (std::size_t i = 0; i < list->size() && i < kMaxPeersPerMessage; ++i) {
      if ((*list)[i].is_string()) urls.push_back((*list)[i].as_string());
    }
  }
  if (callbacks_.on_peers_received) {
    guarded("Error handling peers: ", [&] { callbacks_.on_peers_received(urls, m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_new_block(const NetworkMessage& m) {
  const json::Object* block = object_field(m.fields(), "block");
  // A missing or empty block is ignored without a callback.
  if (block == nullptr || block->empty()) return std::nullopt;
  const json::Object* header = object_field(*block, "header");
  const std::int64_t height = header ? int_field(*header, "height", 0) : 0;
  // An announcement can only raise the known height: with 120 on record, a late block 118 changes
  // nothing. on_status, by contrast, takes the height as given.
  if (PeerPtr p = peers_.get_peer(m.sender_id); p && height > p->chain_height) {
    p->chain_height = height;
    protocol_.update_peer_height(m.sender_id, height);
  }
  if (callbacks_.on_new_block) {
    // The callback wants the JSON value, not the object inside it. The find cannot miss, as
    // object_field has just found the same member.
    guarded("Error handling new block: ",
            [&] { callbacks_.on_new_block(*m.fields().find("block"), m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_new_tx(const NetworkMessage& m) {
  const json::Object* tx = object_field(m.fields(), "transaction");
  // An empty transaction is dropped in the same way as an empty block.
  if (tx == nullptr || tx->empty()) return std::nullopt;
  if (callbacks_.on_new_tx) {
    guarded("Error handling new tx: ",
            [&] { callbacks_.on_new_tx(*m.fields().find("transaction"), m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_attestation(const NetworkMessage& m) {
  if (callbacks_.on_attestation) {
    // The whole payload is passed on, with no field checked here.
    guarded("Error handling attestation: ",
            [&] { callbacks_.on_attestation(m.fields(), m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_status(const NetworkMessage& m) {
  const std::int64_t height = int_field(m.fields(), "height", 0);
  const std::string best_hash = text_field(m.fields(), "best_hash");
  if (PeerPtr p = peers_.get_peer(m.sender_id)) {
    // The peer's own statement replaces the old value even when it is lower, for instance after it
    // has switched to a shorter chain.
    p->chain_height = height;
    p->best_hash = best_hash;
  }
  protocol_.update_peer_height(m.sender_id, height, best_hash);
  if (callbacks_.on_status_received) {
    guarded("Error handling status: ",
            [&] { callbacks_.on_status_received(m.sender_id, height, best_hash); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_request_status(const NetworkMessage&) {
  return make_status(node_id_, head_height_, best_hash_, clock_);
}

std::optional<NetworkMessage> P2PServer::on_get_blocks(const NetworkMessage& m) {
  const std::int64_t start = int_field(m.fields(), "start_height", 0);
  const std::int64_t count = int_field(m.fields(), "count", 50);
  // The request is only passed on; no blocks are returned as the reply, so whoever sets the
  // callback has to send them.
  if (callbacks_.on_sync_request) {
    guarded("Error handling get_blocks: ",
            [&] { callbacks_.on_sync_request(m.sender_id, "get_blocks", start, count); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_blocks(const NetworkMessage& m) {
  const json::Array* blocks = array_field(m.fields(), "blocks");
  if (callbacks_.on_blocks_received) {
    // Static, so the callback can be given a reference to an empty list when the field is missing;
    // it is called in that case too.
    static const json::Array kEmpty;
    guarded("Error handling blocks: ",
            [&] { callbacks_.on_blocks_received(blocks ? *blocks : kEmpty, m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_get_headers(const NetworkMessage& m) {
  const std::int64_t start = int_field(m.fields(), "start_height", 0);
  const std::int64_t count = int_field(m.fields(), "count", 100);
  if (callbacks_.on_sync_request) {
    guarded("Error handling get_headers: ",
            [&] { callbacks_.on_sync_request(m.sender_id, "get_headers", start, count); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_headers(const NetworkMessage& m) {
  const json::Array* headers = array_field(m.fields(), "headers");
  // Unlike on_blocks, a message without the list does not reach the callback.
  if (callbacks_.on_headers_received && headers != nullptr) {
    guarded("Error handling headers: ",
            [&] { callbacks_.on_headers_received(*headers, m.sender_id); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_sync_request(const NetworkMessage& m) {
  const std::int64_t start = int_field(m.fields(), "start_height", 0);
  const std::int64_t end = int_field(m.fields(), "end_height", 0);
  // Saturated, so hostile heights cannot overflow.
  const __int128 diff = static_cast<__int128>(end) - start;
  // Heights 100 to 150 give 50, and reversed heights give a negative count, which is passed on as
  // it is. From -1 to the largest 64-bit value the difference is one too big and is cut to that
  // largest value.
  const std::int64_t count = static_cast<std::int64_t>(std::clamp<__int128>(
      diff, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  if (callbacks_.on_sync_request) {
    guarded("Error handling sync request: ",
            [&] { callbacks_.on_sync_request(m.sender_id, "sync", start, count); });
  }
  return std::nullopt;
}

std::optional<NetworkMessage> P2PServer::on_sync_response(const NetworkMessage& m) {
  const json::Array* blocks = array_field(m.fields(), "blocks");
  (void)bool_field(m.fields(), "has_more", false);
  // Goes to the same callback as BLOCKS, so the receiver cannot tell the two apart; has_more is
  // read just to check its kind.
  if (callbacks_.on_blocks_received) {
    static const json::Array kEmpty;
    guarded("Error handling sync response: ",
            [&] { callbacks_.on_blocks_received(blocks ? *blocks : kEmpty, m.sender_id); });
  }
  return std::nullopt;
}

}  // namespace tessaron::net
