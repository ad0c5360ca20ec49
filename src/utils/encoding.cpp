/*
 * Converts integers, byte strings and text into one another for serialisation and display. The
 * fixed-width packers, int_to_bytes and pack_int256 all end in pack_unsigned, which writes the
 * most significant byte first, while compact_size puts its multi-byte counts in little-endian
 * order. The two Base58 functions do long division and multiplication on digit vectors, without
 * BigInt. Nothing here keeps mutable state, so the functions can be called in any order.
 */
#include "utils/encoding.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace tessaron::utils {

namespace {

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

BigInt pow10(int n) {
  BigInt r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// msb gives the zero-based index of the highest set bit, so a value fits when that index is below
// width * 8: for width 1, 255 has index 7 and passes, 256 has index 8 and throws. Zero has no set
// bit and must be tested before msb is called.
Bytes pack_unsigned(const BigInt& v, std::size_t width, const char* name) {
  if (v < 0 || (v != 0 && boost::multiprecision::msb(v) >= width * 8)) {
    throw std::invalid_argument(std::string(name) + " value out of range");
  }
  Bytes out(width, 0);
  BigInt x = v;
  // Fills from the last byte backwards and stops once x is used up, so the leading bytes keep
  // their zeros: 0x0102 in width 4 gives 00 00 01 02.
  for (std::size_t i = width; i-- > 0 && x != 0;) {
    out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(x & 0xff));
    x >>= 8;
  }
  return out;
}

}  // namespace

std::string bytes_to_hex(ByteView b) { return "0x" + to_hex(b); }

Bytes hex_to_bytes(std::string_view text) {
  Bytes out;
  if (!parse_hex(text, out, {HexPrefix::kOptional}))
    throw std::invalid_argument("Invalid hex string");
  return out;
}

Bytes int_to_bytes(const BigInt& value, std::size_t length) {
  // These checks come before the equivalent one in pack_unsigned, so callers get these messages
  // instead of the general range message.
  if (value < 0) throw std::invalid_argument("can't convert negative int to unsigned");
  if (value != 0 && boost::multiprecision::msb(value) >= length * 8) {
    throw std::invalid_argument("int too big to convert");
  }
  return pack_unsigned(value, length, "int_to_bytes");
}

BigInt bytes_to_int(ByteView b) {
  BigInt v = 0;
  // Reads 8-bit chunks, most significant first: 01 00 gives 256. Leading zero bytes do not change
  // the value, so the original width cannot be recovered from the result.
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

std::string base58_encode(ByteView b) {
  std::size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; each input byte multiplies in.
  std::vector<std::uint8_t> digits;
  // 138/100 is just above log 256 / log 58 (about 1.366), so the digits fit without reallocation.
  digits.reserve((b.size() - zeros) * 138 / 100 + 1);
  // For the bytes 01 00, the first leaves digits {1}; the second makes 256, which splits into 24
  // and carry 4, giving {24, 4} and the text "5R".
  for (std::size_t i = zeros; i < b.size(); ++i) {
    unsigned carry = b[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is kept as one '1'.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

Bytes base58_decode(std::string_view text) {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kBase58[i])] = i;
    return t;
  }();
  // Base-256 bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = kValue[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      // Name the whole character, also when it is a multi-byte one.
      std::size_t end = i + 1;
      if (static_cast<unsigned char>(text[i]) >= 0xC0) {
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
      throw std::invalid_argument("Invalid Base58 character: " +
                                  std::string(text.substr(i, end - i)));
    }
    // Multiplies the number so far by 58 and adds the digit: "5R" gives 4, then 4 * 58 + 24 = 256,
    // stored as {0, 1}.
    unsigned carry = static_cast<unsigned>(v);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry != 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Leading '1' characters have value 0 and leave `bytes` empty, so their zero bytes are restored
  // separately.
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

Bytes compact_size(std::uint64_t n) {
  Bytes out;
  auto le = [&](int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  // 253 and above cannot stand alone because 0xfd to 0xff mark the longer forms: 252 is the single
  // byte fc, 253 becomes fd fd 00.
  if (n < 253) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    le(2);
  } else if (n <= 0xffffffffULL) {
    out.push_back(0xfe);
    le(4);
  } else {
    out.push_back(0xff);
    le(8);
  }
  return out;
}

Bytes compact_size(const BigInt& n) {
  if (n < 0 || n > std::numeric_limits<std::uint64_t>::max()) {
    throw std::invalid_argument("compact_size value out of range");
  }
  return compact_size(n.convert_to<std::uint64_t>());
}

std::string format_amount(const BigInt& amount, int digits, std::string_view label) {
  const BigInt divisor = pow10(digits);
  const BigInt whole = floor_div(amount, divisor);
  const BigInt fraction = amount - whole * divisor;
  std::string out = to_string(whole);
  if (fraction != 0) {
    std::string f = to_string(fraction);
    // Restores the zeros that the integer text lacks: 1050 with 3 digits has fraction 50, padded
    // to "050" and trimmed to "1.05". The fraction is below 10^digits, so the subtraction cannot
    // wrap.
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += ' ';
  out += label;
  return out;
}

Bytes pack_uint8(const BigInt& v) { return pack_unsigned(v, 1, "pack_uint8"); }
Bytes pack_uint16(const BigInt& v) { return pack_unsigned(v, 2, "pack_uint16"); }
Bytes pack_uint32(const BigInt& v) { return pack_unsigned(v, 4, "pack_uint32"); }
Bytes pack_uint64(const BigInt& v) { return pack_unsigned(v, 8, "pack_uint64"); }

Bytes pack_int256(const BigInt& v) {
  static const BigInt kTwo256 = BigInt(1) << 256;
  // -1 becomes 2^256 - 1, packed as 32 bytes of 0xff, so the bytes alone do not tell the two
  // apart.
  const BigInt u = v < 0 ? BigInt(v + kTwo256) : v;
  if (u < 0 || u >= kTwo256) throw std::invalid_argument("pack_int256 value out of range");
  return int_to_bytes(u, 32);
}

std::uint64_t unpack_uint64(ByteView b) {
  if (b.size() != 8) throw std::invalid_argument("unpack_uint64 needs exactly 8 bytes");
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

Bytes pack_bytes(ByteView b) {
  if (b.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("pack_bytes input too long");
  }
  Bytes out(4 + b.size());
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b.size() >> (24 - 8 * i));
  }
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}

std::pair<Bytes, std::size_t> unpack_bytes(ByteView data, std::size_t offset) {
  // Testing the offset first keeps the unsigned subtraction from wrapping.
  if (offset > data.size() || data.size() - offset < 4) {
    throw std::invalid_argument("unpack_bytes needs 4 length bytes at the offset");
  }
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | data[offset + static_cast<std::size_t>(i)];
  const std::size_t start = offset + 4;
  const std::size_t take = std::min(length, data.size() - start);
  Bytes out(data.begin() + static_cast<std::ptrdiff_t>(start),
            data.begin() + static_cast<std::ptrdiff_t>(start + take));
  // The offset advances by the declared length, not the bytes taken: 00 00 00 05 aa bb yields aa
  // bb and offset 9, past the 6 bytes of data.
  return {std::move(out), start + length};
}

double current_timestamp(const Clock& clock) { return clock.wall(); }

}  // namespace tessaron::utils
