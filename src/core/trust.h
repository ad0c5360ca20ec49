#pragma once

// Trust scores: points per address, earned by useful activity under a daily cap and lost by
// penalties, with five levels that set a mining multiplier.
//
// Events take the event's time as an argument: the chain hands in the header timestamp of the
// block that caused them, so a node that syncs two days of blocks in minutes awards what a live
// node awarded. Only reads (an unseen address's fresh profile, today's gains) use the clock.
//
// Profiles are kept in the order they were stored (a vector with a keyed flat index), so the
// leaderboard's ties and every walk are the same on every node. A read never stores a profile;
// only award and penalty events do, and those come from executed blocks (a block's producer, the
// sender of a transfer that paid its gas), so the table grows no faster than the chain.
// Running totals keep `get_stats` O(1). Used on the node's event loop only; no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/address_index.h"
#include "crypto/types.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

enum class TrustLevel : std::int64_t {
  NEWCOMER = 0,
  MEMBER = 1,
  TRUSTED = 2,
  VETERAN = 3,
  LEGEND = 4
};
inline constexpr std::size_t kTrustLevelCount = 5;

std::string_view trust_level_name(TrustLevel level);
// The lowest score of the level.
std::int64_t trust_level_threshold(TrustLevel level);
double trust_level_multiplier(TrustLevel level);
// The highest level whose threshold the score reaches.
TrustLevel trust_level_for(std::int64_t score);

// Points of each event (awards before the daily cap; penalties never capped).
inline constexpr std::int64_t TRUST_REWARD_BLOCK_MINED = 1;
inline constexpr std::int64_t TRUST_REWARD_GAME_COMPLETED = 1;
inline constexpr std::int64_t TRUST_REWARD_DAO_VOTE = 2;
inline constexpr std::int64_t TRUST_REWARD_TOKEN_CREATED = 3;
inline constexpr std::int64_t TRUST_REWARD_NFT_CREATED = 2;
inline constexpr std::int64_t TRUST_REWARD_CONSISTENT_UPTIME = 1;
inline constexpr std::int64_t TRUST_PENALTY_SUSPICIOUS_TX = -20;
inline constexpr std::int64_t TRUST_PENALTY_QUARANTINED_TX = -10;
inline constexpr std::int64_t TRUST_PENALTY_FALSE_EVIDENCE = -100;
inline constexpr std::int64_t TRUST_PENALTY_SLASHED = -50;
inline constexpr std::int64_t TRUST_PENALTY_SPAM_DETECTED = -5;
// One point is lost per full interval since the last activity.
inline constexpr std::int64_t INACTIVITY_DECAY_AMOUNT = 1;
inline constexpr std::int64_t INACTIVITY_DECAY_INTERVAL = 2592000;  // 30 days

// The UTC day of a Unix time: whole seconds // 86,400. Throws std::invalid_argument for a time
// that is not finite or beyond +-10^15 s.
std::int64_t trust_day(double unix_seconds);

struct TrustProfile {
  crypto::Address address;
  std::int64_t score = 0;  // never below 0
  TrustLevel level = TrustLevel::NEWCOMER;
  std::int64_t blocks_mined = 0;
  std::int64_t games_completed = 0;
  std::int64_t dao_votes = 0;
  std::int64_t tokens_created = 0;
  std::int64_t penalties_received = 0;
  double last_active = 0.0;
  double created_at = 0.0;

  double mining_multiplier() const { return trust_level_multiplier(level); }

  // score = max(0, score + amount) (saturating), last_active = now, level recomputed. The
  // reason is not stored. Returns the score.
  std::int64_t add_score(std::int64_t amount, double now, std::string_view reason = {});
  // Subtracts one point per full 30 days since last_active (which stays, so a second call
  // subtracts again); nothing when last_active is 0 or less. Returns the score. Throws
  // std::invalid_argument for a non-finite time.
  std::int64_t apply_decay(double now);

  // {"address", "score", "level", "level_value", "mining_multiplier", "blocks_mined",
  // "games_completed", "dao_votes", "tokens_created", "penalties_received", "last_active",
  // "created_at"}.
  utils::json::Object to_dict() const;
  // "address" required; the level from "level_value" (default 0) as stored; the rest default.
  // Throws std::invalid_argument on a malformed form.
  static TrustProfile from_dict(const utils::json::Value& v);
};

class TrustManager {
 public:
  // The clock must outlive the manager; it serves reads only.
  explicit TrustManager(const utils::Clock& clock = utils::system_clock());

  // The stored profile, or a fresh one (created and last active now) that is not stored.
  TrustProfile get_profile(const crypto::Address& address) const;
  // The stored profile or null; valid until the next event.
  const TrustProfile* find(const crypto::Address& address) const;
  std::int64_t get_score(const crypto::Address& address) const;
  TrustLevel get_level(const crypto::Address& address) const;
  double get_mining_multiplier(const crypto::Address& address) const;

  // Award events at `now`, the event's (block's) time: the counter grows; the points, cut to
  // what the UTC day's cap leaves, go to the score. A capped-out award moves neither the score
  // nor last_active. Throw std::invalid_argument for a time trust_day refuses.
  void on_block_mined(const crypto::Address& address, double now);
  void on_game_completed(const crypto::Address& address, double now);
  void on_dao_vote(const crypto::Address& address, double now);
  void on_token_created(const crypto::Address& address, double now);
  // Penalty events: penalties_received + 1, the full penalty off the score (floor 0) and onto
  // the penalty total.
  void on_suspicious_tx(const crypto::Address& address, double now);
  void on_quarantined_tx(const crypto::Address& address, double now);
  void on_slashed(const crypto::Address& address, double now);
  void on_spam_detected(const crypto::Address& address, double now);

  // Award points counted for the address on today's UTC day (by the clock).
  std::int64_t get_daily_gains(const crypto::Address& address) const;

  // The profile's decay at `now`; an unseen address answers 0 and stores nothing.
  std::int64_t apply_decay(const crypto::Address& address, double now);

  // Object forms of the highest scores, ties in storage order: the first `count`; a negative
  // count -k gives all but the last k. O(n log count) for small counts.
  utils::json::Array get_leaderboard(std::int64_t count = 20) const;
  // {"total_profiles", "total_score_awarded", "total_penalties", "average_score",
  // "level_distribution", "daily_cap", "multiplier_range"}.
  utils::json::Object get_stats() const;

  std::size_t size() const { return profiles_.size(); }
  // Profiles in storage order.
  const std::vector<TrustProfile>& profiles() const { return profiles_; }

 private:
  struct DailyGains {
    std::int64_t day = 0;
    std::int64_t gained = 0;
  };

  TrustProfile& stored(const crypto::Address& address, double now, std::size_t& at);
  void award(const crypto::Address& address, double now, std::int64_t TrustProfile::*counter,
             std::int64_t points);
  void penalise(const crypto::Address& address, double now, std::int64_t points);
  // Applies a score change already made on profile `at` (old score and level given).
  void account(std::size_t at, std::int64_t old_score, TrustLevel old_level);

  const utils::Clock* clock_;
  std::vector<TrustProfile> profiles_;
  std::vector<DailyGains> daily_;  // beside profiles_
  crypto::AddressIndex index_;     // positions in profiles_
  utils::BigInt total_awarded_ = 0;
  utils::BigInt total_penalties_ = 0;
  utils::BigInt score_sum_ = 0;
  std::array<std::size_t, kTrustLevelCount> level_counts_{};
};

}  // namespace tessaron::core
