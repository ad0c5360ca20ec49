/*
 * Pins the chain's constants, so that a changed value or type shows up as a failed build or a
 * failed test. Types are checked at compile time with static_assert, while values are compared
 * with literals and with the constants they derive from. The two value checks complement each
 * other: a relation still holds when both of its sides move in step, and the literal then catches
 * the shift.
 */
#include "core/constants.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace tessaron::core {
namespace {

using utils::BigInt;

TEST(ConstantsTest, KindsAreExact) {
  static_assert(std::is_same_v<decltype(CHAIN_ID), const std::int64_t>);
  static_assert(std::is_same_v<decltype(FINALITY_THRESHOLD), const double>);
  static_assert(std::is_same_v<decltype(GENESIS_TIMESTAMP), const double>);
  static_assert(std::is_same_v<decltype(BASE_UNIT), const BigInt>);
  static_assert(std::is_same_v<decltype(MIN_STAKE), const BigInt>);
  static_assert(std::is_same_v<decltype(COIN_SYMBOL), const std::string_view>);
  static_assert(std::is_same_v<decltype(NETWORK_MAGIC), const utils::Bytes>);
  // A threshold is a double, not a ratio of integers.
  EXPECT_EQ(FINALITY_THRESHOLD, 0.6666666666666666);
  EXPECT_EQ(GENESIS_TIMESTAMP, 1750000000.0);
  EXPECT_EQ(RPC_ACCESS_DENIED_CODE, -32403);
}

TEST(ConstantsTest, DerivedValuesKeepTheirRelation) {
  EXPECT_EQ(EPOCH_DURATION, BLOCK_TIME * SLOTS_PER_EPOCH);
  EXPECT_EQ(EPOCH_DURATION, 384);
  EXPECT_EQ(FEE_VALIDATOR_SHARE, FEE_PRODUCER_SHARE);
  EXPECT_EQ(FEE_NVN_SHARE, FEE_ATTESTER_SHARE);
  EXPECT_EQ(NODE_THRESHOLD, MIN_STAKE);
  EXPECT_EQ(AUTO_STAKE_AMOUNT, MIN_STAKE);
  EXPECT_EQ(HD_WALLET_COIN_TYPE, CHAIN_ID);
  EXPECT_EQ(GENESIS_SUPPLY,
            AI_TREASURY_ALLOCATION + COMMUNITY_ALLOCATION + TEAM_ALLOCATION + SECURITY_ALLOCATION);
  // This division truncates, and the remainder it drops is pinned in the next test.
  EXPECT_EQ(TEAM_MONTHLY_RELEASE, TEAM_ALLOCATION / TEAM_VESTING_MONTHS);
}

TEST(ConstantsTest, AmountsBeyondSixtyFourBits) {
  EXPECT_EQ(BASE_UNIT, BigInt("1000000000000000000"));
  EXPECT_EQ(TOTAL_SUPPLY, BigInt("1000000000000000000000000000"));
  // The largest unsigned 64-bit value is 18446744073709551615, about 18.4 coins of 10^18 base
  // units. Even MIN_STAKE, at 32 coins, is beyond it, so amounts need BigInt and the literals are
  // passed as text.
  EXPECT_GT(TOTAL_SUPPLY, BigInt(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(GENESIS_SUPPLY, BigInt("300000000000000000000000000"));
  EXPECT_EQ(MIN_STAKE, BigInt("32000000000000000000"));
  EXPECT_EQ(TEAM_MONTHLY_RELEASE, BigInt("1041666666666666666666666"));
  // The monthly release falls 32 base units short of the whole allocation.
  EXPECT_EQ(TEAM_ALLOCATION - TEAM_MONTHLY_RELEASE * TEAM_VESTING_MONTHS, 32);
  EXPECT_EQ(
      ZK_PRIME,
      BigInt("57896044618658097711785492504343953926634992332820282019728792003956564819949"));
}

TEST(ConstantsTest, DenominationsInOrder) {
  const char* names[] = {"unit", "spark", "flux", "core", "node", "layer", "tess", "tqx"};
  // The loop below indexes names by the table's size, so the test must stop here unless the table
  // has eight entries too.
  ASSERT_EQ(DENOMINATIONS.size(), 8u);
  BigInt expected = 1;
  for (std::size_t i = 0; i < DENOMINATIONS.size(); ++i) {
    EXPECT_EQ(DENOMINATIONS[i].first, names[i]);
    EXPECT_EQ(DENOMINATIONS[i].second, expected) << names[i];
    // The factor grows after indexes 0 to 5, giving 1, 1000, 10^6 and so on up to 10^18 at index
    // 6. Index 7 is then compared with the same 10^18.
    if (i < 6) {
      expected *= 1000;
    }
  }
  // "tess" and "tqx" both stand for one coin.
  EXPECT_EQ(DENOMINATIONS[6].second, BASE_UNIT);
  EXPECT_EQ(DENOMINATIONS[7].second, BASE_UNIT);
}

TEST(ConstantsTest, ByteAndTextValues) {
  EXPECT_EQ(NETWORK_MAGIC, utils::to_bytes("TESRN"));
  EXPECT_EQ(PQ_BINDING_TAG, utils::to_bytes("TESSARON_PQ_V2"));
  EXPECT_EQ(ZK_DOMAIN_OWNERSHIP, utils::to_bytes("ZK_OWN_V2"));
  EXPECT_EQ(HASH_ALGORITHM, "sha512");
  EXPECT_EQ(API_VERSION, "1.0");
}

}  // namespace
}  // namespace tessaron::core
