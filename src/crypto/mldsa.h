#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/bytes.h"

// ML-DSA-44 (FIPS 204): key generation, pure signing with an empty context
// string, and verification.
namespace tessaron::crypto::mldsa44 {

inline constexpr std::size_t kPublicKeySize = 1312;
inline constexpr std::size_t kSecretKeySize = 2560;
inline constexpr std::size_t kSignatureSize = 2420;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kRandomizerSize = 32;

struct KeyPairBytes {
  utils::Bytes public_key;  // 1312 bytes
  utils::Bytes secret_key;  // 2560 bytes; the caller wipes it when done
};

// Fresh key pair from a 32-byte seed drawn from OpenSSL's RAND_bytes.
// Throws std::runtime_error when the random source fails.
KeyPairBytes keygen();
// Deterministic key generation from the seed xi; throws
// std::invalid_argument unless xi is 32 bytes.
KeyPairBytes keygen_internal(utils::ByteView xi);

// Hedged signature (32 fresh random bytes mixed into the nonce). Throws
// std::invalid_argument for a secret key that is not 2560 bytes and
// std::runtime_error when the random source fails.
utils::Bytes sign(utils::ByteView secret_key, utils::ByteView message);
// Deterministic variant: the randomizer is 32 zero bytes.
utils::Bytes sign_deterministic(utils::ByteView secret_key, utils::ByteView message);
// The inner algorithm over an already formatted message M' with an explicit
// 32-byte randomizer.
utils::Bytes sign_internal(utils::ByteView secret_key, utils::ByteView message_prime,
                           utils::ByteView rnd);

// False for wrong lengths, malformed signatures and bad signatures; never
// throws.
bool verify(utils::ByteView public_key, utils::ByteView message,
            utils::ByteView signature) noexcept;
bool verify_internal(utils::ByteView public_key, utils::ByteView message_prime,
                     utils::ByteView signature) noexcept;

}  // namespace tessaron::crypto::mldsa44
