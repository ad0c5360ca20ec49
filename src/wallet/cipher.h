#pragma once

// Thin RAII wrappers over the OpenSSL primitives the wallet needs. Every
// function here is pure (no I/O) except secure_random.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// Overwrites the buffer in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t n);
inline void secure_wipe(utils::Bytes& b) { secure_wipe(b.data(), b.size()); }
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

// Owns secret bytes and wipes them when it goes away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(utils::Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      secure_wipe(b_);
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      secure_wipe(b_);
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { secure_wipe(b_); }

  const utils::Bytes& bytes() const { return b_; }
  utils::ByteView view() const { return b_; }
  std::size_t size() const { return b_.size(); }

 private:
  utils::Bytes b_;
};

}  // namespace tessaron::wallet
