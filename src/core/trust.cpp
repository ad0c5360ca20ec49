/*
 * Keeps a score, a level and activity counters per address, and turns events into score changes.
 * An event handler goes through award or penalise, which finds or creates the profile with stored,
 * changes it with add_score, and then calls account to bring the running totals in line. profiles_
 * and daily_ are parallel: the position index_ gives for an address is valid in both. Since
 * score_sum_ and level_counts_ are updated by differences, code that changes a stored score or
 * level must capture the old values first and pass them to account.
 */
#include "core/trust.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/fields.h"
#include "protocol/registries.h"
#include "utils/bytes.h"
#include "utils/record_fixed.h"

namespace tessaron::core {

namespace json = utils::json;

namespace {

struct LevelRow {
  std::string_view name;
  std::int64_t threshold;
  double multiplier;
};

// Rows must follow the numeric order of TrustLevel, because row() uses the enum value as index,
// and thresholds must ascend, because trust_level_for stops at the first match from the top.
constexpr std::array<LevelRow, kTrustLevelCount> kLevels = {{
    {"NEWCOMER", 0, 1.0},
    {"MEMBER", 100, 1.1},
    {"TRUSTED", 500, 1.3},
    {"VETERAN", 2000, 1.6},
    {"LEGEND", 10000, 2.0},
}};

const LevelRow& row(TrustLevel level) { return kLevels[static_cast<std::size_t>(level)]; }

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr double kTimeBound = 1e15;

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was crossed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string_view trust_level_name(TrustLevel level) { return row(level).name; }
std::int64_t trust_level_threshold(TrustLevel level) { return row(level).threshold; }
double trust_level_multiplier(TrustLevel level) { return row(level).multiplier; }

// Tries the highest threshold first. A score of 600 fails 10000 and 2000, then meets 500 and gives
// TRUSTED. Row 0 is never tested, so anything below 100, even a negative score, is NEWCOMER.
TrustLevel trust_level_for(std::int64_t score) {
  for (std::size_t i = kTrustLevelCount; i-- > 1;) {
    if (score >= kLevels[i].threshold) return static_cast<TrustLevel>(i);
  }
  return TrustLevel::NEWCOMER;
}

std::int64_t trust_day(double unix_seconds) {
  // The bound keeps the cast to int64 below defined; NaN and infinities are refused for the same
  // reason.
  if (!std::isfinite(unix_seconds) || std::fabs(unix_seconds) > kTimeBound) {
    throw std::invalid_argument("Invalid trust event time");
  }
  const auto whole = static_cast<std::int64_t>(std::trunc(unix_seconds));
  std::int64_t day = whole / kSecondsPerDay;
  // Division rounds toward zero, so times before the epoch need one day less: -1 gives quotient 0
  // and remainder -1, hence day -1. An exact -86400 has no remainder and stays at day -1.
  if (whole % kSecondsPerDay < 0) --day;
  return day;
}

// ---- TrustProfile ----

std::int64_t TrustProfile::add_score(std::int64_t amount, double now, std::string_view) {
  // The floor at zero means a loss larger than the score is partly absorbed: 30 with -50 becomes
  // 0. Callers that need the real change must compare scores before and after.
  score = std::max<std::int64_t>(0, saturating_add(score, amount));
  last_active = now;
  level = trust_level_for(score);
  return score;
}

std::int64_t TrustProfile::apply_decay(double now) {
  if (!std::isfinite(now)) throw std::invalid_argument("Invalid trust decay time");
  // A last_active of zero or less counts as no recorded activity, so there is no span to measure
  // decay from.
  if (last_active <= 0.0) return score;
  // Only whole intervals count: 1.9 intervals of inactivity cost one. A time before last_active
  // gives zero or negative periods and leaves the score alone.
  const double periods =
      std::trunc((now - last_active) / static_cast<double>(INACTIVITY_DECAY_INTERVAL));
  if (periods > 0.0) {
    const double loss = periods * static_cast<double>(INACTIVITY_DECAY_AMOUNT);
    // Comparing as doubles first clamps a huge loss to zero and ensures the cast runs only on a
    // loss smaller than the score, which fits int64.
    score = loss >= static_cast<double>(score) ? 0 : score - static_cast<std::int64_t>(loss);
    level = trust_level_for(score);
  }
  return score;
}

json::Object TrustProfile::to_dict() const {
  return json::Object{{"address", address.to_hex()},
                      {"score", score},
                      {"level", trust_level_name(level)},
                      {"level_value", static_cast<std::int64_t>(level)},
                      {"mining_multiplier", mining_multiplier()},
                      {"blocks_mined", blocks_mined},
                      {"games_completed", games_completed},
                      {"dao_votes", dao_votes},
                      {"tokens_created", tokens_created},
                      {"penalties_received", penalties_received},
                      {"last_active", last_active},
                      {"created_at", created_at}};
}

// The "level" name and "mining_multiplier" that to_dict writes are not read back, since both
// follow from level_value.
TrustProfile TrustProfile::from_dict(const json::Value& v) {
  const fields::Reader r(v, "TrustProfile");
  TrustProfile p;
  p.address = utils::record::fixed_member<crypto::Address>(r, "address");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  p.score = r.int64_or("score", 0, 0, kMax);
  // Bounded to the indexes of kLevels, 0 to 4, because row() does not check its index.
  p.level = static_cast<TrustLevel>(
      r.int64_or("level_value", 0, 0, static_cast<std::int64_t>(kTrustLevelCount) - 1));
  p.blocks_mined = r.int64_or("blocks_mined", 0, 0, kMax);
  p.games_completed = r.int64_or("games_completed", 0, 0, kMax);
  p.dao_votes = r.int64_or("dao_votes", 0, 0, kMax);
  p.tokens_created = r.int64_or("tokens_created", 0, 0, kMax);
  p.penalties_received = r.int64_or("penalties_received", 0, 0, kMax);
  p.last_active = r.number_or("last_active", 0.0);
  p.created_at = r.number_or("created_at", 0.0);
  return p;
}

// ---- TrustManager ----

TrustManager::TrustManager(const utils::Clock& clock) : clock_(&clock) {}

const TrustProfile* TrustManager::find(const crypto::Address& address) const {
  const std::uint32_t at = index_.find(address);
  return at == crypto::AddressIndex::kAbsent ? nullptr : &profiles_[at];
}

// An unknown address gets a fresh profile stamped with the current wall time, but it is not
// stored, so reading never changes the statistics.
TrustProfile TrustManager::get_profile(const crypto::Address& address) const {
  if (const TrustProfile* p = find(address)) return *p;
  TrustProfile fresh;
  fresh.address = address;
  fresh.created_at = fresh.last_active = clock_->wall();
  return fresh;
}

std::int64_t TrustManager::get_score(const crypto::Address& address) const {
  const TrustProfile* p = find(address);
  return p == nullptr ? 0 : p->score;
}

TrustLevel TrustManager::get_level(const crypto::Address& address) const {
  const TrustProfile* p = find(address);
  return p == nullptr ? TrustLevel::NEWCOMER : p->level;
}

double TrustManager::get_mining_multiplier(const crypto::Address& address) const {
  return trust_level_multiplier(get_level(address));
}

// Finds the profile or appends one, and reports its position in `at` so that callers can reach the
// matching daily_ entry and call account.
TrustProfile& TrustManager::stored(const crypto::Address& address, double now, std::size_t& at) {
  // Positions are 32-bit and kAbsent marks a missing address, so no profile may be stored at that
  // position.
  if (profiles_.size() >= crypto::AddressIndex::kAbsent)
    throw std::length_error("Too many trust profiles");
  bool inserted = false;
  at = index_.find_or_insert(address, static_cast<std::uint32_t>(profiles_.size()), inserted);
  if (inserted) {
    TrustProfile& p = profiles_.emplace_back();
    // Must grow together with profiles_, or later positions would point at another address's
    // gains.
    daily_.emplace_back();
    p.address = address;
    p.created_at = p.last_active = now;
    ++level_counts_[static_cast<std::size_t>(TrustLevel::NEWCOMER)];
  }
  return profiles_[at];
}

// Call after a change, with the values from before it. Going from 90 to 120 adds 30 to score_sum_
// and moves one count from NEWCOMER to MEMBER. The difference is taken as BigInt, so it cannot
// overflow.
void TrustManager::account(std::size_t at, std::int64_t old_score, TrustLevel old_level) {
  const TrustProfile& p = profiles_[at];
  if (p.score != old_score) score_sum_ += utils::BigInt(p.score) - old_score;
  if (p.level != old_level) {
    --level_counts_[static_cast<std::size_t>(old_level)];
    ++level_counts_[static_cast<std::size_t>(p.level)];
  }
}

void TrustManager::award(const crypto::Address& address, double now,
                         std::int64_t TrustProfile::*counter, std::int64_t points) {
  // Computed before stored, so an invalid time throws before a profile is created or a counter
  // moves.
  const std::int64_t today = trust_day(now);
  std::size_t at = 0;
  TrustProfile& p = stored(address, now, at);
  p.*counter = saturating_add(p.*counter, 1);
  DailyGains& gains = daily_[at];
  // Gains from another day count as zero, which resets the cap without a separate daily pass.
  const std::int64_t gained = gains.day == today ? gains.gained : 0;
  // Grants only what is left under the cap: with 3 points left, an award of 10 gives 3.
  const std::int64_t actual =
      std::min(points, std::max<std::int64_t>(0, protocol::TRUST_DAILY_CAP - gained));
  // At the cap the event is still counted, but score, last_active and the daily gains stay as they
  // were.
  if (actual <= 0) return;
  gains = {today, gained + actual};
  const std::int64_t old_score = p.score;
  const TrustLevel old_level = p.level;
  p.add_score(actual, now);
  total_awarded_ += actual;
  account(at, old_score, old_level);
}

// Uses no daily allowance: the full points apply at once, and daily_ is untouched, so a penalty
// gives back no room under the cap.
void TrustManager::penalise(const crypto::Address& address, double now, std::int64_t points) {
  trust_day(now);  // the same time check as awards
  std::size_t at = 0;
  TrustProfile& p = stored(address, now, at);
  p.penalties_received = saturating_add(p.penalties_received, 1);
  const std::int64_t old_score = p.score;
  const TrustLevel old_level = p.level;
  p.add_score(points, now);
  // Subtracting makes negative points raise the total. It records the nominal penalty, even where
  // the floor at zero made the actual loss smaller.
  total_penalties_ -= points;
  account(at, old_score, old_level);
}

// The handlers differ only in the counter, passed as a member pointer, and the points.
void TrustManager::on_block_mined(const crypto::Address& a, double now) {
  award(a, now, &TrustProfile::blocks_mined, TRUST_REWARD_BLOCK_MINED);
}
void TrustManager::on_game_completed(const crypto::Address& a, double now) {
  award(a, now, &TrustProfile::games_completed, TRUST_REWARD_GAME_COMPLETED);
}
void TrustManager::on_dao_vote(const crypto::Address& a, double now) {
  award(a, now, &TrustProfile::dao_votes, TRUST_REWARD_DAO_VOTE);
}
void TrustManager::on_token_created(const crypto::Address& a, double now) {
  award(a, now, &TrustProfile::tokens_created, TRUST_REWARD_TOKEN_CREATED);
}
void TrustManager::on_suspicious_tx(const crypto::Address& a, double now) {
  penalise(a, now, TRUST_PENALTY_SUSPICIOUS_TX);
}
void TrustManager::on_quarantined_tx(const crypto::Address& a, double now) {
  penalise(a, now, TRUST_PENALTY_QUARANTINED_TX);
}
void TrustManager::on_slashed(const crypto::Address& a, double now) {
  penalise(a, now, TRUST_PENALTY_SLASHED);
}
void TrustManager::on_spam_detected(const crypto::Address& a, double now) {
  penalise(a, now, TRUST_PENALTY_SPAM_DETECTED);
}

std::int64_t TrustManager::get_daily_gains(const crypto::Address& address) const {
  const std::uint32_t at = index_.find(address);
  if (at == crypto::AddressIndex::kAbsent) return 0;
  const DailyGains& gains = daily_[at];
  // The stored gains are only replaced at the next award, so a day other than today by the clock
  // reads as zero.
  return gains.day == trust_day(clock_->wall()) ? gains.gained : 0;
}

// An unknown address returns 0 and gets no profile. Decay enters score_sum_ and the level counts,
// but not total_penalties_.
std::int64_t TrustManager::apply_decay(const crypto::Address& address, double now) {
  const std::uint32_t at = index_.find(address);
  if (at == crypto::AddressIndex::kAbsent) return 0;
  TrustProfile& p = profiles_[at];
  const std::int64_t old_score = p.score;
  const TrustLevel old_level = p.level;
  p.apply_decay(now);
  account(at, old_score, old_level);
  return p.score;
}

json::Array TrustManager::get_leaderboard(std::int64_t count) const {
  const auto total = static_cast<std::int64_t>(profiles_.size());
  // A negative count leaves out that many from the end: with 10 profiles, -2 gives the best 8, and
  // -12 gives none.
  const std::int64_t wanted =
      count >= 0 ? std::min(count, total) : std::max<std::int64_t>(0, total + count);
  const auto n = static_cast<std::size_t>(wanted);
  json::Array out;
  if (n == 0) return out;

  // Higher score first, then storage order: a total order, so any selection is stable.
  struct Entry {
    std::int64_t score;
    std::size_t at;
  };
  const auto better = [](const Entry& a, const Entry& b) {
    return a.score != b.score ? a.score > b.score : a.at < b.at;
  };
  std::vector<Entry> top;
  top.reserve(n);
  std::size_t at = 0;
  for (; at < n; ++at) top.push_back({profiles_[at].score, at});
  // A heap whose front is the worst kept entry; a later profile enters only with a higher
  // score, since a tie loses on storage order.
  std::make_heap(top.begin(), top.end(), better);
  for (; at < profiles_.size(); ++at) {
    const std::int64_t s = profiles_[at].score;
    if (s <= top.front().score) continue;
    std::pop_heap(top.begin(), top.end(), better);
    top.back() = {s, at};
    std::push_heap(top.begin(), top.end(), better);
  }
  // Sorts by `better`, so the best entry comes first. For scores 5, 9, 5, 7 and n = 2, the heap
  // starts with 5 and 9, skips the second 5, replaces the first with 7, and yields 9, 7.
  std::sort_heap(top.begin(), top.end(), better);
  out.reserve(n);
  for (const Entry& e : top) out.emplace_back(profiles_[e.at].to_dict());
  return out;
}

json::Object TrustManager::get_stats() const {
  json::Object levels;
  for (std::size_t i = 0; i < kTrustLevelCount; ++i) {
    levels.set(std::string(kLevels[i].name), static_cast<std::uint64_t>(level_counts_[i]));
  }
  // Stays 0 with no profiles, which avoids dividing by zero. Otherwise it comes from the running
  // sum without a scan: 10 over 3 profiles gives 3.33.
  json::Value average = 0;
  if (!profiles_.empty()) {
    average = utils::round_half_even(
        utils::quotient_to_double(score_sum_, utils::BigInt(profiles_.size())), 2);
  }
  return json::Object{
      {"total_profiles", static_cast<std::uint64_t>(profiles_.size())},
      {"total_score_awarded", total_awarded_},
      {"total_penalties", total_penalties_},
      {"average_score", std::move(average)},
      {"level_distribution", std::move(levels)},
      {"daily_cap", protocol::TRUST_DAILY_CAP},
      {"multiplier_range",
       json::Object{{"min", kLevels.front().multiplier}, {"max", kLevels.back().multiplier}}},
  };
}

}  // namespace tessaron::core
