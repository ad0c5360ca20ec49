/*
 * Checks a map that iterates in insertion order, running each test once per index kind in Kinds.
 * The tests change the map through its operators and then compare a full walk with the expected
 * pairs, so a stale index and a wrong order both show up. Each test builds its own maps, so order
 * between tests does not matter.
 */
#include "utils/insertion_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::utils {
namespace {

// Both index kinds behave alike: the walk never depends on the index.
template <class M>
class InsertionMapTest : public ::testing::Test {};
using Kinds = ::testing::Types<InsertionMap<int, std::string>,
                               InsertionMap<int, std::string, std::hash<int>>>;
TYPED_TEST_SUITE(InsertionMapTest, Kinds);

// Copies the entries out in iteration order, so one comparison covers keys, values and order.
template <class M>
std::vector<std::pair<int, std::string>> walk(const M& m) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

TYPED_TEST(InsertionMapTest, WalksInInsertionOrderAndReinsertedKeysGoLast) {
  TypeParam m;
  m[3] = "c";
  m[1] = "a";
  m[2] = "b";
  m[1] = "a2";     // an update keeps the place
  m.set(2, "b2");  // so does a set
  EXPECT_TRUE(m.erase(3));
  EXPECT_FALSE(m.erase(3));
  m[3] = "c2";
  EXPECT_EQ(walk(m), (std::vector<std::pair<int, std::string>>{{1, "a2"}, {2, "b2"}, {3, "c2"}}));
  auto [value, fresh] = m.try_emplace(2);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(value, "b2");
  EXPECT_TRUE(m.try_emplace(4).second);
  EXPECT_EQ(m.size(), 4u);
}

TYPED_TEST(InsertionMapTest, DropsTheOldestFirst) {
  TypeParam m;
  for (int k : {5, 1, 4, 2}) m[k] = std::to_string(k);
  m[5] = "five";  // the oldest stays the oldest
  m.pop_front();
  EXPECT_FALSE(m.contains(5));
  EXPECT_EQ(m.front().first, 1);
  // With 5 gone the order is 1, 4, 2, so trimming to one entry drops 1 and 4 and leaves the
  // newest.
  m.trim_to(1);
  EXPECT_EQ(walk(m), (std::vector<std::pair<int, std::string>>{{2, "2"}}));
  m.trim_to(5);
  EXPECT_EQ(m.size(), 1u);
  m.clear();
  m.pop_front();  // nothing to drop
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(2), nullptr);
}

TYPED_TEST(InsertionMapTest, ACopyLooksUpInItsOwnEntries) {
  TypeParam original;
  original[1] = "a";
  original[2] = "b";
  TypeParam copy(original);
  TypeParam assigned;
  assigned[9] = "z";
  assigned = original;
  original.erase(1);
  *original.find(2) = "changed";
  // The original was changed after both copies were made. A copy whose index still led to the
  // original's entries would miss key 1 or read "changed".
  for (TypeParam* m : {&copy, &assigned}) {
    ASSERT_NE(m->find(1), nullptr);
    EXPECT_EQ(*m->find(1), "a");
    EXPECT_EQ(*m->find(2), "b");
    EXPECT_FALSE(m->contains(9));
    m->erase(1);
    EXPECT_EQ(walk(*m), (std::vector<std::pair<int, std::string>>{{2, "b"}}));
  }
  TypeParam moved(std::move(copy));
  EXPECT_EQ(*moved.find(2), "b");
}

}  // namespace
}  // namespace tessaron::utils
