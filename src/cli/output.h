#pragma once

// The tool's output functions: every command prints through them, so every
// report has the same look. Widths count code points, not bytes, so names
// in any script line up.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::cli {

inline constexpr std::size_t kLineWidth = 60;
inline constexpr std::size_t kKeyWidth = 26;
// Automatic table columns never grow wider than this.
inline constexpr std::size_t kMaxColumnWidth = 50;

// Code points of UTF-8 text (a stray byte counts as one).
std::size_t text_width(std::string_view utf8);
// The first n code points.
std::string_view first_chars(std::string_view utf8, std::size_t n);

// One line of `c` repeated `width` times.
void separator(std::ostream& out, char c = '-', std::size_t width = kLineWidth);
// A line of "=", "  " + title, a line of "=".
void header(std::ostream& out, std::string_view title);
// "  " + key padded on the right to key_width (a longer key is kept whole),
// one blank, the value.
void kv(std::ostream& out, std::string_view key, std::string_view value,
        std::size_t key_width = kKeyWidth);

// A table: headers padded to their column widths, a rule as long as the
// widths together, then the rows. A cell longer than its width minus 2 is
// cut to width - 5 code points and "..."; cells beyond the last width are
// left out; headers are never cut. Without widths each column is as wide as
// its longest text plus 2, at most kMaxColumnWidth.
void table(std::ostream& out, const std::vector<std::string>& headers,
           const std::vector<std::vector<std::string>>& rows,
           std::optional<std::vector<std::size_t>> widths = std::nullopt);

// Text from files or a node made safe for a terminal: control characters
// (C0 and C1), DEL and bytes that are not UTF-8 written as escapes.
std::string visible(std::string_view outside);

}  // namespace tessaron::cli
