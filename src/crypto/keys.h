#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "crypto/types.h"
#include "utils/bytes.h"

namespace tessaron::crypto {

using utils::Bytes;
using utils::ByteView;

inline constexpr std::size_t kPrivateKeySize = 32;

// One Ed25519 key pair (raw 32-byte seed and public key) and its address.
// Immutable after construction; safe to share between threads. The private
// key is wiped when the object goes away.
class KeyPair {
 public:
  // A fresh key from the secure random source.
  KeyPair();

  static KeyPair generate();
  // Throws std::invalid_argument unless the key is exactly 32 bytes.
  static KeyPair from_bytes(ByteView private_key);
  // Drops one leading "0x"; throws std::invalid_argument on non-hex text or a
  // key that is not 32 bytes.
  static KeyPair from_private_hex(std::string_view hex);
  // Seeds shorter than 32 bytes are replaced by their SHA-512; the first 32
  // bytes are the private key.
  static KeyPair from_seed(ByteView seed);

  const Bytes& private_key_bytes() const { return private_key_.bytes(); }
  const Bytes& public_key_bytes() const { return public_key_; }
  const Address& address() const { return address_; }
  std::string address_hex() const;
  Bytes to_bytes() const { return private_key_.bytes(); }

  // Deterministic 64-byte Ed25519 signature (RFC 8032, no context).
  Bytes sign(ByteView message) const;
  // Strict verification: false for wrong lengths, invalid or small-order
  // public keys, non-canonical S and bad signatures. Never throws.
  static bool verify(ByteView public_key, ByteView signature, ByteView message) noexcept;

  // "KeyPair(address=0x...)".
  std::string to_string() const;

  friend bool operator==(const KeyPair& a, const KeyPair& b) {
    return a.public_key_ == b.public_key_;
  }

 private:
  struct Raw {};
  KeyPair(Raw, ByteView private_key);

  SecretBytes private_key_;
  Bytes public_key_;
  Address address_;
  // libsodium's expanded secret key (seed || public key).
  SecretBytes secret_;
};

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

}  // namespace tessaron::crypto

template <>
struct std::hash<tessaron::crypto::KeyPair> {
  std::size_t operator()(const tessaron::crypto::KeyPair& kp) const noexcept;
};
