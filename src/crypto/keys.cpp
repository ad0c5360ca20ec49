/*
 * Creates Ed25519 key pairs with libsodium, signs with them and verifies signatures. The default
 * constructor and the factories all end in the private Raw constructor, which expands a 32-byte
 * seed into the public key and signing key and derives the address. It also initialises libsodium,
 * so sign relies on that, while the static verify must do it itself.
 */
#include "crypto/keys.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

#include "crypto/address.h"
#include "crypto/hash.h"

namespace tessaron::crypto {

void ensure_sodium() {
  // sodium_init is itself idempotent and thread-safe; the flag keeps the
  // common path to one atomic load.
  static const bool ready = [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // an error.
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium initialisation failed");
    }
    return true;
  }();
  (void)ready;
}

KeyPair::KeyPair() {
  ensure_sodium();
  std::uint8_t seed[kPrivateKeySize];
  randombytes_buf(seed, sizeof seed);
  *this = KeyPair(Raw{}, ByteView(seed, sizeof seed));
  sodium_memzero(seed, sizeof seed);
}

KeyPair::KeyPair(Raw, ByteView private_key) {
  ensure_sodium();
  if (private_key.size() != kPrivateKeySize) {
    throw std::invalid_argument("Ed25519 private key must be 32 bytes");
  }
  private_key_ = SecretBytes(private_key);
  public_key_.resize(kPublicKeySize);
  // libsodium writes through a raw pointer, so both outputs must have their full size before the
  // call.
  secret_.writable().resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(public_key_.data(), secret_.writable().data(), private_key_.data());
  address_ = address_from_pubkey(public_key_);
}

KeyPair KeyPair::generate() { return KeyPair(); }

KeyPair KeyPair::from_bytes(ByteView private_key) { return KeyPair(Raw{}, private_key); }

KeyPair KeyPair::from_private_hex(std::string_view hex) {
  SecretBytes raw;
  if (!utils::parse_hex(hex, raw.writable(), {utils::HexPrefix::kOptional})) {
    throw std::invalid_argument("private key is not valid hex");
  }
  return from_bytes(raw.view());
}

KeyPair KeyPair::from_seed(ByteView seed) {
  // A 31-byte seed is hashed, while one of 32 bytes or more is used directly. Longer seeds that
  // share their first 32 bytes therefore give the same key.
  if (seed.size() < kPrivateKeySize) {
    std::uint8_t digest[kSha512Size];
    sha512_into(seed, digest);
    KeyPair kp(Raw{}, ByteView(digest, kPrivateKeySize));
    sodium_memzero(digest, sizeof digest);
    return kp;
  }
  return KeyPair(Raw{}, seed.first(kPrivateKeySize));
}

std::string KeyPair::address_hex() const { return address_to_hex(address_); }

std::string KeyPair::to_string() const { return "KeyPair(address=" + address_hex() + ")"; }

Bytes KeyPair::sign(ByteView message) const {
  Bytes sig(kSignatureSize);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool KeyPair::verify(ByteView public_key, ByteView signature, ByteView message) noexcept {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) {
    return false;
  }
  // An exception leaving this noexcept function would end the program, so a failed initialisation
  // is reported as false.
  try {
    ensure_sodium();
  } catch (...) {
    return false;
  }
  // libsodium refuses non-canonical S, non-canonical and small-order public
  // keys and small-order R; every node must accept the same set.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace tessaron::crypto

std::size_t std::hash<tessaron::crypto::KeyPair>::operator()(
    const tessaron::crypto::KeyPair& kp) const noexcept {
  // Only the public key is hashed, matching operator==, so equal pairs get equal hashes.
  const auto& pk = kp.public_key_bytes();
  std::size_t h = 1469598103934665603ULL;
  for (std::uint8_t b : pk) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}
