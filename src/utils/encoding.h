#pragma once

// Small shared encoders: hex with and without "0x", fixed-width and
// length-prefixed integers, Base58, the compact size prefix, decimal amounts
// for people. Bad arguments throw std::invalid_argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/numeric.h"

namespace tessaron::utils {

// "0x" followed by lower-case hex digits.
std::string bytes_to_hex(ByteView b);
// Drops one leading "0x" (lower-case x only); digits of either case.
Bytes hex_to_bytes(std::string_view text);

// Big-endian unsigned, exactly `length` bytes; negative or too large throws.
Bytes int_to_bytes(const BigInt& value, std::size_t length = 32);
// Big-endian unsigned value; 0 for no bytes.
BigInt bytes_to_int(ByteView b);

std::string base58_encode(ByteView b);
// Throws "Invalid Base58 character: " + the character.
Bytes base58_decode(std::string_view text);

// Bitcoin's variable-length count: 1, 3, 5 or 9 bytes. Negative or >= 2^64 throws.
Bytes compact_size(const BigInt& n);
Bytes compact_size(std::uint64_t n);

// "<whole>[.<fraction without trailing zeros>] <label>" of an amount of units
// of 10^-digits (the protocol's formatters name the units); the whole part is
// floored, so the fraction is never negative.
std::string format_amount(const BigInt& amount, int digits, std::string_view label);

// Big-endian unsigned of the width; a value outside its range throws.
Bytes pack_uint8(const BigInt& v);
Bytes pack_uint16(const BigInt& v);
Bytes pack_uint32(const BigInt& v);
Bytes pack_uint64(const BigInt& v);
// 32 bytes big-endian; a negative value is first increased by 2^256; outside
// [-2^256, 2^256) throws.
Bytes pack_int256(const BigInt& v);
// Exactly 8 bytes, else throws.
std::uint64_t unpack_uint64(ByteView b);
// 4-byte big-endian length, then the bytes.
Bytes pack_bytes(ByteView b);
// Reads the length at offset (fewer than 4 bytes there throws) and takes that
// many bytes, fewer when the data ends earlier; returns (bytes, offset + 4 +
// length) either way.
std::pair<Bytes, std::size_t> unpack_bytes(ByteView data, std::size_t offset = 0);

// Seconds since the Unix epoch with fraction, from the given clock.
double current_timestamp(const Clock& clock = system_clock());

}  // namespace tessaron::utils
