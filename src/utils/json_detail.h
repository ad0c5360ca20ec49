#pragma once

// Pieces shared by the JSON reader and writers (not part of the interface).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaron::utils::json::detail {

constexpr std::size_t kIndexFrom = 16;  // members before an object gets a hash index

// Eight bytes at a time: true when none of them needs attention in a string
// (quote, backslash, control character, non-ASCII, and DEL when asked).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }
inline bool plain8(const char* p, bool del_special) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  std::uint64_t bad = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                      has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
  if (del_special) bad |= has_zero_byte(w ^ (kOnes * 0x7F));
  return bad == 0;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, same test as plain8.
inline bool plain16(const char* p, bool del_special) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes >= 0x80 count as negative, so below 0x20 too.
  __m128i bad = _mm_or_si128(
      _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))));
  if (del_special) bad = _mm_or_si128(bad, _mm_cmpeq_epi8(w, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

// Length of the leading run of [p, p + n) that needs no attention, in
// blocks; the caller finishes byte by byte.
inline std::size_t plain_blocks(const char* p, std::size_t n, bool del_special) {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (n - i >= 16 && plain16(p + i, del_special)) i += 16;
#endif
  while (n - i >= 8 && plain8(p + i, del_special)) i += 8;
  return i;
}

// Decodes one UTF-8 sequence starting at s[i] (a byte >= 0x80); advances i.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns -1 when invalid.
inline long decode_utf8(const unsigned char* s, std::size_t n, std::size_t& i) {
  unsigned c = s[i];
  long cp;
  std::size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > n) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return -1;
  }
  i += len;
  return cp;
}

// The first eight bytes of a key as a big-endian number (zero padded), so
// most comparisons need no memcmp. Byte order equals code point order in UTF-8.
inline std::uint64_t key_head(const std::string& k) {
  std::uint64_t h = 0;
  std::memcpy(&h, k.data(), std::min<std::size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) h = __builtin_bswap64(h);
  return h;
}

}  // namespace tessaron::utils::json::detail
