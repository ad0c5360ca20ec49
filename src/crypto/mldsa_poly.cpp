/*
 * Supplies the arithmetic under ML-DSA-44: reduction modulo q, the number-theoretic transform,
 * rounding and hints, sampling from SHAKE streams, and bit packing. Samplers and bit_unpack
 * deliver coefficients in [0, q), the range the transforms and rounding helpers expect as input.
 * ntt and inv_ntt work in place and share one compile-time table of roots, which they walk in
 * opposite directions. Signed values appear just at the edges, as the low parts from rounding and
 * the centred values inside bit_pack.
 */
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mldsa_internal.h"

namespace tessaron::crypto::mldsa44::detail {
namespace {

// Square-and-multiply. Factors stay below q < 2^23, so each product fits easily in 64 bits.
constexpr std::int64_t pow_mod(std::int64_t base, unsigned e) {
  std::int64_t r = 1;
  base %= Q;
  while (e) {
    if (e & 1) r = r * base % Q;
    base = base * base % Q;
    e >>= 1;
  }
  return r;
}

// Reverses the low eight bits: 1 becomes 128 and 2 becomes 64, so kZetaTable[1] is 1753^128.
constexpr unsigned bitrev8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
  return r;
}

constexpr std::array<std::int32_t, N> make_zetas() {
  std::array<std::int32_t, N> z{};
  for (unsigned k = 0; k < N; ++k) z[k] = static_cast<std::int32_t>(pow_mod(1753, bitrev8(k)));
  return z;
}

constexpr std::array<std::int32_t, N> kZetaTable = make_zetas();
static_assert(kZetaTable[1] == 4808194 && kZetaTable[2] == 3765607);
static_assert(pow_mod(1753, 256) == Q - 1);  // a primitive 512th root of unity

// Undoes the factor 256 that the eight unscaled layers of inv_ntt leave behind.
constexpr std::int32_t kInvN = 8347681;  // 256^-1 mod q
static_assert(static_cast<std::int64_t>(kInvN) * 256 % Q == 1);

// All-ones when x is negative, else zero (arithmetic shift).
inline std::int32_t neg_mask(std::int32_t x) { return x >> 31; }

// Reads bytes from a sponge a block at a time; the stream is the same as
// squeezing byte by byte.
template <typename Sponge, std::size_t kBlock>
class BlockReader {
 public:
  explicit BlockReader(Sponge& s) : s_(s) {}
  ~BlockReader() { std::memset(buf_.data(), 0, buf_.size()); }
  std::uint8_t next() {
    if (pos_ == kBlock) {
      s_.squeeze(std::span<std::uint8_t>(buf_));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  Sponge& s_;
  std::array<std::uint8_t, kBlock> buf_{};
  // Starting at the end of the block makes the first next() squeeze, so the sponge must have
  // absorbed its input by then.
  std::size_t pos_ = kBlock;
};

}  // namespace

const std::array<std::int32_t, N> kZetas = kZetaTable;

// The remainder takes the sign of a, so a negative one needs q added: -1 becomes q - 1.
std::int32_t reduce(std::int64_t a) {
  std::int32_t r = static_cast<std::int32_t>(a % Q);
  return r + (neg_mask(r) & Q);
}

// Maps q - 1 to -1, while (q-1)/2 itself stays positive.
std::int32_t centered(std::int32_t a) {
  // a > (q-1)/2  ->  a - q
  return a - (neg_mask((Q - 1) / 2 - a) & Q);
}

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      // Pre-increment skips entry 0; the 255 butterfly groups use entries 1 to 255.
      const std::int32_t z = kZetaTable[++m];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = mul_mod(z, w[j + len]);
        // The upper half is written first because both results need the old w[j].
        w[j + len] = sub_mod(w[j], t);
        w[j] = add_mod(w[j], t);
      }
    }
  }
}

void inv_ntt(Poly& w) {
  int m = N;
  for (int len = 1; len < N; len *= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      // Takes the roots of ntt in reverse order and negated. Table entries are nonzero, so Q - z
      // stays within [1, q).
      const std::int32_t z = Q - kZetaTable[--m];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = w[j];
        w[j] = add_mod(t, w[j + len]);
        w[j + len] = mul_mod(z, sub_mod(t, w[j + len]));
      }
    }
  }
  for (auto& c : w) c = mul_mod(c, kInvN);
}

// Splits r into r1 * 2^13 + r0 with r0 in (-4096, 4096]. For r = 5000, low exceeds 4096 and
// becomes -3192, which gives r1 = 1.
void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  constexpr std::int32_t kHalf = 1 << (D - 1);
  std::int32_t low = r & ((1 << D) - 1);
  low -= neg_mask(kHalf - low) & (1 << D);  // low > 2^(d-1) -> low - 2^d
  r0 = low;
  r1 = (r - low) >> D;
}

// Splits r into r1 * 190464 + r0, with r1 in [0, 43]. For r = q - 1, low is 0 and diff is q - 1,
// which would give r1 = 44; the wrap turns this into r1 = 0, r0 = -1.
void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  constexpr std::int32_t kTwoGamma2 = 2 * GAMMA2;
  std::int32_t low = r % kTwoGamma2;
  low -= neg_mask(GAMMA2 - low) & kTwoGamma2;  // low > gamma2 -> low - 2 gamma2
  const std::int32_t diff = r - low;
  // diff == q - 1 wraps to r1 = 0 and r0 - 1, without a branch.
  const std::uint32_t x = static_cast<std::uint32_t>(diff ^ (Q - 1));
  // x | -x has its top bit set exactly when x is nonzero, so is_wrap is 1 for x == 0.
  const std::uint32_t is_wrap = ((x | (0u - x)) >> 31) ^ 1u;
  const std::int32_t mask = -static_cast<std::int32_t>(is_wrap);
  r1 = (diff / kTwoGamma2) & ~mask;
  r0 = low - static_cast<std::int32_t>(is_wrap);
}

std::int32_t high_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}

std::int32_t low_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r0;
}

// Gives 1 when adding z changes the high part of r, else 0. Both operands must be in [0, q).
std::int32_t make_hint(std::int32_t z, std::int32_t r) {
  const std::uint32_t x = static_cast<std::uint32_t>(high_bits(r) ^ high_bits(add_mod(r, z)));
  return static_cast<std::int32_t>((x | (0u - x)) >> 31);
}

// Public data only (verification), so plain branches are fine.
std::int32_t use_hint(std::int32_t h, std::int32_t r) {
  // m is 44, so the step is circular: r1 = 43 goes up to 0, and r1 = 0 goes down to 43.
  constexpr std::int32_t m = (Q - 1) / (2 * GAMMA2);
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (h == 1 && r0 > 0) return (r1 + 1) % m;
  if (h == 1 && r0 <= 0) return (r1 - 1 + m) % m;
  return r1;
}

// Builds a polynomial with exactly 39 coefficients of 1 or q - 1 and zeros elsewhere. The first 8
// stream bytes supply the signs, the rest the positions.
Poly sample_in_ball(utils::ByteView seed) {
  Poly c{};
  Shake256 h;
  h.absorb(seed);
  BlockReader<Shake256, Shake256::kRate> in(h);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{in.next()} << (8 * i);
  for (int i = N - TAU; i < N; ++i) {
    int j = in.next();
    while (j > i) j = in.next();
    // Moving the old c[j] to the still empty slot i before overwriting it keeps earlier entries,
    // so each round adds one nonzero coefficient.
    c[i] = c[j];
    c[j] = ((signs >> (i + TAU - N)) & 1) ? Q - 1 : 1;
  }
  return c;
}

Poly rej_ntt_poly(utils::ByteView seed) {
  Poly a{};
  Shake128 g;
  g.absorb(seed);
  BlockReader<Shake128, Shake128::kRate> in(g);
  int j = 0;
  while (j < N) {
    // Three bytes make a 23-bit candidate; values of q or more are dropped, not reduced, to keep
    // the result uniform.
    std::int32_t b0 = in.next(), b1 = in.next(), b2 = in.next() & 0x7F;
    std::int32_t z = (b2 << 16) | (b1 << 8) | b0;
    if (z < Q) a[j++] = z;
  }
  return a;
}

Poly rej_bounded_poly(utils::ByteView seed) {
  Poly a{};
  Shake256 h;
  h.absorb(seed);
  BlockReader<Shake256, Shake256::kRate> in(h);
  int j = 0;
  // Rejection on secret bytes leaks only how many were rejected, which is
  // independent of the accepted values.
  while (j < N) {
    std::int32_t z = in.next();
    std::int32_t z0 = z & 0x0F, z1 = z >> 4;
    // The 15 accepted nibbles fall evenly on -2..2. Byte 0xF7 yields 2 - 7 % 5 = 0 from its low
    // half, and its high half, 15, is rejected.
    if (z0 < 15) a[j++] = reduce(2 - z0 % 5);
    // The low nibble may have filled the last slot, hence the second bound check.
    if (z1 < 15 && j < N) a[j++] = reduce(2 - z1 % 5);
  }
  return a;
}

Matrix expand_a(utils::ByteView rho) {
  Matrix a;
  std::uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  for (int r = 0; r < K; ++r) {
    for (int s = 0; s < L; ++s) {
      // Column goes before row; swapping these bytes would transpose the matrix and break
      // agreement with other implementations.
      seed[32] = static_cast<std::uint8_t>(s);
      seed[33] = static_cast<std::uint8_t>(r);
      a[r][s] = rej_ntt_poly(seed);
    }
  }
  return a;
}

void expand_s(utils::ByteView rho_prime, PolyVecL& s1, PolyVecK& s2) {
  std::uint8_t seed[66];
  std::memcpy(seed, rho_prime.data(), 64);
  // One counter runs across both vectors, 0-3 for s1 and 4-7 for s2, so no two polynomials share a
  // seed.
  for (int r = 0; r < L + K; ++r) {
    seed[64] = static_cast<std::uint8_t>(r);
    seed[65] = 0;
    if (r < L) {
      s1[r] = rej_bounded_poly(seed);
    } else {
      s2[r - L] = rej_bounded_poly(seed);
    }
  }
  std::memset(seed, 0, sizeof(seed));
}

PolyVecL expand_mask(utils::ByteView rho_pp, std::uint16_t kappa) {
  constexpr int kBits = 18;  // 1 + bitlen(gamma1 - 1)
  PolyVecL y;
  std::uint8_t seed[66];
  std::uint8_t buf[32 * kBits];
  std::memcpy(seed, rho_pp.data(), 64);
  for (int r = 0; r < L; ++r) {
    // Uses counters kappa to kappa + 3, so a caller must advance kappa by at least L to get fresh
    // masks from the same rho_pp.
    const std::uint16_t n = static_cast<std::uint16_t>(kappa + r);
    seed[64] = static_cast<std::uint8_t>(n & 0xFF);
    seed[65] = static_cast<std::uint8_t>(n >> 8);
    Shake256 h;
    h.absorb(seed);
    h.squeeze(buf);
    bit_unpack(buf, GAMMA1, kBits, y[r]);
  }
  std::memset(seed, 0, sizeof(seed));
  std::memset(buf, 0, sizeof(buf));
  return y;
}

// Each w[i] must be below 2^bits, or its excess bits are ORed into the next coefficient. Since 256
// * bits is a multiple of 8, no bits remain at the end.
void simple_bit_pack(const Poly& w, int bits, std::uint8_t* out) {
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < N; ++i) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(w[i])) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void simple_bit_unpack(const std::uint8_t* in, int bits, Poly& w) {
  std::uint64_t acc = 0;
  int have = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (int i = 0; i < N; ++i) {
    while (have < bits) {
      acc |= std::uint64_t{*in++} << have;
      have += 8;
    }
    w[i] = static_cast<std::int32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// b - centered(w[i]) must lie in [0, 2^bits). With b = 2 and 3 bits, q - 2 is stored as 4, and
// bit_unpack turns it back into 2 - 4 = -2, that is q - 2.
void bit_pack(const Poly& w, std::int32_t b, int bits, std::uint8_t* out) {
  Poly v;
  for (int i = 0; i < N; ++i) v[i] = b - centered(w[i]);
  simple_bit_pack(v, bits, out);
}

void bit_unpack(const std::uint8_t* in, std::int32_t b, int bits, Poly& w) {
  simple_bit_unpack(in, bits, w);
  for (auto& c : w) c = reduce(static_cast<std::int64_t>(b) - c);
}

// Writes the positions of the ones, then a running total per polynomial. Ones at 3 and 7 in h[0]
// and at 5 in h[2] give 3, 7, 5, zero padding, then totals 2, 2, 3, 3. The caller must ensure that
// h holds at most OMEGA ones.
void hint_bit_pack(const PolyVecK& h, std::uint8_t* out) {
  std::memset(out, 0, OMEGA + K);
  int index = 0;
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < N; ++j) {
      if (h[i][j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    }
    out[OMEGA + i] = static_cast<std::uint8_t>(index);
  }
}

std::optional<PolyVecK> hint_bit_unpack(const std::uint8_t* in) {
  PolyVecK h{};
  int index = 0;
  for (int i = 0; i < K; ++i) {
    const int end = in[OMEGA + i];
    // Totals may not fall or pass OMEGA; this also keeps the reads below inside the position area.
    if (end < index || end > OMEGA) return std::nullopt;
    const int first = index;
    while (index < end) {
      // Positions strictly increasing within one polynomial.
      if (index > first && in[index - 1] >= in[index]) return std::nullopt;
      h[i][in[index]] = 1;
      ++index;
    }
  }
  // Requiring zero padding leaves a single valid encoding for each hint vector.
  for (int i = index; i < OMEGA; ++i) {
    if (in[i] != 0) return std::nullopt;
  }
  return h;
}

}  // namespace tessaron::crypto::mldsa44::detail
