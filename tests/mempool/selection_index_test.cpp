// The selection index against a std::set of the same items: random
// insertions and removals at sizes that split and join runs many times must
// walk in the set's order, keep every run within its bounds and its copy of
// the last item true.

#include "mempool/selection_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace tessaron::mempool {
namespace {

struct RefLess {
  bool operator()(const SelectionItem& a, const SelectionItem& b) const {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.seq < b.seq;
  }
};
using Reference = std::set<SelectionItem, RefLess>;

std::vector<std::uint64_t> walk(const SelectionIndex& index) {
  std::vector<std::uint64_t> out;
  for (const SelectionIndex::Run& run : index.runs()) {
    for (const SelectionItem& item : run.items) out.push_back(item.seq);
  }
  return out;
}

std::vector<std::uint64_t> walk(const Reference& ref) {
  std::vector<std::uint64_t> out;
  for (const SelectionItem& item : ref) out.push_back(item.seq);
  return out;
}

// Runs are never empty, never above MAX_RUN, below MIN_RUN only when alone,
// and each holds a true copy of its last item.
void expect_runs_in_bounds(const SelectionIndex& index) {
  std::size_t total = 0;
  for (const SelectionIndex::Run& run : index.runs()) {
    ASSERT_FALSE(run.items.empty());
    ASSERT_LE(run.items.size(), SelectionIndex::MAX_RUN);
    if (index.runs().size() > 1) {
      ASSERT_GE(run.items.size(), SelectionIndex::MIN_RUN);
    }
    ASSERT_EQ(run.last.seq, run.items.back().seq);
    total += run.items.size();
  }
  ASSERT_EQ(total, index.size());
}

TEST(SelectionIndexTest, WalksAsASortedSetThroughSplitsAndJoins) {
  std::mt19937_64 rng(20261217);
  const std::vector<double> times = {5.0, 1.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                     0.0, 2.5};
  SelectionIndex index;
  Reference ref;
  std::uint64_t seq = 0;
  std::size_t most_runs = 0;
  // Grows to about 2,000 items, shrinks to a few, grows again: every split and
  // join path, at the front, the back and inside.
  for (int phase = 0; phase < 4; ++phase) {
    const bool growing = phase % 2 == 0;
    for (int step = 0; step < 3000; ++step) {
      const bool add = ref.empty() || rng() % 10 < (growing ? 8u : 2u);
      if (add) {
        SelectionItem item;
        item.key = chain::LaneKey{static_cast<chain::TxLane>(rng() % 4),
                                  static_cast<std::int64_t>(rng() % 40), false,
                                  times[rng() % times.size()]};
        if (std::isnan(item.key.ts)) {
          item.key.ts_nan = true;
          item.key.ts = 0.0;
        }
        item.seq = seq++;
        item.gas_limit = 21000;
        index.insert(item);
        ref.insert(item);
      } else {
        auto it = ref.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % ref.size()));
        ASSERT_TRUE(index.erase(it->key, it->seq));
        ASSERT_FALSE(index.erase(it->key, it->seq)) << "erased twice";
        ref.erase(it);
      }
      if (step % 97 == 0) {
        ASSERT_EQ(walk(index), walk(ref)) << "phase " << phase << " step " << step;
        expect_runs_in_bounds(index);
      }
      most_runs = std::max(most_runs, index.runs().size());
    }
    ASSERT_EQ(walk(index), walk(ref)) << "phase " << phase;
    expect_runs_in_bounds(index);
  }
  EXPECT_GT(most_runs, 20u);  // the sizes reached must have split many runs
  while (!ref.empty()) {
    ASSERT_TRUE(index.erase(ref.begin()->key, ref.begin()->seq));
    ref.erase(ref.begin());
  }
  EXPECT_TRUE(index.empty());
  EXPECT_TRUE(index.runs().empty());
}

TEST(SelectionIndexTest, EqualKeysKeepAdmissionOrderAndUnknownItemsAreNotErased) {
  SelectionIndex index;
  const chain::LaneKey key{chain::TxLane::FAST, 7, false, 1.0};
  for (std::uint64_t s = 0; s < 200; ++s) index.insert({key, 199 - s, 21000, nullptr});
  const std::vector<std::uint64_t> order = walk(index);
  ASSERT_EQ(order.size(), 200u);
  for (std::uint64_t s = 0; s < 200; ++s) EXPECT_EQ(order[s], s);
  EXPECT_FALSE(index.erase(key, 200));
  EXPECT_FALSE(index.erase(chain::LaneKey{chain::TxLane::FAST, 8, false, 1.0}, 5));
  EXPECT_EQ(index.size(), 200u);
  EXPECT_FALSE(SelectionIndex().erase(key, 0));
}

}  // namespace
}  // namespace tessaron::mempool
