/*
 * Tests the fixed-length byte types behind addresses, hashes, keys and signatures. Sizes, type
 * separation and the system addresses are checked while compiling; parsing, printing, ordering,
 * hashing and viewing are checked at run time. Parsing returns an optional that is empty for text
 * or bytes of the wrong form, so the tests look at it before using the value. BURN_ADDRESS serves
 * as the known result in several of them.
 */
#include "crypto/types.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "crypto/address.h"

namespace tessaron::crypto {
namespace {

using utils::Bytes;

static_assert(Address::size() == 20 && Hash::size() == 64);
static_assert(PublicKey::size() == 32 && Signature::size() == 64);
// Equal lengths, distinct types.
static_assert(!std::is_same_v<Hash, Signature>);
// Without this, a Hash could be passed where a Signature is expected, since both are 64 bytes
// long.
static_assert(!std::is_convertible_v<Hash, Signature>);
// The object is exactly its 20 bytes, with no padding or length field, and may be copied bytewise.
static_assert(std::is_trivially_copyable_v<Address> && sizeof(Address) == 20);
// System addresses are compile-time values.
static_assert(ZERO_ADDRESS.is_zero() && !BURN_ADDRESS.is_zero());
static_assert(BURN_ADDRESS[18] == 0xde && BURN_ADDRESS[19] == 0xad);
static_assert(TREASURY_ADDRESS < COMMUNITY_POOL_ADDRESS);

TEST(FixedBytes, DefaultIsZero) {
  EXPECT_TRUE(Hash{}.is_zero());
  EXPECT_EQ(Hash{}.to_hex(), std::string(128, '0'));
  EXPECT_EQ(Address{}, Bytes(20, 0));
}

TEST(FixedBytes, FromHex) {
  const std::string lower = "000000000000000000000000000000000000dead";
  struct Case {
    std::string text;
    bool ok;
  };
  // The last case is 40 characters long, the right length for text without a prefix. Cutting one
  // "0x" leaves 38 characters that start with another "0x", so it fails either way.
  const Case cases[] = {
      {lower, true},
      {"0x" + lower, true},
      {"0x000000000000000000000000000000000000DEAD", true},  // either case
      {"0X" + lower, false},                                 // only a lower-case prefix
      {lower.substr(2), false},                              // too short
      {lower + "00", false},                                 // too long
      {"0x", false},
      {"", false},
      {"000000000000000000000000000000000000deag", false},  // not hex
      {"0x0x" + lower.substr(4), false},
  };
  for (const Case& c : cases) {
    const auto a = Address::from_hex(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(*a, BURN_ADDRESS) << c.text;
    }
  }
}

// The prefix rule is the caller's, as for parse_hex; both read the same texts.
TEST(FixedBytes, FromHexTakesThePrefixRuleOfParseHex) {
  using utils::HexPrefix;
  const std::string lower = "000000000000000000000000000000000000dead";
  // The same text can pass or fail depending on the rule: "0X" is taken under kAnyCase and refused
  // under kOptional. The last text keeps 40 characters, so its final "g" is what refuses it.
  const struct {
    std::string text;
    HexPrefix prefix;
    bool ok;
  } cases[] = {
      {lower, HexPrefix::kNone, true},
      {"0x" + lower, HexPrefix::kNone, false},
      {"0X" + lower, HexPrefix::kAnyCase, true},
      {"0x" + lower, HexPrefix::kAnyCase, true},
      {"0X" + lower, HexPrefix::kOptional, false},
      {"0x0x" + lower, HexPrefix::kAnyCase, false},
      {lower.substr(0, 39) + "g", HexPrefix::kNone, false},
  };
  for (const auto& c : cases) {
    // The rule is printed as a number to tell apart cases that share a text.
    SCOPED_TRACE(c.text + " prefix " + std::to_string(static_cast<int>(c.prefix)));
    const auto a = Address::from_hex(c.text, c.prefix);
    Bytes b;
    // parse_hex gets the same prefix rule and a length of 20 bytes, so both parsers must agree on
    // each text.
    EXPECT_EQ(utils::parse_hex(c.text, b, {c.prefix, Address::size()}), c.ok);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(*a, b);
    }
  }
}

// Short input is not padded and long input is not cut: 19, 21 and 0 bytes give no address.
TEST(FixedBytes, FromBytesNeedsTheExactLength) {
  EXPECT_FALSE(Address::from_bytes(Bytes(19, 1)));
  EXPECT_FALSE(Address::from_bytes(Bytes(21, 1)));
  EXPECT_FALSE(Address::from_bytes(Bytes{}));
  const auto a = Address::from_bytes(Bytes(20, 7));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_bytes(), Bytes(20, 7));
  EXPECT_EQ(a->to_hex(), "0707070707070707070707070707070707070707");
}

TEST(FixedBytes, HexRoundTripAndPrefixedForm) {
  Bytes raw(64);
  // The factor 37 is odd, so the 64 bytes are distinct and a swapped pair would show. For i = 7
  // the sum 270 wraps to 14.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const Hash h = *Hash::from_bytes(raw);
  EXPECT_EQ(Hash::from_hex(h.to_hex()), h);
  EXPECT_EQ(h.to_hex(), utils::to_hex(raw));
  // The "0x" form of addresses works for typed and untyped values alike.
  EXPECT_EQ(address_to_hex(BURN_ADDRESS), "0x000000000000000000000000000000000000dead");
  EXPECT_EQ(address_to_hex(BURN_ADDRESS.to_bytes()), address_to_hex(BURN_ADDRESS));
  std::ostringstream os;
  os << TREASURY_ADDRESS;
  // The stream form has no "0x", unlike address_to_hex.
  EXPECT_EQ(os.str(), "0000000000000000000000000000000000000001");
}

TEST(FixedBytes, OrderIsTheBytesOrder) {
  Bytes a(20, 0), b(20, 0);
  a[0] = 1;   // larger in the first byte
  b[19] = 9;  // larger only in the last
  const Address x = *Address::from_bytes(a);
  const Address y = *Address::from_bytes(b);
  EXPECT_LT(y, x);
  EXPECT_LT(ZERO_ADDRESS, y);
  EXPECT_EQ((x <=> x), std::strong_ordering::equal);
  // Sorted order is zero, y, x, so the first value is 3 and the last is 1, whatever the insertion
  // order.
  std::map<Address, int> m{{x, 1}, {y, 2}, {ZERO_ADDRESS, 3}};
  EXPECT_EQ(m.begin()->second, 3);
  EXPECT_EQ(std::prev(m.end())->second, 1);
}

TEST(FixedBytes, ComparesWithBytesOfAnyLength) {
  EXPECT_EQ(TREASURY_ADDRESS, TREASURY_ADDRESS.to_bytes());
  EXPECT_EQ(TREASURY_ADDRESS.to_bytes(), TREASURY_ADDRESS);
  // Length counts in the comparison: 19, 21 or no zero bytes do not equal an address of 20 zeros.
  EXPECT_NE(ZERO_ADDRESS, Bytes(19, 0));
  EXPECT_NE(ZERO_ADDRESS, Bytes(21, 0));
  EXPECT_NE(ZERO_ADDRESS, Bytes{});
}

TEST(FixedBytes, HashSpreadsValuesThatDifferAtEitherEnd) {
  // System addresses differ only in their last bytes, counters in tests in
  // their first: both must spread over the buckets.
  std::unordered_set<std::size_t> low, high;
  for (int i = 0; i < 256; ++i) {
    Address a;
    a[19] = static_cast<std::uint8_t>(i);
    // Keeping the low eight bits imitates a table of 256 buckets. A hash that ignored one end of
    // the address would put all 256 values of that loop into a single bucket.
    low.insert(std::hash<Address>{}(a)&0xff);
    Address b;
    b[0] = static_cast<std::uint8_t>(i);
    high.insert(std::hash<Address>{}(b)&0xff);
  }
  // An ideal random hash would fill about 162 of 256 buckets, so 128 leaves room for chance.
  EXPECT_GT(low.size(), 128u);
  EXPECT_GT(high.size(), 128u);
  std::unordered_set<Address> set{ZERO_ADDRESS, TREASURY_ADDRESS, BURN_ADDRESS, TREASURY_ADDRESS};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(BURN_ADDRESS), 1u);
}

TEST(FixedBytes, ViewsTheSameBytes) {
  const utils::ByteView v = BURN_ADDRESS;
  EXPECT_EQ(v.size(), 20u);
  // Equal pointers show that the view refers to the address itself and copies nothing, so it must
  // not outlive it.
  EXPECT_EQ(v.data(), BURN_ADDRESS.data());
  EXPECT_TRUE(is_zero_address(ZERO_ADDRESS));
  EXPECT_FALSE(is_zero_address(Bytes(19, 0)));
}

}  // namespace
}  // namespace tessaron::crypto
