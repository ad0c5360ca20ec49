#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/keys.h"

namespace tessaron::test_support {

// The key whose 32-byte private key is `seed` repeated.
crypto::KeyPair key_from_seed(std::uint8_t seed);
// KeyPair::from_seed of the text's bytes (texts shorter than 32 bytes are
// hashed first).
crypto::KeyPair key_from_text(std::string_view seed);

}  // namespace tessaron::test_support
