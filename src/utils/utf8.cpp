/*
 * Checks and repairs UTF-8 one sequence at a time. utf8_sequence_length judges a single position;
 * is_valid_utf8 stops at its first 0, while utf8_replace_invalid writes U+FFFD there and skips the
 * reported bad bytes.
 */
#include "utils/utf8.h"

#include <cstdint>

namespace tessaron::utils {

std::size_t utf8_sequence_length(ByteView s, std::size_t i, std::size_t* bad) {
  // Reads s[i] unchecked, so i must be below s.size().
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  std::size_t got = 1;
  while (got < len) {
    const std::size_t j = i + got;
    const std::uint8_t l = got == 1 ? lo : 0x80, h = got == 1 ? hi : 0xBF;
    if (j >= s.size() || s[j] < l || s[j] > h) {
      // For E2 82 41, 82 fits and 41 does not, so got is 2: one replacement covers both bytes and
      // 41 is read afresh.
      if (bad) *bad = got;
      return 0;
    }
    ++got;
  }
  return len;
}

bool is_valid_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(ByteView s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence_length(s, i, &bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace tessaron::utils
