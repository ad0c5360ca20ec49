#pragma once
// The keyed address hash lives with the address type.

#include "crypto/address_hash.h"

namespace tessaron::ai {

using crypto::KeyedAddressHash;

// The same for transaction hashes that outsiders offer: a peer could grind digests by varying
// a field, so the unkeyed digest prefix will not do.
struct KeyedDigestHash {
  std::size_t operator()(const crypto::Hash& d) const noexcept {
    const auto& k = crypto::detail::address_hash_key();
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t z = 0;
    std::memcpy(&x, d.data(), 8);
    std::memcpy(&y, d.data() + 8, 8);
    std::memcpy(&z, d.data() + 56, 8);
    const std::uint64_t h = crypto::detail::fold_multiply(x ^ k[0], y ^ k[1]);
    return static_cast<std::size_t>(
        crypto::detail::fold_multiply(h ^ z ^ k[2], 0x9E3779B97F4A7C15ULL ^ k[0]));
  }
};

}  // namespace tessaron::ai
