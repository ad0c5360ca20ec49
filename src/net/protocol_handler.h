#pragma once

// The per-message pipeline of the peer protocol: duplicates, age, the
// handshake gate and per-peer rate limits, then the handler of the type.
// Used from one event loop; handlers answer at once.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/message.h"
#include "net/message_id_cache.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::net {

enum class PeerProtocolState : int {
  NEW = 0,
  HELLO_SENT = 1,
  HELLO_RECEIVED = 2,
  ACTIVE = 3,
  SYNCING = 4,
  DISCONNECTING = 5,
};

inline constexpr double HANDSHAKE_TIMEOUT = 15.0;
inline constexpr double kRateWindowSeconds = 60.0;
inline constexpr std::int64_t kDefaultRateLimit = 100;

// Messages per 60 s window and peer; types not listed get kDefaultRateLimit.
// `RATE_LIMITS` in the protocol's own words is this same table.
std::optional<std::int64_t> base_rate_limit(MessageType type);

struct PeerProtocolInfo {
  std::string peer_id;
  PeerProtocolState state = PeerProtocolState::NEW;
  std::int64_t protocol_version = 0;
  std::int64_t chain_id = 0;
  std::int64_t remote_height = 0;
  std::string remote_best_hash;
  std::string client_name;
  std::int64_t listen_port = 0;
  double handshake_started = 0.0;
  double handshake_completed = 0.0;              // wall clock
  std::array<std::int64_t, kMessageTypeCount> message_counts{};  // by type index
  double rate_window_start = 0.0;                // monotonic clock
  std::int64_t good_messages = 0;
  std::int64_t bad_messages = 0;
  std::uint64_t order = 0;  // creation order, for ties

  bool is_handshaked() const { return state == PeerProtocolState::ACTIVE; }
  double behavior_score() const;
  std::int64_t count_of(MessageType t) const;
};

class DynamicRateLimiter {
 public:
  static constexpr double LOW_CONGESTION = 0.3;
  static constexpr double HIGH_CONGESTION = 0.7;

  // (count, window seconds).
  std::pair<std::int64_t, double> get_limit(MessageType type, const std::string& peer_id = {}) const;
  bool check_limit(const std::string& peer_id, MessageType type, std::int64_t current) const;
  void set_congestion(double level);
  void set_syncing(bool syncing) { syncing_ = syncing; }
  void set_peer_reputation(const std::string& peer_id, double reputation);
  void remove_peer(const std::string& peer_id) { reputation_.erase(peer_id); }
  json::Value get_stats() const;

 private:
  double congestion_ = 0.0;
  bool syncing_ = false;
  std::map<std::string, double> reputation_;
};

// What happened to one message; the connection code turns HandlerFailed (a
// payload member of the wrong kind) into a score penalty.
enum class HandleOutcome {
  Handled,
  Duplicate,
  Expired,
  NotHandshaked,
  RateLimited,
  NoHandler,
  HandlerFailed,
};

struct HandleResult {
  HandleOutcome outcome = HandleOutcome::Handled;
  std::optional<NetworkMessage> reply;
};

class ProtocolHandler {
 public:
  using Handler = std::function<std::optional<NetworkMessage>(const NetworkMessage&)>;

  // The clock must outlive the handler.
  explicit ProtocolHandler(std::string node_id, const utils::Clock& clock = utils::system_clock(),
                           std::size_t id_cache_size = 10000);

  void register_handler(MessageType type, Handler handler);
  void register_many(const std::map<MessageType, Handler>& handlers);

  HandleResult handle_message(const NetworkMessage& message);

  // (accepted, refusal text).
  std::pair<bool, std::string> validate_hello(const json::Object& payload) const;
  void set_peer_active(const std::string& peer_id, const json::Object& payload);
  PeerProtocolInfo& get_peer_state(const std::string& peer_id);
  const PeerProtocolInfo* find_peer(const std::string& peer_id) const;
  void update_peer_height(const std::string& peer_id, std::int64_t height,
                          const std::string& best_hash = {});
  void remove_peer(const std::string& peer_id) { peers_.erase(peer_id); }
  void cleanup();
  json::Value get_stats() const;

  bool has_handler(MessageType type) const { return handlers_.count(type) != 0; }
  std::vector<std::string> get_active_peers() const;
  const PeerProtocolInfo* get_best_sync_peer() const;

  const std::string& node_id() const { return node_id_; }
  DynamicRateLimiter& rate_limiter() { return limiter_; }
  std::int64_t total_received() const { return total_received_; }
  std::int64_t total_dropped() const { return total_dropped_; }
  std::int64_t total_duplicates() const { return total_duplicates_; }

 private:
  bool over_rate_limit(PeerProtocolInfo& info, MessageType type);

  std::string node_id_;
  const utils::Clock& clock_;
  std::map<MessageType, Handler> handlers_;
  std::unordered_map<std::string, PeerProtocolInfo> peers_;
  std::uint64_t next_order_ = 0;
  MessageIDCache seen_;
  DynamicRateLimiter limiter_;
  std::int64_t total_received_ = 0;
  std::int64_t total_dropped_ = 0;
  std::int64_t total_duplicates_ = 0;
};

}  // namespace tessaron::net
