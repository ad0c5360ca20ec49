#include "crypto/address.h"

#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::crypto {

Bytes address_from_pubkey(ByteView public_key) {
  std::uint8_t digest[kSha512Size];
  sha512_into(public_key, digest);
  return blake2b_160(digest);
}

std::string address_to_hex(ByteView address) { return "0x" + utils::to_hex(address); }

Bytes address_from_hex(std::string_view text) {
  Bytes out;
  if (!utils::parse_hex(text, out, {utils::HexPrefix::kOptional})) {
    const std::string_view digits = utils::hex_digits(text, utils::HexPrefix::kOptional);
    throw std::invalid_argument("invalid hex address: " + std::string(digits.substr(0, 100)));
  }
  return out;
}

bool is_valid_address(ByteView value) { return value.size() == kAddressSize; }

bool is_zero_address(ByteView address) {
  return address.size() == ZERO_ADDRESS.size() &&
         std::equal(address.begin(), address.end(), ZERO_ADDRESS.begin());
}

const std::vector<std::pair<std::string, Bytes>>& treasury_wallets() {
  static const std::vector<std::pair<std::string, Bytes>> wallets = {
      {"ai_treasury", TREASURY_ADDRESS},
      {"community", COMMUNITY_POOL_ADDRESS},
      {"team", TEAM_ADDRESS},
      {"security", SECURITY_ADDRESS},
  };
  return wallets;
}

}  // namespace tessaron::crypto
