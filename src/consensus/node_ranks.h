#pragma once

// The node rank ladder: eight ranks earned by uptime, validated blocks and
// days of membership, each with a reward multiplier. A node climbs at most one
// rank per evaluation and falls one when its uptime drops below 85 % of its
// rank's minimum. The chain's block hook feeds it, so every record operation
// is O(1) at any number of profiles; "now" is the header timestamp there and
// the wall clock only for node-local reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/types.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {

enum class NodeRank : int {
  PROBE = 1,
  SENTINEL = 2,
  CIRCUIT = 3,
  RELAY = 4,
  CORTEX = 5,
  NEXUS = 6,
  TESSARON = 7,
  STAR_TESSARON = 8,
};

struct NodeRankRequirements {
  double min_uptime_pct;
  std::int64_t min_blocks_validated;
  std::int64_t min_days;
};

// "PROBE" ... "STAR_TESSARON".
std::string_view rank_member_name(NodeRank r);
// The member name with "_" as a blank, in title case: "Star Tessaron".
std::string_view rank_name(NodeRank r);
const NodeRankRequirements& node_rank_requirements(NodeRank r);  // NODE_RANK_REQUIREMENTS
double node_reward_multiplier(NodeRank r);                       // NODE_REWARD_MULTIPLIER
std::optional<NodeRank> node_rank_from_int(std::int64_t v);

inline constexpr std::int64_t EVALUATION_INTERVAL_BLOCKS = 648000;
inline constexpr std::int64_t EVALUATION_INTERVAL_DAYS = 90;

struct NodeProfile {
  crypto::Address address;
  std::string node_id;
  NodeRank rank = NodeRank::PROBE;
  double joined_at = 0.0;
  double last_seen = 0.0;
  double total_uptime_seconds = 0.0;
  double total_possible_seconds = 0.0;
  std::int64_t blocks_validated = 0;
  std::int64_t blocks_proposed = 0;
  std::int64_t ai_scores_computed = 0;  // reserved; nothing here changes it
  std::int64_t penalties = 0;
  std::int64_t last_evaluation_block = 0;
  std::int64_t consecutive_evaluations_passed = 0;

  double uptime_percentage() const;
  // Whole days since joining at `now`; 0 while joined_at is 0.
  std::int64_t days_active(double now) const;
  double reward_multiplier() const { return node_reward_multiplier(rank); }
  std::string_view rank_name() const { return consensus::rank_name(rank); }
  std::string address_hex() const;  // 40 lower-case hex digits

  // {"address", "node_id", "rank", "rank_name", "uptime_percentage" (2
  // decimals), "blocks_validated", "days_active", "reward_multiplier",
  // "penalties", "consecutive_evaluations_passed"}.
  utils::json::Object to_dict(double now) const;
};

// Used from the node's event loop only.
class NodeRankingManager {
 public:
  // The clock stands in for "now" where a caller passes none; it must outlive
  // the manager.
  explicit NodeRankingManager(const utils::Clock& clock = utils::system_clock());

  // A fresh PROBE profile, replacing any earlier one of the address (which
  // keeps its place).
  const NodeProfile& register_node(const crypto::Address& address, std::string node_id = "",
                                   std::optional<double> now = std::nullopt);
  const NodeProfile* get_node(const crypto::Address& address) const;

  // Record operations ignore addresses without a profile.
  void record_heartbeat(const crypto::Address& address, double uptime_seconds = 3.0,
                        std::optional<double> now = std::nullopt);
  void record_block_validated(const crypto::Address& address);
  void record_block_proposed(const crypto::Address& address);
  void record_missed_block(const crypto::Address& address, double missed_seconds = 3.0);

  // Every profile at height `current_block`, in registration order: address
  // hex -> {"address", "old_rank", "new_rank", "promoted", "demoted",
  // "uptime"}. `now` counts the days of membership.
  utils::json::Object evaluate_all(std::int64_t current_block,
                                   std::optional<double> now = std::nullopt);

  // Highest rank first, then highest uptime, then registration order; the
  // first `limit` (a negative limit leaves that many out from the end).
  utils::json::Array get_leaderboard(std::int64_t limit = 50,
                                     std::optional<double> now = std::nullopt) const;
  std::vector<const NodeProfile*> get_by_rank(NodeRank rank) const;
  std::size_t total_nodes() const { return profiles_.size(); }
  // {"total_nodes", "rank_distribution" (every rank, PROBE first),
  // "evaluation_interval_blocks"}.
  utils::json::Object get_stats() const;

  // Registration order.
  const std::vector<NodeProfile>& profiles() const { return profiles_; }

 private:
  NodeProfile* find(const crypto::Address& address);
  const NodeProfile* find(const crypto::Address& address) const;
  double now_or_wall(std::optional<double> now) const { return now ? *now : clock_.wall(); }
  utils::json::Object evaluate(NodeProfile& p, std::int64_t h, double now);

  const utils::Clock& clock_;
  std::vector<NodeProfile> profiles_;
  // Only the node registers profiles, so an unkeyed hash serves.
  std::unordered_map<crypto::Address, std::size_t> index_;
  std::array<std::size_t, 9> rank_counts_{};  // by rank value
};

}  // namespace tessaron::consensus
