/*
 * Makes repeatable key pairs for tests, from one repeated byte or from a text.
 */
#include "support/keys.h"

#include "utils/bytes.h"

namespace tessaron::test_support {

crypto::KeyPair key_from_seed(std::uint8_t seed) {
  return crypto::KeyPair::from_bytes(utils::Bytes(32, seed));
}

crypto::KeyPair key_from_text(std::string_view seed) {
  return crypto::KeyPair::from_seed(utils::as_view(seed));
}

}  // namespace tessaron::test_support
