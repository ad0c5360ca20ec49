/*
 * Exercises the commitment records from building through verification, object form and storage,
 * and the SHA-256 Merkle tree beside them. A prover takes its time from a manual clock and its
 * randomness from an optional source, so tests can fix both and compare exact bytes. Verification
 * recomputes nothing for the caller to compare: it returns a verdict and records it in the
 * record's verified flag, which is why many records here are mutable copies. Expected hashes come
 * from a local helper that calls OpenSSL directly, apart from the library's own hash functions.
 */
#include "crypto/commitments.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "crypto/zk.h"

namespace tessaron::crypto {
namespace {

using utils::BigInt;
using utils::Bytes;
using utils::ByteView;
using utils::to_hex;

// Joins both parts before hashing, so sha(a, b) is the digest of the bytes of a followed directly
// by those of b. With b left out it is the plain digest of a.
Bytes sha(ByteView a, ByteView b = {}) {
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(joined.data(), joined.size(), out.data());
  return out;
}

RandomSource constant_random(std::uint8_t value) {
  // The byte is captured by value because the returned function is called after constant_random
  // has returned. A span of any length is filled completely with it.
  return [value](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), value); };
}

const Bytes kSecret(32, 's');

// Shares one prover whose clock stands at 1750000123.5, the value the tests expect in created_at.
// The clock is declared first because members are initialised in declaration order and the prover
// is constructed from it.
class CommitmentTest : public ::testing::Test {
 protected:
  utils::ManualClock clock_{1750000123.5};
  CommitmentProver prover_{clock_};
};

TEST_F(CommitmentTest, EveryProverBuildsAVerifiableRecord) {
  std::vector<HashCommitment> built = {
      *prover_.prove_balance_above(500, 100, std::nullopt, utils::as_view("p1")),
      prover_.prove_ownership(utils::as_view("alice"), utils::as_view("asset-1")),
      prover_.prove_membership(utils::as_view("bob"), sha(utils::as_view("group")), kSecret,
                               utils::as_view("p3")),
  };
  const char* types[] = {"balance_above", "ownership", "membership"};
  for (std::size_t i = 0; i < built.size(); ++i) {
    HashCommitment& c = built[i];
    EXPECT_EQ(c.proof_type, types[i]);
    // The 64 bytes are two 32-byte halves: the core first, then the tag, which the mutation cases
    // below change separately.
    EXPECT_EQ(c.commitment.size(), 64u);
    EXPECT_EQ(c.challenge.size(), 32u);
    EXPECT_EQ(c.response.size(), 32u);
    EXPECT_EQ(c.created_at, 1750000123.5);
    // Building a record does not mark it verified. The flag changes only when verify, which takes
    // the record by mutable reference, has accepted it.
    EXPECT_FALSE(c.verified);
    EXPECT_TRUE(CommitmentVerifier::verify(c)) << types[i];
    EXPECT_TRUE(c.verified);
  }
  // The threshold is stored as a 32-byte big-endian number: 100 is 0x64, preceded by 31 zero
  // bytes.
  EXPECT_EQ(to_hex(built[0].public_input), to_hex(Bytes(31, 0)) + "64");  // threshold 100
}

// Values recomputed independently from the construction's definition.
TEST(Commitment, GoldenValuesWithFixedRandomness) {
  utils::ManualClock clock;
  const CommitmentProver sevens(clock, constant_random(7));
  const CommitmentProver zeros(clock, constant_random(0));  // k = 0 becomes 1

  // Exact bytes are repeatable only with both the secret and the random source fixed. Changing the
  // order or number of random draws, or a hashed field, breaks these values.
  const HashCommitment own = sevens.prove_ownership(
      utils::as_view("alice"), utils::as_view("asset-1"), kSecret, utils::as_view("prover"));
  EXPECT_EQ(to_hex(own.commitment),
            "73fe8179f1a83fca083470c02971b3773c6bc952ed91b031ad5185b8f4a0a4ff"
            "bf1bf9660efdb440348a970589cd48522a9eec1a9d4ca19ce99351f50dfc4615");
  EXPECT_EQ(to_hex(own.challenge),
            "783ccedb415a51b2787d2ee6094baa743a71cb0f5824ed7580ae20827c0891a8");
  EXPECT_EQ(to_hex(own.response),
            "5023c9d53954eb3a37d0533ba320c436abcd083a7b94fc0aa4d5a3774e1ea2a4");

  // A balance proof is optional, so the result is tested before its fields are read.
  const auto bal = sevens.prove_balance_above(250, 100, kSecret);
  ASSERT_TRUE(bal.has_value());
  EXPECT_EQ(to_hex(bal->challenge),
            "4de1c26655795aa131ee31be17657ef57d4778c1ef2735ad545387feae33e990");
  EXPECT_EQ(to_hex(bal->response),
            "3845d5440441a8506fa55f2c94ec1a8bcd1cb7a150f2231c30ca815a90911022");

  const HashCommitment mem = zeros.prove_membership(
      utils::as_view("bob"), sha(utils::as_view("group")), kSecret, utils::as_view("p2"));
  EXPECT_EQ(to_hex(mem.commitment),
            "e1fd48e9d0b3672d51793b874b22171e2500e7f407aec83788e0dbe0cc1ec86a"
            "289d9ed35ea7b655c7a30d95d7d91ff7718d22f3f7245764b03f91d531c26f74");
  EXPECT_EQ(to_hex(mem.response),
            "05a3625346dcfd5774128f5614088b32871fd6fd8a77039b513d22b46a803230");

  // The second name builds the same record.
  const ZKProver& alias = sevens;
  // Passing the owner and the 32 secret bytes already joined, "alice" followed by 32 times 's',
  // must reproduce the commitment of prove_ownership. This pins how that method assembles the
  // secret input it hands to _build_proof.
  const ZKProof direct = alias._build_proof("ownership", ZK_DOMAIN_OWNERSHIP,
                                            utils::to_bytes("alice" + std::string(32, 's')),
                                            utils::as_view("asset-1"), utils::as_view("prover"));
  EXPECT_EQ(direct.commitment, own.commitment);
}

TEST_F(CommitmentTest, AnyChangedByteFailsVerification) {
  const HashCommitment good = prover_.prove_ownership(
      utils::as_view("alice"), utils::as_view("asset-1"), kSecret, utils::as_view("prover"));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(HashCommitment&);
  };
  const Case cases[] = {
      {"public input", [](HashCommitment& c) { c.public_input[0] ^= 1; }},
      {"prover id", [](HashCommitment& c) { c.prover_id[5] ^= 1; }},
      {"proof type", [](HashCommitment& c) { c.proof_type = "membership"; }},
      {"response", [](HashCommitment& c) { c.response[31] ^= 1; }},
      {"commitment core", [](HashCommitment& c) { c.commitment[0] ^= 1; }},
      {"commitment tag", [](HashCommitment& c) { c.commitment[63] ^= 0x80; }},
      {"challenge", [](HashCommitment& c) { c.challenge[10] ^= 1; }},
      {"63-byte commitment", [](HashCommitment& c) { c.commitment.pop_back(); }},
      {"65-byte commitment", [](HashCommitment& c) { c.commitment.push_back(0); }},
      {"empty response", [](HashCommitment& c) { c.response.clear(); }},
      {"empty challenge", [](HashCommitment& c) { c.challenge.clear(); }},
      {"empty commitment", [](HashCommitment& c) { c.commitment.clear(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps mutations from piling up, so a rejection can be traced to the
    // single change named in the message.
    HashCommitment bad = good;
    c.mutate(bad);
    EXPECT_FALSE(CommitmentVerifier::verify(bad)) << c.name;
    EXPECT_FALSE(bad.verified) << c.name;
  }
  // The unchanged record must still pass, otherwise the rejections above would prove nothing. A
  // copy is needed because verify writes to its argument and good is const.
  HashCommitment copy = good;
  EXPECT_TRUE(ZKVerifier::verify(copy));
}

TEST_F(CommitmentTest, BalanceThresholdAndRange) {
  // A balance below the threshold yields no record, whereas an equal one does, so "above" here
  // means at least.
  EXPECT_FALSE(prover_.prove_balance_above(99, 100).has_value());
  auto at = prover_.prove_balance_above(100, 100);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(CommitmentVerifier::verify(*at));
  // The largest 256-bit value is accepted and one more throws, matching the 32-byte width of the
  // encoded numbers.
  const BigInt max = (BigInt(1) << 256) - 1;
  EXPECT_TRUE(prover_.prove_balance_above(max, 0).has_value());
  EXPECT_THROW(prover_.prove_balance_above(max + 1, 0), std::invalid_argument);
  EXPECT_THROW(prover_.prove_balance_above(5, -1), std::invalid_argument);
  // Here -1 is greater than -5, so the comparison alone would pass. The throw shows that the range
  // check rejects negatives regardless of the comparison.
  EXPECT_THROW(prover_.prove_balance_above(-1, -5), std::invalid_argument);
}

TEST_F(CommitmentTest, SameInputsGiveDifferentRecordsThatBothVerify) {
  HashCommitment a = prover_.prove_ownership(utils::as_view("o"), utils::as_view("a"), kSecret);
  HashCommitment b = prover_.prove_ownership(utils::as_view("o"), utils::as_view("a"), kSecret);
  // The secret is the same in both calls, so the difference comes from the prover's fresh
  // randomness.
  EXPECT_NE(a.commitment, b.commitment);
  EXPECT_NE(a.response, b.response);
  EXPECT_TRUE(CommitmentVerifier::verify(a));
  EXPECT_TRUE(CommitmentVerifier::verify(b));
}

TEST(Commitment, Primitives) {
  // Values are reduced modulo the prime before encoding, so the prime itself becomes 32 zero
  // bytes.
  EXPECT_EQ(_int_to_bytes(ZK_PRIME), Bytes(32, 0));
  EXPECT_EQ(_int_to_bytes(ZK_PRIME + 5), _int_to_bytes(5));
  // A negative input takes the non-negative remainder: -1 becomes the prime minus one. The hex
  // ending in ec is 2^255 - 20, which makes the prime 2^255 - 19. A bare C++ remainder would keep
  // the minus sign.
  EXPECT_EQ(to_hex(_int_to_bytes(-1)),
            "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
  // Parts are concatenated without separators or lengths, so "ab" and "c" hash like "abc". The
  // prefixes GEN_POINT and VER_TAG keep the two derived uses apart.
  EXPECT_EQ(_hash({utils::as_view("ab"), utils::as_view("c")}), sha(utils::as_view("abc")));
  EXPECT_EQ(_generator_point(utils::as_view("x")), sha(utils::as_view("GEN_POINTx")));
  EXPECT_EQ(_verification_tag(utils::as_view("g"), utils::as_view("c")),
            sha(utils::as_view("VER_TAGgc")));
}

TEST_F(CommitmentTest, ObjectForm) {
  HashCommitment c = prover_.prove_ownership(utils::as_view("o"), utils::as_view("\x01\x02"),
                                             kSecret, utils::as_view("id"));
  const utils::json::Object d = c.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  // The expected names are not in alphabetical order, so this comparison also pins the order in
  // which the object yields its keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"proof_type", "commitment", "challenge", "response",
                                      "public_input", "prover_id", "verified", "created_at"}));
  EXPECT_EQ(d.at("public_input").as_string(), "0102");
  // Byte fields appear as lower-case hex without a prefix: "id" is 69 64.
  EXPECT_EQ(d.at("prover_id").as_string(), "6964");
  EXPECT_EQ(d.at("commitment").as_string(), to_hex(c.commitment));
  EXPECT_FALSE(d.at("verified").as_bool());
  EXPECT_EQ(d.at("created_at").as_double(), 1750000123.5);
}

TEST(MerkleTreeSha256, ThreeLeaves) {
  const std::vector<Bytes> items = {utils::to_bytes("a"), utils::to_bytes("b"),
                                    utils::to_bytes("c")};
  const MerkleTree tree(items);
  const Bytes h0 = sha(items[0]), h1 = sha(items[1]), h2 = sha(items[2]);
  EXPECT_EQ(tree.leaves, (std::vector<Bytes>{h0, h1, h2}));
  const Bytes h01 = sha(h0, h1);
  // The unpaired third leaf moves up unchanged and is joined at the next level, rather than being
  // paired with a copy of itself.
  EXPECT_EQ(tree.root, sha(h01, h2));
  const MerklePath path2 = tree.get_proof_path(2);
  // Leaf 2 has no sibling on the lowest level, so its path has one step, not two. Each step holds
  // the sibling's hash and the side on which that sibling stands, so h01 is "left".
  ASSERT_EQ(path2.size(), 1u);
  EXPECT_EQ(path2[0].first, h01);
  EXPECT_EQ(path2[0].second, "left");
  const MerklePath path0 = tree.get_proof_path(0);
  ASSERT_EQ(path0.size(), 2u);
  EXPECT_EQ(path0[0], (std::pair<Bytes, std::string>{h1, "right"}));
  EXPECT_EQ(path0[1], (std::pair<Bytes, std::string>{h2, "right"}));
}

TEST(MerkleTreeSha256, EmptyAndSingle) {
  const MerkleTree empty({});
  EXPECT_EQ(empty.root, sha(utils::as_view("EMPTY_TREE")));
  EXPECT_TRUE(empty.leaves.empty());
  EXPECT_TRUE(empty.get_proof_path(0).empty());
  // The index is signed, and a value outside the leaves, negative ones included, yields an empty
  // path instead of throwing.
  EXPECT_TRUE(empty.get_proof_path(-1).empty());

  const MerkleTree one({utils::to_bytes("x")});
  EXPECT_EQ(one.root, sha(utils::as_view("x")));
  // A single leaf is its own root and its valid path is empty too. An empty path alone therefore
  // does not tell a caller that the index was out of range.
  EXPECT_TRUE(one.get_proof_path(0).empty());
  EXPECT_TRUE(MerkleTree::verify_path(utils::as_view("x"), {}, one.root));
}

TEST(MerkleTreeSha256, EveryPathVerifiesAndOnlyForItsLeaf) {
  // Sizes 1 to 11 include exact powers of two as well as trees with an unpaired last node.
  for (std::size_t n = 1; n <= 11; ++n) {
    std::vector<Bytes> items;
    for (std::size_t i = 0; i < n; ++i)
      items.push_back(utils::to_bytes("leaf" + std::to_string(i)));
    const MerkleTree tree(items);
    for (std::size_t i = 0; i < n; ++i) {
      const MerklePath path = tree.get_proof_path(static_cast<std::int64_t>(i));
      EXPECT_TRUE(MerkleTree::verify_path(items[i], path, tree.root)) << n << " " << i;
      EXPECT_FALSE(MerkleTree::verify_path(utils::as_view("other"), path, tree.root));
      // With one leaf there is no step to corrupt, and calling back() on an empty path would be
      // undefined.
      if (!path.empty()) {
        MerklePath bad = path;
        // The last step is the sibling nearest the root, so damage there must still reach the
        // final comparison.
        bad.back().first[0] ^= 1;
        EXPECT_FALSE(MerkleTree::verify_path(items[i], bad, tree.root));
      }
    }
    EXPECT_TRUE(tree.get_proof_path(static_cast<std::int64_t>(n)).empty());
  }
}

TEST_F(CommitmentTest, ConfidentialEvidence) {
  HashCommitment proof = prover_.prove_ownership(utils::as_view("o"), utils::as_view("a"));
  const Bytes viewer = utils::to_bytes("\xaa\xbb");
  ConfidentialEvidence ev("ev-1", Bytes(100, 9), proof, {viewer}, 12.5);
  EXPECT_TRUE(ev.is_authorized(viewer));
  // A viewer must match in full: the first byte of an authorised identity is not enough, nor is an
  // empty one.
  EXPECT_FALSE(ev.is_authorized(utils::as_view("\xaa")));
  EXPECT_FALSE(ev.is_authorized({}));
  // zk_proof() gives access to the stored record itself, so the flag set by verify shows up in
  // commitment_proof on the next line.
  EXPECT_TRUE(CommitmentVerifier::verify(ev.zk_proof()));
  EXPECT_TRUE(ev.commitment_proof.verified);  // one record under two names
  const utils::json::Object d = ev.to_dict();
  EXPECT_EQ(d.at("evidence_id").as_string(), "ev-1");
  EXPECT_EQ(d.at("encrypted_data_size").as_uint64(), 100u);
  EXPECT_EQ(d.at("proof").as_object().at("proof_type").as_string(), "ownership");
  ASSERT_EQ(d.at("authorized_viewers").as_array().size(), 1u);
  EXPECT_EQ(d.at("authorized_viewers").as_array()[0].as_string(), "aabb");
  EXPECT_EQ(d.at("created_at").as_double(), 12.5);
}

TEST_F(CommitmentTest, ManagerKeepsAndCountsEverySubmission) {
  ZKManager m;
  HashCommitment good = prover_.prove_ownership(utils::as_view("o"), utils::as_view("a"));
  // Copied before anything is submitted, so its verified flag is still false when the response is
  // damaged.
  HashCommitment bad = good;
  bad.response[0] ^= 1;
  EXPECT_TRUE(m.submit_proof(good));
  EXPECT_FALSE(m.submit_proof(bad));
  EXPECT_FALSE(m.submit_proof(HashCommitment{}));
  // Failed submissions are stored too, in order of arrival, including the default-constructed
  // record with its empty fields.
  ASSERT_EQ(m.proofs().size(), 3u);
  EXPECT_TRUE(m.proofs()[0].verified);
  EXPECT_FALSE(m.proofs()[1].verified);
  EXPECT_EQ(utils::json::to_json(m.get_stats()),
            R"({"failed": 2, "total_proofs": 3, "verified": 1})");
}

}  // namespace
}  // namespace tessaron::crypto
