/*
 * Checks Unicode trimming, splitting, lower-casing and length counting on ASCII, multi-byte and
 * malformed input.
 */
#include "wallet/text.h"

#include <gtest/gtest.h>

namespace tessaron::wallet {
namespace {

TEST(UnicodeText, TrimSplitLower) {
  EXPECT_EQ(trim_unicode(" \t\u00a0a b\u2003\n"), "a b");
  EXPECT_EQ(trim_unicode("\u3000"), "");
  EXPECT_EQ(trim_unicode("\xff x \xfe"), "\xff x \xfe");  // invalid bytes are not space
  EXPECT_EQ(split_unicode_whitespace("  a\t\tb\u2028c  "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
  // U+0130 lower-cases to two code points, i plus U+0307, so the text can grow.
  EXPECT_EQ(to_lower_unicode("\u00c0B\u0130"), "\u00e0bi\u0307");
  EXPECT_EQ(to_lower_unicode("\u039f\u0394\u039f\u03a3"),
            "\u03bf\u03b4\u03bf\u03c2");  // final sigma by context
  EXPECT_EQ(to_lower_unicode("STRASSE \u1e9e"), "strasse \u00df");
  EXPECT_THROW(to_lower_unicode("a\xff"), std::invalid_argument);
  // Counts code points, not bytes: these four characters take 8 bytes.
  EXPECT_EQ(utf8_length("0x\u00e9\U0001F600"), 4u);
}

}  // namespace
}  // namespace tessaron::wallet
