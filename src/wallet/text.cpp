/*
 * Trims, splits, counts and lower-cases UTF-8 text with ICU. Trimming and splitting rest on two
 * private scanners that decode one character forwards or backwards, and they return views into the
 * caller's bytes, so that buffer must outlive the result. Lower-casing goes through UTF-16 and
 * returns a new string, which address text then builds on. ICU counts in 32-bit signed integers,
 * so the size is checked before any narrowing cast.
 */
#include "wallet/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

#include "utils/bytes.h"

namespace tessaron::wallet {
namespace {

// Length in bytes of the white-space character at s[i], or 0 when there is
// none there.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // The narrowing casts hold because both callers have already refused text longer than INT32_MAX.
  const auto n = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  const std::int32_t start = at;
  UChar32 c = 0;
  U8_NEXT(p, at, n, c);
  // U8_NEXT sets c negative for an ill-formed sequence, which ends here as non-space.
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(at - start);
}

// Start of the white-space character that ends at s[end), or end when the
// character there is not white space.
std::size_t space_before(std::string_view s, std::size_t end) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  // U8_PREV reads the byte before at without a check, so end must be greater than 0; the e > b
  // loop in trim_unicode guarantees that.
  U8_PREV(p, 0, at, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return end;
  return static_cast<std::size_t>(at);
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("text too long");
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stopping at b matters for text that is all white space: the first loop has moved b to the end,
  // so the result is empty. For "  a ", b becomes 2 and e drops from 4 to 3, leaving "a".
  while (e > b) {
    std::size_t p = space_before(s, e);
    if (p == e) break;
    e = p;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("text too long");
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means no word is open.
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n > 0) {
      if (word_start != std::string_view::npos) out.push_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
      i += n;
    } else {
      if (word_start == std::string_view::npos) word_start = i;
      // One byte at a time is enough: inside a multi-byte character the next byte is a lone trail
      // byte, which decodes as ill-formed and so stays part of the word.
      ++i;
    }
  }
  // A word that runs to the end has no space after it to close it.
  if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
  return out;
}

std::size_t utf8_length(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("text too long");
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t at = 0;
  std::size_t count = 0;
  while (at < n) {
    UChar32 c = 0;
    U8_NEXT(p, at, n, c);
    ++count;
  }
  return count;
}

std::string to_lower_unicode(std::string_view s) {
  if (s.empty()) return {};
  // The limit of a quarter keeps the later buffer of three times the UTF-16 length plus 4 within a
  // 32-bit size: 536870911 x 3 + 4 is still below INT32_MAX.
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 4))
    throw std::invalid_argument("text too long");
  UErrorCode err = U_ZERO_ERROR;
  // UTF-8 -> UTF-16
  std::int32_t len16 = 0;
  // Sizing pass: with no buffer ICU only reports the needed length, and U_BUFFER_OVERFLOW_ERROR is
  // the expected outcome. The code must be reset before the next call, because ICU functions do
  // nothing when handed a failure code.
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err))
    throw std::invalid_argument("text is not valid UTF-8");
  err = U_ZERO_ERROR;
  std::u16string u16(static_cast<std::size_t>(len16), u'\0');
  // The buffer has no room for a terminator; ICU reports that as a warning, which U_FAILURE does
  // not count.
  u_strFromUTF8(u16.data(), len16, nullptr, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (U_FAILURE(err)) throw std::invalid_argument("text is not valid UTF-8");
  // Lower-casing can grow the text (U+0130 becomes two code units).
  std::u16string lower(u16.size() * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  std::int32_t lower_len =
      u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), u16.data(),
                   static_cast<std::int32_t>(u16.size()), "", &err);
  if (U_FAILURE(err)) throw std::runtime_error("lower-case mapping failed");
  lower.resize(static_cast<std::size_t>(lower_len));
  // UTF-16 -> UTF-8
  std::int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err))
    throw std::runtime_error("lower-case mapping failed");
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) throw std::runtime_error("lower-case mapping failed");
  return out;
}

std::string address_text_of(std::string_view s) {
  // Lower-casing first turns a typed "0X" into "0x" before the prefix is looked at. It also means
  // that ill-formed UTF-8 throws here.
  const std::string lower = to_lower_unicode(s);
  return "0x" + std::string(utils::hex_digits(lower, utils::HexPrefix::kOptional));
}

}  // namespace tessaron::wallet
