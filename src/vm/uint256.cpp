#include "vm/uint256.h"

#include <algorithm>

namespace tessaron::vm {

namespace {
using u64 = std::uint64_t;
using u128 = unsigned __int128;

// First approximation of the reciprocal from the top nine bits of a normalised divisor.
constexpr std::array<std::uint16_t, 256> kReciprocalSeed = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint16_t>(0x7FD00u / (256u + i));
  return t;
}();
}  // namespace

// Newton steps from the table seed (11, 22, 43 bits), then one exact adjustment.
std::uint64_t reciprocal_2by1(std::uint64_t d) {
  const u64 d0 = d & 1;
  const u64 d9 = d >> 55;
  const u64 d40 = (d >> 24) + 1;
  const u64 d63 = (d >> 1) + d0;
  const u64 v0 = kReciprocalSeed[d9 - 256];
  const u64 v1 = (v0 << 11) - ((v0 * v0 * d40) >> 40) - 1;
  const u64 v2 = (v1 << 13) + ((v1 * ((1ULL << 60) - v1 * d40)) >> 47);
  const u64 e = ((v2 >> 1) & (0 - d0)) - v2 * d63;
  const u64 v3 = static_cast<u64>((static_cast<u128>(v2) * e) >> 65) + (v2 << 31);
  const u128 p = static_cast<u128>(v3) * d + d;
  return v3 - static_cast<u64>(p >> 64) - d;
}

namespace {

int significant_limbs(const u64* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

constexpr u64 hi(u128 x) { return static_cast<u64>(x >> 64); }
constexpr u64 lo(u128 x) { return static_cast<u64>(x); }
constexpr u128 join(u64 h, u64 l) { return (static_cast<u128>(h) << 64) | l; }
// x << s | y >> (64 - s) for s in 0..63, without the undefined shift by 64 at s = 0.
constexpr u64 shl_in(u64 x, u64 y, int s) { return (x << s) | ((y >> 1) >> (63 - s)); }

// Quotient and remainder of (u1:u0) by a normalised d with u1 < d, from d's reciprocal.
struct QR1 {
  u64 q, r;
};
inline QR1 udivrem_2by1(u64 u1, u64 u0, u64 d, u64 v) {
  const u128 p = static_cast<u128>(v) * u1 + join(u1, u0);
  u64 q = hi(p) + 1;
  u64 r = u0 - q * d;
  if (r > lo(p)) {
    --q;
    r += d;
  }
  if (__builtin_expect(r >= d, 0)) {
    ++q;
    r -= d;
  }
  return {q, r};
}

// The 3-by-2 reciprocal of a normalised two-limb divisor d.
u64 reciprocal_3by2(u128 d) {
  const u64 d1 = hi(d), d0 = lo(d);
  u64 v = reciprocal_2by1(d1);
  u64 p = d1 * v + d0;
  if (p < d0) {
    --v;
    if (p >= d1) {
      --v;
      p -= d1;
    }
    p -= d1;
  }
  const u128 t = static_cast<u128>(v) * d0;
  p += hi(t);
  if (p < hi(t)) {
    --v;
    if (p >= d1 && (p > d1 || lo(t) >= d0)) --v;
  }
  return v;
}

// Quotient of (u2:u1:u0) by a normalised two-limb d with (u2:u1) < d, and the remainder.
struct QR2 {
  u64 q;
  u128 r;
};
inline QR2 udivrem_3by2(u64 u2, u64 u1, u64 u0, u128 d, u64 v) {
  const u64 d1 = hi(d), d0 = lo(d);
  const u128 p = static_cast<u128>(v) * u2 + join(u2, u1);
  u64 q = hi(p);
  const u64 r1 = u1 - q * d1;
  const u128 t = static_cast<u128>(d0) * q;
  u128 r = join(r1, u0) - t - d;
  ++q;
  if (hi(r) >= lo(p)) {
    --q;
    r += d;
  }
  if (__builtin_expect(r >= d, 0)) {
    ++q;
    r -= d;
  }
  return {q, r};
}

// x[0..N) -= y[0..N) * q; returns the limb borrowed out of the top.
template <int N>
inline u64 submul(u64* x, const u64* y, u64 q) {
  u64 borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    const u128 p = static_cast<u128>(y[i]) * q + borrow;
    const u64 s = x[i] - lo(p);
    borrow = hi(p) + (x[i] < lo(p));
    x[i] = s;
  }
  return borrow;
}

// x[0..N) += y[0..N), the carry out of the top dropped.
template <int N>
inline void add_to(u64* x, const u64* y) {
  u64 carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    const u128 s = static_cast<u128>(x[i]) + y[i] + carry;
    x[i] = lo(s);
    carry = hi(s);
  }
}

// Divides u (M limbs) by v (N limbs, v[N-1] != 0, M >= N). q gets M - N + 1 limbs, r gets N
// limbs. Long division on 64-bit digits whose quotient digits come from precomputed
// reciprocals of the divisor's top limbs (Moeller and Granlund, 2011): multiplications
// instead of hardware or library division. Sizes are template arguments so that every
// loop is straight-line code.
template <int M, int N>
void udivrem_fixed(const u64* u, const u64* v, u64* q, u64* r) {
  const int s = __builtin_clzll(v[N - 1]);
  u64 un[M + 1];
  un[M] = (u[M - 1] >> 1) >> (63 - s);
#pragma GCC unroll 8
  for (int i = M - 1; i > 0; --i) un[i] = shl_in(u[i], u[i - 1], s);
  un[0] = u[0] << s;

  if constexpr (N == 1) {
    const u64 d = v[0] << s;
    const u64 rec = reciprocal_2by1(d);
    u64 rem = un[M];
#pragma GCC unroll 8
    for (int i = M - 1; i >= 0; --i) {
      const QR1 x = udivrem_2by1(rem, un[i], d, rec);
      q[i] = x.q;
      rem = x.r;
    }
    r[0] = rem >> s;
  } else {
    u64 dn[N];
#pragma GCC unroll 4
    for (int i = N - 1; i > 0; --i) dn[i] = shl_in(v[i], v[i - 1], s);
    dn[0] = v[0] << s;
    const u128 dtop = join(dn[N - 1], dn[N - 2]);
    const u64 rec = reciprocal_3by2(dtop);

    if constexpr (N == 2) {
      u128 rem = join(un[M], un[M - 1]);
#pragma GCC unroll 8
      for (int j = M - 2; j >= 0; --j) {
        const QR2 x = udivrem_3by2(hi(rem), lo(rem), un[j], dtop, rec);
        q[j] = x.q;
        rem = x.r;
      }
      r[0] = (lo(rem) >> s) | ((hi(rem) << 1) << (63 - s));
      r[1] = hi(rem) >> s;
    } else {
#pragma GCC unroll 8
      for (int j = M - N; j >= 0; --j) {
        u64* w = un + j;  // the N + 1 limbs w[0..N] being reduced
        const u64 u2 = w[N], u1 = w[N - 1], u0 = w[N - 2];
        u64 qhat;
        if (__builtin_expect(join(u2, u1) == dtop, 0)) {
          // Top limbs equal to the divisor's: the digit is exactly the largest one.
          qhat = ~0ULL;
          const u64 borrow = submul<N>(w, dn, qhat);
          w[N] -= borrow;
        } else {
          const QR2 x = udivrem_3by2(u2, u1, u0, dtop, rec);
          qhat = x.q;
          // The top two limbs of the remainder are known; subtract the rest of qhat * d.
          const u64 borrow = submul<N - 2>(w, dn, qhat);
          const u64 r0 = lo(x.r) - borrow;
          const u64 b1 = lo(x.r) < borrow;
          const u64 r1 = hi(x.r) - b1;
          const u64 b2 = hi(x.r) < b1;
          w[N - 2] = r0;
          w[N - 1] = r1;
          if (__builtin_expect(b2, 0)) {
            // The estimate was one too large; the carry out cancels the borrow.
            --qhat;
            add_to<N>(w, dn);
          }
        }
        q[j] = qhat;
      }
#pragma GCC unroll 4
      for (int i = 0; i < N - 1; ++i) r[i] = (un[i] >> s) | ((un[i + 1] << 1) << (63 - s));
      r[N - 1] = un[N - 1] >> s;
    }
  }
}

using DivFn = void (*)(const u64*, const u64*, u64*, u64*);

template <int M, int... Ns>
constexpr std::array<DivFn, 5> div_row(std::integer_sequence<int, Ns...>) {
  return {{nullptr, (Ns + 1 <= M ? &udivrem_fixed<M, (Ns + 1 <= M ? Ns + 1 : 1)> : nullptr)...}};
}
template <int... Ms>
constexpr std::array<std::array<DivFn, 5>, 9> div_table(std::integer_sequence<int, Ms...>) {
  return {{std::array<DivFn, 5>{}, div_row<Ms + 1>(std::make_integer_sequence<int, 4>())...}};
}
// kDivide[m][n] divides m limbs by n limbs.
constexpr auto kDivide = div_table(std::make_integer_sequence<int, 8>());

// Divides u (m limbs, 1..8) by v (n limbs, 1..4, v[n-1] != 0, m >= n).
inline void udivrem(const u64* u, int m, const u64* v, int n, u64* q, u64* r) {
  kDivide[m][n](u, v, q, r);
}

// The full 512-bit product, rows unrolled so that -O2 emits straight-line limb code.
inline void mul_full(const Word& a, const Word& b, u64* prod) {
  u64 carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const u128 t = static_cast<u128>(a.w[0]) * b.w[j] + carry;
    prod[j] = lo(t);
    carry = hi(t);
  }
  prod[4] = carry;
#pragma GCC unroll 3
  for (int i = 1; i < 4; ++i) {
    carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a.w[i]) * b.w[j] + prod[i + j] + carry;
      prod[i + j] = lo(t);
      carry = hi(t);
    }
    prod[i + 4] = carry;
  }
}

// Remainder of an m-limb number modulo the word n (n != 0).
Word mod_wide(const u64* u, int m, const Word& n) {
  int nl = significant_limbs(n.w, 4);
  int ml = significant_limbs(u, m);
  Word r;
  if (ml < nl) {
    for (int i = 0; i < ml; ++i) r.w[i] = u[i];
    return r;
  }
  u64 q[9];
  udivrem(u, ml, n.w, nl, q, r.w);
  return r;
}

}  // namespace

Uint256 Uint256::from_be(utils::ByteView in) {
  std::uint8_t buf[32] = {0};
  if (in.size() >= 32) {
    std::memcpy(buf, in.data() + in.size() - 32, 32);
  } else if (!in.empty()) {
    std::memcpy(buf + 32 - in.size(), in.data(), in.size());
  }
  return from_be32(buf);
}

BigInt Uint256::to_bigint() const {
  BigInt r = 0;
  for (int i = 3; i >= 0; --i) {
    r <<= 64;
    r += w[i];
  }
  return r;
}

Uint256 Uint256::from_bigint(const BigInt& x) {
  static const BigInt kCeil = BigInt(1) << 256;
  BigInt v = x % kCeil;
  if (v < 0) v += kCeil;
  Uint256 r;
  for (int i = 0; i < 4; ++i) {
    r.w[i] = static_cast<std::uint64_t>(v & 0xFFFFFFFFFFFFFFFFULL);
    v >>= 64;
  }
  return r;
}

std::string Uint256::to_decimal() const {
  if (is_zero()) return "0";
  std::string s;
  Word v = *this;
  const Word ten19(10000000000000000000ULL);
  while (!v.is_zero()) {
    DivResult d = divmod(v, ten19);
    std::uint64_t chunk = d.rem.w[0];
    v = d.quot;
    for (int i = 0; i < 19; ++i) {
      s.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
      if (v.is_zero() && chunk == 0) break;
    }
  }
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  std::reverse(s.begin(), s.end());
  return s;
}

std::string Uint256::to_hex() const {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  bool started = false;
  for (int i = 63; i >= 0; --i) {
    unsigned nib = (w[i / 16] >> (4 * (i % 16))) & 0xf;
    if (nib || started) {
      s.push_back(kHex[nib]);
      started = true;
    }
  }
  return "0x" + (started ? s : std::string("0"));
}

DivResult divmod(const Word& a, const Word& b) {
  DivResult res;
  if (b.fits64() && a.fits64()) {
    res.quot = Word(a.w[0] / b.w[0]);
    res.rem = Word(a.w[0] % b.w[0]);
    return res;
  }
  if (a < b) {
    res.rem = a;
    return res;
  }
  int m = significant_limbs(a.w, 4);
  int n = significant_limbs(b.w, 4);
  udivrem(a.w, m, b.w, n, res.quot.w, res.rem.w);
  return res;
}

Word addmod(const Word& a, const Word& b, const Word& n) {
  u64 sum[5];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a.w[i]) + b.w[i];
    sum[i] = static_cast<u64>(c);
    c >>= 64;
  }
  sum[4] = static_cast<u64>(c);
  if (sum[4] == 0) {
    Word s(sum[0], sum[1], sum[2], sum[3]);
    if (s < n) return s;
    return divmod(s, n).rem;
  }
  return mod_wide(sum, 5, n);
}

Word mulmod(const Word& a, const Word& b, const Word& n) {
  u64 prod[8];
  mul_full(a, b, prod);
  return mod_wide(prod, 8, n);
}

Word exp(Word base, const Word& exponent) {
  Word result(1);
  unsigned bits = exponent.bit_length();
  for (unsigned i = 0; i < bits; ++i) {
    if (exponent.bit(i)) result = result * base;
    if (i + 1 < bits) base = base * base;
  }
  return result;
}

Word signextend(const Word& b, const Word& x) {
  if (!b.fits64() || b.w[0] >= 31) return x;
  unsigned t = 8 * static_cast<unsigned>(b.w[0]) + 7;
  Word mask = (Word(1) << (t + 1)) - Word(1);  // bits 0..t
  if (x.bit(t)) return x | ~mask;
  return x & mask;
}

Word sar(const Word& shift, const Word& value) {
  bool neg = value.is_negative();
  unsigned s = shift_count(shift);
  if (s >= 256) return neg ? Word::max() : Word();
  Word r = value >> s;
  if (neg && s > 0) r = r | ~(Word::max() >> s);
  return r;
}

}  // namespace tessaron::vm
