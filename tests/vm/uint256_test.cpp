/*
 * Tests 256-bit word arithmetic against BigInt, an arbitrary-precision reference. Operands come
 * from seeded random generators, from divisors derived from the dividend, and from a full table of
 * limb patterns; each is converted with to_bigint, the operation is done both ways, and the
 * results are compared after reducing the reference modulo 2^256 where the word would wrap. ASSERT
 * is used inside the loops so that the first mismatch ends the test instead of flooding the
 * output. The last test uses fixed values to pin limb order, byte order and signed conversion.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vm/uint256.h"
#include "vm/vm.h"

namespace tessaron::vm {
namespace {

// 2^256, one more than the largest word, and so the modulus of all wrapping results.
const BigInt kUintCeil = BigInt(1) << 256;

// Two's complement reading: from 2^255 upward a word stands for v - 2^256, so 2^256 - 1 becomes
// -1.
BigInt ref_signed(const BigInt& v) { return v >= (kUintCeil >> 1) ? v - kUintCeil : v; }
// Negative values need their own branch because BigInt's % keeps the sign of the dividend. Adding
// 2^256 once is enough for v >= -2^256, which the difference of two words always satisfies.
BigInt ref_unsigned(const BigInt& v) {
  return v < 0 ? BigInt(v + kUintCeil) : BigInt(v % kUintCeil);
}

// Random words biased toward edge shapes: small, near the top, sparse limbs.
Word random_word(std::mt19937_64& rng) {
  Word w(rng(), rng(), rng(), rng());
  switch (rng() % 6) {
    case 0:
      return Word(rng() % 1000);
    case 1:
      return Word(w.w[0], 0, 0, 0);
    case 2:
      return Word(w.w[0], w.w[1], 0, 0);
    case 3:
      // Within 4 of the maximum, so adding any word of 5 or more wraps around.
      return Word::max() - Word(rng() % 5);
    case 4:
      // A shift of 0 to 255 bits spreads the operands over all bit lengths, not just multiples of
      // 64.
      return w >> static_cast<unsigned>(rng() % 256);
    default:
      return w;
  }
}

TEST(Uint256, ArithmeticMatchesBigIntReference) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    Word a = random_word(rng), b = random_word(rng), n = random_word(rng);
    BigInt A = a.to_bigint(), B = b.to_bigint(), N = n.to_bigint();
    ASSERT_EQ(Word::from_bigint(A), a);
    ASSERT_EQ((a + b).to_bigint(), (A + B) % kUintCeil);
    ASSERT_EQ((a - b).to_bigint(), ref_unsigned(A - B));
    ASSERT_EQ((a * b).to_bigint(), (A * B) % kUintCeil);
    // A zero divisor is skipped because the BigInt reference cannot divide by zero.
    if (!b.is_zero()) {
      DivResult d = divmod(a, b);
      ASSERT_EQ(d.quot.to_bigint(), A / B) << A << " / " << B;
      ASSERT_EQ(d.rem.to_bigint(), A % B);
    }
    if (!n.is_zero()) {
      // The sum must be reduced from its full 257 bits. With a = b = 2^255 and n = 3 the answer is
      // 2^256 % 3 = 1, whereas a sum wrapped to 256 bits would give 0.
      ASSERT_EQ(addmod(a, b, n).to_bigint(), (A + B) % N);
      ASSERT_EQ(mulmod(a, b, n).to_bigint(), (A * B) % N) << A << " " << B << " " << N;
    }
    // Reaches up to 299, so shifts of 256 and more, which must clear the word, are covered too.
    unsigned s = static_cast<unsigned>(rng() % 300);
    ASSERT_EQ((a << s).to_bigint(), s >= 256 ? BigInt(0) : BigInt((A << s) % kUintCeil));
    ASSERT_EQ((a >> s).to_bigint(), s >= 256 ? BigInt(0) : BigInt(A >> s));
    BigInt sa = ref_signed(A);
    // An arithmetic shift rounds toward minus infinity. For negative values the reference shifts
    // -sa - 1, which is not negative, and maps it back: sa = -5, s = 1 gives -((5 - 1) >> 1) - 1 =
    // -3. From 256 on only the sign remains, all ones or zero.
    BigInt expect_sar =
        s >= 256 ? (sa < 0 ? BigInt(kUintCeil - 1) : BigInt(0))
                 : ref_unsigned(sa >= 0 ? BigInt(sa >> s) : BigInt(-((-sa - 1) >> s) - 1));
    ASSERT_EQ(sar(Word(s), a).to_bigint(), expect_sar);
    ASSERT_EQ(slt(a, b), ref_signed(A) < ref_signed(B));
    ASSERT_EQ(a < b, A < B);
    ASSERT_EQ(a.to_decimal(), A.str());
  }
}

TEST(Uint256, ReciprocalMatchesWideDivision) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> divisors = {1ULL << 63, (1ULL << 63) + 1,      ~0ULL,
                                         ~0ULL - 1,  0x8000000000000001ULL, 0xFFFFFFFF00000000ULL};
  // Runs through all 256 settings of the top nine bits that have bit 63 set, with the lower 55
  // bits zero.
  for (unsigned top = 256; top < 512; ++top) divisors.push_back(std::uint64_t{top} << 55);
  // Bit 63 is forced on because the expected value below is meant for such divisors.
  for (int i = 0; i < 200000; ++i) divisors.push_back(rng() | (1ULL << 63));
  for (std::uint64_t d : divisors) {
    // For d >= 2^63 the quotient (2^128 - 1) / d is at least 2^64 and below 2^65, so the cast
    // drops exactly the 2^64 bit. For d = 2^63 the quotient is 2^65 - 1 and the expected value
    // 2^64 - 1.
    const auto expected = static_cast<std::uint64_t>(~static_cast<unsigned __int128>(0) / d);
    ASSERT_EQ(reciprocal_2by1(d), expected) << std::hex << d;
  }
}

// Division against the reference for the divisors where quotient estimates go wrong:
// one and four limbs, limb boundaries, the top bit alone, the dividend itself and its
// neighbours, and divisors sharing the dividend's top limbs.
TEST(Uint256, DivisionEdgeDivisorsMatchBigIntReference) {
  std::mt19937_64 rng(99);
  const Word one(1), limb_max(~0ULL), top_bit = Word(1) << 255;
  for (int i = 0; i < 20000; ++i) {
    const Word a = i % 4 == 0 ? random_word(rng) : Word(rng(), rng(), rng(), rng());
    const Word one_limb(rng() | 1);
    // Limbs are given lowest first; | 1 on the last keeps the top limb nonzero, so the divisor
    // really has four limbs.
    const Word four_limbs(rng(), rng(), rng(), rng() | 1);
    // Same top limbs as the dividend: the saturated and corrected digit cases.
    const Word near_a(rng(), a.w[1], a.w[2], a.w[3]);
    const Word two_limbs(rng(), rng() | 1, 0, 0);
    const Word high_half(0, 0, a.w[2], a.w[3]);
    // a gives quotient 1 and remainder 0, a + one gives quotient 0 and remainder a. limb_max + one
    // is 2^64, the smallest two-limb value.
    std::vector<Word> divisors = {one,       limb_max, top_bit,    a,           a + one,
                                  a - one,   one_limb, four_limbs, near_a,      two_limbs,
                                  high_half, a >> 1,   a >> 64,    Word::max(), limb_max + one};
    const BigInt A = a.to_bigint();
    for (const Word& b : divisors) {
      // Some derived divisors can be zero, such as a + one when a is the maximum, or high_half and
      // a >> 64 when a is small.
      if (b.is_zero()) continue;
      const BigInt B = b.to_bigint();
      const DivResult d = divmod(a, b);
      ASSERT_EQ(d.quot.to_bigint(), A / B) << A << " / " << B;
      ASSERT_EQ(d.rem.to_bigint(), A % B) << A << " % " << B;
      const Word c = random_word(rng);
      const BigInt C = c.to_bigint();
      // The product can take 512 bits, so it must be reduced by b without first being cut to a
      // word.
      ASSERT_EQ(mulmod(a, c, b).to_bigint(), (A * C) % B) << A << " * " << C << " % " << B;
      ASSERT_EQ(mulmod(a, a, b).to_bigint(), (A * A) % B);
      ASSERT_EQ(addmod(a, c, b).to_bigint(), (A + C) % B);
    }
  }
}

// Every word whose limbs are each 0, 1, 2^63 or 2^64 - 1, against every other: carries and
// borrows through any run of limbs, products whose partial sums overflow, and divisors of
// every length with the top limb's high bit set or clear.
TEST(Uint256, LimbPatternsMatchBigIntReference) {
  const std::uint64_t kLimbs[] = {0, 1, 1ULL << 63, ~0ULL};
  std::vector<Word> words;
  // Each pair of bits in i picks one limb, lowest first, which gives 4^4 = 256 words. i = 27 is
  // 0b00011011 and yields the limbs 2^64 - 1, 2^63, 1, 0.
  for (int i = 0; i < 256; ++i)
    words.emplace_back(kLimbs[i & 3], kLimbs[(i >> 2) & 3], kLimbs[(i >> 4) & 3],
                       kLimbs[(i >> 6) & 3]);
  for (const Word& a : words) {
    const BigInt A = a.to_bigint();
    for (const Word& b : words) {
      const BigInt B = b.to_bigint();
      ASSERT_EQ((a + b).to_bigint(), (A + B) % kUintCeil) << A << " + " << B;
      ASSERT_EQ((a - b).to_bigint(), ref_unsigned(A - B)) << A << " - " << B;
      ASSERT_EQ((a * b).to_bigint(), (A * B) % kUintCeil) << A << " * " << B;
      if (b.is_zero()) continue;
      const DivResult d = divmod(a, b);
      ASSERT_EQ(d.quot.to_bigint(), A / B) << A << " / " << B;
      ASSERT_EQ(d.rem.to_bigint(), A % B) << A << " % " << B;
      ASSERT_EQ(mulmod(a, a, b).to_bigint(), (A * A) % B) << A << "^2 % " << B;
    }
  }
}

TEST(Uint256, ExpSignextendByte) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Word base = random_word(rng);
    Word e(rng() % 2000);
    // Every third round replaces the small exponent with one that may use all 256 bits.
    if (i % 3 == 0) e = random_word(rng);
    BigInt expected = boost::multiprecision::powm(base.to_bigint(), e.to_bigint(), kUintCeil);
    ASSERT_EQ(exp(base, e).to_bigint(), expected);
    Word x = random_word(rng);
    unsigned b = static_cast<unsigned>(rng() % 34);
    BigInt X = x.to_bigint();
    BigInt ref = X;
    // b counts bytes from the low end and bit t is the sign. For b = 0 and x = 0x80, t is 7 and
    // the result is 2^256 - 256 + 128, which is -128. From b = 31 on the word is returned
    // unchanged.
    if (b < 31) {
      unsigned t = 8 * b + 7;
      BigInt low = X & ((BigInt(1) << (t + 1)) - 1);
      ref = bit_test(X, t) ? BigInt((kUintCeil - (BigInt(1) << (t + 1))) + low) : low;
    }
    ASSERT_EQ(signextend(Word(b), x).to_bigint(), ref);
    unsigned idx = static_cast<unsigned>(rng() % 34);
    // byte_of counts from the high end instead: index 0 is the top byte, 31 the lowest, and 32 or
    // more gives 0.
    BigInt byte = idx < 32 ? BigInt((X >> (248 - 8 * idx)) & 255) : BigInt(0);
    ASSERT_EQ(byte_of(Word(idx), x).to_bigint(), byte);
  }
  EXPECT_EQ(exp(Word(0), Word(0)), Word(1));
}

TEST(Uint256, SignedConversionsAndBytes) {
  EXPECT_EQ(Word::from_bigint(kUintCeil + 5), Word(5));
  EXPECT_EQ(Word::from_bigint(-1), Word::max());
  EXPECT_EQ(to_signed(kUintCeil - 1), -1);
  EXPECT_EQ(to_signed((BigInt(1) << 255) - 1), (BigInt(1) << 255) - 1);
  EXPECT_EQ(to_unsigned(-1), kUintCeil - 1);
  EXPECT_EQ(INT256_MIN(), -(BigInt(1) << 255));
  // Limb 0 is the least significant, yet bytes are written big-endian, so the last limb's 0xAA
  // comes first and the first limb's 0x08 last.
  Word w(0x0102030405060708ULL, 0, 0, 0xAA00000000000000ULL);
  utils::Bytes b = w.to_bytes();
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[31], 0x08);
  EXPECT_EQ(Word::from_be(b), w);
  // Input shorter than 32 bytes is taken as the low-order end of the word.
  EXPECT_EQ(Word::from_be(utils::Bytes{0xAB, 0x00}), Word(0xAB00));
}

}  // namespace
}  // namespace tessaron::vm
