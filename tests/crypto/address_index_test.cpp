/*
 * Feeds the same random stream of addresses to an AddressIndex and to a std::unordered_map, and
 * requires equal positions and insertion flags at each step, so the map acts as the reference.
 */
#include "crypto/address_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace tessaron::crypto {
namespace {

Address address(std::uint64_t n) {
  Address a;
  // Little-endian from byte 12 on: n = 256 sets byte 13 to 1.
  for (int i = 0; i < 8; ++i) a[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return a;
}

TEST(AddressIndex, AgreesWithAMapThroughGrowth) {
  AddressIndex index;
  std::unordered_map<Address, std::uint32_t> model;
  std::mt19937_64 rng(3);
  EXPECT_EQ(index.find(address(1)), AddressIndex::kAbsent);
  for (int step = 0; step < 50000; ++step) {
    // Keys that differ in one byte only, and repeats.
    const Address a = address(rng() % 30000);
    bool inserted = false;
    // On a repeat this candidate must be ignored and the earlier position returned.
    const auto next = static_cast<std::uint32_t>(model.size());
    const std::uint32_t pos = index.find_or_insert(a, next, inserted);
    const auto [it, fresh] = model.try_emplace(a, next);
    ASSERT_EQ(inserted, fresh);
    ASSERT_EQ(pos, it->second);
  }
  EXPECT_EQ(index.size(), model.size());
  for (const auto& [a, pos] : model) ASSERT_EQ(index.find(a), pos);
  EXPECT_EQ(index.find(address(1u << 20)), AddressIndex::kAbsent);
}

}  // namespace
}  // namespace tessaron::crypto
