/*
 * Tests the Keccak sponge and the SHAKE, SHA-3 and Keccak-256 functions on three grounds: fixed
 * vectors, agreement between piecewise and one-shot use, and agreement with OpenSSL. A sponge is
 * absorbed into first and squeezed afterwards. Once squeezing has begun, further absorbing throws
 * until reset() starts a new message. Lengths are chosen so that input and output cross block
 * boundaries, where buffering mistakes would show.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tessaron::crypto {
namespace {

using utils::Bytes;
using utils::to_hex;

// NIST example outputs: 4096 bits over 200 bytes of 0xA3.
const std::string kShake128A3 =
    "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037cf232ef7164a6d1eb448c890"
    "8186ad852d3f85a5cf28da1ab6fe3438171978467f1c05d58c7ef38c284c41f6c2221a76f12ab1c040826602"
    "50802294fb87180213fdef5b0ecb7df50ca1f8555be14d32e10f6edcde892c09424b29f597afc270c904556b"
    "fcb47a7d40778d390923642b3cbd0579e60908d5a000c1d08b98ef933f806445bf87f8b009ba9e94f7266122"
    "ed7ac24e5e266c42a82fa1bbefb7b8db0066e16a85e0493f07df4809aec084a593748ac3dde5a6d7aae1e8b6"
    "e5352b2d71efbb47d4caeed5e6d633805d2d323e6fd81b4684b93a2677d45e7421c2c6aea259b855a698fd7d"
    "13477a1fe53e5a4a6197dbec5ce95f505b520bcd9570c4a8265a7e01f89c0c002c59bfec6cd4a5c109258953"
    "ee5ee70cd577ee217af21fa70178f0946c9bf6ca8751793479f6b537737e40b6ed28511d8a2d7e73eb75f8da"
    "ac912ff906e0ab955b083bac45a8e5e9b744c8506f37e9b4e749a184b30f43eb188d855f1b70d71ff3e50c53"
    "7ac1b0f8974f0fe1a6ad295ba42f6aec74d123a7abedde6e2c0711cab36be5acb1a5a11a4b1db08ba6982efc"
    "cd716929a7741cfc63aa4435e0b69a9063e880795c3dc5ef3272e11c497a91acf699fefee206227a44c9fb35"
    "9fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439";
const std::string kShake256A3 =
    "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d2d700caae7396ece96604440"
    "577da4f3aa22aeb8857f961c4cd8e06f0ae6610b1048a7f64e1074cd629e85ad7566048efc4fb500b486a330"
    "9a8f26724c0ed628001a1099422468de726f1061d99eb9e93604d5aa7467d4b1bd6484582a384317d7f47d75"
    "0b8f5499512bb85a226c4243556e696f6bd072c5aa2d9b69730244b56853d16970ad817e213e470618178001"
    "c9fb56c54fefa5fee67d2da524bb3b0b61ef0e9114a92cdbb6cccb98615cfe76e3510dd88d1cc28ff9928751"
    "2f24bfafa1a76877b6f37198e3a641c68a7c42d45fa7acc10dae5f3cefb7b735f12d4e589f7a456e78c0f5e4"
    "c4471fffa5e4fa0514ae974d8c2648513b5db494cea847156d277ad0e141c24c7839064cd08851bc2e7ca109"
    "fd4e251c35bb0a04fb05b364ff8c4d8b59bc303e25328c09a882e952518e1a8ae0ff265d61c465896973d749"
    "0499dc639fb8502b39456791b1b6ec5bcc5d9ac36a6df622a070d43fed781f5f149f7b62675e7d1a4d6dec48"
    "c1c7164586eae06a51208c0b791244d307726505c3ad4b26b6822377257aa152037560a739714a3ca79bd605"
    "547c9b78dd1f596f2d4f1791bc689a0e9b799a37339c04275733740143ef5d2b58b96a363d4e08076a1a9d78"
    "46436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb";

// 200 bytes exceed the block rates of SHAKE128 (168) and SHAKE256 (136), so absorbing needs a full
// block and a partial one.
Bytes a3_message() { return Bytes(200, 0xA3); }

TEST(Keccak, StandardVectors) {
  EXPECT_EQ(to_hex(shake128({}, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(to_hex(shake256({}, 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
  // 512 output bytes take four squeezed blocks at either rate, since three blocks give only 504 or
  // 408 bytes. This covers the permutation between output blocks.
  EXPECT_EQ(to_hex(shake128(a3_message(), 512)), kShake128A3);
  EXPECT_EQ(to_hex(shake256(a3_message(), 512)), kShake256A3);
  EXPECT_EQ(to_hex(sha3_256(utils::as_view("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(to_hex(sha3_256({})),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(to_hex(sha3_512(utils::as_view("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  // Keccak-256 shares its rate with SHA3-256 but pads differently, so its digest of the empty
  // message must differ from the SHA3-256 one above.
  EXPECT_EQ(to_hex(keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

// Absorbing in two pieces and squeezing in two pieces gives the one-shot
// output for every split point, across block boundaries of both rates.
TEST(Keccak, IncrementalMatchesOneShot) {
  const Bytes msg = a3_message();
  const Bytes want128 = shake128(msg, 400);
  const Bytes want256 = shake256(msg, 400);
  // The bound is inclusive, so the first piece is empty at cut 0 and the second at cut 200.
  // Absorbing nothing must leave the state unchanged.
  for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
    Shake128 a;
    Shake256 b;
    a.absorb(utils::ByteView(msg).first(cut));
    a.absorb(utils::ByteView(msg).subspan(cut));
    b.absorb(utils::ByteView(msg).first(cut));
    b.absorb(utils::ByteView(msg).subspan(cut));
    // Varies the output split along with the input split. The remainder stays within 0 to 400, so
    // 400 - out_cut cannot wrap around: cut 58 gives 406 % 401 = 5, leaving 395 bytes for the
    // second squeeze.
    std::size_t out_cut = (cut * 7) % 401;
    // The two squeezes must run in this order, because the second continues the stream where the
    // first stopped.
    Bytes got128 = a.squeeze(out_cut);
    Bytes rest128 = a.squeeze(400 - out_cut);
    got128.insert(got128.end(), rest128.begin(), rest128.end());
    Bytes got256 = b.squeeze(out_cut);
    Bytes rest256 = b.squeeze(400 - out_cut);
    got256.insert(got256.end(), rest256.begin(), rest256.end());
    ASSERT_EQ(got128, want128) << "cut " << cut;
    ASSERT_EQ(got256, want256) << "cut " << cut;
  }
}

TEST(Keccak, ByteAtATimeSqueezeAndAbsorb) {
  const Bytes msg = a3_message();
  Shake128 s;
  for (std::uint8_t b : msg) s.absorb(utils::ByteView(&b, 1));
  Bytes out;
  for (int i = 0; i < 512; ++i) {
    std::uint8_t b;
    // Writes into the caller's span, here a single byte. After 512 calls the joined bytes must
    // equal the long vector, so the read position has to survive between calls and across blocks.
    s.squeeze(std::span<std::uint8_t>(&b, 1));
    out.push_back(b);
  }
  EXPECT_EQ(to_hex(out), kShake128A3);
}

TEST(Keccak, AbsorbAfterSqueezeThrowsAndResetRestarts) {
  Shake256 s;
  s.absorb(utils::as_view("abc"));
  Bytes first = s.squeeze(10);
  // The first squeeze has closed the message, so more input is refused instead of being mixed into
  // a finished state.
  EXPECT_THROW(s.absorb(utils::as_view("x")), std::logic_error);
  s.reset();
  s.absorb(utils::as_view("abc"));
  // Equality with the earlier output shows that reset() discards both the absorbed bytes and the
  // output position.
  EXPECT_EQ(s.squeeze(10), first);
}

// OpenSSL as an independent oracle over many lengths around the rates.
Bytes openssl_digest(const EVP_MD* md, const Bytes& msg, std::size_t out_len, bool xof) {
  // The unique_ptr frees the context on return, also when an expectation has failed, because
  // EXPECT does not leave the function.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
  if (xof) {
    // An extendable-output function produces as many bytes as the caller asks for, so out_len
    // decides the size here.
    EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out.data(), &n), 1);
    // A fixed-length digest reports its own size in n. The buffer must already be at least that
    // large when OpenSSL writes to it, so out_len has to cover the digest; the resize then trims
    // any excess.
    out.resize(n);
  }
  return out;
}

TEST(Keccak, AgreesWithOpenSsl) {
  Bytes msg;
  // The message grows by one byte after the checks, so the pass for len hashes exactly len bytes,
  // starting with none. Going up to 349 crosses two block boundaries even at the 168-byte rate.
  for (std::size_t len = 0; len < 350; ++len) {
    EXPECT_EQ(shake128(msg, 200), openssl_digest(EVP_shake128(), msg, 200, true)) << len;
    EXPECT_EQ(shake256(msg, 150), openssl_digest(EVP_shake256(), msg, 150, true)) << len;
    EXPECT_EQ(sha3_256(msg), openssl_digest(EVP_sha3_256(), msg, 32, false)) << len;
    EXPECT_EQ(sha3_512(msg), openssl_digest(EVP_sha3_512(), msg, 64, false)) << len;
    // Because 31 is odd, this byte takes 256 different values before repeating, so misplaced or
    // swapped bytes change the digest.
    msg.push_back(static_cast<std::uint8_t>(len * 31 + 7));
  }
}

// A rate that is not a whole number of lanes takes the byte path of the
// block absorber; both paths must agree.
TEST(Keccak, OddRateBlockAndBytePathsAgree) {
  const Bytes msg = a3_message();
  // 100 bytes are twelve 8-byte lanes and four bytes over. One sponge receives the message in a
  // single call, the other byte by byte.
  KeccakSponge whole(100, 0x1F), bytes(100, 0x1F);
  whole.absorb(msg);
  for (std::uint8_t b : msg) bytes.absorb(utils::ByteView(&b, 1));
  // At this rate the message fills exactly two blocks, so padding goes into a block of its own,
  // and 250 output bytes end halfway through the third squeezed block.
  EXPECT_EQ(whole.squeeze(250), bytes.squeeze(250));
}

TEST(Keccak, RejectsBadRate) {
  // A rate of 0 could never take in data, and 200 is the whole 1600-bit state, which would leave
  // no capacity. Both are refused in the constructor.
  EXPECT_THROW(KeccakSponge(0, 0x1F), std::invalid_argument);
  EXPECT_THROW(KeccakSponge(200, 0x1F), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::crypto
