/*
 * Screens each incoming message and passes it to the handler registered for its type. The checks
 * run in a fixed order: repeated id, age, handshake, rate limit, handler lookup; the first that
 * fails sets the outcome. Each sender has a record, created on first use, with its counters, rate
 * window and announced chain state. The rate limiter holds no counts: it works out the limit from
 * congestion, reputation and sync state, and the handler compares it with the record.
 * validate_hello only judges a greeting, so set_peer_active has to follow to record the peer as
 * active.
 */
#include "net/protocol_handler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "protocol/chain.h"
#include "utils/logging.h"

namespace tessaron::net {

namespace {

utils::Logger& protocol_log() { return utils::get_logger("network.protocol"); }

std::string short_peer_id(const std::string& id) { return id.substr(0, 8); }

}  // namespace

// An empty result means the type has no figure of its own; get_limit then answers the default
// without scaling it.
std::optional<std::int64_t> base_rate_limit(MessageType type) {
  switch (type) {
    case MessageType::PING:
      return 10;
    case MessageType::GET_PEERS:
      return 10;
    case MessageType::GET_BLOCKS:
      return 50;
    case MessageType::GET_HEADERS:
      return 50;
    case MessageType::NEW_TX:
      return 500;
    case MessageType::NEW_BLOCK:
      return 60;
    case MessageType::STATUS:
      return 20;
    case MessageType::REQUEST_STATUS:
      return 30;
    case MessageType::SYNC_REQUEST:
      return 20;
    default:
      return std::nullopt;
  }
}

// A peer without counted messages starts at 100, which also avoids dividing by zero. Three good
// and one bad give 75.
double PeerProtocolInfo::behavior_score() const {
  const std::int64_t total = good_messages + bad_messages;
  if (total == 0) return 100.0;
  return static_cast<double>(good_messages) / static_cast<double>(total) * 100.0;
}

std::int64_t PeerProtocolInfo::count_of(MessageType t) const {
  return message_counts[type_index(t)];
}

// The adjustments multiply. For GET_BLOCKS at low congestion, with reputation 80 and while
// syncing, the factor is 1.5 x 1.5 x 3 = 6.75, so 50 becomes 337.5 and is cut to 337. Congestion
// between the two thresholds changes nothing.
std::pair<std::int64_t, double> DynamicRateLimiter::get_limit(MessageType type,
                                                              const std::string& peer_id) const {
  const auto base = base_rate_limit(type);
  if (!base) return {kDefaultRateLimit, kRateWindowSeconds};
  double factor = 1.0;
  if (congestion_ > HIGH_CONGESTION) {
    factor *= 0.5;
  } else if (congestion_ < LOW_CONGESTION) {
    factor *= 1.5;
  }
  const auto rep = reputation_.find(peer_id);
  // An unknown peer gets 50, which falls in neither the rewarded nor the penalised band.
  const double reputation = rep == reputation_.end() ? 50.0 : rep->second;
  if (reputation >= 80.0) {
    factor *= 1.5;
  } else if (reputation < 20.0) {
    factor *= 0.3;
  }
  // Block, header and sync requests get three times the room during a sync; other types keep their
  // limit.
  if (syncing_ && (type == MessageType::GET_BLOCKS || type == MessageType::GET_HEADERS ||
                   type == MessageType::SYNC_REQUEST)) {
    factor *= 3.0;
  }
  // The factor is formed first, then applied once and truncated: with
  // reputation 10, 500 x (1.5 x 0.3) gives 224, not 225.
  const auto limit = static_cast<std::int64_t>(static_cast<double>(*base) * factor);
  // PING under high congestion from a peer with reputation 10 gives 10 x 0.15 = 1.5, cut to 1. The
  // floor keeps a smaller base from reaching 0, which would block the type altogether.
  return {std::max<std::int64_t>(1, limit), kRateWindowSeconds};
}

// Expects the count before the message in question and records nothing; over_rate_limit is the one
// that counts.
bool DynamicRateLimiter::check_limit(const std::string& peer_id, MessageType type,
                                     std::int64_t current) const {
  return current < get_limit(type, peer_id).first;
}

void DynamicRateLimiter::set_congestion(double level) { congestion_ = std::clamp(level, 0.0, 1.0); }

void DynamicRateLimiter::set_peer_reputation(const std::string& peer_id, double reputation) {
  reputation_[peer_id] = std::clamp(reputation, 0.0, 100.0);
}

json::Value DynamicRateLimiter::get_stats() const {
  // Formatting and parsing back rounds to three decimals, so 0.12345 is reported as 0.123.
  const double level = std::strtod(utils::strprintf("%.3f", congestion_).c_str(), nullptr);
  return json::Object{{"congestion_level", level},
                      {"is_syncing", syncing_},
                      {"tracked_peers", static_cast<std::int64_t>(reputation_.size())}};
}

ProtocolHandler::ProtocolHandler(std::string node_id, const utils::Clock& clock,
                                 std::size_t id_cache_size)
    : node_id_(std::move(node_id)), clock_(clock), seen_(id_cache_size, clock) {}

// A later registration for the same type replaces the earlier one; register_many does the same and
// leaves types it does not name alone.
void ProtocolHandler::register_handler(MessageType type, Handler handler) {
  handlers_[type] = std::move(handler);
}

void ProtocolHandler::register_many(const std::map<MessageType, Handler>& handlers) {
  for (const auto& [type, handler] : handlers) handlers_[type] = handler;
}

// Counts per type within one window per peer. The limit is read anew for each message, so a change
// in congestion or reputation takes effect in the middle of a window.
bool ProtocolHandler::over_rate_limit(PeerProtocolInfo& info, MessageType type) {
  const auto [limit, window] = limiter_.get_limit(type, info.peer_id);
  const double now = clock_.monotonic();
  if (now - info.rate_window_start > window) {
    // All types share one window start, so all counts must be cleared together.
    info.message_counts.fill(0);
    info.rate_window_start = now;
  }
  std::int64_t& count = info.message_counts[type_index(type)];
  // With a limit of 10, the tenth message passes and the eleventh is refused. Refused messages are
  // not added to the count.
  if (count >= limit) return true;
  ++count;
  return false;
}

HandleResult ProtocolHandler::handle_message(const NetworkMessage& message) {
  HandleResult result;
  ++total_received_;
  const std::string& peer_id = message.sender_id;

  // Runs before the other checks, so a message dropped further down and sent again under the same
  // id ends as a duplicate. Duplicates never reach the peer record and cost the sender nothing.
  if (!seen_.add_and_check(message.msg_id)) {
    ++total_duplicates_;
    result.outcome = HandleOutcome::Duplicate;
    return result;
  }
  const MessageType type = message.msg_type;
  // Comes before the record lookup, so an expired message from an unknown sender creates no
  // record.
  if (!is_handshake_type(type) && message.is_expired(clock_)) {
    ++total_dropped_;
    result.outcome = HandleOutcome::Expired;
    return result;
  }
  PeerProtocolInfo& info = get_peer_state(peer_id);
  // Handshake types must pass here, or no peer could ever complete a handshake; health types pass
  // as well.
  if (!is_handshake_type(type) && !info.is_handshaked() && !is_health_type(type)) {
    ++total_dropped_;
    ++info.bad_messages;
    protocol_log().debug(std::string("Dropped ") + type_name(type) + " from " +
                         short_peer_id(peer_id) + ": not handshaked");
    result.outcome = HandleOutcome::NotHandshaked;
    return result;
  }
  // Handshake and health types are limited too. A refusal counts as a bad message and lowers
  // behavior_score.
  if (over_rate_limit(info, type)) {
    ++total_dropped_;
    ++info.bad_messages;
    protocol_log().warning(std::string("Rate limited ") + type_name(type) + " from " +
                           short_peer_id(peer_id));
    result.outcome = HandleOutcome::RateLimited;
    return result;
  }
  // A message without a handler has already used up rate allowance, but counts as neither good nor
  // bad.
  const auto handler = handlers_.find(type);
  if (handler == handlers_.end()) {
    protocol_log().debug(std::string("No handler for ") + type_name(type));
    result.outcome = HandleOutcome::NoHandler;
    return result;
  }
  // Counted before the call because the handler may drop the record and leave this reference
  // dangling. A handler that throws therefore adds to both counts.
  ++info.good_messages;
  try {
    result.reply = handler->second(message);
  } catch (const std::exception& e) {
    // The handler may have dropped the record meanwhile; look it up again.
    auto again = peers_.find(peer_id);
    // The lookup key belongs to the message, not to the record, so it is still valid if the record
    // is gone.
    if (again != peers_.end()) ++again->second.bad_messages;
    protocol_log().error(std::string("Handler error for ") + type_name(type) + ": " + e.what());
    result.outcome = HandleOutcome::HandlerFailed;
    result.reply.reset();
  }
  return result;
}

// Stops at the first failure and returns its reason; nothing is stored. A missing version reads as
// 0 and is refused, while any version from 1 up passes.
std::pair<bool, std::string> ProtocolHandler::validate_hello(const json::Object& payload) const {
  const std::int64_t version = int_field(payload, "protocol_version", 0);
  if (version < 1) return {false, "Unsupported protocol version: " + std::to_string(version)};
  const std::int64_t chain_id = int_field(payload, "chain_id", 0);
  if (chain_id != protocol::CHAIN_ID) {
    return {false, "Chain ID mismatch: expected " + std::to_string(protocol::CHAIN_ID) + ", got " +
                       std::to_string(chain_id)};
  }
  const std::string node_id = text_field(payload, "node_id");
  if (node_id.empty()) return {false, "Missing node_id"};
  if (node_id == node_id_) return {false, "Self-connection detected"};
  return {true, {}};
}

// Does not judge the payload: a missing version becomes 1 and a missing chain id becomes our own,
// so validate_hello must have accepted it first. Message counts and the rate window of an existing
// record are kept.
void ProtocolHandler::set_peer_active(const std::string& peer_id, const json::Object& payload) {
  // Read everything first so a member of the wrong kind changes nothing.
  const std::int64_t version = int_field(payload, "protocol_version", 1);
  const std::int64_t chain_id = int_field(payload, "chain_id", protocol::CHAIN_ID);
  const std::int64_t height = int_field(payload, "height", 0);
  std::string best_hash = text_field(payload, "best_hash");
  std::string client = text_field(payload, "client");
  const std::int64_t listen_port = int_field(payload, "listen_port", 0);
  PeerProtocolInfo& info = get_peer_state(peer_id);
  info.state = PeerProtocolState::ACTIVE;
  info.protocol_version = version;
  info.chain_id = chain_id;
  info.remote_height = height;
  info.remote_best_hash = std::move(best_hash);
  info.client_name = std::move(client);
  info.listen_port = listen_port;
  info.handshake_completed = clock_.wall();
}

// Creates the record if there is none, with its rate window starting now. The rising order number
// remembers who came first; a peer that was erased and returns gets a new, later one.
PeerProtocolInfo& ProtocolHandler::get_peer_state(const std::string& peer_id) {
  auto it = peers_.find(peer_id);
  if (it != peers_.end()) return it->second;
  PeerProtocolInfo info;
  info.peer_id = peer_id;
  info.rate_window_start = clock_.monotonic();
  info.order = next_order_++;
  return peers_.emplace(peer_id, std::move(info)).first->second;
}

// Unlike get_peer_state, this never creates a record. The pointer holds only until the record is
// erased, for instance by cleanup.
const PeerProtocolInfo* ProtocolHandler::find_peer(const std::string& peer_id) const {
  auto it = peers_.find(peer_id);
  return it == peers_.end() ? nullptr : &it->second;
}

void ProtocolHandler::update_peer_height(const std::string& peer_id, std::int64_t height,
                                         const std::string& best_hash) {
  PeerProtocolInfo& info = get_peer_state(peer_id);
  info.remote_height = height;
  // An empty hash keeps the previous one, which may then belong to a different height than the one
  // just stored.
  if (!best_hash.empty()) info.remote_best_hash = best_hash;
}

void ProtocolHandler::cleanup() {
  seen_.prune_expired(kMaxMessageAge);
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Marking a record DISCONNECTING leaves it usable until this pass erases it.
    if (it->second.state == PeerProtocolState::DISCONNECTING) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> ProtocolHandler::get_active_peers() const {
  std::vector<const PeerProtocolInfo*> active;
  for (const auto& [id, info] : peers_) {
    if (info.is_handshaked()) active.push_back(&info);
  }
  // Sorting by order number makes the list follow first contact, whatever order the container
  // iterates in.
  std::sort(active.begin(), active.end(),
            [](const auto* a, const auto* b) { return a->order < b->order; });
  std::vector<std::string> ids;
  for (const auto* info : active) ids.push_back(info->peer_id);
  return ids;
}

const PeerProtocolInfo* ProtocolHandler::get_best_sync_peer() const {
  const PeerProtocolInfo* best = nullptr;
  for (const auto& [id, info] : peers_) {
    if (!info.is_handshaked()) continue;
    // The tie rule makes the choice independent of iteration order: with heights 100, 120 and 120,
    // the earlier of the two peers at 120 wins. Null when no peer has completed the handshake.
    if (best == nullptr || info.remote_height > best->remote_height ||
        (info.remote_height == best->remote_height && info.order < best->order)) {
      best = &info;
    }
  }
  return best;
}

// total_received includes duplicates and drops, but duplicates are not part of total_dropped.
// Messages without a handler or with a failing one appear in neither figure.
json::Value ProtocolHandler::get_stats() const {
  std::int64_t active = 0;
  for (const auto& [id, info] : peers_) active += info.is_handshaked() ? 1 : 0;
  return json::Object{{"total_received", total_received_},
                      {"total_dropped", total_dropped_},
                      {"total_duplicates", total_duplicates_},
                      {"tracked_peers", static_cast<std::int64_t>(peers_.size())},
                      {"active_peers", active},
                      {"msg_cache_size", static_cast<std::int64_t>(seen_.size())},
                      {"handlers_registered", static_cast<std::int64_t>(handlers_.size())}};
}

}  // namespace tessaron::net
