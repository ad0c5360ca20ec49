#pragma once

// The record of one peer link and the node's peer table: admission with
// capacity, bans and eviction of a poorly scored peer; connected, best and
// stale peers. Rules read the monotonic clock, so a wall-clock step moves
// no peer; wall times are kept only for display.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/link.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::net {

namespace json = utils::json;

enum class PeerState : int {
  DISCONNECTED = 0,
  CONNECTING = 1,
  HANDSHAKING = 2,
  CONNECTED = 3,
  SYNCING = 4,
};
const char* state_name(PeerState s);

enum class ConnectionDirection : int { INBOUND = 0, OUTBOUND = 1 };

inline constexpr double kStaleSeconds = 60.0;
inline constexpr double kDefaultBanSeconds = 3600.0;

struct PeerScoreBreakdown {
  double latency_score = 50.0;
  double reliability_score = 50.0;
  double bandwidth_score = 50.0;
  double chain_score = 50.0;
  double behavior_score = 50.0;

  double total() const;
  void decay();
  void update_latency(double latency_ms);
  void update_reliability(bool success);
  void update_chain_sync(std::int64_t our_height, std::int64_t peer_height);
  void update_behavior(bool valid_message);
  json::Value to_dict() const;
};

class Peer {
 public:
  // The clock must outlive the record.
  Peer(std::string peer_id, std::string host, std::int64_t port,
       const utils::Clock& clock = utils::system_clock());

  std::string peer_id;
  std::string host;
  std::int64_t port = 0;
  PeerState state = PeerState::DISCONNECTED;
  std::int64_t chain_height = 0;
  std::string best_hash;
  std::int64_t protocol_version = 1;
  std::string client_name;
  double connected_at = 0.0;  // wall clock, display only
  double last_seen = 0.0;     // wall clock, display only
  double latency_ms = 0.0;
  bool is_validator = false;
  bool is_nvn = false;
  std::int64_t messages_sent = 0;
  std::int64_t messages_received = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;
  double score = 100.0;
  PeerScoreBreakdown score_breakdown;
  ConnectionDirection direction = ConnectionDirection::OUTBOUND;
  std::shared_ptr<Link> link;  // the socket; absent once closed
  std::int64_t listen_port = 0;
  bool tls_enabled = false;
  double last_ping_sent = 0.0;      // wall clock
  double last_pong_received = 0.0;  // wall clock
  std::int64_t ping_failures = 0;

  // Monotonic readings behind age and staleness; 0 means never.
  double connected_mono = 0.0;
  double last_seen_mono = 0.0;

  std::string url() const;
  std::string listen_url() const;
  double age() const;
  bool is_stale() const;
  bool is_connected() const;

  // Sets connected_at (both clocks) to now.
  void mark_connected();
  void update_seen();
  void update_latency(double ping_time, double pong_time);
  void adjust_score(double delta);
  // Queues the text; counts it when queued.
  bool send(const SharedText& text);
  void close(const std::string& reason = {});
  json::Value to_dict() const;

  const utils::Clock& clock() const { return *clock_; }

 private:
  const utils::Clock* clock_;
};

using PeerPtr = std::shared_ptr<Peer>;

class PeerManager {
 public:
  // The clock must outlive the table.
  explicit PeerManager(std::size_t max_peers = 25,
                       const utils::Clock& clock = utils::system_clock(),
                       std::size_t target_peers = 12, std::size_t max_bans = 10000);

  // Admission: ban, capacity with eviction of the lowest score below 50,
  // then store (replacing a record of the same id in its place). An evicted
  // record's link is closed at once.
  bool add_peer(PeerPtr peer);
  bool add_peer_sync(PeerPtr peer) { return add_peer(std::move(peer)); }
  PeerPtr remove_peer(const std::string& id);
  PeerPtr get_peer(const std::string& id) const;
  bool has_peer(const std::string& id) const { return index_.count(id) != 0; }
  std::vector<PeerPtr> get_connected_peers() const;
  PeerPtr get_best_peer() const;
  bool needs_more_peers() const { return connected_count() < target_peers_; }
  // Drops the record and closes its link at once; the ban outlives it.
  void ban_peer(const std::string& id, double duration = kDefaultBanSeconds);
  bool is_banned(const std::string& id) const;
  std::vector<std::string> get_peer_urls() const;
  std::vector<PeerPtr> get_peers_by_state(PeerState state) const;
  std::vector<PeerPtr> get_inbound_peers() const;
  std::vector<PeerPtr> get_outbound_peers() const;
  std::vector<PeerPtr> all_peers() const { return order_; }
  bool disconnect_peer(const std::string& id, const std::string& reason = {});
  void disconnect_all();
  void prune_stale_peers();
  void clean_expired_bans();
  std::size_t count() const { return order_.size(); }
  std::size_t connected_count() const;
  std::size_t banned_count() const { return banned_.size(); }
  json::Value get_stats() const;

  std::size_t max_peers() const { return max_peers_; }
  std::size_t target_peers() const { return target_peers_; }
  void set_target_peers(std::size_t n) { target_peers_ = n; }
  const utils::Clock& clock() const { return clock_; }

 private:
  void erase_from_order(const std::string& id);

  std::size_t max_peers_;
  const utils::Clock& clock_;
  std::size_t target_peers_;
  std::size_t max_bans_;
  std::vector<PeerPtr> order_;  // table order
  std::unordered_map<std::string, PeerPtr> index_;
  std::unordered_map<std::string, double> banned_;  // id -> end, monotonic
};

}  // namespace tessaron::net
