/*
 * Wraps OpenSSL's EVP calls for AES-256-GCM in pieces, PBKDF2 and random bytes, turning failed
 * calls into exceptions. A stream's constructor sets cipher, key and nonce and feeds the
 * associated data; update() passes the body through, and the finish call matching the direction
 * yields or checks the tag. That progress lives in one OpenSSL context, so the order is fixed and
 * a stream serves one message.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace tessaron::crypto {

namespace {

// OpenSSL takes these lengths as int; casting a size above INT_MAX could turn it negative or drop
// high bits.
int checked_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input too large");
  return static_cast<int>(n);
}

// An empty view may carry a null pointer; this pairs length 0 with a real address.
const unsigned char* ptr(utils::ByteView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

struct AesGcmStream::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  // Freeing null does nothing, so this also holds when the constructor throws before the context
  // exists.
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

SecretBytes pbkdf2_hmac_sha512(utils::ByteView password, utils::ByteView salt, unsigned iterations,
                               std::size_t length) {
  if (iterations == 0 || iterations > static_cast<unsigned>(INT_MAX)) {
    throw std::invalid_argument("PBKDF2 iteration count out of range");
  }
  SecretBytes out(utils::Bytes(length, 0));
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)), checked_int(password.size()),
                        ptr(salt), checked_int(salt.size()), static_cast<int>(iterations),
                        EVP_sha512(), checked_int(length), out.writable().data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

utils::Bytes openssl_random_bytes(std::size_t n) {
  utils::Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), checked_int(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

AesGcmStream::AesGcmStream(Direction direction, utils::ByteView key, utils::ByteView nonce,
                           utils::ByteView associated_data)
    : ctx_(std::make_unique<Ctx>()), direction_(direction) {
  if (key.size() != kAesGcmKeySize) throw std::invalid_argument("AES-256 key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize)
    throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
  ctx_->c = EVP_CIPHER_CTX_new();
  if (ctx_->c == nullptr) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  const bool enc = direction == Direction::kEncrypt;
  auto init = enc ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher goes in first, then key and nonce. GCM's default nonce length is 12 bytes, so no
  // length call is needed between them.
  if (init(ctx_->c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      init(ctx_->c, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    throw std::runtime_error("AES-GCM initialisation failed");
  }
  if (!associated_data.empty()) {
    int len = 0;
    auto upd = enc ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    // A null output pointer marks the input as associated data: the tag covers it, but no output
    // is produced.
    if (upd(ctx_->c, nullptr, &len, associated_data.data(), checked_int(associated_data.size())) !=
        1) {
      throw std::runtime_error("AES-GCM associated data failed");
    }
  }
}

AesGcmStream::~AesGcmStream() = default;

void AesGcmStream::update(utils::ByteView in, std::uint8_t* out) {
  if (in.empty()) return;
  int len = 0;
  auto upd = direction_ == Direction::kEncrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // GCM encrypts as a stream, so a piece gives exactly as many bytes as it takes; another count is
  // an error.
  if (upd(ctx_->c, out, &len, in.data(), checked_int(in.size())) != 1 ||
      static_cast<std::size_t>(len) != in.size()) {
    throw std::runtime_error("AES-GCM update failed");
  }
}

utils::Bytes AesGcmStream::finish_encrypt() {
  if (direction_ != Direction::kEncrypt) throw std::logic_error("not an encryption");
  // GCM has no bytes left to write here. The final call completes the tag, so it must come before
  // the tag is read.
  unsigned char scratch[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx_->c, scratch, &len) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  utils::Bytes tag(kAesGcmTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx_->c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          tag.data()) != 1) {
    throw std::runtime_error("AES-GCM tag failed");
  }
  return tag;
}

void AesGcmStream::finish_decrypt(utils::ByteView tag) {
  if (direction_ != Direction::kDecrypt) throw std::logic_error("not a decryption");
  if (tag.size() != kAesGcmTagSize) throw AuthenticationFailed("AES-GCM tag has the wrong size");
  unsigned char t[kAesGcmTagSize];
  // The control call takes a non-const pointer, hence the copy.
  std::copy(tag.begin(), tag.end(), t);
  if (EVP_CIPHER_CTX_ctrl(ctx_->c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), t) !=
      1) {
    throw std::runtime_error("AES-GCM tag failed");
  }
  unsigned char scratch[16];
  int len = 0;
  // The tag set above is compared here. AuthenticationFailed derives from std::runtime_error, so a
  // caller that tells them apart must catch it first.
  if (EVP_DecryptFinal_ex(ctx_->c, scratch, &len) != 1) {
    throw AuthenticationFailed("AES-GCM authentication failed");
  }
}

}  // namespace tessaron::crypto
