// Unsigned 256-bit words on four 64-bit limbs (least significant limb first).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::vm {

using utils::BigInt;

struct Uint256 {
  std::uint64_t w[4];  // w[0] least significant

  constexpr Uint256() : w{0, 0, 0, 0} {}
  constexpr Uint256(std::uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: implicit from small values
  constexpr Uint256(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3)
      : w{w0, w1, w2, w3} {}

  static constexpr Uint256 max() { return Uint256(~0ULL, ~0ULL, ~0ULL, ~0ULL); }

  constexpr bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // True when the value fits in 64 bits.
  constexpr bool fits64() const { return (w[1] | w[2] | w[3]) == 0; }
  constexpr std::uint64_t low64() const { return w[0]; }
  constexpr bool is_negative() const { return (w[3] >> 63) != 0; }

  friend constexpr bool operator==(const Uint256& a, const Uint256& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
  friend constexpr bool operator!=(const Uint256& a, const Uint256& b) { return !(a == b); }
  friend constexpr bool operator<(const Uint256& a, const Uint256& b) {
    if (a.w[3] != b.w[3]) return a.w[3] < b.w[3];
    if (a.w[2] != b.w[2]) return a.w[2] < b.w[2];
    if (a.w[1] != b.w[1]) return a.w[1] < b.w[1];
    return a.w[0] < b.w[0];
  }
  friend constexpr bool operator>(const Uint256& a, const Uint256& b) { return b < a; }
  friend constexpr bool operator<=(const Uint256& a, const Uint256& b) { return !(b < a); }
  friend constexpr bool operator>=(const Uint256& a, const Uint256& b) { return !(a < b); }

  // One add-with-carry (subtract-with-borrow) chain, and the truncated schoolbook product
  // in six full and four low multiplications. On x86-64 these are written out as
  // instructions: GCC compiles carries through unsigned __int128 or the carry intrinsics
  // into several times as many, and spills them inside the dispatch loop.
  friend inline Uint256 operator+(const Uint256& a, const Uint256& b) {
#if defined(__x86_64__)
    std::uint64_t r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3];
    asm("addq %4, %0\n\tadcq %5, %1\n\tadcq %6, %2\n\tadcq %7, %3"
        : "+&r"(r0), "+&r"(r1), "+&r"(r2), "+&r"(r3)
        : "rm"(b.w[0]), "rm"(b.w[1]), "rm"(b.w[2]), "rm"(b.w[3])
        : "cc");
    return Uint256(r0, r1, r2, r3);
#else
    using u128 = unsigned __int128;
    u128 t = static_cast<u128>(a.w[0]) + b.w[0];
    const std::uint64_t r0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(a.w[1]) + b.w[1] + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t r1 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(a.w[2]) + b.w[2] + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t r2 = static_cast<std::uint64_t>(t);
    const std::uint64_t r3 = a.w[3] + b.w[3] + static_cast<std::uint64_t>(t >> 64);
    return Uint256(r0, r1, r2, r3);
#endif
  }
  friend inline Uint256 operator-(const Uint256& a, const Uint256& b) {
#if defined(__x86_64__)
    std::uint64_t r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3];
    asm("subq %4, %0\n\tsbbq %5, %1\n\tsbbq %6, %2\n\tsbbq %7, %3"
        : "+&r"(r0), "+&r"(r1), "+&r"(r2), "+&r"(r3)
        : "rm"(b.w[0]), "rm"(b.w[1]), "rm"(b.w[2]), "rm"(b.w[3])
        : "cc");
    return Uint256(r0, r1, r2, r3);
#else
    using u128 = unsigned __int128;
    u128 t = static_cast<u128>(a.w[0]) - b.w[0];
    const std::uint64_t r0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(a.w[1]) - b.w[1] - static_cast<std::uint64_t>(t >> 127);
    const std::uint64_t r1 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(a.w[2]) - b.w[2] - static_cast<std::uint64_t>(t >> 127);
    const std::uint64_t r2 = static_cast<std::uint64_t>(t);
    const std::uint64_t r3 = a.w[3] - b.w[3] - static_cast<std::uint64_t>(t >> 127);
    return Uint256(r0, r1, r2, r3);
#endif
  }
  friend inline Uint256 operator*(const Uint256& a, const Uint256& b) {
#if defined(__x86_64__)
    // Row i adds a[i] * b[0..3-i] into r[i..3]; rdx:rax holds each full product.
    std::uint64_t r0, r1, r2, r3;
    asm("movq %[a0], %%rax\n\t"
        "mulq %[b0]\n\t"
        "movq %%rax, %[r0]\n\t"
        "movq %%rdx, %[r1]\n\t"
        "movq %[a0], %%rax\n\t"
        "mulq %[b1]\n\t"
        "addq %%rax, %[r1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r2]\n\t"
        "movq %[a0], %%rax\n\t"
        "mulq %[b2]\n\t"
        "addq %%rax, %[r2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r3]\n\t"
        "movq %[a0], %%rax\n\t"
        "imulq %[b3], %%rax\n\t"
        "addq %%rax, %[r3]\n\t"
        "movq %[a1], %%rax\n\t"
        "mulq %[b0]\n\t"
        "addq %%rax, %[r1]\n\t"
        "adcq %%rdx, %[r2]\n\t"
        "adcq $0, %[r3]\n\t"
        "movq %[a1], %%rax\n\t"
        "mulq %[b1]\n\t"
        "addq %%rax, %[r2]\n\t"
        "adcq %%rdx, %[r3]\n\t"
        "movq %[a1], %%rax\n\t"
        "imulq %[b2], %%rax\n\t"
        "addq %%rax, %[r3]\n\t"
        "movq %[a2], %%rax\n\t"
        "mulq %[b0]\n\t"
        "addq %%rax, %[r2]\n\t"
        "adcq %%rdx, %[r3]\n\t"
        "movq %[a2], %%rax\n\t"
        "imulq %[b1], %%rax\n\t"
        "addq %%rax, %[r3]\n\t"
        "movq %[a3], %%rax\n\t"
        "imulq %[b0], %%rax\n\t"
        "addq %%rax, %[r3]"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3)
        : [a0] "rm"(a.w[0]), [a1] "rm"(a.w[1]), [a2] "rm"(a.w[2]), [a3] "rm"(a.w[3]),
          [b0] "rm"(b.w[0]), [b1] "rm"(b.w[1]), [b2] "rm"(b.w[2]), [b3] "rm"(b.w[3])
        : "rax", "rdx", "cc");
    return Uint256(r0, r1, r2, r3);
#else
    // Schoolbook product truncated to the low four limbs, fully unrolled.
    using u128 = unsigned __int128;
    u128 t;
    std::uint64_t r0, r1, r2, r3, c;
    t = static_cast<u128>(a.w[0]) * b.w[0];
    r0 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    t = static_cast<u128>(a.w[0]) * b.w[1] + c;
    r1 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    t = static_cast<u128>(a.w[0]) * b.w[2] + c;
    r2 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    r3 = a.w[0] * b.w[3] + c;
    t = static_cast<u128>(a.w[1]) * b.w[0] + r1;
    r1 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    t = static_cast<u128>(a.w[1]) * b.w[1] + r2 + c;
    r2 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    r3 += a.w[1] * b.w[2] + c;
    t = static_cast<u128>(a.w[2]) * b.w[0] + r2;
    r2 = static_cast<std::uint64_t>(t);
    c = static_cast<std::uint64_t>(t >> 64);
    r3 += a.w[2] * b.w[1] + c;
    r3 += a.w[3] * b.w[0];
    return Uint256(r0, r1, r2, r3);
#endif
  }
  friend constexpr Uint256 operator&(const Uint256& a, const Uint256& b) {
    return Uint256(a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]);
  }
  friend constexpr Uint256 operator|(const Uint256& a, const Uint256& b) {
    return Uint256(a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]);
  }
  friend constexpr Uint256 operator^(const Uint256& a, const Uint256& b) {
    return Uint256(a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]);
  }
  friend constexpr Uint256 operator~(const Uint256& a) {
    return Uint256(~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]);
  }
  // Shifts by 0..255 bits; larger counts give 0.
  friend inline Uint256 operator<<(const Uint256& a, unsigned s) {
    if (s >= 256) return Uint256();
    Uint256 r;
    unsigned limbs = s / 64, bits = s % 64;
    for (int i = 3; i >= 0; --i) {
      int src = i - static_cast<int>(limbs);
      if (src < 0) continue;
      std::uint64_t v = a.w[src] << bits;
      if (bits && src > 0) v |= a.w[src - 1] >> (64 - bits);
      r.w[i] = v;
    }
    return r;
  }
  friend inline Uint256 operator>>(const Uint256& a, unsigned s) {
    if (s >= 256) return Uint256();
    Uint256 r;
    unsigned limbs = s / 64, bits = s % 64;
    for (int i = 0; i < 4; ++i) {
      unsigned src = i + limbs;
      if (src > 3) break;
      std::uint64_t v = a.w[src] >> bits;
      if (bits && src < 3) v |= a.w[src + 1] << (64 - bits);
      r.w[i] = v;
    }
    return r;
  }

  // Number of significant bits (0 for zero).
  inline unsigned bit_length() const {
    for (int i = 3; i >= 0; --i)
      if (w[i]) return static_cast<unsigned>(i * 64 + 64 - __builtin_clzll(w[i]));
    return 0;
  }
  inline bool bit(unsigned i) const { return (w[i / 64] >> (i % 64)) & 1; }

  // Big-endian 32 bytes.
  inline void to_be(std::uint8_t* out) const {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      std::uint64_t v = __builtin_bswap64(w[3 - i]);
      std::memcpy(out + 8 * i, &v, 8);
    }
  }
  inline std::array<std::uint8_t, 32> to_bytes32() const {
    std::array<std::uint8_t, 32> b;
    to_be(b.data());
    return b;
  }
  inline utils::Bytes to_bytes() const {
    utils::Bytes b(32);
    to_be(b.data());
    return b;
  }
  static inline Uint256 from_be32(const std::uint8_t* in) {
    Uint256 r;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      std::uint64_t v;
      std::memcpy(&v, in + 8 * i, 8);
      r.w[3 - i] = __builtin_bswap64(v);
    }
    return r;
  }
  // Reads up to 32 bytes big-endian (right-aligned); longer input keeps the last 32 bytes.
  static Uint256 from_be(utils::ByteView in);

  BigInt to_bigint() const;
  // Low 256 bits of x; a negative x lands as its two's complement.
  static Uint256 from_bigint(const BigInt& x);
  std::string to_decimal() const;
  // "0x" and lower-case hex without leading zeros ("0x0" for zero).
  std::string to_hex() const;
};

using Word = Uint256;

// floor((2^128 - 1) / d) - 2^64 for a normalised d (top bit set): the reciprocal that turns
// division by d into multiplications.
std::uint64_t reciprocal_2by1(std::uint64_t d);

struct DivResult {
  Word quot, rem;
};
// Unsigned division; the divisor must not be zero.
DivResult divmod(const Word& a, const Word& b);
// (a + b) mod n and (a * b) mod n on the exact sum and product; n must not be zero.
Word addmod(const Word& a, const Word& b, const Word& n);
Word mulmod(const Word& a, const Word& b, const Word& n);
Word exp(Word base, const Word& exponent);
Word signextend(const Word& b, const Word& x);
Word sar(const Word& shift, const Word& value);
inline bool slt(const Word& a, const Word& b) {
  bool an = a.is_negative(), bn = b.is_negative();
  if (an != bn) return an;
  return a < b;
}
inline Word byte_of(const Word& i, const Word& x) {
  if (!i.fits64() || i.w[0] >= 32) return Word();
  unsigned idx = 31 - static_cast<unsigned>(i.w[0]);  // little-endian byte index
  return Word((x.w[idx / 8] >> (8 * (idx % 8))) & 0xff);
}
// Shift count from a word: values of 256 or more saturate to 256.
inline unsigned shift_count(const Word& s) {
  return (s.fits64() && s.w[0] < 256) ? static_cast<unsigned>(s.w[0]) : 256u;
}

struct WordHash {
  std::size_t operator()(const Word& k) const noexcept {
    std::uint64_t h = k.w[0] * 0x9E3779B97F4A7C15ULL;
    h ^= (k.w[1] + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    h ^= (k.w[2] + (h << 6) + (h >> 2)) * 0x165667B19E3779F9ULL;
    h ^= (k.w[3] + (h << 6) + (h >> 2)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

}  // namespace tessaron::vm
