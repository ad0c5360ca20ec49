/*
 * Implements ML-DSA-44 key generation, signing and verification on packed keys and signatures.
 * keygen_internal expands one seed into the whole key pair; sign_impl tries new masks until a
 * candidate meets the norm and hint limits; verify_impl rebuilds the signer's rounded commitment
 * and compares challenge hashes. The public functions differ in the prefix and randomizer they
 * hand to these shared routines. Products are taken coefficient by coefficient in the NTT domain,
 * so operands are transformed first and results transformed back before rounding or norm checks.
 */
#include "crypto/mldsa.h"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/keccak.h"
#include "crypto/mldsa_internal.h"

namespace tessaron::crypto::mldsa44 {
namespace {

using namespace detail;
using utils::Bytes;
using utils::ByteView;

constexpr int kT1Bits = 10;  // bitlen(q - 1) - d
constexpr int kEtaBits = 3;  // bitlen(2 eta)
constexpr int kZBits = 18;   // 1 + bitlen(gamma1 - 1)
constexpr int kW1Bits = 6;   // bitlen((q - 1) / (2 gamma2) - 1)
// A polynomial has 256 coefficients, so b bits each take 256 * b / 8 = 32 * b bytes; 10 bits give
// 320.
constexpr std::size_t kPolyT1 = 32 * kT1Bits;
constexpr std::size_t kPolyEta = 32 * kEtaBits;
constexpr std::size_t kPolyT0 = 32 * D;
constexpr std::size_t kPolyZ = 32 * kZBits;
constexpr std::size_t kPolyW1 = 32 * kW1Bits;
static_assert(kPublicKeySize == 32 + K * kPolyT1);
static_assert(kSecretKeySize == 32 + 32 + 64 + (K + L) * kPolyEta + K * kPolyT0);
static_assert(kSignatureSize == C_TILDE_BYTES + L * kPolyZ + OMEGA + K);

// Wipes a secret intermediate when it leaves scope.
template <typename T>
class Wiper {
 public:
  // Declare the Wiper after its target, so that it is destroyed first and the reference is still
  // valid. It clears sizeof(T) bytes of the object itself, so T must be a flat array, not a
  // container with heap storage.
  explicit Wiper(T& v) : v_(v) {}
  ~Wiper() { OPENSSL_cleanse(&v_, sizeof(T)); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  T& v_;
};

template <std::size_t M>
void ntt_vec(std::array<Poly, M>& v) {
  for (auto& p : v) ntt(p);
}
template <std::size_t M>
void inv_ntt_vec(std::array<Poly, M>& v) {
  for (auto& p : v) inv_ntt(p);
}

void pointwise_acc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) {
    acc[i] = add_mod(acc[i], mul_mod(a[i], b[i]));
  }
}

Poly pointwise(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < N; ++i) r[i] = mul_mod(a[i], b[i]);
  return r;
}

// A_hat * v_hat, all in the NTT domain.
PolyVecK mat_mul(const Matrix& a, const PolyVecL& v) {
  // pointwise_acc adds to what is already there, so the rows must start at zero.
  PolyVecK out{};
  for (int r = 0; r < K; ++r) {
    for (int s = 0; s < L; ++s) pointwise_acc(out[r], a[r][s], v[s]);
  }
  return out;
}

Poly add(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < N; ++i) r[i] = add_mod(a[i], b[i]);
  return r;
}

Poly sub(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < N; ++i) r[i] = sub_mod(a[i], b[i]);
  return r;
}

// 1 when some |centered(c)| >= bound; no early exit.
template <std::size_t M>
std::uint32_t norm_reaches(const std::array<Poly, M>& v, std::int32_t bound) {
  std::uint32_t bad = 0;
  for (const auto& p : v) {
    for (std::int32_t c : p) {
      std::int32_t x = centered(c);
      // For x = -5 the shift gives -1, the XOR gives 4, and subtracting -1 gives 5. With bound 5,
      // 5 - 1 - 5 is negative and its top bit sets bad; with bound 6 the result is 0 and bad is
      // unchanged.
      std::int32_t mag = x ^ (x >> 31);
      mag -= x >> 31;  // |x|
      bad |= static_cast<std::uint32_t>(bound - 1 - mag) >> 31;
    }
  }
  return bad;
}

void w1_encode(const PolyVecK& w1, std::uint8_t* out) {
  for (int i = 0; i < K; ++i) simple_bit_pack(w1[i], kW1Bits, out + i * kPolyW1);
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

// mu = H(tr || M', 64), M' = prefix || message.
void message_representative(ByteView tr, ByteView prefix, ByteView message, std::uint8_t* mu) {
  Shake256 h;
  h.absorb(tr);
  h.absorb(prefix);
  h.absorb(message);
  h.squeeze(std::span<std::uint8_t>(mu, 64));
}

Bytes sign_impl(ByteView sk, ByteView prefix, ByteView message, ByteView rnd) {
  if (sk.size() != kSecretKeySize) throw std::invalid_argument("invalid ML-DSA-44 secret key size");
  if (rnd.size() != kRandomizerSize)
    throw std::invalid_argument("invalid ML-DSA-44 randomizer size");

  // The secret key holds rho, the signing seed and tr, then packed s1, s2 and t0, in the order
  // keygen_internal writes them.
  const std::uint8_t* rho = sk.data();
  const std::uint8_t* key = sk.data() + 32;
  const std::uint8_t* tr = sk.data() + 64;
  const std::uint8_t* p = sk.data() + 128;

  PolyVecL s1;
  PolyVecK s2, t0;
  Wiper w_s1(s1), w_s2(s2), w_t0(t0);
  for (int i = 0; i < L; ++i, p += kPolyEta) bit_unpack(p, ETA, kEtaBits, s1[i]);
  for (int i = 0; i < K; ++i, p += kPolyEta) bit_unpack(p, ETA, kEtaBits, s2[i]);
  for (int i = 0; i < K; ++i, p += kPolyT0) bit_unpack(p, 1 << (D - 1), D, t0[i]);
  // Each attempt multiplies these by a new challenge, so they are transformed once, before the
  // loop.
  ntt_vec(s1);
  ntt_vec(s2);
  ntt_vec(t0);
  const Matrix a = expand_a(ByteView(rho, 32));

  std::uint8_t mu[64];
  message_representative(ByteView(tr, 64), prefix, message, mu);

  std::uint8_t rho_pp[64];
  Wiper w_rho(rho_pp);
  {
    // The masks depend on the key, rnd and the message, so a fixed rnd makes the signature
    // repeatable and a random one makes it vary.
    Shake256 h;
    h.absorb(ByteView(key, 32));
    h.absorb(rnd);
    h.absorb(ByteView(mu, 64));
    h.squeeze(rho_pp);
  }

  PolyVecL y, z;
  PolyVecK w, w1, cs2, ct0, r, r0, h;
  Wiper w_y(y), w_z(z), w_w(w), w_cs2(cs2), w_ct0(ct0), w_r(r), w_r0(r0);
  std::uint8_t w1_bytes[K * kPolyW1];
  std::uint8_t c_tilde[C_TILDE_BYTES];
  // ML-DSA gives each of the L mask polynomials its own counter value, so stepping by L avoids
  // reusing a mask in the next attempt.
  for (std::uint32_t kappa = 0;; kappa += L) {
    // kappa stays far below 2^16 in practice; the standard's counter is 16-bit.
    if (kappa > 0xFFFF - L) throw std::runtime_error("ML-DSA-44 signing did not terminate");
    y = expand_mask(ByteView(rho_pp, 64), static_cast<std::uint16_t>(kappa));
    // y itself is needed untransformed for z = y + c*s1. The copy is as secret as y, since y and a
    // published z together reveal c*s1.
    PolyVecL y_hat = y;
    ntt_vec(y_hat);
    w = mat_mul(a, y_hat);
    OPENSSL_cleanse(&y_hat, sizeof(y_hat));
    inv_ntt_vec(w);
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < N; ++j) w1[i][j] = high_bits(w[i][j]);
    }
    w1_encode(w1, w1_bytes);
    {
      Shake256 hc;
      hc.absorb(ByteView(mu, 64));
      hc.absorb(w1_bytes);
      hc.squeeze(c_tilde);
    }
    Poly c_hat = sample_in_ball(c_tilde);
    ntt(c_hat);

    for (int i = 0; i < L; ++i) {
      Poly cs1 = pointwise(c_hat, s1[i]);
      inv_ntt(cs1);
      z[i] = add(y[i], cs1);
      OPENSSL_cleanse(&cs1, sizeof(cs1));
    }
    for (int i = 0; i < K; ++i) {
      cs2[i] = pointwise(c_hat, s2[i]);
      inv_ntt(cs2[i]);
      // r = w - c*s2 serves both the low-bits check and the hint.
      r[i] = sub(w[i], cs2[i]);
    }
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < N; ++j) r0[i][j] = reduce(low_bits(r[i][j]));
    }
    // The single | evaluates both checks every time. The bound on z keeps the signature from
    // revealing s1, and the bound on r0 ensures that subtracting c*s2 leaves the high bits of w
    // unchanged. With gamma1 = 131072 and beta = 78, a coefficient of z may be at most 130993 in
    // magnitude.
    const std::uint32_t reject = norm_reaches(z, GAMMA1 - BETA) | norm_reaches(r0, GAMMA2 - BETA);
    if (reject) continue;

    for (int i = 0; i < K; ++i) {
      ct0[i] = pointwise(c_hat, t0[i]);
      inv_ntt(ct0[i]);
    }
    // The verifier knows t1 but not t0, so its value is off by c*t0. Each hint bit marks a
    // coefficient whose high bits change because of that.
    int ones = 0;
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < N; ++j) {
        // MakeHint(-ct0, w - cs2 + ct0)
        h[i][j] = make_hint(sub_mod(0, ct0[i][j]), add_mod(r[i][j], ct0[i][j]));
        ones += h[i][j];
      }
    }
    // One hint bit can correct only a shift below gamma2, and the signature has room for just
    // OMEGA hint positions.
    if (norm_reaches(ct0, GAMMA2) || ones > OMEGA) continue;

    Bytes sig(kSignatureSize);
    std::memcpy(sig.data(), c_tilde, C_TILDE_BYTES);
    std::uint8_t* out = sig.data() + C_TILDE_BYTES;
    for (int i = 0; i < L; ++i, out += kPolyZ) bit_pack(z[i], GAMMA1, kZBits, out);
    hint_bit_pack(h, out);
    return sig;
  }
}

bool verify_impl(ByteView pk, ByteView prefix, ByteView message, ByteView sig) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;

  const std::uint8_t* c_tilde = sig.data();
  PolyVecL z;
  const std::uint8_t* p = sig.data() + C_TILDE_BYTES;
  for (int i = 0; i < L; ++i, p += kPolyZ) bit_unpack(p, GAMMA1, kZBits, z[i]);
  const std::optional<PolyVecK> h = hint_bit_unpack(p);
  // A malformed hint encoding makes the signature invalid.
  if (!h) return false;
  if (norm_reaches(z, GAMMA1 - BETA)) return false;

  PolyVecK t1;
  for (int i = 0; i < K; ++i) {
    simple_bit_unpack(pk.data() + 32 + i * kPolyT1, kT1Bits, t1[i]);
    // Restores the scale that power2round removed. The largest 10-bit value gives 1023 * 8192 =
    // 8380416 = q - 1, so the result stays below q.
    for (auto& c : t1[i]) c <<= D;
    ntt(t1[i]);
  }
  const Matrix a = expand_a(pk.first(32));

  std::uint8_t tr[64];
  {
    Shake256 ht;
    ht.absorb(pk);
    ht.squeeze(tr);
  }
  std::uint8_t mu[64];
  message_representative(ByteView(tr, 64), prefix, message, mu);

  Poly c_hat = sample_in_ball(ByteView(c_tilde, C_TILDE_BYTES));
  ntt(c_hat);
  ntt_vec(z);
  PolyVecK w = mat_mul(a, z);
  PolyVecK w1;
  for (int i = 0; i < K; ++i) {
    // A*z - c*t1*2^d equals w - c*s2 + c*t0, the value for which the signer made its hints, so
    // use_hint recovers the signer's w1.
    w[i] = sub(w[i], pointwise(c_hat, t1[i]));
    inv_ntt(w[i]);
    for (int j = 0; j < N; ++j) w1[i][j] = use_hint((*h)[i][j], w[i][j]);
  }
  std::uint8_t w1_bytes[K * kPolyW1];
  w1_encode(w1, w1_bytes);
  std::uint8_t c_check[C_TILDE_BYTES];
  Shake256 hc;
  hc.absorb(ByteView(mu, 64));
  hc.absorb(w1_bytes);
  hc.squeeze(c_check);
  return CRYPTO_memcmp(c_check, c_tilde, C_TILDE_BYTES) == 0;
}

// Pure signing with an empty context: M' = 0x00 || 0x00 || M.
constexpr std::uint8_t kPurePrefix[2] = {0, 0};

}  // namespace

KeyPairBytes keygen() {
  Bytes xi = random_bytes(kSeedSize);
  KeyPairBytes kp = keygen_internal(xi);
  // The seed alone is enough to regenerate the whole secret key, so it is wiped as well.
  OPENSSL_cleanse(xi.data(), xi.size());
  return kp;
}

KeyPairBytes keygen_internal(ByteView xi) {
  if (xi.size() != kSeedSize) throw std::invalid_argument("invalid ML-DSA-44 seed size");
  // K here names the 32-byte signing seed, not the matrix dimension: rho is bytes 0 to 31, rho' 32
  // to 95 and K 96 to 127.
  std::uint8_t seeds[128];  // rho || rho' || K
  Wiper w_seeds(seeds);
  {
    Shake256 h;
    h.absorb(xi);
    // Hashing the dimensions too makes the same seed give unrelated keys under another parameter
    // set.
    const std::uint8_t kl[2] = {K, L};
    h.absorb(kl);
    h.squeeze(seeds);
  }
  const ByteView rho(seeds, 32);
  const Matrix a = expand_a(rho);
  PolyVecL s1;
  PolyVecK s2;
  Wiper w_s1(s1), w_s2(s2);
  expand_s(ByteView(seeds + 32, 64), s1, s2);

  // s1 is packed into the secret key untransformed, so the NTT works on a copy.
  PolyVecL s1_hat = s1;
  Wiper w_s1h(s1_hat);
  ntt_vec(s1_hat);
  PolyVecK t = mat_mul(a, s1_hat);
  inv_ntt_vec(t);
  PolyVecK t1, t0;
  Wiper w_t(t), w_t0(t0);
  for (int i = 0; i < K; ++i) {
    t[i] = add(t[i], s2[i]);
    for (int j = 0; j < N; ++j) {
      std::int32_t hi, lo;
      // Splits t into hi * 2^13 + lo with lo centered around zero: 8000 gives hi = 1 and lo =
      // -192. The high part is published and the low part goes into the secret key.
      power2round(t[i][j], hi, lo);
      t1[i][j] = hi;
      t0[i][j] = reduce(lo);
    }
  }

  KeyPairBytes kp;
  kp.public_key.resize(kPublicKeySize);
  std::memcpy(kp.public_key.data(), seeds, 32);
  for (int i = 0; i < K; ++i) {
    simple_bit_pack(t1[i], kT1Bits, kp.public_key.data() + 32 + i * kPolyT1);
  }

  kp.secret_key.resize(kSecretKeySize);
  std::uint8_t* out = kp.secret_key.data();
  std::memcpy(out, seeds, 32);            // rho
  std::memcpy(out + 32, seeds + 96, 32);  // K
  {
    Shake256 h;
    // tr is the hash of the packed public key, so that must be complete by now. verify_impl
    // computes the same hash, which ties the signed message to this key.
    h.absorb(kp.public_key);
    h.squeeze(std::span<std::uint8_t>(out + 64, 64));  // tr
  }
  out += 128;
  for (int i = 0; i < L; ++i, out += kPolyEta) bit_pack(s1[i], ETA, kEtaBits, out);
  for (int i = 0; i < K; ++i, out += kPolyEta) bit_pack(s2[i], ETA, kEtaBits, out);
  for (int i = 0; i < K; ++i, out += kPolyT0) bit_pack(t0[i], 1 << (D - 1), D, out);
  return kp;
}

Bytes sign(ByteView secret_key, ByteView message) {
  Bytes rnd = random_bytes(kRandomizerSize);
  return sign_impl(secret_key, kPurePrefix, message, rnd);
}

Bytes sign_deterministic(ByteView secret_key, ByteView message) {
  const std::uint8_t zeros[kRandomizerSize] = {};
  return sign_impl(secret_key, kPurePrefix, message, zeros);
}

// The caller supplies M' complete with any prefix. Passing 00 00 || M gives the same signature as
// sign would for M with the same rnd.
Bytes sign_internal(ByteView secret_key, ByteView message_prime, ByteView rnd) {
  return sign_impl(secret_key, {}, message_prime, rnd);
}

bool verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  // Exceptions, such as a failed allocation, must not leave a noexcept function, so they count as
  // a failed verification.
  try {
    return verify_impl(public_key, kPurePrefix, message, signature);
  } catch (...) {
    return false;
  }
}

bool verify_internal(ByteView public_key, ByteView message_prime, ByteView signature) noexcept {
  try {
    return verify_impl(public_key, {}, message_prime, signature);
  } catch (...) {
    return false;
  }
}

}  // namespace tessaron::crypto::mldsa44
