/*
 * Drives an UpgradeManager through scheduling, activation, rollback, cancellation and peer checks,
 * then reads the outcome from return values, stored records and the last captured log line. The
 * manager learns the chain height only from check_activation, so a test moves the chain by calling
 * it with a higher block. That height also sets how far ahead the next upgrade must lie. The clock
 * and the random source are fixed, which lets tests compare ids and times exactly.
 */
#include "consensus/upgrades.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/counting_random.h"
#include "../support/log_capture.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using Names = std::vector<std::string>;
using tessaron::testing::LogCapture;

class UpgradeTest : public ::testing::Test {
 protected:
  // Returns the new id. A refusal counts as a failure but yields "" so the test runs on; the block
  // must therefore lie at least 1000 past the last known one.
  std::string schedule(std::int64_t block, Names features, std::string name = "u") {
    auto id = um.schedule_upgrade(std::move(name), block, std::move(features), "0.4.0");
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // Must stay above um: members are built in declaration order, and um is built from this clock.
  utils::ManualClock clock{1750000000.0};
  UpgradeManager um{clock, tessaron::testing::counting_random()};
};

TEST_F(UpgradeTest, ActivationDelayCountsFromTheLastKnownBlock) {
  LogCapture logs;
  // A new manager counts from block 0, so 999 falls one short while 1000 below is just enough.
  EXPECT_FALSE(um.schedule_upgrade("u", 999, {"a"}, "1"));
  EXPECT_EQ(logs.last(),
            "WARNING Upgrade 'u' too close: block 999 is only 999 blocks ahead (need 1000)");
  const std::string id = schedule(1000, {"a", "b"});
  // The counted bytes 00 to 0f with the UUID version and variant bits set: 06 becomes 46 and 08
  // becomes 88.
  EXPECT_EQ(id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(logs.last(), "INFO Upgrade 'u' scheduled at block 1000 with features: ['a', 'b']");
  EXPECT_EQ(um.find_upgrade(id)->checkpoint_block, 999);
  EXPECT_EQ(um.find_upgrade(id)->created_at, 1750000000.0);

  um.check_activation(5000);  // the head at start-up counts too
  EXPECT_FALSE(um.schedule_upgrade("v", 5999, {}, "1"));
  EXPECT_EQ(logs.last(),
            "WARNING Upgrade 'v' too close: block 5999 is only 999 blocks ahead (need 1000)");
  // The lowest int64 minus 5000 does not fit in an int64, yet the logged distance must be exact
  // and not wrap round to a large positive one.
  EXPECT_FALSE(um.schedule_upgrade("w", -9223372036854775807LL - 1, {}, "1"));
  EXPECT_EQ(logs.last(),
            "WARNING Upgrade 'w' too close: block -9223372036854775808 is only "
            "-9223372036854780808 blocks ahead (need 1000)");
  schedule(6000, {});
}

TEST_F(UpgradeTest, ActivatesOnceAtItsBlock) {
  LogCapture logs;
  const std::string id = schedule(2000, {"a", "b"});
  EXPECT_TRUE(um.check_activation(1999).empty());
  EXPECT_FALSE(um.is_feature_active("a"));
  // The second argument is the activation time, stored below as activated_at.
  EXPECT_EQ(um.check_activation(2000, 1750024000.0), (Names{"a", "b"}));
  EXPECT_EQ(logs.last(), "INFO Upgrade 'u' activated at block 2000: ['a', 'b']");
  // Only names turned on by this very call are returned, so a later block gives an empty list
  // while the flag stays active.
  EXPECT_TRUE(um.check_activation(2001).empty());
  EXPECT_TRUE(um.is_feature_active("a"));
  EXPECT_EQ(um.get_active_features(), (Names{"a", "b"}));
  EXPECT_EQ(um.find_upgrade(id)->activated_at, 1750024000.0);
  EXPECT_EQ(um.last_known_block(), 2001);
  EXPECT_EQ(um.current_protocol(), 1);
}

// Block 2000 is never seen here; activation must test for "at or past" the block, not for
// equality.
TEST_F(UpgradeTest, ImportGapsStillActivate) {
  schedule(2000, {"a"});
  EXPECT_EQ(um.check_activation(2500), (Names{"a"}));
}

// The upgrade record keeps the list as given, but flags are held one per name, so "x" is reported
// and stored once.
TEST_F(UpgradeTest, DuplicateFeatureNamesActivateOnce) {
  const std::string id = schedule(1000, {"x", "x"});
  EXPECT_EQ(um.find_upgrade(id)->features, (Names{"x", "x"}));
  EXPECT_EQ(um.check_activation(1000), (Names{"x"}));
  EXPECT_EQ(um.features().size(), 1u);
}

TEST_F(UpgradeTest, FlagsAreFoundByName) {
  const std::string first = schedule(2000, {"x", "y"}, "first");
  const std::string second = schedule(5000, {"x"}, "second");
  ASSERT_NE(um.find_feature("x"), nullptr);
  // Scheduling "x" again repoints its single flag to the newer upgrade, block 5000 included.
  EXPECT_EQ(um.find_feature("x")->upgrade_id, second);
  EXPECT_EQ(um.find_feature("x")->activation_block, 5000);
  // The first upgrade to reach its block turns the re-scheduled flag on.
  EXPECT_EQ(um.check_activation(2000), (Names{"x", "y"}));
  // Nothing is newly turned on because "x" is already active, but the upgrade itself still has to
  // become ACTIVATED.
  EXPECT_TRUE(um.check_activation(5000).empty());
  EXPECT_EQ(um.find_upgrade(second)->status, UpgradeStatus::ACTIVATED);
  (void)first;
}

// The flag for "x" belongs to the upgrade that scheduled it last, so cancelling that one erases it
// and the first upgrade turns on only "y".
TEST_F(UpgradeTest, CancellingTheLaterUpgradeRemovesTheSharedFlag) {
  LogCapture logs;
  schedule(2000, {"x", "y"}, "first");
  const std::string second = schedule(5000, {"x"}, "second");
  EXPECT_TRUE(um.cancel_upgrade(second));
  EXPECT_EQ(logs.last(), "INFO Upgrade 'second' cancelled");
  EXPECT_EQ(um.find_feature("x"), nullptr);
  EXPECT_EQ(um.check_activation(2000), (Names{"y"}));
  EXPECT_FALSE(um.cancel_upgrade(second));
  EXPECT_EQ(logs.last(), "WARNING Can only cancel SCHEDULED upgrades, got CANCELLED");
  EXPECT_FALSE(um.cancel_upgrade("missing"));
  // A name scheduled again after removal goes to the end.
  schedule(9000, {"x"}, "third");
  Names order;
  for (const FeatureFlag& f : um.features()) order.push_back(f.name);
  EXPECT_EQ(order, (Names{"y", "x"}));
}

TEST_F(UpgradeTest, Rollback) {
  LogCapture logs;
  const std::string id = schedule(1000, {"a"});
  um.check_activation(1000);
  EXPECT_TRUE(um.rollback_upgrade(id));
  EXPECT_EQ(logs.last(), "WARNING Upgrade 'u' ROLLED BACK");
  EXPECT_FALSE(um.is_feature_active("a"));
  // Rollback keeps the flag and marks it, whereas cancelling erases it.
  EXPECT_EQ(um.find_feature("a")->status, FeatureStatus::ROLLED_BACK);
  EXPECT_FALSE(um.rollback_upgrade(id));
  EXPECT_EQ(logs.last(), "WARNING Upgrade " + id + " is ROLLED_BACK, cannot rollback");
  EXPECT_FALSE(um.rollback_upgrade("nope"));
  EXPECT_EQ(logs.last(), "WARNING Upgrade nope not found");
  EXPECT_FALSE(um.cancel_upgrade(id));
  // A SCHEDULED upgrade rolls back too and then never activates.
  const std::string later = schedule(3000, {"b"});
  EXPECT_TRUE(um.rollback_upgrade(later));
  EXPECT_TRUE(um.check_activation(3000).empty());
}

// An alarm needs a rate strictly above 5% and a block no more than 100 past activation: +100 still
// warns, +101 stays silent even at 90%.
TEST_F(UpgradeTest, PostUpgradeWatch) {
  LogCapture logs;
  schedule(1000, {"a"});
  EXPECT_FALSE(um.monitor_post_upgrade(1003, 0.9));  // nothing activated yet
  um.check_activation(1000);
  EXPECT_FALSE(um.monitor_post_upgrade(1003, 0.05));
  logs.clear();
  EXPECT_TRUE(um.monitor_post_upgrade(1003, 0.0501));
  EXPECT_EQ(logs.last(),
            "WARNING Upgrade 'u' error rate 5.01% > 5.00% threshold at block +3. Auto-rollback "
            "recommended.");
  EXPECT_TRUE(um.monitor_post_upgrade(1100, 0.075));
  EXPECT_EQ(logs.last(),
            "WARNING Upgrade 'u' error rate 7.50% > 5.00% threshold at block +100. "
            "Auto-rollback recommended.");
  EXPECT_FALSE(um.monitor_post_upgrade(1101, 0.9));
  // The watch only recommends a rollback; the status must not change.
  EXPECT_EQ(um.find_upgrade(um.upgrades()[0].upgrade_id)->status, UpgradeStatus::ACTIVATED);
}

TEST_F(UpgradeTest, StatusMaps) {
  const std::string id = schedule(1000, {"a", "b"});
  EXPECT_EQ(utils::json::to_json_compact(um.get_upgrade_status(id)),
            R"({"upgrade_id":"00010203-0405-4607-8809-0a0b0c0d0e0f","name":"u",)"
            R"("activation_block":1000,"features":["a","b"],"min_version":"0.4.0",)"
            R"("status":"SCHEDULED","checkpoint_block":999,"activated_at":null})");
  um.check_activation(1000, 1750012000.0);
  EXPECT_EQ(um.get_upgrade_status(id).at("activated_at").as_double(), 1750012000.0);
  EXPECT_EQ(um.get_upgrade_status(id).at("status").as_string(), "ACTIVATED");
  EXPECT_EQ(utils::json::to_json_compact(um.get_upgrade_status("x")),
            R"({"error":"Upgrade not found"})");
  schedule(3000, {});
  // Counts the activated upgrade as well as the one just scheduled.
  EXPECT_EQ(um.get_scheduled_upgrades().size(), 2u);
}

TEST_F(UpgradeTest, PeerCompatibility) {
  schedule(1000, {"a", "b", "c"});
  um.check_activation(1000);
  // Order does not matter, and the unknown "z" is ignored. Version 0.3.0 lies below the upgrade's
  // minimum of 0.4.0, yet only the feature list decides the result.
  const auto all = um.check_peer_compatibility("0.3.0", {"c", "a", "b", "z"});
  EXPECT_EQ(utils::json::to_json_compact(all),
            R"({"compatible":true,"missing_features":[],"peer_version":"0.3.0"})");
  const auto some = um.check_peer_compatibility("0.2", {"b"});
  EXPECT_EQ(utils::json::to_json_compact(some),
            R"({"compatible":false,"missing_features":["a","c"],"peer_version":"0.2"})");
}

TEST_F(UpgradeTest, HeldUpgradesAreBounded) {
  for (std::size_t i = 0; i < UpgradeManager::kMaxUpgrades; ++i) {
    // Names and blocks may repeat, so nothing but the count can refuse the next one. ASSERT stops
    // at the first failure instead of reporting thousands.
    ASSERT_TRUE(um.schedule_upgrade("u", 1000, {}, "1"));
  }
  LogCapture logs;
  EXPECT_FALSE(um.schedule_upgrade("u", 1000, {}, "1"));
  EXPECT_EQ(logs.last(), "WARNING Upgrade 'u' refused: 10000 upgrades held (limit 10000)");
}

}  // namespace
}  // namespace tessaron::consensus
