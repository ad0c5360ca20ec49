/*
 * Tracks how well each registered validator scores and moves it up or down a ladder of ranks.
 * Scores and uptime updates change a profile's counters and then test it against the next rank's
 * requirements, while demotion happens only when check_demotion is called. The batch path gives
 * the same result as scoring one by one, but finishes a profile with plain arithmetic once no
 * promotion is possible. Rank tables are all read through one index, the rank's value less one.
 */
#include "ai/ai_ranks.h"

#include <algorithm>
#include <cmath>

namespace tessaron::ai {

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kDemotionFactor = 0.9;

constexpr std::string_view kRankNames[AI_RANK_COUNT] = {
    "E1_PRIVATE",    "E2_CORPORAL", "E3_SERGEANT", "E4_STAFF_SGT",
    "O1_LIEUTENANT", "O3_CAPTAIN",  "O5_COLONEL",  "O7_GENERAL"};

// Ranks start at 1 and tables at 0, so E1_PRIVATE reads entry 0 and O7_GENERAL entry 7.
std::size_t index_of(AIRank rank) { return static_cast<std::size_t>(rank) - 1; }

// Does no range check: callers must rule out the top rank before stepping up and the lowest before
// stepping down.
AIRank step(AIRank rank, int by) { return static_cast<AIRank>(static_cast<int>(rank) + by); }

}  // namespace

std::string_view rank_name(AIRank rank) { return kRankNames[index_of(rank)]; }
const RankRequirements& rank_requirements(AIRank rank) { return RANK_REQUIREMENTS[index_of(rank)]; }
double reward_multiplier(AIRank rank) { return RANK_REWARD_MULTIPLIER[index_of(rank)]; }
std::string_view rank_name_fa(AIRank rank) { return RANK_NAMES_FA[index_of(rank)]; }

double AIValidatorProfile::accuracy() const {
  if (total_scored == 0) return 0.0;
  return static_cast<double>(accurate_scores) / static_cast<double>(total_scored);
}

std::int64_t AIValidatorProfile::days_active(double now) const {
  if (first_active == 0.0) return 0;
  // Cuts off the part day: 250560 seconds is 2.9 days and gives 2.
  const double days = std::trunc((now - first_active) / kSecondsPerDay);
  // Converting a double outside the int64 range is undefined, so such values are caught first. The
  // negated test also catches NaN, which fails both comparisons and ends as 0.
  if (!(days > -9.0e18 && days < 9.0e18)) return days > 0 ? INT64_MAX : 0;
  return static_cast<std::int64_t>(days);
}

utils::json::Object AIValidatorProfile::to_dict(double now) const {
  utils::json::Object o;
  o.set("address", address.to_hex());
  o.set("rank", static_cast<int>(rank));
  o.set("rank_name", rank_name(rank));
  o.set("rank_name_fa", rank_name_fa(rank));
  o.set("total_scored", static_cast<long long>(total_scored));
  o.set("accuracy", accuracy());
  o.set("uptime_hours", uptime_hours);
  o.set("days_active", static_cast<long long>(days_active(now)));
  o.set("reward_multiplier", reward_multiplier(rank));
  o.set("promotions", static_cast<long long>(promotions));
  o.set("demotions", static_cast<long long>(demotions));
  return o;
}

AIRankManager::AIRankManager(const utils::Clock& clock) : clock_(clock) {}

const AIValidatorProfile& AIRankManager::register_validator(const crypto::Address& address) {
  const double now = clock_.wall();
  AIValidatorProfile& p = profiles_[address];
  // Wipes rank, counters and uptime of an earlier profile, so the address and times have to be set
  // after it.
  p = AIValidatorProfile{};
  p.address = address;
  p.first_active = now;
  p.last_active = now;
  return p;
}

const AIValidatorProfile* AIRankManager::get_profile(const crypto::Address& address) const {
  return profiles_.find(address);
}

// Climbs at most one rank per call, and all four requirements must hold at once. E2_CORPORAL needs
// 1000 scores, accuracy 0.7, 24 hours of uptime and 7 days; a profile that already qualifies for
// more climbs again on the next call.
void AIRankManager::check_promotion(AIValidatorProfile& p, double now) {
  if (p.rank == AIRank::O7_GENERAL) return;
  const RankRequirements& req = rank_requirements(step(p.rank, 1));
  if (p.total_scored >= req.min_transactions_scored && p.accuracy() >= req.min_accuracy &&
      p.uptime_hours >= static_cast<double>(req.min_uptime_hours) &&
      p.days_active(now) >= req.min_days_active) {
    p.rank = step(p.rank, 1);
    ++p.promotions;
  }
}

void AIRankManager::record_score(const crypto::Address& address, bool was_accurate) {
  record_score(address, was_accurate, clock_.wall());
}

void AIRankManager::record_score(const crypto::Address& address, bool was_accurate, double now) {
  AIValidatorProfile* p = profiles_.find(address);
  if (p == nullptr) return;
  // Counted before the promotion test, so the 1000th score can itself bring the promotion.
  ++p->total_scored;
  if (was_accurate) ++p->accurate_scores;
  p->last_active = now;
  check_promotion(*p, now);
}

// Needs repeats of at least 1, as it divides by it. Scores are replayed singly while a promotion
// is within reach, because accuracy at each step decides when it comes.
void AIRankManager::score_batch(AIValidatorProfile& p, const std::vector<bool>& flags,
                                const std::vector<std::int64_t>& accurate_before,
                                std::int64_t repeats, double now) {
  // The loop gives this profile each flag `repeats` times in a row: positions 0 .. n*repeats.
  const auto n = static_cast<std::int64_t>(flags.size());
  const std::int64_t total = n * repeats;
  // Whether any later score of the batch could promote: uptime and days stay as they are for
  // the whole batch, and the count only grows.
  auto may_promote = [&](std::int64_t remaining) {
    // Accuracy is left out on purpose: it can rise during the batch, so a low value now does not
    // rule out a later promotion.
    if (p.rank == AIRank::O7_GENERAL) return false;
    const RankRequirements& req = rank_requirements(step(p.rank, 1));
    return p.uptime_hours >= static_cast<double>(req.min_uptime_hours) &&
           p.days_active(now) >= req.min_days_active &&
           p.total_scored + remaining >= req.min_transactions_scored;
  };
  p.last_active = now;
  for (std::int64_t pos = 0; pos < total; ++pos) {
    const std::int64_t f = pos / repeats;
    if (!may_promote(total - pos)) {
      // Adds the rest of the batch in one go: what remains of the current flag, then the later
      // flags from the prefix sums. For flags true, false, true with repeats 2, stopping at
      // position 1 gives 1 + 2 * (2 - 1) = 3 accurate out of 5 scores.
      const std::int64_t rest_of_flag = (repeats - pos % repeats) * (flags[f] ? 1 : 0);
      p.accurate_scores += rest_of_flag + repeats * (accurate_before[n] - accurate_before[f + 1]);
      p.total_scored += total - pos;
      return;
    }
    ++p.total_scored;
    if (flags[f]) ++p.accurate_scores;
    check_promotion(p, now);
  }
}

void AIRankManager::record_scores(std::span<const crypto::Address> addresses,
                                  const std::vector<bool>& flags, double now) {
  // Without flags no score takes place, so last_active must stay untouched too.
  if (flags.empty()) return;
  std::vector<AIValidatorProfile*> found;
  for (const auto& a : addresses) {
    if (AIValidatorProfile* p = profiles_.find(a)) found.push_back(p);
  }
  if (found.empty()) return;
  // Entry i holds the number of accurate flags before flag i: true, false, true gives 0, 1, 1, 2.
  std::vector<std::int64_t> accurate_before(flags.size() + 1, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    accurate_before[i + 1] = accurate_before[i] + (flags[i] ? 1 : 0);
  }
  // Profiles are independent; an address listed k times takes each flag k times in a row.
  std::sort(found.begin(), found.end());
  // Sorting put equal pointers side by side, so each run is one profile and its length is the
  // repeat count. Addresses A, B, A score A with repeats 2 and B with 1.
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i;
    while (j < found.size() && found[j] == found[i]) ++j;
    score_batch(*found[i], flags, accurate_before, static_cast<std::int64_t>(j - i), now);
    i = j;
  }
}

void AIRankManager::update_uptime(const crypto::Address& address, double hours) {
  AIValidatorProfile* p = profiles_.find(address);
  if (p == nullptr) return;
  // Replaces the stored hours instead of adding to them, so callers pass the total.
  p->uptime_hours = hours;
  check_promotion(*p, clock_.wall());
}

void AIRankManager::check_demotion(const crypto::Address& address) {
  AIValidatorProfile* p = profiles_.find(address);
  if (p == nullptr || p->rank == AIRank::E1_PRIVATE) return;
  // The margin keeps a profile from dropping the moment it dips below its own rank's minimum.
  // E3_SERGEANT requires 0.8, so it falls only under 0.72; 0.75 keeps the rank.
  if (p->accuracy() < kDemotionFactor * rank_requirements(p->rank).min_accuracy) {
    p->rank = step(p->rank, -1);
    ++p->demotions;
  }
}

// Scans every profile, and the pointers refer to the manager's own entries, so they follow later
// changes.
std::vector<const AIValidatorProfile*> AIRankManager::get_by_rank(AIRank rank) const {
  std::vector<const AIValidatorProfile*> out;
  for (const auto& [address, p] : profiles_) {
    if (p.rank == rank) out.push_back(&p);
  }
  return out;
}

utils::json::Object AIRankManager::profile_dict(const AIValidatorProfile& profile) const {
  return profile.to_dict(clock_.wall());
}

utils::json::Object AIRankManager::get_stats() const {
  // Starts at zero for each rank, so ranks that nobody holds still appear in the distribution.
  std::array<long long, AI_RANK_COUNT> counts{};
  for (const auto& [address, p] : profiles_) ++counts[index_of(p.rank)];
  utils::json::Object dist;
  for (std::size_t i = 0; i < AI_RANK_COUNT; ++i) dist.set(std::string(kRankNames[i]), counts[i]);
  utils::json::Object o;
  o.set("total_validators", static_cast<long long>(profiles_.size()));
  o.set("rank_distribution", std::move(dist));
  return o;
}

}  // namespace tessaron::ai
