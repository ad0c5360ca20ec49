/*
 * Drives the address table with 200,000 random operations beside a std::map and requires both to
 * agree after each step, then checks that the flags of one entry can be set and cleared without
 * disturbing each other. The random source has a fixed seed, so a failing step number can be
 * reproduced.
 */
#include "ai/address_states.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ai_test_util.h"

namespace tessaron::ai {
namespace {

// Inserts, updates and erases against a std::map, with few distinct keys so runs collide,
// wrap around the table's end and shift back on erase.
TEST(AddressStates, AgreesWithAMap) {
  std::mt19937_64 rng(3);
  AddressStates table;
  std::map<crypto::Address, double> model;
  for (int step = 0; step < 200000; ++step) {
    const crypto::Address a = testing::address(static_cast<std::uint32_t>(rng() % 700));
    switch (rng() % 3) {
      case 0: {
        const double v = static_cast<double>(step);
        table.get_or_insert(a).expiry = v;
        model[a] = v;
        break;
      }
      case 1:
        EXPECT_EQ(table.erase(a), model.erase(a) == 1);
        break;
      default: {
        const AddressStates::Entry* e = table.find(a);
        const auto it = model.find(a);
        ASSERT_EQ(e != nullptr, it != model.end()) << step;
        if (e != nullptr) {
          EXPECT_EQ(e->expiry, it->second);
          EXPECT_EQ(e->key, a);
        }
      }
    }
    ASSERT_EQ(table.size(), model.size());
  }
  // Sizes already match here, so finding each model key with its value proves that the table holds
  // nothing extra.
  for (const auto& [a, v] : model) ASSERT_EQ(table.find(a)->expiry, v);
}

TEST(AddressStates, BitsAreIndependent) {
  AddressStates table;
  AddressStates::Entry& e = table.get_or_insert(testing::address(1));
  EXPECT_FALSE(e.blocked() || e.flagged());
  e.set_flagged(true);
  e.set_blocked(true);
  // Clearing one flag while the other is set would expose a write that replaces both.
  e.set_flagged(false);
  EXPECT_TRUE(e.blocked());
  EXPECT_FALSE(e.flagged());
  EXPECT_TRUE(e.used());
  EXPECT_EQ(table.find(testing::address(2)), nullptr);
}

}  // namespace
}  // namespace tessaron::ai
