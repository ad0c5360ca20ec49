#pragma once
// Hashing of addresses for tables that outsiders fill (senders of offered transactions, sponsors
// and wallets registered over RPC). The key is drawn once per process, so nobody can grind
// addresses into one bucket; lookups stay O(1). No walk over such a table may reach a result:
// every ordered view goes through a list or a sorted index, so the key never shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "crypto/types.h"

namespace tessaron::crypto {

namespace detail {

inline std::array<std::uint64_t, 3> draw_address_hash_key() {
  std::random_device rd;
  std::array<std::uint64_t, 3> k{};
  for (auto& v : k) v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return k;
}

// Drawn on first use, so a table built during static initialisation finds it ready.
inline const std::array<std::uint64_t, 3>& address_hash_key() {
  static const std::array<std::uint64_t, 3> key = draw_address_hash_key();
  return key;
}

// The 64x64 -> 128-bit multiply folded to 64 bits.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace detail

struct KeyedAddressHash {
  std::size_t operator()(const crypto::Address& a) const noexcept {
    static_assert(crypto::Address::size() == 20);
    const auto& k = detail::address_hash_key();
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint32_t z = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 8, 8);
    std::memcpy(&z, a.data() + 16, 4);
    const std::uint64_t h = detail::fold_multiply(x ^ k[0], y ^ k[1]);
    return static_cast<std::size_t>(
        detail::fold_multiply(h ^ z ^ k[2], 0x9E3779B97F4A7C15ULL ^ k[0]));
  }
};

// The same for transaction hashes that outsiders offer: a peer could grind digests by varying
// a field, so the unkeyed digest prefix will not do.
struct KeyedDigestHash {
  std::size_t operator()(const crypto::Hash& d) const noexcept {
    const auto& k = detail::address_hash_key();
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t z = 0;
    std::memcpy(&x, d.data(), 8);
    std::memcpy(&y, d.data() + 8, 8);
    std::memcpy(&z, d.data() + 56, 8);
    const std::uint64_t h = detail::fold_multiply(x ^ k[0], y ^ k[1]);
    return static_cast<std::size_t>(
        detail::fold_multiply(h ^ z ^ k[2], 0x9E3779B97F4A7C15ULL ^ k[0]));
  }
};

}  // namespace tessaron::crypto
