#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"

namespace tessaron::crypto {

using utils::Bytes;
using utils::ByteView;

inline constexpr std::size_t kAddressSize = 20;

// blake2b_160(sha512(public key)); the key length is not examined.
Bytes address_from_pubkey(ByteView public_key);
// "0x" followed by lower-case hex.
std::string address_to_hex(ByteView address);
// Drops one leading "0x" (lower-case x) and reads hex of either case; any
// length. Throws std::invalid_argument on non-hex text.
Bytes address_from_hex(std::string_view text);
// Exactly 20 bytes.
bool is_valid_address(ByteView value);
bool is_zero_address(ByteView address);

// Fixed system addresses (inline so other static initialisers may use them).
inline const Bytes ZERO_ADDRESS(kAddressSize, 0x00);
inline const Bytes TREASURY_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[19] = 0x01;
  return a;
}();
inline const Bytes COMMUNITY_POOL_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[19] = 0x02;
  return a;
}();
inline const Bytes STAKING_POOL_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[19] = 0x03;
  return a;
}();
inline const Bytes TEAM_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[19] = 0x04;
  return a;
}();
inline const Bytes SECURITY_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[19] = 0x05;
  return a;
}();
inline const Bytes BURN_ADDRESS = [] {
  Bytes a(kAddressSize, 0x00);
  a[18] = 0xde;
  a[19] = 0xad;
  return a;
}();

// TREASURY_WALLETS in order: ai_treasury, community, team, security.
const std::vector<std::pair<std::string, Bytes>>& treasury_wallets();

}  // namespace tessaron::crypto
