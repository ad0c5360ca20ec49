#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::utils {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }

// Lower-case hex, no prefix.
inline std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0f];
  }
  return out;
}

inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the digit pairs of `digits` (either case, an even count) into the
// digits.size() / 2 bytes at out. False on a non-hex character (out is then
// unspecified).
inline bool decode_hex_pairs(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    const int hi = hex_digit_value(digits[2 * i]);
    const int lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Strict hex of either case, no prefix handling. Returns false on an odd
// length or a non-hex character (out is then unspecified).
inline bool try_from_hex(std::string_view s, Bytes& out) {
  if (s.size() % 2 != 0) return false;
  out.resize(s.size() / 2);
  return decode_hex_pairs(s, out.data());
}

// How a "0x" in front of hex text is taken.
enum class HexPrefix {
  kNone,      // no prefix: "0x12" is not hex
  kOptional,  // one leading "0x" is dropped when present
  kAnyCase,   // one leading "0x" or "0X" is dropped when present
};

inline constexpr std::size_t kAnyByteCount = static_cast<std::size_t>(-1);

// The rules one caller reads hex text by.
struct HexForm {
  HexPrefix prefix = HexPrefix::kNone;
  std::size_t bytes = kAnyByteCount;  // exact length in bytes, or any
};

// The text without the prefix the rule allows.
inline std::string_view hex_digits(std::string_view text, HexPrefix prefix) {
  if (prefix != HexPrefix::kNone && text.size() >= 2 && text[0] == '0' &&
      (text[1] == 'x' || (prefix == HexPrefix::kAnyCase && text[1] == 'X'))) {
    text.remove_prefix(2);
  }
  return text;
}

// The one parser of hex text from outside: digits of either case after the
// prefix the form allows. Returns false on an odd count, a non-hex character
// or another length than the form asks (out is then unspecified).
inline bool parse_hex(std::string_view text, Bytes& out, HexForm form = {}) {
  const std::string_view digits = hex_digits(text, form.prefix);
  if (form.bytes != kAnyByteCount && digits.size() != 2 * form.bytes) return false;
  return try_from_hex(digits, out);
}

}  // namespace tessaron::utils
