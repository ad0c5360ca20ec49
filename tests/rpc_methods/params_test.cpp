/*
 * Checks how method handlers read JSON parameters and write numbers back. Params gives access by
 * position to a call's parameter list, read_hex_bytes and the integer readers convert single
 * values, and quantity turns integers into hex text. Most cases are tables of inputs with the
 * expected text or a mark that the input must be refused.
 */
#include "rpc_methods/params.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using utils::BigInt;

TEST(ParamsTest, EmptyNonArraysCountAsNoneOthersFailOnRead) {
  const json::Value empties[] = {json::Value(), json::Value(""), json::Value(json::Object{}),
                                 json::Value(json::Array{})};
  for (const auto& v : empties) {
    const Params p(v);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.get(0), nullptr);
    EXPECT_THROW(p.at(0), std::out_of_range);
  }
  // Building Params over these values does not throw; the error comes with the first read. Zero
  // and false count as wrong types here, although null and the empty text count as an empty list.
  const json::Value others[] = {json::Value(json::Object{{"a", 1}}), json::Value("x"),
                                json::Value(0), json::Value(false)};
  for (const auto& v : others) {
    const Params p(v);  // a handler that reads nothing still answers
    EXPECT_THROW(p.size(), std::invalid_argument);
    EXPECT_THROW(p.get(0), std::invalid_argument);
  }
}

TEST(ParamsTest, HexBytesTakeAnOptionalPrefixEitherCaseAnyLength) {
  struct Case {
    json::Value in;
    std::string hex;  // empty with ok false: throws
    bool ok;
  };
  // Both "" and "0x" are valid and give zero bytes. An odd number of digits, as in "abc", is
  // refused and not padded, and a number is not taken as hex text.
  const Case cases[] = {
      {"0xAbCd", "abcd", true}, {"abcd", "abcd", true}, {"0x", "", true},
      {"", "", true},           {"0x00", "00", true},   {"0xzz", "", false},
      {"abc", "", false},       {12, "", false},        {json::Value(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_json_compact(c.in));
    if (c.ok) {
      EXPECT_EQ(utils::to_hex(read_hex_bytes(c.in)), c.hex);
    } else {
      EXPECT_THROW(read_hex_bytes(c.in), std::invalid_argument);
    }
  }
}

TEST(ParamsTest, IntegersFromNumbersAndDecimalTexts) {
  struct Case {
    json::Value in;
    std::string out;  // empty: throws
  };
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. Texts must be whole decimal
  // integers with an optional sign: exponents, hex and leading spaces are refused, and so is a
  // boolean.
  const Case cases[] = {
      {7, "7"},
      {json::Value(BigInt("123456789012345678901234567890")), "123456789012345678901234567890"},
      {2.9, "2"},
      {-2.9, "-2"},
      {"42", "42"},
      {"-5", "-5"},
      {"+5", "5"},
      {"1e3", ""},
      {"0x10", ""},
      {"", ""},
      {" 4", ""},
      {true, ""},
      {json::Value(), ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {json::Value(json::Array{1}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    if (!c.out.empty()) {
      EXPECT_EQ(utils::to_string(read_integer(c.in)), c.out);
    } else {
      EXPECT_ANY_THROW(read_integer(c.in));
    }
  }
  const json::Value arr(json::Array{"9", 3.5});
  const Params p(arr);
  // The list has two elements: "9" reads as 9 and 3.5 as 3. Index 2 is past the end, so the
  // default 11 is returned.
  EXPECT_EQ(p.int64(0, 1), 9);
  EXPECT_EQ(p.int64(1, 1), 3);
  EXPECT_EQ(p.int64(2, 11), 11);
  // This value has twenty digits and exceeds the int64 maximum of about 9.22e18, so it must be
  // refused and not wrapped.
  const json::Value huge(json::Array{"99999999999999999999"});
  EXPECT_THROW(Params(huge).int64(0, 0), std::invalid_argument);
}

TEST(ParamsTest, QuantitiesAreMinimalLowerCaseHex) {
  EXPECT_EQ(quantity(std::int64_t{0}), "0x0");
  EXPECT_EQ(quantity(std::int64_t{-1}), "-0x1");
  EXPECT_EQ(quantity(std::int64_t{420420}), "0x66a44");
  // The magnitude of the smallest int64 is 2^63, which does not fit in int64 itself, so it cannot
  // be formed by plain signed negation.
  EXPECT_EQ(quantity(std::numeric_limits<std::int64_t>::min()), "-0x8000000000000000");
  EXPECT_EQ(quantity(BigInt(0)), "0x0");
  EXPECT_EQ(quantity(BigInt(-255)), "-0xff");
  // Four bits make one hex digit, so a shift by 200 leaves 50 zeros after the 1.
  EXPECT_EQ(quantity(BigInt(1) << 200), "0x1" + std::string(50, '0'));
  // Word and limb boundaries of the big-number path.
  const std::vector<std::pair<BigInt, std::string>> big = {
      {BigInt(std::numeric_limits<std::int64_t>::max()), "0x7fffffffffffffff"},
      {BigInt(1) << 63, "0x8000000000000000"},
      {(BigInt(1) << 64) - 1, "0xffffffffffffffff"},
      {BigInt(1) << 64, "0x10000000000000000"},
      {(BigInt(1) << 64) + 0xab, "0x100000000000000ab"},
      {(BigInt(0x1234) << 128) + 5, "0x1234" + std::string(31, '0') + "5"},
      {-(BigInt(1) << 64), "-0x10000000000000000"},
  };
  // Zeros inside a number must survive: 0x1234 shifted by 128 bits is followed by 32 digits, and
  // adding 5 makes them 31 zeros and a 5.
  for (const auto& [v, text] : big) EXPECT_EQ(quantity(v), text) << text;
  EXPECT_EQ(read_hex_integer("0X1F"), 31);
  EXPECT_EQ(read_hex_integer("1f"), 31);
  // Unlike read_hex_bytes, which takes "0x" as empty, an integer needs at least one digit, and a
  // sign is refused.
  EXPECT_THROW(read_hex_integer("0x"), std::invalid_argument);
  EXPECT_THROW(read_hex_integer("-0x1"), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::rpc_methods
