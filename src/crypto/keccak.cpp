/*
 * Implements the Keccak-f[1600] permutation, a byte-oriented sponge over it, and one-shot SHAKE,
 * SHA-3 and Keccak-256 functions built on the sponge. Input bytes are XORed little-endian into the
 * first rate_ bytes of the state, which is permuted whenever that part fills. The first squeeze
 * adds the padding, and output is then read from the same bytes. pos_ is the offset of the next
 * byte within the rate in both phases, and squeezing_ tells the phases apart.
 */
#include "crypto/keccak.h"

#include <stdexcept>

#include <openssl/crypto.h>

namespace tessaron::crypto {
namespace {

// Round constants from the rc(t) LFSR (x^8 + x^6 + x^5 + x^4 + 1); bit
// 2^j - 1 of round i is rc(j + 7i).
constexpr bool rc_bit(unsigned t) {
  // rc(0) is 1. For t = 1 to 7 the single bit only moves up, giving 0; at t = 8 r becomes 0x100,
  // reduces to 0x71 and gives 1 again.
  t %= 255;
  unsigned r = 1;
  for (unsigned i = 0; i < t; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}

constexpr std::array<std::uint64_t, 24> make_round_constants() {
  std::array<std::uint64_t, 24> rc{};
  for (unsigned round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    for (unsigned j = 0; j < 7; ++j) {
      if (rc_bit(j + 7 * round)) c |= std::uint64_t{1} << ((1u << j) - 1);
    }
    rc[round] = c;
  }
  return rc;
}

// Rotation offsets: walk (x, y) -> (y, 2x + 3y) from (1, 0).
constexpr std::array<unsigned, 25> make_rho_offsets() {
  std::array<unsigned, 25> off{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    // The first steps set lane 1 to 1 and lane 10 to 3. The walk does not visit lane 0, whose
    // offset stays 0.
    off[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return off;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRho = make_rho_offsets();
static_assert(kRoundConstants[0] == 0x0000000000000001ULL);
static_assert(kRoundConstants[1] == 0x0000000000008082ULL);
static_assert(kRoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRho[1] == 1 && kRho[2] == 62 && kRho[24] == 14);

// Masking the right shift keeps n = 0, used for lane 0, from shifting by 64, which is undefined;
// both halves are then v.
inline std::uint64_t rotl(std::uint64_t v, unsigned n) { return (v << n) | (v >> ((64 - n) & 63)); }

}  // namespace

// Every loop below has constant bounds; unrolled, the index arithmetic folds
// away and the state stays in registers.
void keccak_f1600(KeccakState& state) {
  std::uint64_t a[25];
  for (unsigned i = 0; i < 25; ++i) a[i] = state[i];
  for (unsigned round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) {
      // x + 4 stands for x - 1 modulo 5 without unsigned underflow. The parities in c are complete
      // before any lane changes.
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (unsigned y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y])
    std::uint64_t b[25];
#pragma GCC unroll 25
    for (unsigned i = 0; i < 25; ++i) {
      const unsigned x = i % 5, y = i / 5;
      // Lanes change places, so writing in place would destroy lanes not yet read. Lane 1 (x = 1,
      // y = 0) is rotated by 1 and lands in lane 10.
      b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[i], kRho[i]);
    }
    // chi
#pragma GCC unroll 5
    for (unsigned y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (unsigned x = 0; x < 5; ++x) {
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
  for (unsigned i = 0; i < 25; ++i) state[i] = a[i];
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, std::uint8_t domain)
    : rate_(rate_bytes), domain_(domain) {
  // The state has 200 bytes, so a rate of 200 would leave no capacity.
  if (rate_bytes == 0 || rate_bytes >= 200) throw std::invalid_argument("invalid Keccak rate");
}

// The state may hold key material (SHAKE over secret seeds).
KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

void KeccakSponge::reset() {
  OPENSSL_cleanse(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(utils::ByteView data) {
  if (squeezing_) throw std::logic_error("sponge already squeezed");
  std::size_t i = 0;
  while (i < data.size()) {
    // Whole blocks can be XORed only from a block boundary. With rate 136 and pos_ 130, six bytes
    // go in singly, pos_ wraps to 0, and the fast path takes over.
    if (pos_ == 0) {
      // Whole blocks, lane by lane.
      while (data.size() - i >= rate_) {
        std::size_t lanes = rate_ / 8;
        for (std::size_t l = 0; l < lanes; ++l) {
          std::uint64_t v = 0;
          for (unsigned k = 0; k < 8; ++k) v |= std::uint64_t{data[i + 8 * l + k]} << (8 * k);
          state_[l] ^= v;
        }
        for (std::size_t k = lanes * 8; k < rate_; ++k) {
          state_[k / 8] ^= std::uint64_t{data[i + k]} << (8 * (k % 8));
        }
        keccak_f1600(state_);
        i += rate_;
      }
      if (i == data.size()) break;
    }
    state_[pos_ / 8] ^= std::uint64_t{data[i]} << (8 * (pos_ % 8));
    ++i;
    // Permuting as soon as the block is full keeps pos_ below rate_, so finish has room for the
    // domain byte.
    if (++pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish() {
  // With only one byte left in the block, both padding bytes fall on it and merge: 0x06 and 0x80
  // become 0x86.
  state_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  std::size_t i = 0;
  while (i < out.size()) {
    // The next block is made only when more output is wanted, so several short squeezes return the
    // same bytes as one long squeeze.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && rate_ - pos_ >= 8 && out.size() - i >= 8) {
      // A whole lane at once.
      const std::uint64_t lane = state_[pos_ / 8];
      for (unsigned k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(lane >> (8 * k));
      i += 8;
      pos_ += 8;
      continue;
    }
    out[i++] = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

utils::Bytes KeccakSponge::squeeze(std::size_t n) {
  utils::Bytes out(n);
  squeeze(std::span<std::uint8_t>(out));
  return out;
}

namespace {
utils::Bytes one_shot(std::size_t rate, std::uint8_t domain, utils::ByteView data,
                      std::size_t out_len) {
  KeccakSponge s(rate, domain);
  s.absorb(data);
  return s.squeeze(out_len);
}
}  // namespace

utils::Bytes shake128(utils::ByteView data, std::size_t out_len) {
  return one_shot(168, 0x1F, data, out_len);
}
utils::Bytes shake256(utils::ByteView data, std::size_t out_len) {
  return one_shot(136, 0x1F, data, out_len);
}
// This and sha3_256 share a rate and differ only in the domain byte, which is enough to make their
// digests differ.
utils::Bytes keccak256(utils::ByteView data) { return one_shot(136, 0x01, data, 32); }
utils::Bytes sha3_256(utils::ByteView data) { return one_shot(136, 0x06, data, 32); }
utils::Bytes sha3_512(utils::ByteView data) { return one_shot(72, 0x06, data, 64); }

}  // namespace tessaron::crypto
