/*
 * Schedules upgrades that switch on named features at a chosen block, and tracks whether each was
 * activated, rolled back or cancelled. check_activation should be called as the chain advances: it
 * turns due upgrades on and records the block from which schedule_upgrade measures its notice
 * period. Each upgrade lists its features by name, and the feature's state lives in a separate
 * flag that the activation queries read. Two indexes give lookup by id and by name, and
 * scheduled_count_ must equal the number of upgrades still in SCHEDULED, so every change into or
 * out of that status has to adjust it.
 */
#include "consensus/upgrades.h"

#include <utility>

#include "ai/decimal.h"
#include "protocol/emergency.h"
#include "utils/logging.h"
#include "utils/repr.h"

namespace tessaron::consensus {

namespace {

// The static reference looks the logger up once, on first use.
utils::Logger& upgrades_log() {
  static utils::Logger& l = utils::get_logger("consensus.upgrades");
  return l;
}

// A rate as a percentage with two decimals: 0.075 -> "7.50%".
std::string percent(double rate) { return ai::format_fixed(rate * 100.0, 2) + "%"; }

}  // namespace

// The switch has no default, so compilers that check enum switches can point out a newly added
// status. The final return serves values outside the enum.
std::string_view upgrade_status_name(UpgradeStatus s) {
  switch (s) {
    case UpgradeStatus::SCHEDULED:
      return "SCHEDULED";
    case UpgradeStatus::ACTIVATED:
      return "ACTIVATED";
    case UpgradeStatus::ROLLED_BACK:
      return "ROLLED_BACK";
    case UpgradeStatus::CANCELLED:
      return "CANCELLED";
  }
  return "UNKNOWN";
}

std::string_view feature_status_name(FeatureStatus s) {
  switch (s) {
    case FeatureStatus::SCHEDULED:
      return "SCHEDULED";
    case FeatureStatus::ACTIVE:
      return "ACTIVE";
    case FeatureStatus::LOCKED:
      return "LOCKED";
    case FeatureStatus::ROLLED_BACK:
      return "ROLLED_BACK";
  }
  return "UNKNOWN";
}

utils::json::Object ScheduledUpgrade::to_status() const {
  utils::json::Array names;
  names.reserve(features.size());
  for (const std::string& f : features) names.emplace_back(f);
  utils::json::Object o;
  o.set("upgrade_id", upgrade_id);
  o.set("name", name);
  o.set("activation_block", activation_block);
  o.set("features", std::move(names));
  o.set("min_version", min_version);
  o.set("status", std::string(upgrade_status_name(status)));
  o.set("checkpoint_block", checkpoint_block);
  // Null until the upgrade is activated, so readers can tell "not yet" from a time of zero.
  o.set("activated_at", activated_at ? utils::json::Value(*activated_at) : utils::json::Value());
  return o;
}

UpgradeManager::UpgradeManager(const utils::Clock& clock, crypto::RandomSource random)
    : clock_(clock), random_(std::move(random)) {}

// Returns the new upgrade's id, or nothing when refused. All refusals come before the flags and
// lists are touched, so a refused upgrade leaves no trace in them.
std::optional<std::string> UpgradeManager::schedule_upgrade(std::string name,
                                                            std::int64_t activation_block,
                                                            std::vector<std::string> features,
                                                            std::string min_version) {
  // Compared in 128 bits: an activation block far below zero must not wrap.
  const __int128 ahead = static_cast<__int128>(activation_block) - last_block_;
  // An activation block exactly the minimum delay ahead is accepted. The distance counts from the
  // last block given to check_activation, not from one passed in here.
  if (ahead < protocol::UPGRADE_MIN_ACTIVATION_DELAY) {
    // The distance is printed through BigInt because printf has no conversion for 128-bit
    // integers.
    upgrades_log().warning(
        utils::strprintf("Upgrade '%s' too close: block %lld is only %s blocks ahead (need %lld)",
                         name.c_str(), static_cast<long long>(activation_block),
                         utils::to_string(utils::BigInt(activation_block) - last_block_).c_str(),
                         static_cast<long long>(protocol::UPGRADE_MIN_ACTIVATION_DELAY)));
    return std::nullopt;
  }
  // Finished upgrades count towards the limit too, since activation, rollback and cancellation
  // change only the status and leave the record in the list.
  if (upgrades_.size() >= kMaxUpgrades) {
    upgrades_log().warning(utils::strprintf("Upgrade '%s' refused: %zu upgrades held (limit %zu)",
                                            name.c_str(), upgrades_.size(), kMaxUpgrades));
    return std::nullopt;
  }
  ScheduledUpgrade u;
  u.upgrade_id = crypto::uuid4(random_);
  // A random source that repeats itself must not make two upgrades one.
  for (int tries = 0; upgrade_index_.contains(u.upgrade_id); ++tries) {
    // Allows eight redraws after the first id, nine ids in all, so a stuck random source ends in a
    // refusal instead of an endless loop.
    if (tries == 8) {
      upgrades_log().error("Random source repeats itself: no new upgrade id");
      return std::nullopt;
    }
    u.upgrade_id = crypto::uuid4(random_);
  }
  u.name = std::move(name);
  u.activation_block = activation_block;
  u.features = std::move(features);
  u.min_version = std::move(min_version);
  // The last block before the new rules apply.
  u.checkpoint_block = activation_block - 1;
  u.created_at = clock_.wall();
  // There is at most one flag per feature name: a name that already has a flag gets it replaced,
  // and the flag then carries the id of this upgrade.
  for (const std::string& f : u.features) {
    FeatureFlag flag{f, activation_block, FeatureStatus::SCHEDULED, u.upgrade_id};
    if (FeatureFlag* held = feature_mut(f)) {
      *held = std::move(flag);  // keeps its place
    } else {
      features_.push_back(std::move(flag));
      // The index keeps an iterator to the new last element, so features_ must keep iterators
      // valid while other flags come and go.
      feature_index_.emplace(f, std::prev(features_.end()));
    }
  }
  upgrades_log().info(utils::strprintf("Upgrade '%s' scheduled at block %lld with features: %s",
                                       u.name.c_str(), static_cast<long long>(activation_block),
                                       utils::repr_list(u.features).c_str()));
  // Copied before u is moved into the list, since the id is still needed for the index and the
  // return value.
  std::string id = u.upgrade_id;
  // The size before the push is the position the upgrade is about to take. Records are not removed
  // or reordered here, so the position stays right.
  upgrade_index_.emplace(id, upgrades_.size());
  upgrades_.push_back(std::move(u));
  ++scheduled_count_;
  return id;
}

// Activates every scheduled upgrade whose block has been reached and returns the names of the
// features it switched on. The comparison accepts late calls: an upgrade due at block 500 still
// activates if the first call after it is for block 503.
std::vector<std::string> UpgradeManager::check_activation(std::int64_t current_block,
                                                          std::optional<double> now) {
  // Set before the early return, because schedule_upgrade needs the current height even when
  // nothing is waiting.
  last_block_ = current_block;
  std::vector<std::string> activated;
  // Spares the walk through the list on the many blocks where nothing is scheduled. A count that
  // is too low would keep due upgrades from activating.
  if (scheduled_count_ == 0) return activated;
  for (ScheduledUpgrade& u : upgrades_) {
    if (u.status != UpgradeStatus::SCHEDULED || u.activation_block > current_block) continue;
    for (const std::string& f : u.features) {
      FeatureFlag* flag = feature_mut(f);
      // Only flags still waiting are switched, so a feature listed twice in one upgrade is
      // reported once.
      if (flag != nullptr && flag->status == FeatureStatus::SCHEDULED) {
        flag->status = FeatureStatus::ACTIVE;
        activated.push_back(f);
      }
    }
    u.status = UpgradeStatus::ACTIVATED;
    // A caller that passes a time gets that exact time recorded; the clock is only the fallback.
    u.activated_at = now ? *now : clock_.wall();
    --scheduled_count_;
    upgrades_log().info(utils::strprintf("Upgrade '%s' activated at block %lld: %s", u.name.c_str(),
                                         static_cast<long long>(current_block),
                                         utils::repr_list(u.features).c_str()));
  }
  return activated;
}

// An unknown name counts as inactive rather than as an error.
bool UpgradeManager::is_feature_active(std::string_view name) const {
  const FeatureFlag* f = find_feature(name);
  return f != nullptr && f->status == FeatureStatus::ACTIVE;
}

std::vector<std::string> UpgradeManager::get_active_features() const {
  std::vector<std::string> out;
  for (const FeatureFlag& f : features_) {
    if (f.status == FeatureStatus::ACTIVE) out.push_back(f.name);
  }
  return out;
}

// Works on activated upgrades and on those still waiting. The flags stay in place marked
// ROLLED_BACK, unlike in cancel_upgrade, which removes them.
bool UpgradeManager::rollback_upgrade(std::string_view upgrade_id) {
  ScheduledUpgrade* u = find_mut(upgrade_id);
  if (u == nullptr) {
    upgrades_log().warning("Upgrade " + std::string(upgrade_id) + " not found");
    return false;
  }
  if (u->status != UpgradeStatus::ACTIVATED && u->status != UpgradeStatus::SCHEDULED) {
    upgrades_log().warning("Upgrade " + std::string(upgrade_id) + " is " +
                           std::string(upgrade_status_name(u->status)) + ", cannot rollback");
    return false;
  }
  for (const std::string& f : u->features) {
    if (FeatureFlag* flag = feature_mut(f)) flag->status = FeatureStatus::ROLLED_BACK;
  }
  // Has to come before the status is overwritten, since the old status decides whether the upgrade
  // was still being counted.
  if (u->status == UpgradeStatus::SCHEDULED) --scheduled_count_;
  u->status = UpgradeStatus::ROLLED_BACK;
  upgrades_log().warning("Upgrade '" + u->name + "' ROLLED BACK");
  return true;
}

// Only an upgrade that has not yet activated can be cancelled; an activated one needs
// rollback_upgrade. The record itself stays, marked CANCELLED, so its id can still be looked up.
bool UpgradeManager::cancel_upgrade(std::string_view upgrade_id) {
  ScheduledUpgrade* u = find_mut(upgrade_id);
  if (u == nullptr) return false;
  if (u->status != UpgradeStatus::SCHEDULED) {
    upgrades_log().warning("Can only cancel SCHEDULED upgrades, got " +
                           std::string(upgrade_status_name(u->status)));
    return false;
  }
  for (const std::string& f : u->features) {
    auto it = feature_index_.find(f);
    // A name listed twice in the upgrade is already gone the second time round.
    if (it == feature_index_.end()) continue;
    // The flag goes first, because the iterator needed to erase it is stored in the index entry
    // removed next.
    features_.erase(it->second);
    feature_index_.erase(it);
  }
  u->status = UpgradeStatus::CANCELLED;
  --scheduled_count_;
  upgrades_log().info("Upgrade '" + u->name + "' cancelled");
  return true;
}

// Only advises: it returns true when a rollback is recommended and changes nothing, so the caller
// has to call rollback_upgrade. One error rate is tested against each activated upgrade still in
// its monitoring window, and the first match ends the search.
bool UpgradeManager::monitor_post_upgrade(std::int64_t current_block, double error_rate) const {
  for (const ScheduledUpgrade& u : upgrades_) {
    if (u.status != UpgradeStatus::ACTIVATED) continue;
    const __int128 blocks_since = static_cast<__int128>(current_block) - u.activation_block;
    // The window is counted from the planned activation block and includes its last block. The
    // error rate must exceed the threshold; a rate equal to it is tolerated.
    if (blocks_since > protocol::UPGRADE_MONITOR_BLOCKS) continue;
    if (error_rate > protocol::UPGRADE_ROLLBACK_ERROR_THRESHOLD) {
      upgrades_log().warning(utils::strprintf(
          "Upgrade '%s' error rate %s > %s threshold at block +%s. Auto-rollback recommended.",
          u.name.c_str(), percent(error_rate).c_str(),
          percent(protocol::UPGRADE_ROLLBACK_ERROR_THRESHOLD).c_str(),
          utils::to_string(utils::BigInt(current_block) - u.activation_block).c_str()));
      return true;
    }
  }
  return false;
}

utils::json::Object UpgradeManager::get_upgrade_status(std::string_view upgrade_id) const {
  const ScheduledUpgrade* u = find_upgrade(upgrade_id);
  // An unknown id yields an object with an "error" member instead of an exception, so callers must
  // check for it.
  if (u == nullptr) return utils::json::Object{{"error", "Upgrade not found"}};
  return u->to_status();
}

// Lists upgrades of every status, cancelled and rolled back ones included, in the order they were
// scheduled.
utils::json::Array UpgradeManager::get_scheduled_upgrades() const {
  utils::json::Array out;
  out.reserve(upgrades_.size());
  for (const ScheduledUpgrade& u : upgrades_) out.emplace_back(u.to_status());
  return out;
}

// A peer is compatible when it offers every feature active here; extra features on its side do no
// harm. If A and B are active and the peer offers B and C, the missing list is A. The peer's
// version is only echoed back and plays no part in the verdict.
utils::json::Object UpgradeManager::check_peer_compatibility(
    const std::string& peer_version, const std::vector<std::string>& peer_features) const {
  // The keys are views into peer_features, which outlives this map. Duplicate names collapse into
  // one key.
  std::map<std::string_view, bool, std::less<>> offered;
  for (const std::string& f : peer_features) offered.emplace(f, true);
  utils::json::Array missing;
  for (const std::string& f : get_active_features()) {
    if (!offered.contains(f)) missing.emplace_back(f);
  }
  utils::json::Object o;
  // Read before the list is moved into the result on the next line.
  o.set("compatible", missing.empty());
  o.set("missing_features", std::move(missing));
  o.set("peer_version", peer_version);
  return o;
}

// The index holds positions rather than pointers, so it stays right when upgrades_ grows. An
// unknown id gives null.
const ScheduledUpgrade* UpgradeManager::find_upgrade(std::string_view upgrade_id) const {
  auto it = upgrade_index_.find(upgrade_id);
  return it == upgrade_index_.end() ? nullptr : &upgrades_[it->second];
}

ScheduledUpgrade* UpgradeManager::find_mut(std::string_view upgrade_id) {
  auto it = upgrade_index_.find(upgrade_id);
  return it == upgrade_index_.end() ? nullptr : &upgrades_[it->second];
}

const FeatureFlag* UpgradeManager::find_feature(std::string_view name) const {
  auto it = feature_index_.find(name);
  return it == feature_index_.end() ? nullptr : &*it->second;
}

// Hands out the stored flag itself, so a status written through the pointer is what
// is_feature_active sees next.
FeatureFlag* UpgradeManager::feature_mut(std::string_view name) {
  auto it = feature_index_.find(name);
  return it == feature_index_.end() ? nullptr : &*it->second;
}

}  // namespace tessaron::consensus
