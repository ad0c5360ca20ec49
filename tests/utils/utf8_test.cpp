#include "utils/utf8.h"

#include <gtest/gtest.h>

namespace tessaron::utils {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(Utf8, ValidityTable) {
  struct Case {
    Bytes in;
    bool valid;
  } cases[] = {
      {B({}), true},
      {to_bytes("plain ascii"), true},
      {B({0xC3, 0xA9}), true},               // U+00E9
      {B({0xE2, 0x80, 0x94}), true},         // U+2014
      {B({0xF0, 0x9F, 0x98, 0x80}), true},   // U+1F600
      {B({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {B({0xC0, 0x80}), false},              // overlong NUL
      {B({0xE0, 0x80, 0x80}), false},        // overlong
      {B({0xED, 0xA0, 0x80}), false},        // surrogate U+D800
      {B({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {B({0xF5, 0x80, 0x80, 0x80}), false},
      {B({0xE2, 0x80}), false},  // truncated
      {B({0x80}), false},        // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << to_hex(c.in);
}

TEST(Utf8, ReplacesMaximalIllFormedSubsequences) {
  // A truncated three-byte sequence is one unit; each lone byte is its own.
  EXPECT_EQ(utf8_replace_invalid(B({'a', 0xE2, 0x80, 'b'})),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_replace_invalid(B({0xC0, 0x80})), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_replace_invalid(B({0xED, 0xA0, 0x80})), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_replace_invalid(B({0xF0, 0x9F, 0x98, 0x80})), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tessaron::utils
