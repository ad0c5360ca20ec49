/*
 * Supplies secure random bytes from OpenSSL and formats 16 bytes from a given source as a UUID.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tessaron::crypto {

void secure_random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
}

std::string uuid4(const RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random(b);
  // Fixes the version and variant bits and keeps the other random bits: 0xAB in byte 6 becomes
  // 0x4B, 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace tessaron::crypto
