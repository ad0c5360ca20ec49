#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/bytes.h"

namespace tessaron::crypto {

using KeccakState = std::array<std::uint64_t, 25>;

// The Keccak-f[1600] permutation, 24 rounds, lanes indexed x + 5*y.
void keccak_f1600(KeccakState& state);

// A Keccak sponge with byte-granular absorbing and squeezing. Absorb any
// number of times, then squeeze any number of times; the padding is applied
// on the first squeeze. Absorbing after squeezing throws std::logic_error.
class KeccakSponge {
 public:
  // rate_bytes in 1..199; domain is the first padding byte (suffix bits plus
  // the first pad bit: 0x1F SHAKE, 0x06 SHA-3, 0x01 original Keccak).
  KeccakSponge(std::size_t rate_bytes, std::uint8_t domain);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(utils::ByteView data);
  void squeeze(std::span<std::uint8_t> out);
  utils::Bytes squeeze(std::size_t n);
  // Back to the empty state with the same rate and domain.
  void reset();

  std::size_t rate() const { return rate_; }

 private:
  void finish();

  KeccakState state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

utils::Bytes shake128(utils::ByteView data, std::size_t out_len);
utils::Bytes shake256(utils::ByteView data, std::size_t out_len);
// Original Keccak-256 (0x01 padding), as used for account-style hashes.
utils::Bytes keccak256(utils::ByteView data);
utils::Bytes sha3_256(utils::ByteView data);
utils::Bytes sha3_512(utils::ByteView data);

}  // namespace tessaron::crypto
