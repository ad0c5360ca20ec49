/*
 * Stores competing blocks in a ForkManager and checks which it keeps, how it walks them and when
 * it recommends a reorg. Blocks can be read by height, where the first to arrive wins, or by
 * parent hash, where the longest branch wins. The finalized height and the head height bound what
 * may be stored, and raising either drops blocks that fall outside. The tests use header-only
 * blocks, so only height, parent and hash matter.
 */
#include "chain/fork_store.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/clock.h"

namespace tessaron::chain {
namespace {

using utils::Bytes;

// A block at `height` over `parent`; `tag` tells siblings apart.
core::Block block(std::int64_t height, const Bytes& parent = Bytes(64, 0), int tag = 0) {
  core::BlockHeader h;
  h.set_height(height);
  h.set_previous_hash(parent);
  // The tag shifts the timestamp, which gives siblings different hashes. Equal arguments build the
  // same block, which the store treats as a duplicate.
  h.set_timestamp(1750000000.0 + static_cast<double>(tag));
  return core::Block(std::move(h));
}

TEST(ForkStoreTest, StoresByHeightInArrivalOrder) {
  utils::ManualClock clock(1750000500.0);
  ForkManager store(64, 8, &clock);
  const core::Block a = block(3, Bytes(64, 1), 1);
  const core::Block b = block(3, Bytes(64, 1), 2);
  struct Case {
    const char* name;
    core::Block block;
    bool stored;
  };
  const std::vector<Case> cases{
      {"first at 3", a, true},
      {"the same again", a, false},
      {"a sibling", b, true},
      {"height 0 at finalized 0", block(0), false},
      {"height 1 above finalized 0", block(1), true},
  };
  // The cases share one store and must run in this order, since the duplicate is only refused once
  // the first block is in.
  for (const Case& c : cases) EXPECT_EQ(store.store_fork_candidate(c.block), c.stored) << c.name;
  EXPECT_TRUE(store.has_competing_block(3));
  EXPECT_FALSE(store.has_competing_block(2));
  const std::vector<core::Block> at3 = store.get_fork_blocks(3);
  ASSERT_EQ(at3.size(), 2u);
  EXPECT_EQ(at3[0].hash(), a.hash());
  EXPECT_EQ(at3[1].hash(), b.hash());
  EXPECT_EQ(store.collect_fork_chain(1, 3).back().hash(), a.hash());  // the first at a height

  const utils::json::Value stats = store.get_stats();
  // Counts blocks, not heights: two at height 3 and one at height 1. The heights are listed in
  // ascending order although 3 arrived first.
  EXPECT_EQ(stats.as_object().at("pending_forks").as_int64(), 3);
  EXPECT_EQ(stats.as_object().at("finalized_height").as_int64(), 0);
  EXPECT_EQ(stats.as_object().at("max_fork_depth").as_int64(), 64);
  ASSERT_EQ(stats.as_object().at("fork_heights").as_array().size(), 2u);
  EXPECT_EQ(stats.as_object().at("fork_heights").as_array()[0].as_int64(), 1);

  store.clear_fork(3);
  EXPECT_FALSE(store.has_competing_block(3));
  EXPECT_EQ(store.size(), 1u);
}

TEST(ForkStoreTest, CollectsAcrossGapsAndClearsRanges) {
  ForkManager store;
  for (std::int64_t h : {3, 4, 6, 8}) ASSERT_TRUE(store.store_fork_candidate(block(h)));
  // Both ends are included and the missing height 5 is skipped. These blocks are not linked by
  // parent hash, so the range walk does not check links.
  const std::vector<core::Block> chain = store.collect_fork_chain(3, 6);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].height(), 3);
  EXPECT_EQ(chain[1].height(), 4);
  EXPECT_EQ(chain[2].height(), 6);
  store.clear_range(4, 6);
  EXPECT_TRUE(store.has_competing_block(3));
  EXPECT_FALSE(store.has_competing_block(4));
  EXPECT_FALSE(store.has_competing_block(6));
  EXPECT_TRUE(store.has_competing_block(8));
}

TEST(ForkStoreTest, TheFinalizedHeightOnlyRisesAndDropsWhatItPasses) {
  ForkManager store;
  for (std::int64_t h = 1; h <= 8; ++h) ASSERT_TRUE(store.store_fork_candidate(block(h)));
  store.set_finalized_height(5);
  EXPECT_EQ(store.finalized_height(), 5);
  for (std::int64_t h = 1; h <= 5; ++h) EXPECT_FALSE(store.has_competing_block(h)) << h;
  for (std::int64_t h = 6; h <= 8; ++h) EXPECT_TRUE(store.has_competing_block(h)) << h;
  // A lower value is ignored: heights already finalized must not open again to forks.
  store.set_finalized_height(3);
  EXPECT_EQ(store.finalized_height(), 5);
  EXPECT_FALSE(store.store_fork_candidate(block(5, Bytes(64, 9))));
  // The start is raised to 6, the first height above the finalized 5. A start of 8 is already
  // above it and stays.
  EXPECT_EQ(store.get_reorg_range(10, 2), std::make_pair(std::int64_t{6}, std::int64_t{10}));
  EXPECT_EQ(store.get_reorg_range(10, 8), std::make_pair(std::int64_t{8}, std::int64_t{10}));
}

TEST(ForkStoreTest, DepthCountsTheBlocksAForkReplaces) {
  ForkManager store;
  struct Case {
    std::int64_t head, tip, base;
    bool reorg;
  };
  // The base is the first block replaced, so depth is head - base + 1: 200 - 137 + 1 = 64 is
  // allowed, and a base of 136 makes 65.
  for (const Case& c : {
           Case{10, 10, 5, false},  // not longer
           Case{10, 11, 10, true},  // one replaced
           Case{10, 65, 5, true},   // depth counts from the base, not from finalized 0
           Case{64, 65, 1, true},   // depth 64
           Case{200, 201, 137, true}, Case{200, 201, 136, false},  // depth 65
       }) {
    EXPECT_EQ(store.should_reorg(c.head, c.tip, c.base), c.reorg)
        << c.head << " " << c.tip << " " << c.base;
  }
  test_support::LogCapture log;
  EXPECT_FALSE(store.should_reorg(65, 66, 1));
  EXPECT_TRUE(log.contains("Fork too deep (65 > 64), rejecting"));
  store.set_finalized_height(4);
  // Depth 7 would be fine, but height 4 is finalized and cannot be replaced.
  EXPECT_FALSE(store.should_reorg(10, 11, 4));
}

TEST(ForkStoreTest, PeersCannotGrowIt) {
  ForkManager store(64, 8);
  store.set_head_height(100);
  std::size_t stored = 0;
  // Each tag gives a distinct block, so the duplicate check does not stop them. The limit of 8 per
  // height does.
  for (int i = 0; i < 10000; ++i) stored += store.store_fork_candidate(block(90, Bytes(64, 1), i));
  EXPECT_EQ(stored, 8u);
  EXPECT_EQ(store.size(), 8u);
  // The window: 64 below the head (one past the deepest base) and 64 above.
  EXPECT_FALSE(store.store_fork_candidate(block(35)));
  EXPECT_TRUE(store.store_fork_candidate(block(36)));
  EXPECT_TRUE(store.store_fork_candidate(block(164)));
  EXPECT_FALSE(store.store_fork_candidate(block(165)));
  // A head that moves on drops what fell out of the window.
  store.set_head_height(140);
  // The window now starts at 140 - 64 = 76, so 36 is dropped while 90 and 164 remain.
  EXPECT_FALSE(store.has_competing_block(36));
  EXPECT_TRUE(store.has_competing_block(90));
  EXPECT_TRUE(store.has_competing_block(164));
}

TEST(ForkStoreTest, ForkChainsFollowTheParentHash) {
  ForkManager store;
  // 3a <- 4a <- 5a, and 4b (a child of 3a, first at 4) with no child;
  // 4x and 5x hang off an unknown parent.
  const core::Block a3 = block(3, Bytes(64, 1), 1);
  const core::Block b4 = block(4, a3.hash(), 2);
  const core::Block a4 = block(4, a3.hash(), 1);
  const core::Block a5 = block(5, a4.hash(), 1);
  const core::Block x4 = block(4, Bytes(64, 7), 3);
  const core::Block x5 = block(5, x4.hash(), 3);
  // b4 and x4 arrive before a4, and x5 before a5, so picking the first block at each height would
  // give a wrong chain.
  for (const core::Block& b : {a3, b4, x4, a4, x5, a5}) ASSERT_TRUE(store.store_fork_candidate(b));

  const core::Block* tip = store.best_tip_from(a3.hash());
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->hash(), a5.hash());  // the longest, not the first at each height
  // The chain runs from oldest to newest and begins at the earliest stored ancestor, so x5's chain
  // begins at x4, whose parent is unknown.
  const std::vector<core::Block> chain = store.chain_to(a5.hash());
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].hash(), a3.hash());
  EXPECT_EQ(chain[1].hash(), a4.hash());
  EXPECT_EQ(store.chain_to(x5.hash()).front().hash(), x4.hash());
  EXPECT_EQ(store.best_tip_from(b4.hash())->hash(), b4.hash());
  EXPECT_TRUE(store.chain_to(Bytes(64, 0x55)).empty());
  EXPECT_EQ(store.best_tip_from(Bytes(64, 0x55)), nullptr);

  store.remove(a4.hash());
  // Removing a4 cuts the link to a5. That block stays stored but can no longer be reached from a3,
  // so the shorter branch through b4 is now best.
  EXPECT_EQ(store.best_tip_from(a3.hash())->hash(), b4.hash());
  EXPECT_EQ(store.find(a4.hash()), nullptr);
  EXPECT_NE(store.find(a5.hash()), nullptr);
}

}  // namespace
}  // namespace tessaron::chain
