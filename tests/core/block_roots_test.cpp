/*
 * Compares BlockRoots, fed one transaction index at a time from several threads, with the roots
 * that Block computes serially. A root can be read once every index has been hashed, in whatever
 * order; before that, or when a score cannot be encoded, it is absent. Generators have fixed
 * seeds.
 */
#include "core/block_roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace tessaron::core {
namespace {

using testing::transfer;

Block block_of(std::size_t n, std::mt19937_64& rng) {
  Block b;
  b.header.set_height(5);
  for (std::size_t i = 0; i < n; ++i) {
    Transaction tx = transfer(static_cast<std::int64_t>(i));
    // Whole millionths from 0.0 to 1.0, both ends included, so each score can be encoded.
    tx.set_ai_score(static_cast<double>(rng() % 1000001) / 1e6);
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

// The pieces hashed on `threads` threads in a shuffled order, as a pool
// hands them out.
void hash_all(BlockRoots& roots, std::size_t n, std::size_t threads, std::mt19937_64& rng) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment gives each position to one thread, so every index is hashed exactly
      // once; a thread stops when its claim reaches n.
      for (std::size_t k = next++; k < n; k = next++) roots.hash(order[k]);
    });
  }
  // The threads use this function's locals by reference and must end before it returns.
  for (std::thread& t : pool) t.join();
}

// Sizes around the group of 32 and its powers, where an odd last node is
// paired with itself at some level.
TEST(BlockRoots, EqualTheSerialRootsAtEverySize) {
  std::mt19937_64 rng(7);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  for (std::size_t n : {95, 96, 97, 127, 128, 129, 1000, 1001, 1023, 1024, 1025}) {
    sizes.push_back(n);
  }
  for (std::size_t n : sizes) {
    const Block b = block_of(n, rng);
    const Block copy = b;  // hashed serially, memos of its own
    BlockRoots roots(b);
    // One to four threads, by size: n = 7 gives 1 + 3 = 4.
    hash_all(roots, n, 1 + n % 4, rng);
    EXPECT_EQ(roots.transactions_root(), copy.compute_transactions_root()) << n;
    EXPECT_EQ(roots.ai_score_root(), copy.compute_ai_score_root()) << n;
  }
}

TEST(BlockRoots, AScoreTheRootCannotEncodeLeavesOnlyThatRootAbsent) {
  std::mt19937_64 rng(11);
  for (std::size_t n : {3, 40, 300}) {
    // 5000.0 scales to 5000000000, above the uint32 limit of 4294967295.
    for (double bad : {std::nan(""), -0.5, 5000.0}) {
      Block b = block_of(n, rng);
      b.transactions[rng() % n].set_ai_score(bad);
      const Block copy = b;
      BlockRoots roots(b);
      hash_all(roots, n, 3, rng);
      EXPECT_EQ(roots.transactions_root(), copy.compute_transactions_root()) << n;
      EXPECT_FALSE(roots.ai_score_root()) << n;
      EXPECT_THROW(copy.compute_ai_score_root(), std::invalid_argument);
    }
  }
}

TEST(BlockRoots, AbsentUntilEveryPieceIsHashedAndForAnEmptyBlock) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {5, 100}) {
    const Block b = block_of(n, rng);
    BlockRoots roots(b);
    // Index 0 is held back, so a single missing piece must keep both roots absent.
    for (std::size_t i = 1; i < n; ++i) roots.hash(i);
    EXPECT_FALSE(roots.transactions_root()) << n;
    EXPECT_FALSE(roots.ai_score_root()) << n;
    roots.hash(0);
    EXPECT_EQ(roots.transactions_root(), b.compute_transactions_root()) << n;
  }
  const Block empty;
  BlockRoots none(empty);
  EXPECT_FALSE(none.transactions_root());
  EXPECT_FALSE(none.ai_score_root());
}

}  // namespace
}  // namespace tessaron::core
