#pragma once

// Randomness comes in through this port so that identifiers and secrets made
// from it are reproducible in tests.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tessaron::crypto {

// Fills the span with bytes from a secure random source.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// OpenSSL's RAND_bytes; throws std::runtime_error when it fails.
void secure_random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID from 16 random bytes, in its 36-character lower-case text
// form ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string uuid4(const RandomSource& random = secure_random_bytes);

}  // namespace tessaron::crypto
