/*
 * Walks the partition detector through its states on a clock moved by hand, so no test has to
 * wait. Low peers, a block timeout or a height gap degrades it when alone, while a timeout
 * together with low peers partitions it. The tests see the state change on check_health() or
 * on_block_received(), and each change is logged as an event with its reason.
 */
#include "net/partition_detector.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "utils/clock.h"

namespace tessaron::net {
namespace {

// get_stats() shows the low-peer signal while the state is still HEALTHY: reading the signals does
// not move the state, check_health() does.
TEST(PartitionDetectorTest, FreshDetectorIsHealthyWithLowPeersThenDegrades) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  const utils::json::Object stats = d.get_stats();
  EXPECT_EQ(stats.at("state").as_string(), "HEALTHY");
  EXPECT_TRUE(stats.at("signals").as_object().at("low_peers").as_bool());
  EXPECT_EQ(stats.at("block_timeout_seconds").as_int64(), 36);
  EXPECT_EQ(d.check_health(), PartitionState::DEGRADED);
  ASSERT_EQ(d.events().size(), 1u);
  EXPECT_EQ(d.events().back().reason, "Low peer count");
  EXPECT_EQ(d.events().back().old_state, PartitionState::HEALTHY);
}

TEST(PartitionDetectorTest, BlockTimeoutAloneDegrades) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  d.on_peer_count_changed(5);
  // 40 s passes the 36 s block timeout, and 5 peers are enough to keep the low-peer signal off.
  clock.advance(40);
  EXPECT_EQ(d.check_health(), PartitionState::DEGRADED);
  EXPECT_EQ(d.events().back().reason, "Block timeout");
  EXPECT_EQ(d.events().back().peer_count, 5);
  d.on_block_received(1);
  EXPECT_EQ(d.state(), PartitionState::HEALTHY);
  EXPECT_EQ(d.events().back().reason, "Block received");
}

TEST(PartitionDetectorTest, PartitionRunsCallbacksOncePerEntry) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  int first = 0, second = 0;
  d.register_recovery_callback([&] {
    ++first;
    throw std::runtime_error("dial failed");
  });
  d.register_recovery_callback([&] { ++second; });
  d.on_peer_count_changed(2);
  clock.advance(40);
  EXPECT_EQ(d.check_health(), PartitionState::PARTITIONED);
  // A repeated check in the same state neither reruns the callbacks nor logs another event.
  EXPECT_EQ(d.check_health(), PartitionState::PARTITIONED);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1) << "a failing callback does not stop the next";
  EXPECT_EQ(d.events().size(), 1u);
  EXPECT_EQ(d.events().back().reason, "Block timeout + low peer count");

  // A block leads from PARTITIONED to RECOVERING, not straight to HEALTHY as from DEGRADED. The
  // timeout then counts afresh from this block.
  d.on_block_received(5);
  EXPECT_EQ(d.state(), PartitionState::RECOVERING);
  EXPECT_EQ(d.events().back().reason, "Block received during partition");
  clock.advance(40);
  EXPECT_EQ(d.check_health(), PartitionState::PARTITIONED);
  EXPECT_EQ(first, 2) << "every entry runs them";
  d.on_block_received(6);
  d.on_peer_count_changed(8);
  EXPECT_EQ(d.check_health(), PartitionState::HEALTHY);
  EXPECT_EQ(d.events().back().reason, "All signals clear");
}

TEST(PartitionDetectorTest, SteppedWallClockFakesNoTimeout) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  d.on_peer_count_changed(5);
  // Moves the wall time alone; a timeout measured with it would see 3600 s, far beyond the 36 s
  // limit.
  clock.set_wall(clock.wall() + 3600);
  EXPECT_EQ(d.check_health(), PartitionState::HEALTHY);
  EXPECT_FALSE(d.signals().block_timeout);
}

TEST(PartitionDetectorTest, DivergenceBeyondTenBlocks) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  d.on_peer_count_changed(5);
  d.on_block_received(100);
  // The limit itself is tolerated: 110 - 100 = 10 raises no signal, 111 - 100 = 11 does.
  d.on_peer_height_reported("peer-a", 110);
  EXPECT_FALSE(d.signals().height_divergence);
  EXPECT_EQ(d.check_health(), PartitionState::HEALTHY);
  d.on_peer_height_reported("peer-b", 111);
  EXPECT_TRUE(d.signals().height_divergence);
  EXPECT_EQ(d.check_health(), PartitionState::DEGRADED);
  EXPECT_EQ(d.events().back().reason, "Chain height divergence");
  EXPECT_EQ(d.events().back().blocks_behind, 11);
  d.on_block_received(200);
  EXPECT_EQ(d.state(), PartitionState::HEALTHY);
  d.on_peer_height_reported("peer-c", std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(d.signals().height_divergence) << "no overflow at the extremes";
}

TEST(PartitionDetectorTest, BoundedPeerHeightsAndEvents) {
  utils::ManualClock clock;
  PartitionDetector d(clock);
  // 51 reports for 50 places push out the oldest entry, peer-0.
  for (int i = 0; i < 51; ++i) d.on_peer_height_reported("peer-" + std::to_string(i), i);
  ASSERT_EQ(d.peer_heights().size(), 50u);
  EXPECT_EQ(d.peer_heights().front().first, "peer-1");
  d.on_peer_height_reported("peer-1", 99);
  EXPECT_EQ(d.peer_heights().front().first, "peer-1") << "a kept peer keeps its place";
  EXPECT_EQ(d.peer_heights().front().second, 99);

  // Each round is two transitions: low peers degrades, a block heals; 101 in all.
  for (int i = 0; i < 50; ++i) {
    d.check_health();
    // No peer count is reported in this test, so low_peers still holds when the block heals the
    // state, and the next check degrades it again.
    d.on_block_received(i);
  }
  d.check_health();
  EXPECT_EQ(d.events().size(), 100u);
  EXPECT_EQ(d.get_stats().at("recent_events").as_int64(), 100);
  EXPECT_EQ(d.events().front().reason, "Block received") << "the first event was dropped";
}

}  // namespace
}  // namespace tessaron::net
