/*
 * Checks a map that is walked in insertion order, and that copied, assigned or moved maps find
 * values in their own entries and not in those of the source.
 */
#include "consensus/insertion_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaron::consensus {
namespace {

using Map = InsertionMap<int, std::string>;

std::vector<std::pair<int, std::string>> walk(const Map& m) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

TEST(InsertionMap, WalksInInsertionOrderAndReinsertedKeysGoLast) {
  Map m;
  m[3] = "c";
  m[1] = "a";
  m[2] = "b";
  m[1] = "a2";  // an update keeps the place
  EXPECT_TRUE(m.erase(3));
  EXPECT_FALSE(m.erase(3));
  // After an erase the key counts as new and goes to the end, unlike the update of key 1 above.
  m[3] = "c2";
  EXPECT_EQ(walk(m), (std::vector<std::pair<int, std::string>>{{1, "a2"}, {2, "b"}, {3, "c2"}}));
}

TEST(InsertionMap, ACopyLooksUpInItsOwnEntries) {
  Map original;
  original[1] = "a";
  original[2] = "b";
  Map copy(original);
  Map assigned;
  assigned[9] = "z";
  assigned = original;
  // Changing the original after copying exposes any lookup still tied to its entries: key 1 would
  // be missing or key 2 would read "changed".
  original.erase(1);
  *original.find(2) = "changed";
  for (Map* m : {&copy, &assigned}) {
    ASSERT_NE(m->find(1), nullptr);
    EXPECT_EQ(*m->find(1), "a");
    EXPECT_EQ(*m->find(2), "b");
    EXPECT_FALSE(m->contains(9));
    m->erase(1);
    EXPECT_EQ(walk(*m), (std::vector<std::pair<int, std::string>>{{2, "b"}}));
  }
  Map moved(std::move(copy));
  EXPECT_EQ(*moved.find(2), "b");
}

}  // namespace
}  // namespace tessaron::consensus
