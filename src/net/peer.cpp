/*
 * Holds the record of each remote node and the table that owns those records. The table keeps the
 * same shared records twice, in a vector whose order settles ties and in a map for lookup by id,
 * so both must change together. Bans live apart from the records as monotonic end times and are
 * checked before a record is admitted. When a peer is dropped, its record leaves both containers
 * first and its link is closed afterwards. Eviction looks at the record's own score, not at the
 * total of the score breakdown.
 */
#include "net/peer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "protocol/network.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::net {

namespace {

utils::Logger& peer_log() { return utils::get_logger("network.peer"); }

}  // namespace

// Without a default case, compilers can warn when a new state is left out; the last return serves
// values outside the enum.
const char* state_name(PeerState s) {
  switch (s) {
    case PeerState::DISCONNECTED:
      return "DISCONNECTED";
    case PeerState::CONNECTING:
      return "CONNECTING";
    case PeerState::HANDSHAKING:
      return "HANDSHAKING";
    case PeerState::CONNECTED:
      return "CONNECTED";
    case PeerState::SYNCING:
      return "SYNCING";
  }
  return "DISCONNECTED";
}

// The sum stays on the 0 to 100 scale of its parts only while the weights add up to 1; nothing
// clamps it here.
double PeerScoreBreakdown::total() const {
  return latency_score * protocol::PEER_SCORE_LATENCY_WEIGHT +
         reliability_score * protocol::PEER_SCORE_RELIABILITY_WEIGHT +
         bandwidth_score * protocol::PEER_SCORE_BANDWIDTH_WEIGHT +
         chain_score * protocol::PEER_SCORE_CHAIN_WEIGHT +
         behavior_score * protocol::PEER_SCORE_BEHAVIOR_WEIGHT;
}

// Scales each part's distance from the neutral 50: a rate of 0.9 would take 80 to 77 and 20 to 23.
// The step is per call, not per elapsed time, so the calling interval sets the real speed.
void PeerScoreBreakdown::decay() {
  for (double* s :
       {&latency_score, &reliability_score, &bandwidth_score, &chain_score, &behavior_score}) {
    *s = 50.0 + (*s - 50.0) * protocol::PEER_SCORE_DECAY_RATE;
  }
}

// Picks a target by band, then moves 30% of the way to it. Upper bounds are exclusive, so 50 ms
// already aims at 75. Starting from 50, one sample of 30 ms gives 0.7 x 50 + 0.3 x 100 = 65.
void PeerScoreBreakdown::update_latency(double latency_ms) {
  double target = 25.0;
  if (latency_ms < 50.0) {
    target = 100.0;
  } else if (latency_ms < 200.0) {
    target = 75.0;
  } else if (latency_ms < 500.0) {
    target = 50.0;
  }
  latency_score = 0.7 * latency_score + 0.3 * target;
}

// One failure costs as much as two and a half successes earn.
void PeerScoreBreakdown::update_reliability(bool success) {
  reliability_score = std::clamp(reliability_score + (success ? 2.0 : -5.0), 0.0, 100.0);
}

// A peer fewer than 10 blocks behind gets no step but is pulled into 30 to 80: a score of 95 drops
// to 80 at once, and 10 rises to 30. From 10 blocks behind, each call costs 5.
void PeerScoreBreakdown::update_chain_sync(std::int64_t our_height, std::int64_t peer_height) {
  if (peer_height >= our_height) {
    chain_score = std::min(100.0, chain_score + 3.0);
  } else if (our_height - peer_height < 10) {
    chain_score = std::clamp(chain_score, 30.0, 80.0);
  } else {
    chain_score = std::max(0.0, chain_score - 5.0);
  }
}

// One invalid message takes back what ten valid ones earned.
void PeerScoreBreakdown::update_behavior(bool valid_message) {
  behavior_score = std::clamp(behavior_score + (valid_message ? 1.0 : -10.0), 0.0, 100.0);
}

// Rounds for output only; the total comes from the unrounded parts, so it can differ slightly from
// a sum made of the shown figures.
json::Value PeerScoreBreakdown::to_dict() const {
  return json::Object{{"latency", utils::round_half_even(latency_score, 1)},
                      {"reliability", utils::round_half_even(reliability_score, 1)},
                      {"bandwidth", utils::round_half_even(bandwidth_score, 1)},
                      {"chain", utils::round_half_even(chain_score, 1)},
                      {"behavior", utils::round_half_even(behavior_score, 1)},
                      {"total", utils::round_half_even(total(), 1)}};
}

Peer::Peer(std::string id, std::string h, std::int64_t p, const utils::Clock& clock)
    : peer_id(std::move(id)), host(std::move(h)), port(p), clock_(&clock) {}

std::string Peer::url() const {
  return std::string(tls_enabled ? "wss" : "ws") + "://" + host + ":" + std::to_string(port) +
         "/ws";
}

// Prefers the listening port and falls back to the link's port while none is set. get_peer_urls
// hands out this form.
std::string Peer::listen_url() const {
  const std::int64_t p = listen_port > 0 ? listen_port : port;
  return std::string(tls_enabled ? "wss" : "ws") + "://" + host + ":" + std::to_string(p) + "/ws";
}

// Without the zero check, a peer that was never marked connected would report the clock's whole
// reading as its age. close() leaves the start time alone, so the age goes on growing afterwards.
double Peer::age() const {
  if (connected_mono == 0.0) return 0.0;
  return clock_->monotonic() - connected_mono;
}

// A peer never seen counts as stale, and mark_connected does not set the seen time. Call
// update_seen before the next prune_stale_peers, or a freshly CONNECTED peer is dropped.
bool Peer::is_stale() const {
  if (last_seen_mono == 0.0) return true;
  return clock_->monotonic() - last_seen_mono > kStaleSeconds;
}

// Stricter than the table's own tests, which go by state alone: here the link must also be open.
bool Peer::is_connected() const {
  return (state == PeerState::CONNECTED || state == PeerState::SYNCING) && link && link->is_open();
}

void Peer::mark_connected() {
  connected_at = clock_->wall();
  connected_mono = clock_->monotonic();
}

void Peer::update_seen() {
  last_seen = clock_->wall();
  last_seen_mono = clock_->monotonic();
}

void Peer::update_latency(double ping_time, double pong_time) {
  const double rtt = (pong_time - ping_time) * 1000.0;
  // The negated comparison also rejects NaN, which would otherwise stay in the running average for
  // good.
  if (!(rtt > 0.0) || !std::isfinite(rtt)) return;
  // Zero means no sample yet, so the first one is taken whole. After 100 ms, a sample of 200 ms
  // gives 0.7 x 100 + 0.3 x 200 = 130.
  latency_ms = latency_ms == 0.0 ? rtt : 0.7 * latency_ms + 0.3 * rtt;
}

void Peer::adjust_score(double delta) { score = std::clamp(score + delta, 0.0, 100.0); }

// The counters move only once the link has accepted the text, and bytes are those of the text
// without any framing. False covers a missing or closed link as well as a refused send.
bool Peer::send(const SharedText& text) {
  if (!link || !link->is_open()) return false;
  if (!link->send(text)) {
    peer_log().debug("Send failed to " + peer_id.substr(0, 8) + ": queue full or write stalled");
    return false;
  }
  ++messages_sent;
  bytes_sent += static_cast<std::int64_t>(text->size());
  return true;
}

// The state changes first, so code run from the link's close would already see DISCONNECTED. A
// second call finds no link and does nothing more. The record stays in the table; removing it is
// the manager's job.
void Peer::close(const std::string&) {
  state = PeerState::DISCONNECTED;
  if (link) link->close();
  link.reset();
}

json::Value Peer::to_dict() const {
  return json::Object{
      {"peer_id", peer_id},
      {"host", host},
      {"port", port},
      {"state", state_name(state)},
      {"chain_height", chain_height},
      {"best_hash", best_hash},
      {"latency_ms", utils::round_half_even(latency_ms, 1)},
      {"is_validator", is_validator},
      {"is_nvn", is_nvn},
      {"score", utils::round_half_even(score, 1)},
      {"direction", direction == ConnectionDirection::INBOUND ? "inbound" : "outbound"},
      {"messages_sent", messages_sent},
      {"messages_received", messages_received},
      {"age_seconds", utils::round_half_even(age(), 1)},
  };
}

// At least one ban must fit: with a limit of 0, ban_peer would try to erase the soonest entry of
// an empty map.
PeerManager::PeerManager(std::size_t max_peers, const utils::Clock& clock, std::size_t target_peers,
                         std::size_t max_bans)
    : max_peers_(max_peers),
      clock_(clock),
      target_peers_(target_peers),
      max_bans_(std::max<std::size_t>(1, max_bans)) {}

void PeerManager::erase_from_order(const std::string& id) {
  auto it = std::find_if(order_.begin(), order_.end(),
                         [&](const PeerPtr& p) { return p->peer_id == id; });
  if (it != order_.end()) order_.erase(it);
}

// False means the record was not stored, and its link is left for the caller to close. The ban
// check comes before the capacity check, so a banned id cannot push another peer out.
bool PeerManager::add_peer(PeerPtr peer) {
  if (!peer) return false;
  auto ban = banned_.find(peer->peer_id);
  if (ban != banned_.end()) {
    // A ban is over at exactly its end time, as in is_banned and clean_expired_bans.
    if (clock_.monotonic() < ban->second) return false;
    banned_.erase(ban);
  }
  if (order_.size() >= max_peers_) {
    // Reached with a capacity of 0, where there is no lowest entry to read.
    if (order_.empty()) return false;
    auto lowest = order_.begin();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      // The strict comparison keeps the earliest of equals: with scores 80, 45 and 45, the second
      // entry goes.
      if ((*it)->score < (*lowest)->score) lowest = it;
    }
    // The newcomer's own score plays no part; a full table whose lowest score is 50 or more
    // refuses it.
    if ((*lowest)->score >= 50.0) return false;
    // This copy keeps the record alive after both containers let go of it, so it can still be
    // closed.
    PeerPtr evicted = *lowest;
    if (evicted->peer_id == peer->peer_id) {
      // Replaced below; its own link is the caller's matter.
    } else {
      order_.erase(lowest);
      index_.erase(evicted->peer_id);
      // An evicted peer would otherwise keep its socket until it sends.
      evicted->close("evicted");
    }
  }
  auto existing = index_.find(peer->peer_id);
  if (existing != index_.end()) {
    // Replacing in place keeps the peer's position, and with it its rank in ties.
    auto pos = std::find(order_.begin(), order_.end(), existing->second);
    if (pos != order_.end()) *pos = peer;
    existing->second = peer;
  } else {
    order_.push_back(peer);
    index_.emplace(peer->peer_id, peer);
  }
  return true;
}

// Hands the record back with its link still open; ban_peer and disconnect_peer close it
// themselves.
PeerPtr PeerManager::remove_peer(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  // The copy keeps the record alive through both erases, and with it an id argument that refers to
  // the record's own peer_id.
  PeerPtr p = it->second;
  index_.erase(it);
  erase_from_order(id);
  return p;
}

PeerPtr PeerManager::get_peer(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<PeerPtr> PeerManager::get_connected_peers() const {
  std::vector<PeerPtr> out;
  for (const auto& p : order_) {
    if (p->state == PeerState::CONNECTED || p->state == PeerState::SYNCING) out.push_back(p);
  }
  return out;
}

// Ties go to the earlier entry in table order; null when no peer is connected or syncing.
PeerPtr PeerManager::get_best_peer() const {
  PeerPtr best;
  for (const auto& p : get_connected_peers()) {
    if (!best || p->chain_height > best->chain_height) best = p;
  }
  return best;
}

// Works for ids that are not in the table too. A repeated ban overwrites the old end time, even
// with an earlier one, and needs no room.
void PeerManager::ban_peer(const std::string& id, double duration) {
  if (banned_.size() >= max_bans_ && banned_.count(id) == 0) {
    clean_expired_bans();
    if (banned_.size() >= max_bans_) {
      // If no ban has expired, the one closest to its end makes room, as it loses the least
      // remaining time.
      auto soonest =
          std::min_element(banned_.begin(), banned_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      banned_.erase(soonest);
    }
  }
  banned_[id] = clock_.monotonic() + duration;
  if (PeerPtr p = remove_peer(id)) p->close("banned");
}

// An expired entry reads as not banned but still counts in banned_count until it is erased.
bool PeerManager::is_banned(const std::string& id) const {
  auto it = banned_.find(id);
  return it != banned_.end() && clock_.monotonic() < it->second;
}

std::vector<std::string> PeerManager::get_peer_urls() const {
  std::vector<std::string> urls;
  for (const auto& p : get_connected_peers()) urls.push_back(p->listen_url());
  return urls;
}

std::vector<PeerPtr> PeerManager::get_peers_by_state(PeerState state) const {
  std::vector<PeerPtr> out;
  for (const auto& p : order_) {
    if (p->state == state) out.push_back(p);
  }
  return out;
}

std::vector<PeerPtr> PeerManager::get_inbound_peers() const {
  std::vector<PeerPtr> out;
  for (const auto& p : order_) {
    if (p->direction == ConnectionDirection::INBOUND) out.push_back(p);
  }
  return out;
}

std::vector<PeerPtr> PeerManager::get_outbound_peers() const {
  std::vector<PeerPtr> out;
  for (const auto& p : order_) {
    if (p->direction == ConnectionDirection::OUTBOUND) out.push_back(p);
  }
  return out;
}

bool PeerManager::disconnect_peer(const std::string& id, const std::string& reason) {
  PeerPtr p = remove_peer(id);
  if (!p) return false;
  p->close(reason);
  peer_log().info("Disconnected peer " + id.substr(0, 8) + ": " + reason);
  return true;
}

void PeerManager::disconnect_all() {
  // The ids are collected first because disconnect_peer erases from the vector, which would
  // invalidate a running loop over it.
  std::vector<std::string> ids;
  for (const auto& p : order_) ids.push_back(p->peer_id);
  for (const auto& id : ids) disconnect_peer(id, "node shutdown");
}

void PeerManager::prune_stale_peers() {
  std::vector<std::string> stale;
  for (const auto& p : order_) {
    // Only CONNECTED peers are pruned; one in SYNCING stays however long it has been silent.
    if (p->state == PeerState::CONNECTED && p->is_stale()) stale.push_back(p->peer_id);
  }
  for (const auto& id : stale) disconnect_peer(id, "stale connection");
}

void PeerManager::clean_expired_bans() {
  const double now = clock_.monotonic();
  for (auto it = banned_.begin(); it != banned_.end();) {
    if (it->second <= now) {
      it = banned_.erase(it);
    } else {
      ++it;
    }
  }
}

// Must use the same states as get_connected_peers, since needs_more_peers relies on this count and
// get_stats reports both.
std::size_t PeerManager::connected_count() const {
  std::size_t n = 0;
  for (const auto& p : order_) {
    n += (p->state == PeerState::CONNECTED || p->state == PeerState::SYNCING) ? 1 : 0;
  }
  return n;
}

// Inbound and outbound add up to the connected peers, not to total_peers. A peer without a latency
// sample enters the average as 0, so 0 and 100 ms give 50.
json::Value PeerManager::get_stats() const {
  std::int64_t inbound = 0;
  std::int64_t outbound = 0;
  double latency_sum = 0.0;
  const auto connected = get_connected_peers();
  for (const auto& p : connected) {
    (p->direction == ConnectionDirection::INBOUND ? inbound : outbound) += 1;
    latency_sum += p->latency_ms;
  }
  const double avg =
      connected.empty()
          ? 0.0
          : utils::round_half_even(latency_sum / static_cast<double>(connected.size()), 1);
  return json::Object{{"total_peers", static_cast<std::int64_t>(count())},
                      {"connected", static_cast<std::int64_t>(connected.size())},
                      {"inbound", inbound},
                      {"outbound", outbound},
                      {"banned", static_cast<std::int64_t>(banned_.size())},
                      {"needs_more", needs_more_peers()},
                      {"avg_latency_ms", avg},
                      {"max_peers", static_cast<std::int64_t>(max_peers_)},
                      {"target_peers", static_cast<std::int64_t>(target_peers_)}};
}

}  // namespace tessaron::net
