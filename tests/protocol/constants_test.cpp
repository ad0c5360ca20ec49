/*
 * Pins the protocol constants and the text form of amounts, so that a changed value or type shows
 * up here before it reaches the code that relies on it. Types are checked at compile time, values
 * and the relations between them at run time. Amounts are counted in base units, 10^18 to one TQX,
 * and large ones are compared as BigInt because they do not fit into 64 bits. The formatting tests
 * build their inputs from the same units and compare whole strings, error text included.
 */
#include "protocol/ai.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/game.h"
#include "protocol/genesis.h"
#include "protocol/network.h"
#include "protocol/post_quantum.h"
#include "protocol/wallet.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <type_traits>

namespace tessaron::protocol {
namespace {

using utils::BigInt;

// Multiplies in BigInt because 10^20 and above no longer fit into 64 bits, and the tests go up to
// 10^27. For n = 0 the loop does not run and the result is 1.
BigInt pow10(int n) {
  BigInt r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Returns a fixed text when nothing is thrown, so a missing error appears as a readable mismatch.
// Exceptions of other types pass through and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ConstantsTest, KindsAreExact) {
  // decltype of a constant includes its const, so the expected types name it as well. A changed
  // kind stops the build instead of failing a test.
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
  // The line above checks the relation, this one the value. Doubling one factor and halving the
  // other would satisfy this line alone, so neither pins both factors.
  EXPECT_EQ(EPOCH_DURATION, 384);
  EXPECT_EQ(FEE_VALIDATOR_SHARE, FEE_PRODUCER_SHARE);
  EXPECT_EQ(FEE_NVN_SHARE, FEE_ATTESTER_SHARE);
  EXPECT_EQ(NODE_THRESHOLD, MIN_STAKE);
  EXPECT_EQ(AUTO_STAKE_AMOUNT, MIN_STAKE);
  EXPECT_EQ(HD_WALLET_COIN_TYPE, CHAIN_ID);
  EXPECT_EQ(GENESIS_SUPPLY,
            AI_TREASURY_ALLOCATION + COMMUNITY_ALLOCATION + TEAM_ALLOCATION + SECURITY_ALLOCATION);
  // Integer division: the fraction of a base unit is cut off, which leaves the remainder checked
  // in the next test.
  EXPECT_EQ(TEAM_MONTHLY_RELEASE, TEAM_ALLOCATION / TEAM_VESTING_MONTHS);
}

TEST(ConstantsTest, AmountsBeyondSixtyFourBits) {
  // Written as strings because a literal such as 10^27 is too large for the built-in integer
  // types.
  EXPECT_EQ(BASE_UNIT, BigInt("1000000000000000000"));
  EXPECT_EQ(TOTAL_SUPPLY, BigInt("1000000000000000000000000000"));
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

TEST(ConstantsTest, DenominationValues) {
  // Each denomination is 1,000 times the one before it, from 1 up to 10^18 in six steps.
  EXPECT_EQ(UNIT, 1);
  EXPECT_EQ(SPARK, 1000);
  EXPECT_EQ(FLUX, 1000000);
  EXPECT_EQ(CORE, 1000000000);
  EXPECT_EQ(NODE, BigInt("1000000000000"));
  EXPECT_EQ(LAYER, BigInt("1000000000000000"));
  EXPECT_EQ(TESS, BASE_UNIT);
  EXPECT_EQ(denomination_value(DENOMINATIONS[7]), BASE_UNIT);  // "tqx"
}

TEST(ConstantsTest, ByteAndTextValues) {
  EXPECT_EQ(NETWORK_MAGIC, utils::to_bytes("TESRN"));
  EXPECT_EQ(PQ_BINDING_TAG, utils::to_bytes("TESSARON_PQ_V2"));
  EXPECT_EQ(ZK_DOMAIN_OWNERSHIP, utils::to_bytes("ZK_OWN_V2"));
  EXPECT_EQ(HASH_ALGORITHM, "sha512");
  EXPECT_EQ(API_VERSION, "1.0");
}

TEST(Amounts, FormatTessaron) {
  EXPECT_EQ(format_tessaron(0), "0 TQX");
  EXPECT_EQ(format_tessaron(24 * pow10(18)), "24 TQX");
  // The amount splits into 1 whole and a remainder of 5 x 10^16, which is padded to 18 digits,
  // "050000000000000000", before its trailing zeros are dropped. Without the padding it would read
  // 1.5, the same as the amount 1.5 x 10^18 below.
  EXPECT_EQ(format_tessaron(BigInt("1050000000000000000")), "1.05 TQX");
  EXPECT_EQ(format_tessaron(1), "0.000000000000000001 TQX");
  EXPECT_EQ(format_tessaron(BigInt("1500000000000000000")), "1.5 TQX");
  EXPECT_EQ(format_tessaron(pow10(27)), "1000000000 TQX");
  // A negative amount is split by floor division: -1 gives the whole part -1 and the remainder
  // 10^18 - 1, and the two are printed side by side.
  EXPECT_EQ(format_tessaron(-1), "-1.999999999999999999 TQX");
}

// The name is matched without regard to case and printed in upper case; without a name the unit is
// TESS. The number of decimals follows the unit: 1,500 with "spark" is 1 and 500/1,000, printed as
// 1.5, while "unit" has no decimals at all.
TEST(Amounts, FormatDenomination) {
  EXPECT_EQ(format_denomination(1500, "spark"), "1.5 SPARK");
  EXPECT_EQ(format_denomination(BigInt("1050000000000000000"), "TESS"), "1.05 TESS");
  EXPECT_EQ(format_denomination(BigInt("1050000000000000000")), "1.05 TESS");
  EXPECT_EQ(format_denomination(BigInt("1050000000000000000"), "Tess"), "1.05 TESS");
  EXPECT_EQ(format_denomination(BigInt("1050000000000000000"), "tqx"), "1.05 TQX");
  EXPECT_EQ(format_denomination(7, "unit"), "7 UNIT");
  EXPECT_EQ(format_denomination(1, "flux"), "0.000001 FLUX");
  EXPECT_EQ(format_denomination(10, "core"), "0.00000001 CORE");
  EXPECT_EQ(format_denomination(2 * pow10(12), "node"), "2 NODE");
  EXPECT_EQ(format_denomination(pow10(15) + 1, "LAYER"), "1.000000000000001 LAYER");
  EXPECT_EQ(format_denomination(-1, "spark"), "-1.999 SPARK");
  EXPECT_EQ(message_of([] { format_denomination(1, "Coin"); }),
            "Unknown denomination 'Coin'. Valid options: ['unit', 'spark', 'flux', 'core', "
            "'node', 'layer', 'tess', 'tqx']");
  // An empty name is an error and does not fall back to the default.
  EXPECT_THROW(format_denomination(1, ""), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::protocol
