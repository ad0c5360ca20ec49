/*
 * Compares the text written by the console formatting helpers with literal strings, padding and
 * trailing blanks included. Table cases go through table_text, which gives the printer a string
 * stream, while the width and escape helpers are called directly on UTF-8 text and stray bytes.
 * The tests share no state, so they may run in any order.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessaron::cli {
namespace {

// Leaving widths out passes nullopt on, which asks for automatic column widths.
std::string table_text(const std::vector<std::string>& headers,
                       const std::vector<std::vector<std::string>>& rows,
                       std::optional<std::vector<std::size_t>> widths = std::nullopt) {
  std::ostringstream out;
  table(out, headers, rows, std::move(widths));
  return out.str();
}

TEST(Output, SeparatorHeaderAndKeyValueLines) {
  std::ostringstream out;
  separator(out, '-', 5);
  header(out, "Title");
  // A key is padded to 26 and followed by one blank: "Nonce:" is 6 wide, so 20 blanks of padding
  // and the separating one stand before the 7.
  kv(out, "Nonce:", "7");
  kv(out, "    0x1234567890abcdef...:", "1 TQX");         // exactly 26 wide
  kv(out, "A key that is longer than twenty-six:", "v");  // never cut
  const std::string eq(60, '=');
  EXPECT_EQ(out.str(), "-----\n" + eq + "\n  Title\n" + eq +
                           "\n"
                           "  Nonce:                     7\n"
                           "      0x1234567890abcdef...: 1 TQX\n"
                           "  A key that is longer than twenty-six: v\n");
}

TEST(Output, TableCutsLongCellsAndKeepsHeaders) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::optional<std::vector<std::size_t>> widths;
    std::string expected;
  };
  // A cell longer than width - 2 is cut to width - 5 characters plus three dots: at width 10, 12
  // characters become 5 and the dots. At width 4 the count is -1, taken from the end, so "100"
  // gives "10...". The dashes are as many as the widths together, 4 + 3 = 7 for the two narrow
  // columns.
  const std::vector<Case> cases = {
      {"width 10, 12 characters: 5 and dots, padded",
       {"H"},
       {{"abcdefghijkl"}},
       std::vector<std::size_t>{10},
       "  H         \n  ----------\n  abcde...  \n"},
      {"a cell of exactly width - 2 is kept",
       {"H"},
       {{"abcdefgh"}},
       std::vector<std::size_t>{10},
       "  H         \n  ----------\n  abcdefgh  \n"},
      {"automatic widths: longest + 2",
       {"#", "Name"},
       {{"1", "alice"}, {"22", "bo"}},
       std::nullopt,
       "  #   Name   \n  -----------\n  1   alice  \n  22  bo     \n"},
      {"automatic widths stop at 50",
       {"X"},
       {{std::string(60, 'x')}},
       std::nullopt,
       "  X" + std::string(49, ' ') + "\n  " + std::string(50, '-') + "\n  " +
           std::string(45, 'x') + "...  \n"},
      {"headers are never cut, cells beyond the widths are left out",
       {"Longheader", "B"},
       {{"a", "b", "c"}},
       std::vector<std::size_t>{4, 3},
       "  LongheaderB  \n  -------\n  a   b  \n"},
      {"a narrow column counts the cut from the end",
       {"#"},
       {{"100"}},
       std::vector<std::size_t>{4},
       "  #   \n  ----\n  10...\n"},
      {"widths count code points, not bytes",
       {"Name"},
       {{"Zoë"}, {"日本語の名前です"}},
       std::vector<std::size_t>{8},
       "  Name    \n  --------\n  Zoë     \n  日本語...  \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_text(c.headers, c.rows, c.widths), c.expected) << c.name;
  }
}

TEST(Output, TextWidthCountsCodePoints) {
  EXPECT_EQ(text_width("abc"), 3u);
  EXPECT_EQ(text_width("Zoë"), 3u);
  EXPECT_EQ(text_width("日本"), 2u);
  EXPECT_EQ(text_width("\xff\xfe"), 2u);  // stray bytes count one each
  EXPECT_EQ(first_chars("日本語", 2), "日本");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Output, VisibleEscapesControlCharacters) {
  EXPECT_EQ(visible("plain Zoë"), "plain Zoë");
  EXPECT_EQ(visible("\x1b[2J"), "\\x1b[2J");
  EXPECT_EQ(visible("a\nb\tc\x7f"), "a\\nb\\tc\\x7f");
  EXPECT_EQ(visible("\xff"), "\\xff");
  // The literal is split because a hex escape takes in every hex digit after it: joined, the 2
  // would become part of \x9b.
  EXPECT_EQ(visible("a\xc2\x9b"
                    "2J"),
            "a\\u009b2J");                     // a C1 control
  EXPECT_EQ(visible("\xc2\xa0"), "\xc2\xa0");  // a no-break space stays
}

}  // namespace
}  // namespace tessaron::cli
