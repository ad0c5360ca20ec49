/*
 * Checks the hash functions against published vectors and against each other, then the
 * constructions built on them: pair, target and Merkle hashing, integer conversion, HMAC and byte
 * comparison. Composite results are rebuilt from already tested one-shot hashes over explicitly
 * joined bytes. That pins the exact layout that is hashed, including byte order, widths and how an
 * odd node is handled. The incremental hasher is fed in pieces and reused to show that finishing
 * also restarts it.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

namespace tessaron::crypto {
namespace {

using utils::as_view;
using utils::to_hex;

// Joins raw bytes without a separator, the layout hash_pair and target_hash are expected to feed
// to SHA-512.
Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct DigestCase {
  std::string input;
  std::string sha512;
  std::string sha256;
};

TEST(HashTest, Sha2StandardVectors) {
  const DigestCase cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f"
       "63b931bd47417a81a538327af927da3e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd"
       "454d4423643ce80e2a9ac94fa54ca49f",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea577"
       "89ca0"
       "31ad85c7a71dd70354ec631238ca3445",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha512(as_view(c.input))), c.sha512) << c.input;
    EXPECT_EQ(sha512_hex(as_view(c.input)), c.sha512) << c.input;
    EXPECT_EQ(to_hex(sha256(as_view(c.input))), c.sha256) << c.input;
  }
}

TEST(HashTest, Sha512MillionA) {
  // One million bytes fill 7812 SHA-512 blocks of 128 bytes and leave 64 over, so this covers long
  // multi-block input and the running length count.
  std::string a(1000000, 'a');
  EXPECT_EQ(sha512_hex(as_view(a)),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb043"
            "2ce577c3"
            "1beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(HashTest, IncrementalMatchesOneShotAndResets) {
  std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha512 h;
  // The 56-byte message goes in as eight pieces of seven bytes, none aligned to the hash's block
  // size.
  for (std::size_t i = 0; i < msg.size(); i += 7) {
    h.update(std::string_view(msg).substr(i, 7));
  }
  EXPECT_EQ(h.final(), sha512(as_view(msg)));
  // final() leaves the object ready for a fresh message.
  h.update("abc");
  EXPECT_EQ(to_hex(h.final()).substr(0, 8), "ddaf35a1");
  // The previous final() already reset the state, so finishing again without an update gives the
  // digest of the empty message.
  EXPECT_EQ(h.final(), sha512({}));
}

TEST(HashTest, DoubleHashAndPairAndTarget) {
  Bytes x = utils::to_bytes("tessaron");
  EXPECT_EQ(double_hash(x), sha512(sha512(x)));
  Bytes y = utils::to_bytes("block");
  EXPECT_EQ(hash_pair(x, y), sha512(cat(x, y)));

  // The target is appended as exactly eight bytes, most significant first, so 0x0102030405060708
  // becomes 01 to 08 in that order.
  Bytes be = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(target_hash(x, 0x0102030405060708ULL), sha512(cat(x, be)));
  Bytes max(8, 0xff);
  EXPECT_EQ(target_hash(x, utils::BigInt("18446744073709551615")), sha512(cat(x, max)));
  // 2^64 - 1 still fits in the eight bytes, but 2^64 does not and must throw rather than wrap to
  // zero. Negative targets throw as well.
  EXPECT_THROW(target_hash(x, utils::BigInt("18446744073709551616")), std::invalid_argument);
  EXPECT_THROW(target_hash(x, utils::BigInt(-1)), std::invalid_argument);
}

TEST(HashTest, Blake2bDigestLengthIsSetNotTruncated) {
  // BLAKE2b mixes the digest length into its initial state, so a 20-byte digest is a different
  // function from a cut-off 64-byte one.
  EXPECT_EQ(to_hex(blake2b_160({})), "3345524abf6bbe1809449224b5972c41790b6cf2");
  // First 20 bytes of BLAKE2b-512(""), which a truncating implementation would give.
  EXPECT_NE(to_hex(blake2b_160({})), "786a02f742015903c6c6fd852552d272912f4740");
  EXPECT_EQ(to_hex(blake2b_256({})),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(blake2b_160(as_view("abc")).size(), 20u);
}

TEST(HashTest, Keccak256IsReachableHere) {
  EXPECT_EQ(to_hex(keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(HashTest, MerkleRootShapes) {
  Bytes a = utils::to_bytes("a"), b = utils::to_bytes("b"), c = utils::to_bytes("c");
  // No leaves gives 64 zero bytes, the size of a SHA-512 digest, and not the hash of empty input.
  // A single leaf is hashed once.
  EXPECT_EQ(merkle_root({}), Bytes(64, 0x00));
  EXPECT_EQ(merkle_root({a}), sha512(a));
  // Leaves are not hashed first.
  EXPECT_EQ(merkle_root({a, b}), sha512(cat(a, b)));
  // The odd third leaf is paired with itself, unlike in MerkleTree, where it moves up unchanged.
  EXPECT_EQ(merkle_root({a, b, c}), sha512(cat(sha512(cat(a, b)), sha512(cat(c, c)))));
  Bytes d = utils::to_bytes("d"), e = utils::to_bytes("e");
  // Five leaves: the odd middle level (3 nodes) also repeats its last node.
  Bytes ab = hash_pair(a, b), cd = hash_pair(c, d), ee = hash_pair(e, e);
  // Levels shrink from 5 to 3 to 2 to 1: e is doubled into ee, and ee is doubled again one level
  // up.
  EXPECT_EQ(merkle_root({a, b, c, d, e}), hash_pair(hash_pair(ab, cd), hash_pair(ee, ee)));
}

TEST(HashTest, HashToIntReadsAtMost32BytesBigEndian) {
  Bytes digest = sha512(as_view("x"));
  utils::BigInt expected = 0;
  // The digest has 64 bytes, but only the first 32 count. Multiplying by 256 before adding makes
  // the first byte the most significant.
  for (int i = 0; i < 32; ++i) {
    expected = expected * 256 + digest[i];
  }
  EXPECT_EQ(hash_to_int(digest), expected);
  // Shorter input is read as it is, without padding on the right: 01 00 at the end is 256. Empty
  // input gives 0.
  Bytes eight = {0, 0, 0, 0, 0, 0, 0x01, 0x00};
  EXPECT_EQ(hash_to_int(eight), 256);
  EXPECT_EQ(hash_to_int({}), 0);
}

TEST(HashTest, HmacSha256Rfc4231) {
  // Test case 2 of RFC 4231, and test case 6 (a key longer than the block).
  EXPECT_EQ(to_hex(hmac_sha256(as_view("Jefe"), as_view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(hmac_sha256(Bytes(131, 0xaa),
                               as_view("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_sha256({}, {}).size(), 32u);
}

TEST(HashTest, Sha256OfPartsEqualsSha256OfTheirJoin) {
  std::array<std::uint8_t, kSha256Size> out{};
  // The empty part in the middle must contribute nothing, not even a boundary.
  ByteView parts[] = {as_view("ab"), ByteView{}, as_view("c")};
  sha256_into(parts, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), sha256(as_view("abc")));
}

TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(constant_time_equal(as_view("key"), as_view("key")));
  EXPECT_FALSE(constant_time_equal(as_view("key"), as_view("kez")));
  // Unequal lengths compare as different even when the shorter input is a prefix of the longer.
  EXPECT_FALSE(constant_time_equal(as_view("key"), as_view("key1")));
  EXPECT_FALSE(constant_time_equal(as_view(""), as_view("k")));
}

}  // namespace
}  // namespace tessaron::crypto
