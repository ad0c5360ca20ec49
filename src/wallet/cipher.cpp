/*
 * Wraps OpenSSL's C calls in functions that take byte views, return owned byte vectors and report
 * failure by throwing. Both AES-GCM directions get a ready context from new_gcm_ctx, then run
 * update and final; encryption fetches the tag after final, while decryption has to supply it
 * before. Key stretching and random bytes are handed on to the crypto namespace. Nothing is
 * remembered between calls, so using a fresh nonce for each message under one key is up to the
 * caller.
 */
#include "wallet/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/aes_gcm.h"

namespace tessaron::wallet {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr int kTagLength = 16;

// OpenSSL takes ints for lengths; the wallet's inputs are tiny, but a caller
// handing in something absurd gets an error rather than a truncation.
int checked_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input too large");
  return static_cast<int>(n);
}

// OpenSSL refuses null pointers for empty inputs in places; point at a
// harmless byte instead.
const unsigned char* ptr(utils::ByteView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

// The order of the three setup calls matters: cipher first, then nonce length, then key and nonce.
// Loading the nonce before its length is set would make OpenSSL read it at the default 12 bytes.
CipherCtx new_gcm_ctx(utils::ByteView key, utils::ByteView nonce, bool encrypt) {
  if (key.size() != 32) throw std::invalid_argument("AES-256 key must be 32 bytes");
  if (nonce.empty() || nonce.size() > 128)
    throw std::invalid_argument("AES-GCM nonce must be 1 to 128 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, checked_int(nonce.size()), nullptr) !=
          1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    throw std::runtime_error("AES-GCM initialisation failed");
  return ctx;
}

}  // namespace

utils::Bytes pbkdf2_hmac_sha512(utils::ByteView password, utils::ByteView salt, unsigned iterations,
                                std::size_t length) {
  return crypto::pbkdf2_hmac_sha512(password, salt, iterations, length).bytes();
}

utils::Bytes hmac_sha512(utils::ByteView key, utils::ByteView data) {
  utils::Bytes out(64);
  unsigned int len = 0;
  // HMAC takes the key length as an int, hence the range check; the data length is a size_t and
  // needs none.
  if (HMAC(EVP_sha512(), ptr(key), checked_int(key.size()), ptr(data), data.size(), out.data(),
           &len) == nullptr ||
      len != 64)
    throw std::runtime_error("HMAC-SHA512 failed");
  return out;
}

utils::Bytes aes256gcm_encrypt(utils::ByteView key, utils::ByteView nonce,
                               utils::ByteView plaintext) {
  CipherCtx ctx = new_gcm_ctx(key, nonce, true);
  // GCM does not pad, so ciphertext is as long as plaintext: 5 bytes in give 5 + 16 = 21 bytes
  // out. Empty plaintext skips the update and yields the tag alone.
  utils::Bytes out(plaintext.size() + kTagLength);
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          checked_int(plaintext.size())) != 1)
      throw std::runtime_error("AES-GCM encryption failed");
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
    throw std::runtime_error("AES-GCM encryption failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + total) != 1)
    throw std::runtime_error("AES-GCM tag failed");
  out.resize(static_cast<std::size_t>(total) + kTagLength);
  return out;
}

utils::Bytes aes256gcm_decrypt(utils::ByteView key, utils::ByteView nonce,
                               utils::ByteView ciphertext_and_tag) {
  // Input shorter than a tag gets the same error as a failed tag. The check also keeps the
  // subtraction for body from wrapping around.
  if (ciphertext_and_tag.size() < static_cast<std::size_t>(kTagLength))
    throw AuthenticationError("Decryption failed: wrong password or damaged key file");
  CipherCtx ctx = new_gcm_ctx(key, nonce, false);
  const std::size_t body = ciphertext_and_tag.size() - kTagLength;
  // Until final succeeds this holds unverified plaintext, which must not leave the function.
  utils::Bytes out(body);
  int len = 0;
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(),
                          checked_int(body)) != 1)
      throw std::runtime_error("AES-GCM decryption failed");
    total = len;
  }
  // The tag buffer is only read by OpenSSL despite the non-const parameter.
  unsigned char tag[kTagLength];
  std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(body),
            ciphertext_and_tag.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1)
    throw std::runtime_error("AES-GCM tag failed");
  unsigned char scratch[16];
  // Final compares the tag set above with the computed one. With an empty body the vector may have
  // no storage to point at, so scratch stands in as the output address.
  if (EVP_DecryptFinal_ex(ctx.get(), body > 0 ? out.data() + total : scratch, &len) != 1) {
    secure_wipe(out);
    throw AuthenticationError("Decryption failed: wrong password or damaged key file");
  }
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

utils::Bytes secure_random(std::size_t n) { return crypto::openssl_random_bytes(n); }

}  // namespace tessaron::wallet
