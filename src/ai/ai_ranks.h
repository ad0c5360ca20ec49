#pragma once
// AI validator ranks: a profile per registered AI validator that climbs a ladder of eight ranks
// as it scores transactions accurately, stays up and stays active. Knows no chain type: the
// chain's per-block hook hands in validator addresses, accuracy flags and the header time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ai/address_hash.h"
#include "crypto/types.h"
#include "utils/clock.h"
#include "utils/insertion_map.h"
#include "utils/json.h"

namespace tessaron::ai {

enum class AIRank : int {
  E1_PRIVATE = 1,
  E2_CORPORAL = 2,
  E3_SERGEANT = 3,
  E4_STAFF_SGT = 4,
  O1_LIEUTENANT = 5,
  O3_CAPTAIN = 6,
  O5_COLONEL = 7,
  O7_GENERAL = 8,
};
inline constexpr std::size_t AI_RANK_COUNT = 8;

struct RankRequirements {
  std::int64_t min_transactions_scored;
  double min_accuracy;
  std::int64_t min_uptime_hours;
  std::int64_t min_days_active;
};

// Indexed by rank value - 1.
inline constexpr std::array<RankRequirements, AI_RANK_COUNT> RANK_REQUIREMENTS = {{
    {0, 0.0, 0, 0},
    {1000, 0.7, 24, 7},
    {10000, 0.8, 168, 30},
    {50000, 0.85, 720, 90},
    {200000, 0.9, 2160, 180},
    {500000, 0.92, 4320, 365},
    {1000000, 0.95, 8640, 730},
    {5000000, 0.97, 17520, 1460},
}};
inline constexpr std::array<double, AI_RANK_COUNT> RANK_REWARD_MULTIPLIER = {1.0, 1.2, 1.5, 2.0,
                                                                             2.5, 3.0, 4.0, 5.0};
// UTF-8 bytes of the Persian rank names, written out so no source encoding can change them.
inline constexpr std::array<std::string_view, AI_RANK_COUNT> RANK_NAMES_FA = {
    "\xd8\xb3\xd8\xb1\xd8\xa8\xd8\xa7\xd8\xb2",                  // sarbaz
    "\xd8\xb3\xd8\xb1\xd8\xac\xd9\x88\xd8\xae\xd9\x87",          // sarjookheh
    "\xda\xaf\xd8\xb1\xd9\x88\xd9\x87\xd8\xa8\xd8\xa7\xd9\x86",  // goroohban
    "\xd8\xa7\xd8\xb3\xd8\xaa\xd9\x88\xd8\xa7\xd8\xb1",          // ostovar
    "\xd8\xb3\xd8\xaa\xd9\x88\xd8\xa7\xd9\x86",                  // sotvan
    "\xd8\xb3\xd8\xb1\xd9\x88\xd8\xa7\xd9\x86",                  // sarvan
    "\xd8\xb3\xd8\xb1\xd9\x87\xd9\x86\xda\xaf",                  // sarhang
    "\xda\x98\xd9\x86\xd8\xb1\xd8\xa7\xd9\x84",                  // zheneral
};

std::string_view rank_name(AIRank rank);  // "E1_PRIVATE" ... "O7_GENERAL"
const RankRequirements& rank_requirements(AIRank rank);
double reward_multiplier(AIRank rank);
std::string_view rank_name_fa(AIRank rank);

struct AIValidatorProfile {
  crypto::Address address;
  AIRank rank = AIRank::E1_PRIVATE;
  std::int64_t total_scored = 0;
  std::int64_t accurate_scores = 0;
  std::int64_t false_positives = 0;  // reported only
  std::int64_t false_negatives = 0;  // reported only
  double uptime_hours = 0.0;
  double first_active = 0.0;
  double last_active = 0.0;
  std::int64_t promotions = 0;
  std::int64_t demotions = 0;

  double accuracy() const;
  // Whole days since first_active at `now`, cut toward zero; 0 while first_active is 0.
  std::int64_t days_active(double now) const;
  utils::json::Object to_dict(double now) const;
};

class AIRankManager {
 public:
  // The clock must outlive the manager. It stamps registrations and the calls that pass no
  // time; the chain's per-block hook passes its header time instead.
  explicit AIRankManager(const utils::Clock& clock = utils::system_clock());

  // A fresh profile at E1_PRIVATE, replacing any earlier one of the address (which keeps its
  // place in registration order).
  const AIValidatorProfile& register_validator(const crypto::Address& address);
  const AIValidatorProfile* get_profile(const crypto::Address& address) const;

  // Ignored for an unregistered address.
  void record_score(const crypto::Address& address, bool was_accurate);
  void record_score(const crypto::Address& address, bool was_accurate, double now);
  // The same as, for each flag in order, record_score of every address in order, all at `now`;
  // one lookup per address, O(1) for each profile that no score of the batch can promote.
  void record_scores(std::span<const crypto::Address> addresses, const std::vector<bool>& flags,
                     double now);

  void update_uptime(const crypto::Address& address, double hours);
  void check_demotion(const crypto::Address& address);

  std::size_t total_validators() const { return profiles_.size(); }
  std::vector<const AIValidatorProfile*> get_by_rank(AIRank rank) const;
  std::vector<const AIValidatorProfile*> get_generals() const {
    return get_by_rank(AIRank::O7_GENERAL);
  }
  // A profile's object form, days active counted to the clock's now.
  utils::json::Object profile_dict(const AIValidatorProfile& profile) const;
  utils::json::Object get_stats() const;

 private:
  void check_promotion(AIValidatorProfile& p, double now);
  void score_batch(AIValidatorProfile& p, const std::vector<bool>& flags,
                   const std::vector<std::int64_t>& accurate_before, std::int64_t repeats,
                   double now);

  const utils::Clock& clock_;
  utils::InsertionMap<crypto::Address, AIValidatorProfile, KeyedAddressHash> profiles_;
};

}  // namespace tessaron::ai
