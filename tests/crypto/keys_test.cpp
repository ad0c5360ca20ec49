/*
 * Checks Ed25519 key pairs against the RFC vectors, malformed input and the different ways of
 * loading a key. Hex literals pass through a helper that throws on bad text, then go into KeyPair,
 * and its keys, signatures and address are compared as bytes or as hex. The vector table is
 * shared: its first row gives the strictness test a valid signature from which refused variants
 * are built, and its secrets feed the parsing and equality tests.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "crypto/address.h"
#include "crypto/hash.h"

namespace tessaron::crypto {
namespace {

Bytes hex(std::string_view s) {
  Bytes out;
  // A failed decode is turned into an exception, so a mistyped literal stops the test rather than
  // running it on partial bytes.
  if (!utils::try_from_hex(s, out)) {
    throw std::invalid_argument("bad test hex");
  }
  return out;
}

struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfcCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd"
     "25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(KeyPairTest, Rfc8032Vectors) {
  for (const auto& c : kRfcCases) {
    KeyPair kp = KeyPair::from_bytes(hex(c.secret));
    EXPECT_EQ(utils::to_hex(kp.public_key_bytes()), c.public_key);
    // The private key is the 32-byte seed of the RFC, so what goes into from_bytes must come back
    // unchanged here and from to_bytes.
    EXPECT_EQ(utils::to_hex(kp.private_key_bytes()), c.secret);
    Bytes msg = hex(c.message);
    Bytes sig = kp.sign(msg);
    EXPECT_EQ(utils::to_hex(sig), c.signature);
    EXPECT_TRUE(KeyPair::verify(kp.public_key_bytes(), sig, msg));
    EXPECT_EQ(kp.address(), address_from_pubkey(kp.public_key_bytes()));
    EXPECT_EQ(kp.to_bytes(), hex(c.secret));
  }
}

// S + L, the same scalar in a non-canonical encoding (little-endian add).
Bytes add_group_order(const Bytes& sig) {
  static const Bytes kL = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes out = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // S is the second half of the signature, hence the offset of 32. v is at most 255 + 255 + 1 =
    // 511, so the carry is 0 or 1: 0xf0 + 0xed gives 0x1dd, which stores 0xdd and carries 1.
    // Nothing is carried out of the last byte, because S < L < 2^253 and the sum fits in 32 bytes.
    unsigned v = out[32 + i] + kL[i] + carry;
    out[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

TEST(KeyPairTest, VerifyIsStrict) {
  const auto& c = kRfcCases[0];
  Bytes pk = hex(c.public_key);
  Bytes sig = hex(c.signature);
  Bytes msg;
  // The refusals below mean something only if the unchanged triple verifies first.
  ASSERT_TRUE(KeyPair::verify(pk, sig, msg));

  // The identity point has small order: (R = identity, S = 0) satisfies the
  // bare verification equation for every message, so it must be refused.
  Bytes identity = hex("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes forged = identity;
  // Bytes 0 to 31 hold R, the identity, and the 32 zero bytes appended here are S = 0.
  forged.resize(64, 0x00);
  // A point of order 8.
  Bytes order8 = hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  // y = p, a non-canonical encoding.
  Bytes non_canonical_pk = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes r_small = identity;
  r_small.insert(r_small.end(), sig.begin() + 32, sig.end());

  Bytes tampered = sig;
  // Byte 10 belongs to R, so S stays canonical and its range check cannot be what refuses this
  // row.
  tampered[10] ^= 0x01;
  Bytes other_msg = {0x00};

  struct Refusal {
    const char* what;
    Bytes pk, sig, msg;
  };
  const Refusal refusals[] = {
      {"non-canonical S (S + L)", pk, add_group_order(sig), msg},
      {"identity public key", identity, forged, msg},
      {"identity public key, other message", identity, forged, other_msg},
      {"order-8 public key", order8, forged, msg},
      {"non-canonical public key", non_canonical_pk, sig, msg},
      {"small-order R", pk, r_small, msg},
      {"tampered signature", pk, tampered, msg},
      {"other message", pk, sig, other_msg},
      {"31-byte public key", Bytes(pk.begin(), pk.end() - 1), sig, msg},
      {"33-byte public key",
       [&] {
         Bytes p = pk;
         p.push_back(0);
         return p;
       }(),
       sig, msg},
      {"63-byte signature", pk, Bytes(sig.begin(), sig.end() - 1), msg},
      {"65-byte signature", pk,
       [&] {
         Bytes s = sig;
         s.push_back(0);
         return s;
       }(),
       msg},
      {"empty", Bytes{}, Bytes{}, msg},
  };
  for (const auto& r : refusals) {
    EXPECT_FALSE(KeyPair::verify(r.pk, r.sig, r.msg)) << r.what;
  }
}

TEST(KeyPairTest, FreshKeysDifferAndSignatureRoundTrips) {
  // Only b comes from generate(); a is default-constructed, so the test also requires the default
  // constructor to make a fresh, usable key.
  KeyPair a, b = KeyPair::generate();
  EXPECT_NE(a.public_key_bytes(), b.public_key_bytes());
  EXPECT_FALSE(a == b);
  Bytes msg = utils::to_bytes("transfer 10 TQX");
  Bytes sig = a.sign(msg);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, a.sign(msg));  // deterministic
  EXPECT_TRUE(KeyPair::verify(a.public_key_bytes(), sig, msg));
  EXPECT_FALSE(KeyPair::verify(b.public_key_bytes(), sig, msg));
}

// Pins how the seed length selects the key: 10 bytes are hashed with SHA-512 and the first 32
// bytes of the digest are kept, 40 bytes are cut to their first 32, and exactly 32 bytes are used
// as they are.
TEST(KeyPairTest, FromSeed) {
  Bytes ten = utils::to_bytes("0123456789");
  Bytes digest = sha512(ten);
  EXPECT_EQ(KeyPair::from_seed(ten).private_key_bytes(),
            Bytes(digest.begin(), digest.begin() + 32));
  Bytes forty(40);
  for (int i = 0; i < 40; ++i) {
    forty[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(KeyPair::from_seed(forty).private_key_bytes(),
            Bytes(forty.begin(), forty.begin() + 32));
  Bytes exact(forty.begin(), forty.begin() + 32);
  EXPECT_EQ(KeyPair::from_seed(exact), KeyPair::from_bytes(exact));
}

// The lower-case prefix 0x is optional and digits may be in either case, but the prefix 0X is
// refused even before a valid secret.
TEST(KeyPairTest, FromBytesAndHexRefuseBadInput) {
  EXPECT_THROW(KeyPair::from_bytes(Bytes(31)), std::invalid_argument);
  EXPECT_THROW(KeyPair::from_bytes(Bytes(33)), std::invalid_argument);
  EXPECT_THROW(KeyPair::from_private_hex("0x1234"), std::invalid_argument);
  EXPECT_THROW(KeyPair::from_private_hex(std::string(64, 'g')), std::invalid_argument);
  EXPECT_THROW(KeyPair::from_private_hex("0X" + std::string(kRfcCases[0].secret)),
               std::invalid_argument);
  KeyPair a = KeyPair::from_private_hex("0x" + std::string(kRfcCases[0].secret));
  std::string upper = kRfcCases[0].secret;
  for (char& ch : upper) {
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  KeyPair b = KeyPair::from_private_hex(upper);
  EXPECT_EQ(a, b);
}

TEST(KeyPairTest, EqualityHashTextAndCopies) {
  Bytes raw = hex(kRfcCases[1].secret);
  KeyPair a = KeyPair::from_bytes(raw), b = KeyPair::from_bytes(raw);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<KeyPair>{}(a), std::hash<KeyPair>{}(b));
  // The set collapses to one element only when the hash and operator== agree on equal keys.
  std::unordered_set<KeyPair> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(a.address_hex(), address_to_hex(a.address()));
  EXPECT_EQ(a.to_string(), "KeyPair(address=" + a.address_hex() + ")");
  EXPECT_EQ(a.address_hex().size(), 42u);

  KeyPair copy = a;  // NOLINT(performance-unnecessary-copy-initialization): copying is the point
  // b is not read again after this move; the checks use a, copy and moved.
  KeyPair moved = std::move(b);
  EXPECT_EQ(copy.private_key_bytes(), raw);
  EXPECT_EQ(moved.sign(raw), a.sign(raw));
}

}  // namespace
}  // namespace tessaron::crypto
