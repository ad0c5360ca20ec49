/*
 * Checks the wallet's cryptographic helpers against fixed expected outputs: key derivation with
 * PBKDF2, authenticated encryption with AES-256-GCM, and HMAC, the latter two also in SHA-512 or
 * tag-carrying form. Beyond the known answers it pins how misuse is reported: bad parameters throw
 * std::invalid_argument, while data that fails its tag throws AuthenticationError. Random bytes
 * and the secret container have no fixed answer, so they are tested by their behaviour.
 */
#include "wallet/cipher.h"

#include <gtest/gtest.h>

#include "utils/bytes.h"

namespace tessaron::wallet {
namespace {

using utils::as_view;
using utils::Bytes;
using utils::to_hex;

// A typing error in a test's hex text is reported as a failure here rather than as a puzzling
// mismatch later.
Bytes hex(std::string_view s) {
  Bytes out;
  EXPECT_TRUE(utils::try_from_hex(s, out));
  return out;
}

TEST(Pbkdf2Sha512, PublishedVectors) {
  struct Case {
    std::string password, salt;
    unsigned iterations;
    std::string expected;
  };
  const Case cases[] = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe9"
       "43c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4f"
       "ef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988c"
       "b36b84376060ecd532e039b742a239434af2d5"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75"
       "aefe30225c583a186cd82bd4daea9724a3d3b8"},
  };
  for (const Case& c : cases) {
    // 64 bytes is exactly one SHA-512 output, so these cases need a single PBKDF2 block.
    EXPECT_EQ(to_hex(pbkdf2_hmac_sha512(as_view(c.password), as_view(c.salt), c.iterations, 64)),
              c.expected)
        << c.password << " " << c.iterations;
  }
  // A shorter output is the prefix of the longer one.
  EXPECT_EQ(to_hex(pbkdf2_hmac_sha512(as_view("password"), as_view("salt"), 1, 32)),
            cases[0].expected.substr(0, 64));
  // Zero iterations would derive nothing, so it is refused rather than treated as one.
  EXPECT_THROW(pbkdf2_hmac_sha512(as_view("p"), as_view("s"), 0, 32), std::invalid_argument);
}

TEST(AesGcm, PublishedVectorsAndTagCheck) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  // With no plaintext the output is the 16-byte tag alone.
  EXPECT_EQ(to_hex(aes256gcm_encrypt(key, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  const Bytes ct = aes256gcm_encrypt(key, nonce, Bytes(16, 0));
  // The tag is appended: 16 bytes of ciphertext, then 16 of tag, 32 in all.
  EXPECT_EQ(to_hex(ct), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, ct), Bytes(16, 0));

  // Any changed bit of body, tag, key or nonce fails authentication.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}}) {
    Bytes bad = ct;
    bad[i] ^= 0x01;
    EXPECT_THROW(aes256gcm_decrypt(key, nonce, bad), AuthenticationError) << i;
  }
  Bytes other_key = key;
  other_key[5] = 1;
  EXPECT_THROW(aes256gcm_decrypt(other_key, nonce, ct), AuthenticationError);
  Bytes other_nonce = nonce;
  other_nonce[11] = 1;
  EXPECT_THROW(aes256gcm_decrypt(key, other_nonce, ct), AuthenticationError);
  // Too short to hold a tag.
  EXPECT_THROW(aes256gcm_decrypt(key, nonce, Bytes(15, 0)), AuthenticationError);
  // 16 bytes is a valid AES key length in general, but this function takes 32-byte keys only. That
  // is a caller's mistake, hence the different exception type.
  EXPECT_THROW(aes256gcm_encrypt(Bytes(16, 0), nonce, {}), std::invalid_argument);
}

TEST(HmacSha512, Rfc4231Case2) {
  EXPECT_EQ(to_hex(hmac_sha512(as_view("Jefe"), as_view("what do ya want for nothing?"))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f"
            "65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(SecureRandom, DrawsFreshBytes) {
  EXPECT_EQ(secure_random(0).size(), 0u);
  const Bytes a = secure_random(32);
  const Bytes b = secure_random(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest 32-byte draws coincide with probability 2^-256, so this does not fail by chance.
  EXPECT_NE(a, b);
}

TEST(SecretBytes, CopiesAndMoves) {
  SecretBytes a(hex("0102"));
  // Copying must leave the source intact, which the move into c then relies on to deliver the same
  // bytes.
  SecretBytes b = a;
  EXPECT_EQ(b.bytes(), hex("0102"));
  SecretBytes c = std::move(a);
  EXPECT_EQ(c.bytes(), hex("0102"));
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
}

}  // namespace
}  // namespace tessaron::wallet
