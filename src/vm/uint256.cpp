#include "vm/uint256.h"

#include <algorithm>

namespace tessaron::vm {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

int significant_limbs(const u64* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// Divides u (m limbs) by v (n limbs, v[n-1] != 0). q gets m - n + 1 limbs (when m >= n),
// r gets n limbs. Knuth's algorithm D on 64-bit digits.
void udivrem(const u64* u, int m, const u64* v, int n, u64* q, u64* r) {
  if (n == 1) {
    u128 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | u[i];
      q[i] = static_cast<u64>(cur / v[0]);
      rem = cur % v[0];
    }
    r[0] = static_cast<u64>(rem);
    return;
  }
  const int s = __builtin_clzll(v[n - 1]);
  u64 vn[8];
  u64 un[17];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;

  for (int j = m - n; j >= 0; --j) {
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    while (qhat >> 64 ||
           qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >> 64) break;
    }
    // Multiply and subtract.
    u64 borrow = 0;
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + carry;
      carry = static_cast<u64>(p >> 64);
      u64 plo = static_cast<u64>(p);
      u64 t = un[i + j] - plo;
      u64 b1 = un[i + j] < plo;
      u64 t2 = t - borrow;
      u64 b2 = t < borrow;
      un[i + j] = t2;
      borrow = b1 + b2;
    }
    u64 t = un[j + n] - carry;
    u64 b1 = un[j + n] < carry;
    u64 t2 = t - borrow;
    u64 b2 = t < borrow;
    un[j + n] = t2;
    if (b1 | b2) {
      // Add back.
      --qhat;
      u64 c = 0;
      for (int i = 0; i < n; ++i) {
        u128 sum = static_cast<u128>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<u64>(sum);
        c = static_cast<u64>(sum >> 64);
      }
      un[j + n] += c;
    }
    q[j] = static_cast<u64>(qhat);
  }
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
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
  u64 prod[8] = {0};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a.w[i]) * b.w[j] + prod[i + j];
      prod[i + j] = static_cast<u64>(carry);
      carry >>= 64;
    }
    prod[i + 4] = static_cast<u64>(carry);
  }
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
