/*
 * Pins the byte layouts of the encoding helpers with fixed vectors, boundary values and round
 * trips: hex, fixed-width integers, length-prefixed bytes, Base58 and compact sizes. A changed
 * vector means data written earlier would no longer be read the same way. Refusals are expected as
 * std::invalid_argument.
 */
#include "utils/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessaron::utils {
namespace {

// Multiplies in BigInt, so 10^27, which does not fit in 64 bits, stays exact.
BigInt pow10(int n) {
  BigInt r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Catches only std::invalid_argument; another exception escapes and fails the calling test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Hex, PrefixRules) {
  EXPECT_EQ(bytes_to_hex(Bytes{0x00, 0xab, 0xff}), "0x00abff");
  EXPECT_EQ(bytes_to_hex(Bytes{}), "0x");
  EXPECT_EQ(hex_to_bytes("0x00AbfF"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_to_bytes("00abff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_to_bytes("0x"), Bytes{});
  EXPECT_EQ(hex_to_bytes(""), Bytes{});
}

// An upper-case 0X, an odd number of digits, blanks and a second prefix are each refused.
TEST(Hex, Refusals) {
  for (const char* bad : {"0X00", "0x0", "abc", "zz", "0x 0", "0x0g", "00 11", "0x0x00"}) {
    EXPECT_THROW(hex_to_bytes(bad), std::invalid_argument) << bad;
  }
}

// The table of rules of the one "0x" parser; each caller names its form:
// object forms (none), hex_to_bytes, addresses and keys (optional "0x"),
// consensus records (either case), configuration (optional, exact length).
TEST(Hex, ParseHexFormTable) {
  // The number in the last form is the exact length in bytes, so 0xabcd fits and both ab and
  // 0xabcdef are refused.
  const HexForm none{HexPrefix::kNone};
  const HexForm optional{HexPrefix::kOptional};
  const HexForm any_case{HexPrefix::kAnyCase};
  const HexForm two_bytes{HexPrefix::kOptional, 2};
  // A result of nullopt means the parser must return false; an empty Bytes means success with no
  // data.
  const struct {
    const char* text;
    HexForm form;
    std::optional<Bytes> result;
  } cases[] = {
      {"00aBfF", none, Bytes{0x00, 0xab, 0xff}},
      {"", none, Bytes{}},
      {"0x00", none, std::nullopt},
      {"0x00", optional, Bytes{0x00}},
      {"0x", optional, Bytes{}},
      {"0X00", optional, std::nullopt},
      {"0X00", any_case, Bytes{0x00}},
      {"0x0x00", optional, std::nullopt},
      {"0x0x00", any_case, std::nullopt},
      {"0x0", optional, std::nullopt},
      {"abc", any_case, std::nullopt},
      {"0x 0", optional, std::nullopt},
      {"0g", none, std::nullopt},
      {"0xabcd", two_bytes, Bytes{0xab, 0xcd}},
      {"ABCD", two_bytes, Bytes{0xab, 0xcd}},
      {"0xabcdef", two_bytes, std::nullopt},
      {"ab", two_bytes, std::nullopt},
      {"0X"
       "abcd",
       two_bytes, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out;
    const bool ok = parse_hex(c.text, out, c.form);
    EXPECT_EQ(ok, c.result.has_value());
    if (ok && c.result) {
      EXPECT_EQ(out, *c.result);
    }
  }
  // A prefix is removed only if the form allows it; otherwise the text comes back whole and the x
  // later fails as a digit.
  EXPECT_EQ(hex_digits("0Xab", HexPrefix::kOptional), "0Xab");
  EXPECT_EQ(hex_digits("0Xab", HexPrefix::kAnyCase), "ab");
  EXPECT_EQ(hex_digits("0xab", HexPrefix::kNone), "0xab");
}

TEST(IntBytes, FixedWidthBigEndian) {
  EXPECT_EQ(int_to_bytes(1, 4), (Bytes{0, 0, 0, 1}));
  // Zero fits in a width of 0 and gives no bytes, while 1 in width 0 is refused below. Without a
  // width argument the result has 32 bytes.
  EXPECT_EQ(int_to_bytes(0, 0), Bytes{});
  EXPECT_EQ(int_to_bytes(0x0102, 2), (Bytes{1, 2}));
  EXPECT_EQ(int_to_bytes(0).size(), 32u);
  const BigInt max256 = (BigInt(1) << 256) - 1;
  EXPECT_EQ(int_to_bytes(max256), Bytes(32, 0xff));
  EXPECT_THROW(int_to_bytes(max256 + 1), std::invalid_argument);
  EXPECT_THROW(int_to_bytes(256, 1), std::invalid_argument);
  EXPECT_THROW(int_to_bytes(-1, 8), std::invalid_argument);
  EXPECT_THROW(int_to_bytes(1, 0), std::invalid_argument);
  EXPECT_EQ(bytes_to_int(Bytes{}), 0);
  EXPECT_EQ(bytes_to_int(Bytes{0, 0, 1, 0}), 256);
  EXPECT_EQ(bytes_to_int(Bytes(32, 0xff)), max256);
  EXPECT_EQ(bytes_to_int(int_to_bytes(pow10(27))), pow10(27));
}

TEST(Pack, WidthsAndRanges) {
  EXPECT_EQ(pack_uint8(255), Bytes{0xff});
  EXPECT_EQ(pack_uint16(0x1234), (Bytes{0x12, 0x34}));
  EXPECT_EQ(pack_uint32(1), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(pack_uint64(BigInt("18446744073709551615")), Bytes(8, 0xff));
  EXPECT_THROW(pack_uint8(256), std::invalid_argument);
  EXPECT_THROW(pack_uint16(65536), std::invalid_argument);
  EXPECT_THROW(pack_uint32(BigInt(1) << 32), std::invalid_argument);
  EXPECT_THROW(pack_uint64(BigInt(1) << 64), std::invalid_argument);
  EXPECT_THROW(pack_uint8(-1), std::invalid_argument);
  // Negative numbers are packed modulo 2^256: -1 gives 32 bytes of 0xff, and -2^256, the lowest
  // value accepted, gives 32 zero bytes.
  EXPECT_EQ(pack_int256(-1), Bytes(32, 0xff));
  EXPECT_EQ(pack_int256(1).back(), 1);
  Bytes min = Bytes(32, 0);
  EXPECT_EQ(pack_int256(-(BigInt(1) << 256)), min);
  EXPECT_THROW(pack_int256(BigInt(1) << 256), std::invalid_argument);
  EXPECT_THROW(pack_int256(-(BigInt(1) << 256) - 1), std::invalid_argument);
  EXPECT_EQ(unpack_uint64(Bytes{0, 0, 0, 0, 0, 0, 1, 2}), 258u);
  EXPECT_THROW(unpack_uint64(Bytes(7, 0)), std::invalid_argument);
  EXPECT_THROW(unpack_uint64(Bytes(9, 0)), std::invalid_argument);
}

// The prefix is a four-byte big-endian length, so three bytes of data take seven in all. The
// returned offset is where the next item starts, which lets calls be chained.
TEST(Pack, LengthPrefixedBytes) {
  const Bytes packed = pack_bytes(Bytes{7, 8, 9});
  EXPECT_EQ(packed, (Bytes{0, 0, 0, 3, 7, 8, 9}));
  EXPECT_EQ(pack_bytes(Bytes{}), Bytes(4, 0));
  Bytes two = packed;
  const Bytes second = pack_bytes(Bytes{1});
  two.insert(two.end(), second.begin(), second.end());
  auto [a, off] = unpack_bytes(two);
  EXPECT_EQ(a, (Bytes{7, 8, 9}));
  EXPECT_EQ(off, 7u);
  auto [b, off2] = unpack_bytes(two, off);
  EXPECT_EQ(b, Bytes{1});
  EXPECT_EQ(off2, two.size());
  // Short data: what is there, and the offset as if all were there.
  auto [c, off3] = unpack_bytes(Bytes{0, 0, 0, 5, 1, 2});
  EXPECT_EQ(c, (Bytes{1, 2}));
  EXPECT_EQ(off3, 9u);
  auto [d, off4] = unpack_bytes(Bytes{0xff, 0xff, 0xff, 0xff});
  EXPECT_TRUE(d.empty());
  // The sum must be made in size_t; in 32 bits it would wrap around to 3.
  EXPECT_EQ(off4, std::size_t{4} + 0xffffffffu);
  // The length prefix itself must be complete: offset 4 leaves only three of the seven bytes, and
  // offset 100 is past the end.
  EXPECT_THROW(unpack_bytes(Bytes{0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(unpack_bytes(packed, 4), std::invalid_argument);
  EXPECT_THROW(unpack_bytes(packed, 100), std::invalid_argument);
}

// Each leading zero byte becomes one leading 1, so 0, 0, 1 is encoded as 112, where the final 2
// stands for the value one.
TEST(Base58, Vectors) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {to_bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {Bytes(8, 0xff), "jpXCZedGfVQ"},
      {hex_to_bytes("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.in), c.out);
    EXPECT_EQ(base58_decode(c.out), c.in) << c.out;
  }
  // The fixed seed repeats the same inputs on each run. Lengths go from 0 to 39, and about a third
  // of the bytes are forced to zero to produce leading zeros often.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
    ASSERT_EQ(base58_decode(base58_encode(b)), b);
  }
  EXPECT_EQ(message_of([] { base58_decode("0"); }), "Invalid Base58 character: 0");
  EXPECT_EQ(message_of([] { base58_decode("11O"); }), "Invalid Base58 character: O");
  // The message shows the whole two-byte UTF-8 character, not just its first byte.
  EXPECT_EQ(message_of([] { base58_decode("1\xc3\xa9"); }), "Invalid Base58 character: \xc3\xa9");
  EXPECT_THROW(base58_decode("l"), std::invalid_argument);
  EXPECT_THROW(base58_decode("I"), std::invalid_argument);
}

// Values up to 252 take one byte. Larger ones take a marker, 0xfd, 0xfe or 0xff, and then 2, 4 or
// 8 bytes with the lowest first, so 65536 is 0xfe, 0, 0, 1, 0.
TEST(CompactSize, Boundaries) {
  struct Case {
    std::uint64_t n;
    Bytes out;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {252, {0xfc}},
      {253, {0xfd, 0xfd, 0x00}},
      {65535, {0xfd, 0xff, 0xff}},
      {65536, {0xfe, 0x00, 0x00, 0x01, 0x00}},
      {4294967295ULL, {0xfe, 0xff, 0xff, 0xff, 0xff}},
      {4294967296ULL, {0xff, 0, 0, 0, 0, 1, 0, 0, 0}},
      {18446744073709551615ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_size(c.n), c.out) << c.n;
    EXPECT_EQ(compact_size(BigInt(c.n)), c.out) << c.n;
  }
  // Only the BigInt overload can be given a negative number or one of 2^64, so it has to check the
  // range.
  EXPECT_THROW(compact_size(BigInt(-1)), std::invalid_argument);
  EXPECT_THROW(compact_size(BigInt(1) << 64), std::invalid_argument);
}

TEST(Clock, CurrentTimestampReadsTheGivenClock) {
  // The fraction .25 is exact in binary, so comparing doubles for equality is sound here.
  ManualClock clock(1750000000.25);
  EXPECT_EQ(current_timestamp(clock), 1750000000.25);
  EXPECT_GT(current_timestamp(), 1.7e9);
}

}  // namespace
}  // namespace tessaron::utils
