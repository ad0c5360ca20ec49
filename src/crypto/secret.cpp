/*
 * Passes non-empty buffers to OPENSSL_cleanse; null or zero-length input does nothing.
 */
#include "crypto/secret.h"

#include <openssl/crypto.h>

namespace tessaron::crypto {

void secure_wipe(void* data, std::size_t n) noexcept {
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}

}  // namespace tessaron::crypto
