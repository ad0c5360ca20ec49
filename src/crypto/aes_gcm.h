#pragma once

// AES-256-GCM over data of any size in pieces, and the key derivation that
// goes with it. OpenSSL does the work; these wrappers own its contexts.

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "crypto/secret.h"
#include "utils/bytes.h"

namespace tessaron::crypto {

// The tag did not verify: a wrong key or altered data.
class AuthenticationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// PBKDF2-HMAC-SHA512; std::invalid_argument for 0 iterations or sizes past int.
SecretBytes pbkdf2_hmac_sha512(utils::ByteView password, utils::ByteView salt, unsigned iterations,
                               std::size_t length);

// Bytes from OpenSSL's secure random source; std::runtime_error when it fails.
utils::Bytes openssl_random_bytes(std::size_t n);

// One encryption or decryption: associated data first, then the body in any
// number of pieces, then the tag. A key of 32 bytes and a nonce of 12.
class AesGcmStream {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  AesGcmStream(Direction direction, utils::ByteView key, utils::ByteView nonce,
               utils::ByteView associated_data);
  ~AesGcmStream();
  AesGcmStream(const AesGcmStream&) = delete;
  AesGcmStream& operator=(const AesGcmStream&) = delete;

  // Writes in.size() bytes to out (out must hold that many).
  void update(utils::ByteView in, std::uint8_t* out);
  // Encryption: the 16-byte tag.
  utils::Bytes finish_encrypt();
  // Decryption: throws AuthenticationFailed unless the tag verifies. Output
  // of update() must not be trusted before this returns.
  void finish_decrypt(utils::ByteView tag);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Direction direction_;
};

}  // namespace tessaron::crypto
