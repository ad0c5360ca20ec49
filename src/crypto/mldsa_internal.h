#pragma once

// Building blocks of ML-DSA-44, exposed for the unit tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/bytes.h"

namespace tessaron::crypto::mldsa44::detail {

inline constexpr std::int32_t Q = 8380417;
inline constexpr int N = 256;
inline constexpr int D = 13;
inline constexpr int TAU = 39;
inline constexpr int K = 4;
inline constexpr int L = 4;
inline constexpr std::int32_t ETA = 2;
inline constexpr std::int32_t BETA = TAU * ETA;
inline constexpr int OMEGA = 80;
inline constexpr std::int32_t GAMMA1 = 1 << 17;
inline constexpr std::int32_t GAMMA2 = (Q - 1) / 88;
inline constexpr std::size_t C_TILDE_BYTES = 32;

// Coefficients are kept in [0, q) unless a function says otherwise.
using Poly = std::array<std::int32_t, N>;
using PolyVecL = std::array<Poly, L>;
using PolyVecK = std::array<Poly, K>;
using Matrix = std::array<PolyVecL, K>;

// zeta^BitRev8(k) mod q, zeta = 1753.
extern const std::array<std::int32_t, N> kZetas;

std::int32_t reduce(std::int64_t a);  // a mod q in [0, q)

// Operands in [0, q), results in [0, q), no secret-dependent branches. The
// unsigned product lets the compiler reduce by a multiply-high.
inline std::int32_t add_mod(std::int32_t a, std::int32_t b) {
  const std::int32_t r = a + b - Q;
  return r + ((r >> 31) & Q);
}
inline std::int32_t sub_mod(std::int32_t a, std::int32_t b) {
  const std::int32_t r = a - b;
  return r + ((r >> 31) & Q);
}
inline std::int32_t mul_mod(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) *
                                   static_cast<std::uint32_t>(b) % static_cast<std::uint64_t>(Q));
}
std::int32_t centered(std::int32_t a);  // [0, q) -> (-(q-1)/2, (q-1)/2]
void ntt(Poly& w);
void inv_ntt(Poly& w);

void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0);
void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0);
std::int32_t high_bits(std::int32_t r);
std::int32_t low_bits(std::int32_t r);
std::int32_t make_hint(std::int32_t z, std::int32_t r);
std::int32_t use_hint(std::int32_t h, std::int32_t r);

Poly sample_in_ball(utils::ByteView seed);
Poly rej_ntt_poly(utils::ByteView seed);
Poly rej_bounded_poly(utils::ByteView seed);
Matrix expand_a(utils::ByteView rho);
void expand_s(utils::ByteView rho_prime, PolyVecL& s1, PolyVecK& s2);
PolyVecL expand_mask(utils::ByteView rho_pp, std::uint16_t kappa);

// w_i (in [0, 2^bits)) packed little-endian; 32 * bits bytes.
void simple_bit_pack(const Poly& w, int bits, std::uint8_t* out);
void simple_bit_unpack(const std::uint8_t* in, int bits, Poly& w);
// b - centered(w_i) packed in `bits` bits; unpacking gives b - v mod q.
void bit_pack(const Poly& w, std::int32_t b, int bits, std::uint8_t* out);
void bit_unpack(const std::uint8_t* in, std::int32_t b, int bits, Poly& w);
// omega + k bytes.
void hint_bit_pack(const PolyVecK& h, std::uint8_t* out);
// Absent for any encoding the packer cannot produce.
std::optional<PolyVecK> hint_bit_unpack(const std::uint8_t* in);

}  // namespace tessaron::crypto::mldsa44::detail
