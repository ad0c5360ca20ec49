/*
 * Tests ML-DSA-44 from the outside in: whole keys and signatures against known answers, then
 * refusal of altered or malformed input, then the arithmetic and encodings underneath. Most
 * signature tests take a fixed seed through keygen_internal and sign deterministically, so a
 * failure can be reproduced; the hedged test draws fresh randomness instead. The lower-level tests
 * call the detail namespace directly and compare it with an identity, a slow reference product or
 * a round trip. Random inputs there come from generators with fixed seeds.
 */
#include "crypto/mldsa.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <stdexcept>
#include <string>

#include "crypto/mldsa_internal.h"
#include "mldsa44_kat.h"

namespace tessaron::crypto {
namespace {

using utils::Bytes;
using utils::ByteView;
using utils::to_hex;
namespace ml = mldsa44;
namespace dt = mldsa44::detail;

Bytes mldsa_hex(const char* s) {
  Bytes out;
  // A bad literal is recorded as a failure but does not stop the test, which goes on with whatever
  // was decoded.
  EXPECT_TRUE(utils::try_from_hex(s, out)) << s;
  return out;
}

std::string sha256_hex(ByteView b) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return to_hex(ByteView(d, sizeof d));
}

Bytes pure_prefixed(ByteView m) {
  // The two zero bytes are the domain byte for pure signing and a context length of 0.
  // sign_internal and verify_internal take the message with this prefix already in place, while
  // sign, sign_deterministic and verify are given the bare message.
  Bytes out = {0, 0};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(MlDsa44, KnownAnswersFromIndependentImplementation) {
  const Bytes rnd = mldsa_hex(kat::kRnd);
  for (const auto& k : kat::kKeys) {
    SCOPED_TRACE(k.seed);
    const ml::KeyPairBytes kp = ml::keygen_internal(mldsa_hex(k.seed));
    ASSERT_EQ(kp.public_key.size(), ml::kPublicKeySize);
    ASSERT_EQ(kp.secret_key.size(), ml::kSecretKeySize);
    EXPECT_EQ(sha256_hex(kp.public_key), k.pk_sha256);
    EXPECT_EQ(sha256_hex(kp.secret_key), k.sk_sha256);
    // Digests are compared for each key, full values only where the table holds them: an empty
    // string fails this test of its first character and skips the comparison.
    if (*k.pk) {
      EXPECT_EQ(to_hex(kp.public_key), k.pk);
    }
    if (*k.sk) {
      EXPECT_EQ(to_hex(kp.secret_key), k.sk);
    }
    for (const auto& s : k.signatures) {
      const Bytes msg = mldsa_hex(s.message);
      const Bytes det = ml::sign_deterministic(kp.secret_key, msg);
      EXPECT_EQ(sha256_hex(det), s.deterministic_sha256);
      if (*s.deterministic) {
        EXPECT_EQ(to_hex(det), s.deterministic);
        EXPECT_TRUE(ml::verify(kp.public_key, msg, mldsa_hex(s.deterministic)));
      }
      // With rnd fixed, the randomized path gives a repeatable signature that can be checked by
      // digest. The prefix must be added by hand here, unlike for sign_deterministic above.
      const Bytes randomized = ml::sign_internal(kp.secret_key, pure_prefixed(msg), rnd);
      EXPECT_EQ(sha256_hex(randomized), s.rnd_sha256);
      // Signatures made with fresh randomness over there verify here.
      if (*s.hedged) {
        EXPECT_TRUE(ml::verify(kp.public_key, msg, mldsa_hex(s.hedged)));
      }
      EXPECT_TRUE(ml::verify(kp.public_key, msg, det));
    }
  }
}

TEST(MlDsa44, ContextStringFormatting) {
  const ml::KeyPairBytes kp = ml::keygen_internal(mldsa_hex(kat::kContextSeed));
  const Bytes ctx = mldsa_hex(kat::kContext);
  // Builds 0, the context length, the context and then the message. The length is a single byte,
  // so the context may not exceed 255 bytes.
  Bytes m_prime = {0, static_cast<std::uint8_t>(ctx.size())};
  m_prime.insert(m_prime.end(), ctx.begin(), ctx.end());
  const Bytes msg = mldsa_hex(kat::kContextMessage);
  m_prime.insert(m_prime.end(), msg.begin(), msg.end());
  // An all-zero rnd selects the deterministic variant, which makes the exact signature comparable.
  const Bytes zeros(32, 0);
  EXPECT_EQ(to_hex(ml::sign_internal(kp.secret_key, m_prime, zeros)), kat::kContextSignature);
  EXPECT_TRUE(ml::verify_internal(kp.public_key, m_prime, mldsa_hex(kat::kContextSignature)));
  // Not valid as a pure, empty-context signature.
  EXPECT_FALSE(ml::verify(kp.public_key, msg, mldsa_hex(kat::kContextSignature)));
}

TEST(MlDsa44, HedgedSignaturesDifferAndVerify) {
  const ml::KeyPairBytes kp = ml::keygen();
  const Bytes msg = utils::to_bytes("transfer 10 to bob");
  const Bytes a = ml::sign(kp.secret_key, msg);
  const Bytes b = ml::sign(kp.secret_key, msg);
  // The key and message are the same, so the difference can come only from the randomness drawn
  // for each signature.
  EXPECT_NE(a, b);
  EXPECT_TRUE(ml::verify(kp.public_key, msg, a));
  EXPECT_TRUE(ml::verify(kp.public_key, msg, b));
  EXPECT_FALSE(ml::verify(kp.public_key, utils::to_bytes("transfer 10 to eve"), a));
  EXPECT_FALSE(ml::verify(ml::keygen().public_key, msg, a));
  EXPECT_NE(ml::keygen().public_key, kp.public_key);
}

// Verification answers false for a wrong length, whereas key generation and signing throw. The
// lengths tried are one byte off the standard sizes: 1311 for a 1312-byte public key, 2559 for a
// 2560-byte secret key and 31 for a 32-byte seed or rnd.
TEST(MlDsa44, WrongLengthsRefusedAndBadArgumentsThrow) {
  const ml::KeyPairBytes kp = ml::keygen_internal(Bytes(32, 7));
  const Bytes msg = utils::to_bytes("m");
  Bytes sig = ml::sign_deterministic(kp.secret_key, msg);
  ASSERT_TRUE(ml::verify(kp.public_key, msg, sig));
  Bytes shorter(sig.begin(), sig.end() - 1);
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(ml::verify(kp.public_key, msg, shorter));
  EXPECT_FALSE(ml::verify(kp.public_key, msg, longer));
  EXPECT_FALSE(ml::verify(ByteView(kp.public_key).first(1311), msg, sig));
  Bytes pk_long = kp.public_key;
  pk_long.push_back(0);
  EXPECT_FALSE(ml::verify(pk_long, msg, sig));
  EXPECT_FALSE(ml::verify({}, msg, {}));

  EXPECT_THROW(ml::keygen_internal(Bytes(31, 0)), std::invalid_argument);
  EXPECT_THROW(ml::sign(ByteView(kp.secret_key).first(2559), msg), std::invalid_argument);
  EXPECT_THROW(ml::sign_internal(kp.secret_key, msg, Bytes(31, 0)), std::invalid_argument);
}

// Every single-bit change of a signature is refused. Under AddressSanitizer a
// spread subset keeps the run short.
TEST(MlDsa44, EveryFlippedBitRefused) {
#if defined(__SANITIZE_ADDRESS__)
  // A signature has 2420 * 8 = 19360 bits, so this step tries 524 of them. As 37 is odd, the
  // positions still run through all eight bits of a byte.
  constexpr std::size_t kStep = 37;
#else
  constexpr std::size_t kStep = 1;
#endif
  const ml::KeyPairBytes kp = ml::keygen_internal(Bytes(32, 1));
  const Bytes msg = utils::to_bytes("flip me");
  Bytes sig = ml::sign_deterministic(kp.secret_key, msg);
  ASSERT_TRUE(ml::verify(kp.public_key, msg, sig));
  std::size_t accepted = 0;
  for (std::size_t bit = 0; bit < sig.size() * 8; bit += kStep) {
    // Bit 13, for example, is byte 1 with mask 1 << 5 = 32.
    sig[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    if (ml::verify(kp.public_key, msg, sig)) {
      ++accepted;
      ADD_FAILURE() << "accepted with bit " << bit << " flipped";
    }
    // The same XOR undoes the change, so each round starts from the valid signature; the final
    // verify confirms that it was restored.
    sig[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  EXPECT_EQ(accepted, 0u);
  EXPECT_TRUE(ml::verify(kp.public_key, msg, sig));
}

TEST(MlDsa44, MalformedHintEncodingsRefused) {
  // The hint closes the signature: OMEGA position bytes followed by K running counts, which places
  // it at 2420 - 80 - 4 = 2336.
  constexpr std::size_t kHintOffset = ml::kSignatureSize - dt::OMEGA - dt::K;
  const ml::KeyPairBytes kp = ml::keygen_internal(Bytes(32, 2));
  const Bytes msg = utils::to_bytes("hints");
  const Bytes sig = ml::sign_deterministic(kp.secret_key, msg);
  const std::uint8_t* hint = sig.data() + kHintOffset;
  ASSERT_TRUE(dt::hint_bit_unpack(hint).has_value());
  // The last running count is the total number of hints. The cases below need it under OMEGA, so
  // that h[total] is a padding byte and adding one to a count cannot pass the limit.
  const int total = hint[dt::OMEGA + dt::K - 1];
  ASSERT_GT(total, 1);
  ASSERT_LT(total, dt::OMEGA);

  struct Case {
    const char* name;
    void (*mutate)(std::uint8_t* h, int total);
  };
  const Case cases[] = {
      {"count beyond omega",
       [](std::uint8_t* h, int) { h[dt::OMEGA + dt::K - 1] = dt::OMEGA + 1; }},
      {"counts decreasing",
       [](std::uint8_t* h, int) {
         h[dt::OMEGA + 1] = h[dt::OMEGA + 0];
         // Counts of 10, 20, 30, 40 become 31, 10, 30, 40, so the second falls below the first
         // while none exceeds OMEGA.
         h[dt::OMEGA + 0] = h[dt::OMEGA + 2] + 1;
       }},
      {"padding not zero", [](std::uint8_t* h, int total) { h[total] = 1; }},
      {"positions not increasing",
       [](std::uint8_t* h, int) {
         // Find two neighbours inside one polynomial and swap them.
         int start = 0;
         for (int i = 0; i < dt::K; ++i) {
           int end = h[dt::OMEGA + i];
           if (end - start >= 2) {
             // Positions must rise strictly within one polynomial but may fall between two, so the
             // swap has to stay inside a single range from start to end.
             std::swap(h[start], h[start + 1]);
             return;
           }
           start = end;
         }
         h[0] = h[1] = 0, h[dt::OMEGA] = 2;  // fallback: a repeated position
       }},
  };
  for (const auto& c : cases) {
    Bytes bad = sig;
    c.mutate(bad.data() + kHintOffset, total);
    // The decoder is tested by itself as well, because verify could refuse the altered signature
    // for another reason.
    EXPECT_FALSE(dt::hint_bit_unpack(bad.data() + kHintOffset).has_value()) << c.name;
    EXPECT_FALSE(ml::verify(kp.public_key, msg, bad)) << c.name;
  }
}

TEST(MlDsa44, HintPackRoundTrip) {
  dt::PolyVecK h{};
  // Covers an empty polynomial and both end positions, 0 and 255. The running counts are 2, 2, 3,
  // 4.
  h[0][3] = h[0][200] = h[2][0] = h[3][255] = 1;
  std::uint8_t buf[dt::OMEGA + dt::K];
  dt::hint_bit_pack(h, buf);
  auto back = dt::hint_bit_unpack(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

// Schoolbook product in Z_q[X]/(X^256 + 1).
dt::Poly negacyclic(const dt::Poly& a, const dt::Poly& b) {
  std::array<std::int64_t, dt::N> acc{};
  for (int i = 0; i < dt::N; ++i) {
    for (int j = 0; j < dt::N; ++j) {
      // Each product is reduced first, so a sum of 256 terms stays below 256 * Q, which is under
      // 2^31.
      std::int64_t p = static_cast<std::int64_t>(a[i]) * b[j] % dt::Q;
      if (i + j < dt::N) {
        acc[i + j] += p;
      } else {
        // X^256 equals -1 in this ring, so higher powers wrap round with a minus sign: i = 200 and
        // j = 100 subtract from index 44.
        acc[i + j - dt::N] -= p;
      }
    }
  }
  dt::Poly r;
  for (int i = 0; i < dt::N; ++i) r[i] = dt::reduce(acc[i]);
  return r;
}

TEST(MlDsa44, NttMultipliesInTheRing) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<std::int32_t> coef(0, dt::Q - 1);
  dt::Poly a, b;
  for (int i = 0; i < dt::N; ++i) a[i] = coef(gen), b[i] = coef(gen);
  dt::Poly fa = a, fb = b;
  dt::ntt(fa);
  dt::ntt(fb);
  dt::Poly prod;
  for (int i = 0; i < dt::N; ++i) {
    // In the transformed domain the ring product is taken coefficient by coefficient.
    prod[i] = dt::reduce(static_cast<std::int64_t>(fa[i]) * fb[i]);
  }
  dt::inv_ntt(prod);
  EXPECT_EQ(prod, negacyclic(a, b));
  // fa is turned back only after the product has used it, and must equal a exactly, with
  // coefficients in 0 to Q - 1.
  dt::inv_ntt(fa);
  EXPECT_EQ(fa, a);
}

TEST(MlDsa44, RoundingIdentitiesOverAllResidues) {
  for (std::int32_t r = 0; r < dt::Q; ++r) {
    std::int32_t r1, r0;
    dt::power2round(r, r1, r0);
    ASSERT_TRUE(r0 > -(1 << 12) && r0 <= (1 << 12)) << r;
    // The low part is centred: r = 4096 splits into 0 and 4096, while r = 4097 splits into 1 and
    // -4095.
    ASSERT_EQ(r1 * (1 << 13) + r0, r) << r;
    dt::decompose(r, r1, r0);
    ASSERT_TRUE(r1 >= 0 && r1 < 44) << r;
    ASSERT_TRUE(r0 >= -dt::GAMMA2 && r0 <= dt::GAMMA2) << r;
    // The sum needs reducing because the top of the range wraps: r = Q - 1 gives r1 = 0 and r0 =
    // -1. The same wrap is why r0 may reach -GAMMA2 itself.
    ASSERT_EQ(dt::reduce(static_cast<std::int64_t>(r1) * 2 * dt::GAMMA2 + r0), r) << r;
  }
}

TEST(MlDsa44, UseHintRecoversHighBits) {
  std::mt19937 gen(9);
  std::uniform_int_distribution<std::int32_t> coef(0, dt::Q - 1);
  std::uniform_int_distribution<std::int32_t> small(-dt::GAMMA2, dt::GAMMA2);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t r = coef(gen);
    const std::int32_t z = dt::reduce(small(gen));
    const std::int32_t h = dt::make_hint(z, r);
    // Adding z of at most GAMMA2 in size moves the high part by no more than one step, modulo 44,
    // so a one-bit hint and r are enough to find it.
    ASSERT_EQ(dt::use_hint(h, r), dt::high_bits(dt::reduce(static_cast<std::int64_t>(r) + z)));
  }
}

TEST(MlDsa44, BitPackingRoundTrips) {
  std::mt19937 gen(3);
  struct Case {
    std::int32_t b;
    int bits;
    std::int32_t lo, hi;  // centred range
  };
  const Case cases[] = {{2, 3, -2, 2},
                        {1 << 12, 13, -(1 << 12) + 1, 1 << 12},
                        {dt::GAMMA1, 18, -dt::GAMMA1 + 1, dt::GAMMA1}};
  for (const auto& c : cases) {
    std::uniform_int_distribution<std::int32_t> dist(c.lo, c.hi);
    dt::Poly w, back;
    for (auto& x : w) x = dt::reduce(dist(gen));
    // The first two coefficients are set to the ends of the range, which random draws could miss.
    w[0] = dt::reduce(c.lo);
    w[1] = dt::reduce(c.hi);
    // 256 coefficients of c.bits bits take 32 * c.bits bytes, for example 416 bytes at 13 bits.
    std::vector<std::uint8_t> buf(32 * c.bits);
    dt::bit_pack(w, c.b, c.bits, buf.data());
    dt::bit_unpack(buf.data(), c.b, c.bits, back);
    EXPECT_EQ(back, w) << c.bits;
  }
}

TEST(MlDsa44, SampleInBallHasTauSigns) {
  const dt::Poly c = dt::sample_in_ball(Bytes(32, 0x5a));
  int nonzero = 0;
  for (auto x : c) {
    if (x != 0) {
      ++nonzero;
      // Coefficients are stored as residues, so -1 appears as Q - 1.
      EXPECT_TRUE(x == 1 || x == dt::Q - 1);
    }
  }
  EXPECT_EQ(nonzero, dt::TAU);
}

}  // namespace
}  // namespace tessaron::crypto
