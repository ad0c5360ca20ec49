#pragma once

// The node's peer-to-peer endpoint: an HTTP listener whose "/ws" route takes
// inbound peers, outbound dials, the 18 message handlers, broadcasts, and the
// routes "/rpc", "/health" and "/peers". It knows no chain: the node wires
// in what blocks, transactions and requests mean through the callbacks.
// Everything runs on the executor's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/message_id_cache.h"
#include "net/peer.h"
#include "net/protocol_handler.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace boost::asio::ssl {
class context;
}

namespace tessaron::net {

namespace asio = boost::asio;

struct ServerSettings {
  std::string host = "0.0.0.0";
  std::uint16_t port = 9000;   // 0 binds a free port; port() reports it
  double open_timeout = 10.0;  // dial: resolve, connect, TLS, upgrade
  double handshake_timeout =
      HANDSHAKE_TIMEOUT;               // HELLO_ACK wait; inbound links without a valid HELLO
  double idle_timeout = 60.0;          // heartbeat: ping after half, close after all
  double write_timeout = 10.0;         // a write stuck longer fails the sends behind it
  std::size_t max_pending_links = 64;  // inbound links without a valid HELLO
  std::size_t max_pending_per_address = 8;
  std::size_t send_queue_messages = 16;
  std::size_t send_queue_bytes = 8 * 1024 * 1024;
  std::size_t max_frame_bytes = 4194304;
  std::size_t rpc_body_limit = 8 * 1024 * 1024;  // the JSON-RPC server's body limit
  double bad_input_penalty = 10.0;  // unparseable frame, foreign sender, wrong field kind
  double ban_seconds = 3600.0;
  int send_failure_threshold = 5;
  std::size_t relay_cache_size = 20000;
};

// One POST "/rpc" as it arrived; `client` is the remote address.
struct RpcRequest {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string client;
};

struct RpcReply {
  unsigned status = 200;
  std::string body;  // JSON text
};

// Set by the node; each may be left empty. Errors they throw are logged and
// the message still counts as handled. A payload the node finds bad (a block
// that fails its checks, ...) is the node's to punish with penalize_peer.
struct ServerCallbacks {
  std::function<void(const json::Value& block, const std::string& sender)> on_new_block;
  std::function<void(const json::Value& transaction, const std::string& sender)> on_new_tx;
  std::function<void(const json::Object& payload, const std::string& sender)> on_attestation;
  // The JSON-RPC server's call entry (access check, body limit, method table).
  std::function<RpcReply(const RpcRequest& request)> on_rpc_request;
  // type is "get_blocks", "get_headers" or "sync".
  std::function<void(const std::string& sender, const std::string& type, std::int64_t start,
                     std::int64_t count)>
      on_sync_request;
  std::function<void(const json::Array& blocks, const std::string& sender)> on_blocks_received;
  std::function<void(const json::Array& headers, const std::string& sender)> on_headers_received;
  // At most the first 20 entries of a PEERS, only the texts among them.
  std::function<void(const std::vector<std::string>& urls, const std::string& sender)>
      on_peers_received;
  std::function<void(const std::string& sender, std::int64_t height, const std::string& best_hash)>
      on_status_received;
  std::function<void(const std::string& peer_id)> on_peer_connected;
  std::function<void(const std::string& peer_id)> on_peer_disconnected;
};

class P2PServer {
 public:
  // The peer table and the clock must outlive the server. The TLS contexts
  // are optional: with a server context the listener speaks TLS and the own
  // URL is "wss"; the client context serves "wss://" dials.
  P2PServer(asio::any_io_executor executor, ServerSettings settings, std::string node_id,
            PeerManager& peers, const utils::Clock& clock = utils::system_clock(),
            std::shared_ptr<boost::asio::ssl::context> server_tls = nullptr,
            std::shared_ptr<boost::asio::ssl::context> client_tls = nullptr);
  ~P2PServer();
  P2PServer(const P2PServer&) = delete;
  P2PServer& operator=(const P2PServer&) = delete;

  ServerCallbacks& callbacks() { return callbacks_; }
  void set_chain_state(std::int64_t height, std::string best_hash);

  // Binds and listens; throws boost::system::system_error when it cannot.
  void start();
  // Closes the listener and every link ("node shutdown"), then waits until
  // every connection task has ended.
  asio::awaitable<void> stop();
  bool running() const { return running_; }
  std::uint16_t port() const { return bound_port_; }
  const std::string& host() const { return settings_.host; }
  const std::string& node_id() const { return node_id_; }
  // scheme://host:port/ws, "wss" when the listener speaks TLS.
  std::string own_url() const;

  // Dials and handshakes one peer; true once the link is up.
  asio::awaitable<bool> connect_to_peer(std::string url);

  // Serialises once and queues to every connected peer but `excluded` and the
  // message's sender; a message id already broadcast sends nothing. Answers
  // how many queued it. Five failed sends in a row disconnect a peer.
  std::size_t broadcast(const NetworkMessage& message, const std::string& excluded = {});
  bool send_to_peer(const std::string& peer_id, const NetworkMessage& message);
  bool request_peers(const std::string& peer_id);
  bool send_status(const std::string& peer_id);
  bool request_status_from_peer(const std::string& peer_id);
  bool ping_peer(const std::string& peer_id);
  bool request_blocks(const std::string& peer_id, std::int64_t start_height, std::int64_t count);

  // Lowers a peer's score; at 0 the peer is banned for ban_seconds and its
  // link closed. The server itself charges bad_input_penalty for envelope
  // faults; the node charges its own amount for bad payloads (never both for
  // one message).
  void penalize_peer(const std::string& peer_id, double amount, const std::string& reason);

  ProtocolHandler& protocol() { return protocol_; }
  PeerManager& peers() { return peers_; }
  const ServerSettings& settings() const { return settings_; }
  std::size_t pending_links() const { return pending_total_; }
  std::size_t live_links() const;
  json::Value get_stats() const;

  struct Connection;

 private:
  void register_handlers();
  asio::awaitable<void> accept_loop();
  // Plain or TLS streams share one body each: Beast's code is compiled once.
  asio::awaitable<void> serve_inbound(std::shared_ptr<Connection> conn,
                                      asio::ip::tcp::socket socket, bool tls);
  asio::awaitable<bool> dial(std::string url, bool tls);
  template <class L>
  asio::awaitable<void> read_frames(std::shared_ptr<Connection> conn, std::shared_ptr<L> link);
  // One text frame; false ends the connection.
  bool process_frame(Connection& conn, std::string_view text);
  void send_reply(Connection& conn, const NetworkMessage& reply);
  void end_connection(Connection& conn);
  void release_pending(Connection& conn);
  std::string http_route(const std::string& method, const std::string& target,
                         const std::string& body, const RpcRequest& request, unsigned& status);
  std::string handle_rpc(const RpcRequest& request);
  void note_send_failures(const std::vector<std::string>& failed);

  std::optional<NetworkMessage> on_hello(const NetworkMessage& m);
  std::optional<NetworkMessage> on_hello_ack(const NetworkMessage& m);
  std::optional<NetworkMessage> on_disconnect(const NetworkMessage& m);
  std::optional<NetworkMessage> on_ping(const NetworkMessage& m);
  std::optional<NetworkMessage> on_pong(const NetworkMessage& m);
  std::optional<NetworkMessage> on_get_peers(const NetworkMessage& m);
  std::optional<NetworkMessage> on_peers(const NetworkMessage& m);
  std::optional<NetworkMessage> on_new_block(const NetworkMessage& m);
  std::optional<NetworkMessage> on_new_tx(const NetworkMessage& m);
  std::optional<NetworkMessage> on_attestation(const NetworkMessage& m);
  std::optional<NetworkMessage> on_status(const NetworkMessage& m);
  std::optional<NetworkMessage> on_request_status(const NetworkMessage& m);
  std::optional<NetworkMessage> on_get_blocks(const NetworkMessage& m);
  std::optional<NetworkMessage> on_blocks(const NetworkMessage& m);
  std::optional<NetworkMessage> on_get_headers(const NetworkMessage& m);
  std::optional<NetworkMessage> on_headers(const NetworkMessage& m);
  std::optional<NetworkMessage> on_sync_request(const NetworkMessage& m);
  std::optional<NetworkMessage> on_sync_response(const NetworkMessage& m);

  asio::any_io_executor executor_;
  ServerSettings settings_;
  std::string node_id_;
  PeerManager& peers_;
  const utils::Clock& clock_;
  std::shared_ptr<boost::asio::ssl::context> server_tls_;
  std::shared_ptr<boost::asio::ssl::context> client_tls_;
  ProtocolHandler protocol_;
  MessageIDCache relay_cache_;
  ServerCallbacks callbacks_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  bool running_ = false;
  std::uint16_t bound_port_ = 0;
  std::int64_t head_height_ = 0;
  std::string best_hash_;
  std::unordered_map<std::string, int> send_failures_;
  std::unordered_map<std::string, std::size_t> pending_by_address_;
  std::size_t pending_total_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
  std::map<std::string, std::shared_ptr<Connection>> listener_tasks_;  // outbound, by peer id
  Connection* current_ = nullptr;  // the connection whose frame is being handled
  std::size_t accept_tasks_ = 0;
};

}  // namespace tessaron::net
