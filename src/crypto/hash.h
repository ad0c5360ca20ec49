#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/keccak.h"  // keccak256 belongs with the other hashes
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::crypto {

using utils::Bytes;
using utils::ByteView;

inline constexpr std::size_t kSha512Size = 64;
inline constexpr std::size_t kSha256Size = 32;

// SHA-512, the ledger's main hash (64 bytes).
Bytes sha512(ByteView data);
// Lower-case hex of sha512 (128 characters).
std::string sha512_hex(ByteView data);
// Writes the 64-byte digest into out without allocating.
void sha512_into(ByteView data, std::span<std::uint8_t, kSha512Size> out);
Bytes sha256(ByteView data);
// sha512(sha512(data)).
Bytes double_hash(ByteView data);
// sha512(left || right).
Bytes hash_pair(ByteView left, ByteView right);
// Root over the items themselves (not pre-hashed); 64 zero bytes when empty,
// sha512(item) for a single item, odd levels repeat their last node.
Bytes merkle_root(const std::vector<Bytes>& items);
// Unkeyed BLAKE2b with the digest length set in the parameter block.
Bytes blake2b_160(ByteView data);
Bytes blake2b_256(ByteView data);
// blake2b_160 into out without allocating.
void blake2b_160_into(ByteView data, std::span<std::uint8_t, 20> out);
// keccak256 (original Keccak, 0x01 padding) comes from crypto/keccak.h.
// First 32 bytes (all when shorter) as a big-endian unsigned integer.
utils::BigInt hash_to_int(ByteView data);
// sha512(data || nonce as 8 bytes big-endian).
Bytes target_hash(ByteView data, std::uint64_t nonce);
// Same, for a nonce held as a big integer; throws std::invalid_argument when
// it lies outside 0..2^64-1.
Bytes target_hash(ByteView data, const utils::BigInt& nonce);

// Incremental SHA-512 for hot paths that hash pieces without joining them.
class Sha512 {
 public:
  Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  Sha512(Sha512&&) noexcept = default;
  Sha512& operator=(Sha512&&) noexcept = default;
  ~Sha512() = default;

  Sha512& update(ByteView data);
  Sha512& update(std::string_view text) { return update(utils::as_view(text)); }
  // Returns the digest and resets the object for a new message.
  Bytes final();
  void final_into(std::span<std::uint8_t, kSha512Size> out);
  void reset();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace tessaron::crypto
