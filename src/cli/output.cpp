/*
 * Lays out report text (rules, titles, key and value lines, tables) on the stream the caller
 * passes and keeps no state between calls. Padding and cutting both rest on step, which walks
 * UTF-8 by code point, so text_width and first_chars agree on where a character ends. The layout
 * functions print text as it comes; escaping control bytes is done by visible, which callers apply
 * beforehand.
 */
#include "cli/output.h"

#include <algorithm>
#include <ostream>

#include "utils/bytes.h"
#include "utils/utf8.h"

namespace tessaron::cli {

namespace {

// Bytes of the code point at i: a well-formed sequence, else one byte.
std::size_t step(std::string_view s, std::size_t i) {
  const std::size_t len = utils::utf8_sequence_length(utils::as_view(s), i);
  // Counting a malformed byte as one keeps the loops that add this length moving forward.
  return len == 0 ? 1 : len;
}

void pad(std::ostream& out, std::string_view text, std::size_t width) {
  out << text;
  const std::size_t w = text_width(text);
  // The test comes first because width - w is unsigned and would wrap for a text wider than its
  // column.
  if (w < width) out << std::string(width - w, ' ');
}

}  // namespace

std::size_t text_width(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); i += step(utf8, i)) ++n;
  return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < n; ++count) i += step(utf8, i);
  return utf8.substr(0, i);
}

void separator(std::ostream& out, char c, std::size_t width) {
  out << std::string(width, c) << '\n';
}

void header(std::ostream& out, std::string_view title) {
  separator(out, '=');
  out << "  " << title << '\n';
  separator(out, '=');
}

void kv(std::ostream& out, std::string_view key, std::string_view value, std::size_t key_width) {
  out << "  ";
  pad(out, key, key_width);
  out << ' ' << value << '\n';
}

void table(std::ostream& out, const std::vector<std::string>& headers,
           const std::vector<std::vector<std::string>>& rows,
           std::optional<std::vector<std::size_t>> given) {
  std::vector<std::size_t> widths;
  if (given) {
    widths = *given;
  } else {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      std::size_t longest = text_width(headers[i]);
      for (const auto& row : rows) {
        if (i < row.size()) longest = std::max(longest, text_width(row[i]));
      }
      // The added 2 matches the len + 2 test below, so a column under the cap never cuts its own
      // cells. With a longest text of 60 the width is 50: cells up to 48 stay whole, longer ones
      // become 45 code points and "...".
      widths.push_back(std::min(longest + 2, kMaxColumnWidth));
    }
  }
  out << "  ";
  for (std::size_t i = 0; i < headers.size() && i < widths.size(); ++i)
    pad(out, headers[i], widths[i]);
  out << '\n';
  std::size_t total = 0;
  for (std::size_t w : widths) total += w;
  out << "  " << std::string(total, '-') << '\n';
  for (const auto& row : rows) {
    out << "  ";
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      const std::string_view cell = row[i];
      const std::size_t w = widths[i];
      const std::size_t len = text_width(cell);
      if (len + 2 > w) {
        // The cut keeps width - 5 code points; for narrow columns that
        // counts back from the end, as a negative slice would.
        const long keep = static_cast<long>(w) - 5;
        // Width 12, cell of 11: keep is 7, and the cut text takes 10 columns. Width 4, cell of 3:
        // keep is -1, n is 2, and the result is 5 wide, past its column.
        const std::size_t n =
            keep >= 0 ? static_cast<std::size_t>(keep)
                      : static_cast<std::size_t>(std::max<long>(0, static_cast<long>(len) + keep));
        std::string cut(first_chars(cell, n));
        cut += "...";
        pad(out, cut, w);
      } else {
        pad(out, cell, w);
      }
    }
    out << '\n';
  }
}

std::string visible(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  const utils::ByteView bytes = utils::as_view(outside);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < outside.size();) {
    const auto c = static_cast<unsigned char>(outside[i]);
    std::size_t bad = 0;
    const std::size_t len = utils::utf8_sequence_length(bytes, i, &bad);
    // Bytes are escaped one at a time and the scan resumes at the next one, so valid text after a
    // bad byte survives. Byte 0x1B comes out as \x1b.
    if (c < 0x20 || c == 0x7F || bad != 0 || len == 0) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(outside[i + 1]) < 0xA0) {
      // C1 controls (U+0080 to U+009F): some terminals act on them too.
      const auto cp = static_cast<unsigned char>(outside[i + 1]);
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
      i += 2;
      continue;
    }
    out.append(outside.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace tessaron::cli
