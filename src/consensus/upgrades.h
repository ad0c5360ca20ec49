#pragma once

// Protocol upgrades scheduled by block height, and the feature flags they
// switch on. Schedules are per-node calls (an operator's RPC, not a block), so
// no validity rule may read a flag: nodes would disagree on blocks. The flags
// serve node-local behaviour and peer comparison only.

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/random.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {

enum class UpgradeStatus : int { SCHEDULED = 0, ACTIVATED = 1, ROLLED_BACK = 2, CANCELLED = 3 };
// No operation sets LOCKED.
enum class FeatureStatus : int { SCHEDULED = 0, ACTIVE = 1, LOCKED = 2, ROLLED_BACK = 3 };

std::string_view upgrade_status_name(UpgradeStatus s);
std::string_view feature_status_name(FeatureStatus s);

struct ScheduledUpgrade {
  std::string upgrade_id;  // UUID4 text
  std::string name;
  std::int64_t activation_block = 0;
  std::vector<std::string> features;  // as passed, duplicates kept
  std::string min_version;            // stored and reported only
  UpgradeStatus status = UpgradeStatus::SCHEDULED;
  std::int64_t checkpoint_block = 0;  // activation_block - 1
  double created_at = 0.0;
  std::optional<double> activated_at;

  // {"upgrade_id", "name", "activation_block", "features", "min_version",
  // "status" (name), "checkpoint_block", "activated_at" (null before)}.
  utils::json::Object to_status() const;
};

struct FeatureFlag {
  std::string name;
  std::int64_t activation_block = 0;
  FeatureStatus status = FeatureStatus::SCHEDULED;
  std::string upgrade_id;  // the upgrade that last scheduled it
};

// Used from the node's event loop only.
class UpgradeManager {
 public:
  // Upgrades are never removed; this many are held at most, so an operator
  // script gone wrong cannot grow the node without end.
  static constexpr std::size_t kMaxUpgrades = 10000;

  // The clock and the random source must outlive the manager.
  explicit UpgradeManager(const utils::Clock& clock = utils::system_clock(),
                          crypto::RandomSource random = crypto::secure_random_bytes);

  // The new id, or nullopt when the block is fewer than
  // UPGRADE_MIN_ACTIVATION_DELAY blocks beyond the last known block.
  std::optional<std::string> schedule_upgrade(std::string name, std::int64_t activation_block,
                                              std::vector<std::string> features,
                                              std::string min_version);
  // Called with every imported height and with the head at start-up. `now`
  // (the header timestamp) stamps activated_at; the wall clock when absent.
  // Returns the names turned ACTIVE, in upgrade and feature-list order.
  std::vector<std::string> check_activation(std::int64_t current_block,
                                            std::optional<double> now = std::nullopt);
  bool is_feature_active(std::string_view name) const;
  std::vector<std::string> get_active_features() const;
  bool rollback_upgrade(std::string_view upgrade_id);
  bool cancel_upgrade(std::string_view upgrade_id);
  // True when an upgrade activated at most UPGRADE_MONITOR_BLOCKS ago sees an
  // error rate above the threshold; changes nothing.
  bool monitor_post_upgrade(std::int64_t current_block, double error_rate) const;
  // The status map, or {"error": "Upgrade not found"}.
  utils::json::Object get_upgrade_status(std::string_view upgrade_id) const;
  utils::json::Array get_scheduled_upgrades() const;
  // {"compatible", "missing_features", "peer_version"}.
  utils::json::Object check_peer_compatibility(const std::string& peer_version,
                                               const std::vector<std::string>& peer_features) const;

  const std::vector<ScheduledUpgrade>& upgrades() const { return upgrades_; }
  const ScheduledUpgrade* find_upgrade(std::string_view upgrade_id) const;
  // The flags in insertion order (a replaced flag keeps its place).
  const std::list<FeatureFlag>& features() const { return features_; }
  const FeatureFlag* find_feature(std::string_view name) const;
  std::int64_t current_protocol() const { return current_protocol_; }
  std::int64_t last_known_block() const { return last_block_; }

 private:
  ScheduledUpgrade* find_mut(std::string_view upgrade_id);
  FeatureFlag* feature_mut(std::string_view name);

  const utils::Clock& clock_;
  crypto::RandomSource random_;
  std::vector<ScheduledUpgrade> upgrades_;  // scheduling order
  std::map<std::string, std::size_t, std::less<>> upgrade_index_;
  std::list<FeatureFlag> features_;
  std::map<std::string, std::list<FeatureFlag>::iterator, std::less<>> feature_index_;
  std::size_t scheduled_count_ = 0;  // upgrades still SCHEDULED
  std::int64_t current_protocol_ = 1;
  std::int64_t last_block_ = 0;
};

}  // namespace tessaron::consensus
