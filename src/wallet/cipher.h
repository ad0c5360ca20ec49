#pragma once

// Thin RAII wrappers over the OpenSSL primitives the wallet needs. Every
// function here is pure (no I/O) except secure_random.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/secret.h"
#include "utils/bytes.h"

namespace tessaron::wallet {

// Thrown when an AES-GCM tag does not verify (wrong password or damaged data).
class AuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PBKDF2-HMAC-SHA512. iterations must be at least 1.
utils::Bytes pbkdf2_hmac_sha512(utils::ByteView password, utils::ByteView salt, unsigned iterations,
                                std::size_t length);

utils::Bytes hmac_sha512(utils::ByteView key, utils::ByteView data);

// AES-256-GCM without associated data; returns ciphertext followed by the
// 16-byte tag. key must be 32 bytes, nonce 1 to 128 bytes.
utils::Bytes aes256gcm_encrypt(utils::ByteView key, utils::ByteView nonce,
                               utils::ByteView plaintext);
// Inverse of aes256gcm_encrypt; throws AuthenticationError when the tag fails.
utils::Bytes aes256gcm_decrypt(utils::ByteView key, utils::ByteView nonce,
                               utils::ByteView ciphertext_and_tag);

// Bytes from the operating system's secure random source (throws on failure).
utils::Bytes secure_random(std::size_t n);

// Wiping and secret bytes are crypto's.
using crypto::SecretBytes;
using crypto::secure_wipe;

}  // namespace tessaron::wallet
