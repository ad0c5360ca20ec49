/*
 * Keeps one profile per node address, gathers uptime seconds and block counts in it, and turns
 * them into a rank when evaluate_all runs. The record functions only add to counters; a rank
 * changes in evaluate, or returns to PROBE when an address is registered again. Rank data comes
 * from one constant table read through row. The index maps an address to its position in the
 * profile vector, which never shrinks or reorders, so positions stay valid. A tally of profiles
 * per rank moves with each rank change and lets get_stats answer without a scan.
 */
#include "consensus/node_ranks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/decimal.h"

namespace tessaron::consensus {

namespace {

struct RankRow {
  const char* member;
  const char* display;
  NodeRankRequirements req;
  double multiplier;
};

// Indexed by rank value - 1.
constexpr RankRow kRanks[] = {
    {"PROBE", "Probe", {0.0, 0, 0}, 1.0},
    {"SENTINEL", "Sentinel", {50.0, 100, 7}, 1.3},
    {"CIRCUIT", "Circuit", {70.0, 1000, 30}, 1.6},
    {"RELAY", "Relay", {80.0, 10000, 60}, 2.0},
    {"CORTEX", "Cortex", {90.0, 50000, 90}, 2.5},
    {"NEXUS", "Nexus", {95.0, 200000, 180}, 3.0},
    {"TESSARON", "Tessaron", {97.0, 500000, 365}, 4.0},
    {"STAR_TESSARON", "Star Tessaron", {99.0, 1000000, 730}, 5.0},
};

// No bounds check: r must be 1 to 8, so an outside integer has to pass through node_rank_from_int
// first. SENTINEL, value 2, reads element 1.
const RankRow& row(NodeRank r) { return kRanks[static_cast<int>(r) - 1]; }

// Demotion compares with the double product, so STAR_TESSARON's line is
// 84.14999999999999, not 84.15.
constexpr double kDemotionFactor = 0.85;

}  // namespace

std::string_view rank_member_name(NodeRank r) { return row(r).member; }
std::string_view rank_name(NodeRank r) { return row(r).display; }
const NodeRankRequirements& node_rank_requirements(NodeRank r) { return row(r).req; }
double node_reward_multiplier(NodeRank r) { return row(r).multiplier; }

std::optional<NodeRank> node_rank_from_int(std::int64_t v) {
  if (v < 1 || v > 8) return std::nullopt;
  return static_cast<NodeRank>(v);
}

double NodeProfile::uptime_percentage() const {
  // A node without recorded time counts as 0 %, not 100 %. With 97 heartbeats and 3 missed blocks
  // of 3 seconds each, the result is 291 / 300 * 100, about 97 %.
  if (total_possible_seconds == 0.0) return 0.0;
  return total_uptime_seconds / total_possible_seconds * 100;
}

std::int64_t NodeProfile::days_active(double now) const {
  if (joined_at == 0.0) return 0;
  // Truncates toward zero, so 200000 seconds after joining is 2 days.
  const double days = std::trunc((now - joined_at) / 86400);
  // Casting NaN or a double outside the int64 range is undefined. The negated test catches NaN
  // too: a huge positive span saturates, while NaN and a huge negative span become 0.
  if (!(std::fabs(days) < 9.0e18)) return days > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return static_cast<std::int64_t>(days);
}

std::string NodeProfile::address_hex() const { return address.to_hex(); }

utils::json::Object NodeProfile::to_dict(double now) const {
  utils::json::Object o;
  o.set("address", address_hex());
  o.set("node_id", node_id);
  o.set("rank", static_cast<int>(rank));
  o.set("rank_name", std::string(rank_name()));
  o.set("uptime_percentage", ai::round_half_even(uptime_percentage(), 2));
  o.set("blocks_validated", blocks_validated);
  o.set("days_active", days_active(now));
  o.set("reward_multiplier", reward_multiplier());
  o.set("penalties", penalties);
  o.set("consecutive_evaluations_passed", consecutive_evaluations_passed);
  return o;
}

NodeRankingManager::NodeRankingManager(const utils::Clock& clock) : clock_(clock) {}

// The returned reference points into a vector, so registering another new address can invalidate
// it.
const NodeProfile& NodeRankingManager::register_node(const crypto::Address& address,
                                                     std::string node_id,
                                                     std::optional<double> now) {
  NodeProfile p;
  p.address = address;
  p.node_id = node_id.empty() ? address.to_hex().substr(0, 16) : std::move(node_id);
  p.joined_at = p.last_seen = now_or_wall(now);
  // Counted before it is known whether the address is held. When it is, the old profile's rank is
  // taken off below, before the assignment overwrites it, so the tally still sums to the number of
  // profiles.
  ++rank_counts_[static_cast<int>(p.rank)];
  auto [it, inserted] = index_.emplace(address, profiles_.size());
  if (inserted) {
    profiles_.push_back(std::move(p));
    return profiles_.back();
  }
  NodeProfile& held = profiles_[it->second];
  --rank_counts_[static_cast<int>(held.rank)];
  held = std::move(p);
  return held;
}

const NodeProfile* NodeRankingManager::get_node(const crypto::Address& address) const {
  return find(address);
}

void NodeRankingManager::record_heartbeat(const crypto::Address& address, double uptime_seconds,
                                          std::optional<double> now) {
  if (NodeProfile* p = find(address)) {
    p->last_seen = now_or_wall(now);
    // The same seconds in both totals move the percentage toward 100; a missed block adds to the
    // possible total alone and so lowers it.
    p->total_uptime_seconds += uptime_seconds;
    p->total_possible_seconds += uptime_seconds;
  }
}

void NodeRankingManager::record_block_validated(const crypto::Address& address) {
  if (NodeProfile* p = find(address)) ++p->blocks_validated;
}

void NodeRankingManager::record_block_proposed(const crypto::Address& address) {
  if (NodeProfile* p = find(address)) ++p->blocks_proposed;
}

void NodeRankingManager::record_missed_block(const crypto::Address& address,
                                             double missed_seconds) {
  if (NodeProfile* p = find(address)) {
    p->total_possible_seconds += missed_seconds;
    ++p->penalties;
  }
}

// Tries a promotion first, then tests the rank held at that point for demotion. Both cannot happen
// in one call, since a promoted node's uptime is at least the new minimum and so above 85 % of it.
// A NaN uptime fails both tests and leaves the rank alone.
utils::json::Object NodeRankingManager::evaluate(NodeProfile& p, std::int64_t h, double now) {
  const NodeRank old_rank = p.rank;
  const double uptime = p.uptime_percentage();
  if (p.rank < NodeRank::STAR_TESSARON) {
    const NodeRank next = static_cast<NodeRank>(static_cast<int>(p.rank) + 1);
    const NodeRankRequirements& req = node_rank_requirements(next);
    if (uptime >= req.min_uptime_pct && p.blocks_validated >= req.min_blocks_validated &&
        p.days_active(now) >= req.min_days) {
      p.rank = next;
      // Counts promotions since the last demotion; an evaluation that keeps the rank leaves it
      // unchanged.
      ++p.consecutive_evaluations_passed;
    }
  }
  // PROBE is the floor. The gap between the two limits keeps a node at the edge from flipping:
  // SENTINEL is entered at 50 % but lost only below 42.5 %.
  if (p.rank > NodeRank::PROBE &&
      uptime < node_rank_requirements(p.rank).min_uptime_pct * kDemotionFactor) {
    p.rank = static_cast<NodeRank>(static_cast<int>(p.rank) - 1);
    p.consecutive_evaluations_passed = 0;
  }
  p.last_evaluation_block = h;
  if (p.rank != old_rank) {
    --rank_counts_[static_cast<int>(old_rank)];
    ++rank_counts_[static_cast<int>(p.rank)];
  }
  utils::json::Object r;
  r.set("address", p.address_hex());
  r.set("old_rank", std::string(rank_member_name(old_rank)));
  r.set("new_rank", std::string(rank_member_name(p.rank)));
  r.set("promoted", p.rank > old_rank);
  r.set("demoted", p.rank < old_rank);
  r.set("uptime", ai::round_half_even(uptime, 2));
  return r;
}

utils::json::Object NodeRankingManager::evaluate_all(std::int64_t current_block,
                                                     std::optional<double> now) {
  // Read once, so that every profile's days are counted to the same instant.
  const double t = now_or_wall(now);
  utils::json::Object out;
  out.reserve(profiles_.size());
  for (NodeProfile& p : profiles_) {
    utils::json::Object r = evaluate(p, current_block, t);
    out.set(p.address_hex(), std::move(r));
  }
  return out;
}

utils::json::Array NodeRankingManager::get_leaderboard(std::int64_t limit,
                                                       std::optional<double> now) const {
  const std::size_t n = profiles_.size();
  std::size_t take;
  if (limit >= 0) {
    take = std::min<std::size_t>(static_cast<std::size_t>(limit), n);
  } else {
    // Negating the smallest int64 directly would overflow, hence the detour over limit + 1. With
    // limit -2 and 5 profiles, drop is 2 and take is 3.
    const auto drop = static_cast<std::size_t>(-(limit + 1)) + 1;
    take = drop >= n ? 0 : n - drop;
  }
  struct Key {
    int rank;
    double uptime;
    std::uint32_t index;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double u = profiles_[i].uptime_percentage();
    if (std::isnan(u)) u = -std::numeric_limits<double>::infinity();  // keeps the order strict
    keys.push_back({static_cast<int>(profiles_[i].rank), u, static_cast<std::uint32_t>(i)});
  }
  // The registration index ends every tie, so the order is total and a partial
  // sort gives what a stable full sort would.
  const auto before = [](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.uptime != b.uptime) return a.uptime > b.uptime;
    return a.index < b.index;
  };
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(take), keys.end(),
                    before);
  const double t = now_or_wall(now);
  utils::json::Array out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.emplace_back(profiles_[keys[i].index].to_dict(t));
  return out;
}

// The pointers go into the profile vector and can dangle once a new address is registered.
std::vector<const NodeProfile*> NodeRankingManager::get_by_rank(NodeRank rank) const {
  std::vector<const NodeProfile*> out;
  for (const NodeProfile& p : profiles_) {
    if (p.rank == rank) out.push_back(&p);
  }
  return out;
}

utils::json::Object NodeRankingManager::get_stats() const {
  utils::json::Object dist;
  // Slot 0 of the tally stays unused because rank values start at 1.
  for (int r = 1; r <= 8; ++r) {
    dist.set(std::string(rank_member_name(static_cast<NodeRank>(r))),
             static_cast<std::int64_t>(rank_counts_[static_cast<std::size_t>(r)]));
  }
  utils::json::Object o;
  o.set("total_nodes", static_cast<std::int64_t>(profiles_.size()));
  o.set("rank_distribution", std::move(dist));
  o.set("evaluation_interval_blocks", EVALUATION_INTERVAL_BLOCKS);
  return o;
}

NodeProfile* NodeRankingManager::find(const crypto::Address& address) {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : &profiles_[it->second];
}

const NodeProfile* NodeRankingManager::find(const crypto::Address& address) const {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : &profiles_[it->second];
}

}  // namespace tessaron::consensus
