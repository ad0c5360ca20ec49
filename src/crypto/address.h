#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/types.h"
#include "utils/bytes.h"

namespace tessaron::crypto {

using utils::Bytes;
using utils::ByteView;

// blake2b_160(sha512(public key)); the key length is not examined.
Address address_from_pubkey(ByteView public_key);
// "0x" followed by lower-case hex (of an Address or of bytes of any length).
std::string address_to_hex(ByteView address);
// Drops one leading "0x" (lower-case x) and reads hex of either case; any
// length. Throws std::invalid_argument on non-hex text.
Bytes address_from_hex(std::string_view text);
// Exactly 20 bytes.
bool is_valid_address(ByteView value);
bool is_zero_address(ByteView address);

// Address 0x00..00<hi><lo>.
constexpr Address system_address(std::uint8_t hi, std::uint8_t lo) {
  Address::Array a{};
  a[Address::kSize - 2] = hi;
  a[Address::kSize - 1] = lo;
  return Address(a);
}

// Fixed system addresses.
inline constexpr Address ZERO_ADDRESS{};
inline constexpr Address TREASURY_ADDRESS = system_address(0x00, 0x01);
inline constexpr Address COMMUNITY_POOL_ADDRESS = system_address(0x00, 0x02);
inline constexpr Address STAKING_POOL_ADDRESS = system_address(0x00, 0x03);
inline constexpr Address TEAM_ADDRESS = system_address(0x00, 0x04);
inline constexpr Address SECURITY_ADDRESS = system_address(0x00, 0x05);
inline constexpr Address BURN_ADDRESS = system_address(0xde, 0xad);

// TREASURY_WALLETS in order: ai_treasury, community, team, security.
const std::vector<std::pair<std::string, Address>>& treasury_wallets();

}  // namespace tessaron::crypto
