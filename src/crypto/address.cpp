/*
 * Derives 20-byte addresses from public keys, converts byte strings to and from hex, and names the
 * fixed treasury wallets. The functions keep no shared state apart from the wallet table. Parsing
 * checks the digits but not the length, so a caller that needs an address tests the result with
 * is_valid_address.
 */
#include "crypto/address.h"

#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::crypto {

Address address_from_pubkey(ByteView public_key) {
  std::uint8_t digest[kSha512Size];
  sha512_into(public_key, digest);
  Address out;
  blake2b_160_into(digest, std::span<std::uint8_t, Address::kSize>(out.data(), Address::kSize));
  return out;
}

std::string address_to_hex(ByteView address) { return "0x" + utils::to_hex(address); }

Bytes address_from_hex(std::string_view text) {
  Bytes out;
  if (!utils::parse_hex(text, out, {utils::HexPrefix::kOptional})) {
    const std::string_view digits = utils::hex_digits(text, utils::HexPrefix::kOptional);
    // Quotes at most 100 digits, which bounds the message for very long input.
    throw std::invalid_argument("invalid hex address: " + std::string(digits.substr(0, 100)));
  }
  return out;
}

bool is_valid_address(ByteView value) { return value.size() == Address::kSize; }

bool is_zero_address(ByteView address) { return ZERO_ADDRESS == address; }

const std::vector<std::pair<std::string, Address>>& treasury_wallets() {
  // Built on the first call and kept, so returned references stay valid.
  static const std::vector<std::pair<std::string, Address>> wallets = {
      {"ai_treasury", TREASURY_ADDRESS},
      {"community", COMMUNITY_POOL_ADDRESS},
      {"team", TEAM_ADDRESS},
      {"security", SECURITY_ADDRESS},
  };
  return wallets;
}

}  // namespace tessaron::crypto
