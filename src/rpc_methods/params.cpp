/*
 * Converts JSON-RPC parameter values into bytes, big integers and text, and renders integers and
 * bytes back as hex text for replies. The positional readers all pass through size(), which
 * settles whether the raw value can be read by position, then through get() or at(), and hand the
 * element to a free reader. The free functions keep no state between calls, so a method family can
 * also use them directly on a value it already holds.
 */
#include "rpc_methods/params.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tessaron::rpc_methods {

namespace json = utils::json;
using utils::BigInt;

namespace {

bool empty_value(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.as_string().empty()) ||
         (v.is_object() && v.as_object().empty());
}

}  // namespace

// A non-empty value that is no array, such as {"a":1}, 5 or false, throws here, so has() and get()
// throw for it too instead of reporting a missing position.
std::size_t Params::size() const {
  if (raw_.is_array()) return raw_.as_array().size();
  if (empty_value(raw_)) return 0;
  throw std::invalid_argument("params cannot be read by position");
}

const json::Value* Params::get(std::size_t i) const {
  if (i >= size()) return nullptr;
  // Only an array gets this far: an empty non-array value has size 0, so the check above has
  // already returned for every i.
  return &raw_.as_array()[i];
}

const json::Value& Params::at(std::size_t i) const {
  const json::Value* v = get(i);
  if (v == nullptr) throw std::out_of_range("missing parameter " + std::to_string(i));
  return *v;
}

utils::Bytes Params::bytes(std::size_t i) const { return read_hex_bytes(at(i)); }

BigInt Params::integer(std::size_t i) const { return read_integer(at(i)); }

std::optional<BigInt> Params::integer_or(std::size_t i) const {
  const json::Value* v = get(i);
  if (v == nullptr) return std::nullopt;
  return read_integer(*v);
}

// The fallback stands in for a missing position only. An explicit null is a present value and
// makes read_integer throw.
std::int64_t Params::int64(std::size_t i, std::int64_t fallback) const {
  const json::Value* v = get(i);
  if (v == nullptr) return fallback;
  const BigInt n = read_integer(*v);
  // The range is tested on the big integer, before the cast, so nothing is cut off: 2^63 throws,
  // while -2^63 is accepted.
  if (n < std::numeric_limits<std::int64_t>::min() || n > std::numeric_limits<std::int64_t>::max())
    throw std::invalid_argument("integer parameter out of range");
  return static_cast<std::int64_t>(n);
}

const std::string& Params::text(std::size_t i) const {
  const json::Value& v = at(i);
  if (!v.is_string()) throw std::invalid_argument("parameter " + std::to_string(i) + " is no text");
  return v.as_string();
}

utils::Bytes read_hex_bytes(const json::Value& v) {
  if (!v.is_string()) throw std::invalid_argument("hex parameter is no text");
  utils::Bytes out;
  if (!utils::parse_hex(v.as_string(), out, {utils::HexPrefix::kOptional}))
    throw std::invalid_argument("parameter is not hexadecimal");
  return out;
}

BigInt read_integer(const json::Value& v) {
  if (v.is_int()) return v.as_bigint();
  if (v.is_double()) return utils::truncate_to_bigint(v.as_double());  // NaN, inf throw
  if (v.is_string()) return utils::parse_bigint(v.as_string());
  throw std::invalid_argument(std::string("integer parameter of kind ") +
                              json::kind_name(v.kind()));
}

BigInt read_hex_integer(std::string_view text) {
  const std::string_view digits = utils::hex_digits(text, utils::HexPrefix::kAnyCase);
  if (digits.empty()) throw std::invalid_argument("empty hexadecimal number");
  BigInt n = 0;
  for (char c : digits) {
    const int d = utils::hex_digit_value(c);
    if (d < 0) throw std::invalid_argument("not a hexadecimal number");
    // Each digit shifts the sum by four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Leading zeros
    // add nothing, so "0x00ff" reads as 255.
    n = (n << 4) | d;
  }
  return n;
}

std::string quantity(const BigInt& v) {
  // The sign goes before the prefix, so -255 becomes "-0xff".
  if (v < 0) return "-" + quantity(BigInt(-v));
  // Most balances and every height fit a word: no big-number steps.
  if (v <= std::numeric_limits<std::int64_t>::max()) return quantity(static_cast<std::int64_t>(v));
  // Sixty-four bits per big-number step, the lowest first.
  static const BigInt kLimb = (BigInt(1) << 64) - 1;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  BigInt n = v;
  // Digits are collected lowest first and reversed at the end. For 2^64 the first limb is 0 while
  // n is still 1, so sixteen zeros are pushed; the second limb adds a single "1", giving "0x1" and
  // sixteen zeros.
  while (n > 0) {
    auto limb = static_cast<std::uint64_t>(n & kLimb);
    n >>= 64;
    // Inner limbs keep their leading zeros; the top one stops at its last digit.
    for (int i = 0; i < 16 && (n > 0 || limb != 0); ++i, limb >>= 4)
      digits.push_back(kDigits[limb & 0xf]);
  }
  return "0x" + std::string(digits.rbegin(), digits.rend());
}

std::string quantity(std::int64_t v) {
  // Widened before negating, because the lowest int64 has no positive counterpart in that type.
  // Its magnitude, 2^63, then takes the limb path of the other overload.
  if (v < 0) return "-" + quantity(BigInt(-BigInt(v)));
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[2 + 16];
  char* end = buf + sizeof buf;
  char* p = end;
  auto u = static_cast<std::uint64_t>(v);
  // The body runs once even for zero, which yields "0x0". Sixteen digits and the two prefix
  // characters fill the buffer exactly, so it must grow if the prefix does.
  do {
    *--p = kDigits[u & 0xf];
    u >>= 4;
  } while (u != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, end);
}

std::string hex_data(utils::ByteView b) { return "0x" + utils::to_hex(b); }

}  // namespace tessaron::rpc_methods
