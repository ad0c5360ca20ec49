/*
 * Pins how addresses are derived, parsed, printed and validated, together with the fixed system
 * addresses and the treasury wallet list. Derivation is checked against the hash functions it is
 * composed of, while the fixed addresses are compared with literal text. Since addresses are plain
 * byte strings here, the tests also feed wrong lengths to show which functions look at the size.
 */
#include "crypto/address.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::crypto {
namespace {

TEST(AddressTest, DerivedFromSha512ThenBlake2b160) {
  Bytes pk(32, 0x42);
  EXPECT_EQ(address_from_pubkey(pk), blake2b_160(sha512(pk)));
  // The key length is not examined.
  EXPECT_EQ(address_from_pubkey(Bytes(5, 1)).size(), 20u);
}

TEST(AddressTest, HexForms) {
  Bytes two = {0xab, 0xcd};
  EXPECT_EQ(address_from_hex("0xABcd"), two);
  EXPECT_EQ(address_from_hex("abcd"), two);
  EXPECT_EQ(address_from_hex(""), Bytes{});
  EXPECT_EQ(address_from_hex("0x"), Bytes{});
  // One lower-case "0x" is stripped and the rest must be whole bytes in hex, so an upper-case X,
  // an odd digit count and a second prefix throw.
  EXPECT_THROW(address_from_hex("0Xabcd"), std::invalid_argument);
  EXPECT_THROW(address_from_hex("0xabc"), std::invalid_argument);
  EXPECT_THROW(address_from_hex("0x0xab"), std::invalid_argument);
  EXPECT_EQ(address_to_hex(TREASURY_ADDRESS), "0x0000000000000000000000000000000000000001");
  EXPECT_EQ(address_from_hex(address_to_hex(BURN_ADDRESS)), BURN_ADDRESS);
}

TEST(AddressTest, Validity) {
  EXPECT_TRUE(is_valid_address(Bytes(20)));
  EXPECT_FALSE(is_valid_address(Bytes(19)));
  EXPECT_FALSE(is_valid_address(Bytes(21)));
  EXPECT_TRUE(is_zero_address(ZERO_ADDRESS));
  EXPECT_FALSE(is_zero_address(TREASURY_ADDRESS));
  // Zero content is not enough: 19 zero bytes fail because the length counts too.
  EXPECT_FALSE(is_zero_address(Bytes(19)));
}

TEST(AddressTest, SystemAddressesAndTreasuryWallets) {
  EXPECT_EQ(address_to_hex(COMMUNITY_POOL_ADDRESS), "0x0000000000000000000000000000000000000002");
  EXPECT_EQ(address_to_hex(STAKING_POOL_ADDRESS), "0x0000000000000000000000000000000000000003");
  EXPECT_EQ(address_to_hex(TEAM_ADDRESS), "0x0000000000000000000000000000000000000004");
  EXPECT_EQ(address_to_hex(SECURITY_ADDRESS), "0x0000000000000000000000000000000000000005");
  EXPECT_EQ(address_to_hex(BURN_ADDRESS), "0x000000000000000000000000000000000000dead");
  EXPECT_EQ(ZERO_ADDRESS, Bytes(20, 0));
  const auto& w = treasury_wallets();
  ASSERT_EQ(w.size(), 4u);
  // Position is part of the expectation, so reordering the wallets fails here even if the set is
  // unchanged.
  EXPECT_EQ(w[0], std::make_pair(std::string("ai_treasury"), TREASURY_ADDRESS));
  EXPECT_EQ(w[1], std::make_pair(std::string("community"), COMMUNITY_POOL_ADDRESS));
  EXPECT_EQ(w[2], std::make_pair(std::string("team"), TEAM_ADDRESS));
  EXPECT_EQ(w[3], std::make_pair(std::string("security"), SECURITY_ADDRESS));
}

}  // namespace
}  // namespace tessaron::crypto
