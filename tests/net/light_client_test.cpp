/*
 * Tests Merkle proofs and the header chain that a light client checks them against. Leaves are
 * hashed into levels, a proof collects one sibling and one direction per level, and verify folds
 * them back up to the transactions root. The client first needs linked headers; a proof is then
 * matched to a header by height, block hash and root before it can confirm a transaction. Both
 * proofs and headers are also read from and written to JSON, with malformed fields refused.
 */
#include "net/light_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "support/log_capture.h"
#include "support/refusals.h"
#include "utils/json.h"

namespace tessaron::net {
namespace {

using utils::Bytes;

Bytes h(std::string_view text) { return crypto::sha512(utils::as_view(text)); }
Bytes pair(const Bytes& l, const Bytes& r) { return crypto::hash_pair(l, r); }
std::string hex(utils::ByteView b) { return utils::to_hex(b); }

// Used as the block hash inside the proofs. The client tests give a header the same hash, so that
// a proof finds its block.
const Bytes kBlock(64, 0xB1);

// Returns an empty proof when none was made, so the failed expectation is reported and the test
// goes on without reading an empty optional.
MerkleProof proof_of(const std::vector<Bytes>& leaves, std::int64_t index, const Bytes& root) {
  std::optional<MerkleProof> p = generate_merkle_proof(leaves, index, kBlock, 7, root);
  EXPECT_TRUE(p.has_value());
  return p.value_or(MerkleProof{});
}

// Three leaves give levels of 3, 2 and 1 nodes: a, b, c, then ab and cc, then the root. The odd
// node is paired with itself.
TEST(MerkleProofTest, ThreeLeavesRecordLevelsBeforeTheRepeat) {
  const Bytes a = h("a"), b = h("b"), c = h("c");
  const MerkleTreeLevels tree = build_merkle_tree(std::vector<Bytes>{a, b, c});
  ASSERT_EQ(tree.levels.size(), 3u);
  EXPECT_EQ(tree.levels[0].size(), 3u) << "the repeat of c is not recorded";
  ASSERT_EQ(tree.levels[1].size(), 2u);
  EXPECT_EQ(tree.levels[1][0].to_bytes(), pair(a, b));
  EXPECT_EQ(tree.levels[1][1].to_bytes(), pair(c, c));
  EXPECT_EQ(hex(tree.root).substr(0, 32), "306a02acd4e8549ced9b336473d9e565");
  // The tree and the plain root function must agree, or proofs made from the tree would fail
  // against the roots that headers carry.
  EXPECT_EQ(tree.root.to_bytes(), crypto::merkle_root({a, b, c}));

  // Leaf c has no right neighbour, so its first sibling is c itself, on the right (true). One
  // level up it is node 1, and its sibling ab is on the left (false).
  const MerkleProof p = proof_of({a, b, c}, 2, tree.root.to_bytes());
  ASSERT_EQ(p.proof_hashes.size(), 2u);
  EXPECT_EQ(p.proof_hashes[0].to_bytes(), c);
  EXPECT_TRUE(p.proof_directions[0]);
  EXPECT_EQ(p.proof_hashes[1].to_bytes(), pair(a, b));
  EXPECT_FALSE(p.proof_directions[1]);
  EXPECT_TRUE(p.verify());
  EXPECT_EQ(p.tx_index, 2);
  EXPECT_EQ(p.block_height, 7);
}

TEST(MerkleProofTest, FourLeavesProofsAllCheckAgainstTheBlockRoot) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c"), h("d")};
  const Bytes root = crypto::merkle_root(leaves);
  EXPECT_EQ(hex(root).substr(0, 32), "1f9f2378f6273830b545c22953bea783");
  const std::vector<MerkleProof> all = generate_merkle_proofs(leaves, kBlock, 7, root);
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].proof_hashes.size(), 2u) << i;
    EXPECT_TRUE(all[i].verify()) << i;
    EXPECT_EQ(all[i].tx_hash.to_bytes(), leaves[i]);
    // The one-tree path and the single proof agree.
    EXPECT_EQ(utils::json::Value(all[i].to_dict()),
              utils::json::Value(proof_of(leaves, static_cast<std::int64_t>(i), root).to_dict()));
  }
}

TEST(MerkleProofTest, ProofsOfOneTreeChangeApart) {
  // Proofs of leaves 0 and 1 read the same level-1 sibling out of one tree.
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c"), h("d")};
  const Bytes root = crypto::merkle_root(leaves);
  std::vector<MerkleProof> all = generate_merkle_proofs(leaves, kBlock, 7, root);
  ASSERT_EQ(all.size(), 4u);
  // Taken before the change below, so it also shows that a copied proof keeps its own siblings.
  const MerkleProof copy = all[0];
  // Sibling 1 of leaf 0 is the pair of c and d, which leaf 1 uses as well. A write through shared
  // storage would make the proof of leaf 1 fail too.
  Bytes changed = all[0].proof_hashes[1].to_bytes();
  changed[0] ^= 1;
  all[0].proof_hashes[1] = changed;
  EXPECT_FALSE(all[0].verify());
  EXPECT_EQ(all[0].proof_hashes[1].to_bytes(), changed);
  EXPECT_EQ(all[0].proof_hashes[0].to_bytes(), leaves[1]) << "the other sibling is kept";
  EXPECT_TRUE(all[1].verify());
  EXPECT_TRUE(copy.verify());
  // Growing one proof's list must leave its neighbour at two siblings.
  all[2].proof_hashes.push_back(ProofBytes(h("x")));
  EXPECT_EQ(all[2].proof_hashes.size(), 3u);
  EXPECT_EQ(all[3].proof_hashes.size(), 2u);
  EXPECT_TRUE(all[3].verify());
}

TEST(MerkleProofTest, ProofsOfOddLevelsAtEveryWidth) {
  // The widths put odd levels at different heights. 17 leaves shrink to 9, 5, 3, 2 and 1, so four
  // levels in a row repeat their last node.
  for (std::size_t n = 2; n <= 17; ++n) {
    std::vector<Bytes> leaves;
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(h(std::to_string(i)));
    const Bytes root = crypto::merkle_root(leaves);
    for (const MerkleProof& p : generate_merkle_proofs(leaves, kBlock, 1, root)) {
      EXPECT_TRUE(p.verify()) << n << " leaves, index " << p.tx_index;
    }
  }
}

TEST(MerkleProofTest, IndexOutsideTheLeavesGivesNoProof) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c"), h("d")};
  // The index must lie from 0 to one below the leaf count: 4 is one past the end of four leaves,
  // and with no leaves even 0 is outside.
  EXPECT_FALSE(generate_merkle_proof(leaves, 4, kBlock, 1, kBlock));
  EXPECT_FALSE(generate_merkle_proof(leaves, -1, kBlock, 1, kBlock));
  EXPECT_FALSE(generate_merkle_proof({}, 0, kBlock, 1, kBlock));
  // An empty tree still has a root, 64 zero bytes, but no levels, so code that reads levels must
  // check for that.
  const MerkleTreeLevels empty = build_merkle_tree({});
  EXPECT_EQ(empty.root.to_bytes(), Bytes(64, 0));
  EXPECT_TRUE(empty.levels.empty());
}

TEST(MerkleProofTest, ChangedSiblingOrDirectionFails) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c"), h("d")};
  const MerkleProof good = proof_of(leaves, 1, crypto::merkle_root(leaves));
  ASSERT_TRUE(good.verify());
  MerkleProof sibling = good;
  Bytes changed = sibling.proof_hashes[1].to_bytes();
  // One flipped bit in the upper sibling is enough to change the root.
  changed[5] ^= 1;
  sibling.proof_hashes[1] = changed;
  EXPECT_FALSE(sibling.verify());
  MerkleProof direction = good;
  // Leaf b has a on its left. With the direction turned, b is hashed before a, which gives another
  // parent.
  direction.proof_directions[0] = !direction.proof_directions[0];
  EXPECT_FALSE(direction.verify());
}

// Four leaves need two siblings, so two directions are read. A third is left unread, but a single
// one is too few for two siblings and verify throws instead of guessing a side.
TEST(MerkleProofTest, DirectionsAreTakenByPosition) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c"), h("d")};
  MerkleProof p = proof_of(leaves, 3, crypto::merkle_root(leaves));
  p.proof_directions.push_back(true);
  EXPECT_TRUE(p.verify()) << "an extra direction is unused";
  p.proof_directions.resize(1);
  EXPECT_THROW(p.verify(), std::invalid_argument);

  MerkleProof bare;
  bare.tx_hash = h("a");
  bare.transactions_root = h("a");
  EXPECT_TRUE(bare.verify()) << "no siblings: holds when the leaf is the root";
  bare.transactions_root = h("b");
  EXPECT_FALSE(bare.verify());
}

TEST(MerkleProofTest, JsonRoundTripAndClearRefusals) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c")};
  const MerkleProof p = proof_of(leaves, 0, crypto::merkle_root(leaves));
  const utils::json::Value v(p.to_dict());
  EXPECT_EQ(utils::json::to_json_compact(v).substr(0, 12), R"({"tx_hash":")");
  const MerkleProof back = MerkleProof::from_dict(v);
  EXPECT_TRUE(back.verify());
  EXPECT_EQ(utils::json::Value(back.to_dict()), v);

  const char* keys[] = {"tx_hash",          "block_hash", "block_height",     "proof_hashes",
                        "proof_directions", "tx_index",   "transactions_root"};
  // Each round removes one key from a full copy. The error must name that key, so the sender can
  // tell which field is absent.
  for (const char* key : keys) {
    utils::json::Value missing = v;
    missing.as_object().erase(key);
    try {
      MerkleProof::from_dict(missing);
      ADD_FAILURE() << "missing " << key << " was read";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  struct Case {
    const char* key;
    utils::json::Value value;
  };
  // Each case spoils a single field of a valid proof, so the refusal can only come from that
  // field. Types are strict: "7" and 7.5 are not heights, and 1 is not a direction.
  const Case bad[] = {
      {"tx_hash", "xyz"},
      {"tx_hash", 5},
      {"block_hash", "abc"},  // odd number of digits
      {"block_height", "7"},
      {"block_height", 7.5},
      {"proof_hashes", "aa"},
      {"proof_hashes", utils::json::Array{"aa", 3}},
      {"proof_hashes", utils::json::Array{"zz"}},
      {"proof_directions", utils::json::Array{true, 1}},
      {"tx_index", utils::json::Value()},
      {"transactions_root", utils::json::Array{}},
  };
  for (const Case& c : bad) {
    utils::json::Value doc = v;
    doc.as_object().set(c.key, c.value);
    EXPECT_THROW(MerkleProof::from_dict(doc), std::invalid_argument) << c.key;
  }
  EXPECT_THROW(MerkleProof::from_dict(utils::json::Value(utils::json::Array{})),
               std::invalid_argument);
  // Any hex length is read, so a proof of odd leaves still round-trips.
  utils::json::Value odd = v;
  odd.as_object().set("tx_hash", "00ff");
  EXPECT_EQ(MerkleProof::from_dict(odd).tx_hash.to_bytes(), (Bytes{0x00, 0xff}));
}

// Makes a header whose time is 1750000000 plus its height in seconds. The default transactions
// root is 64 zero bytes, the same as the root of an empty tree.
LightClientHeader header(std::int64_t height, const Bytes& hash, const Bytes& previous,
                         const Bytes& tx_root = Bytes(64, 0)) {
  LightClientHeader hd;
  hd.height = height;
  hd.block_hash = hash;
  hd.previous_hash = previous;
  hd.transactions_root = tx_root;
  hd.state_root = Bytes(64, 0x5);
  hd.timestamp = 1750000000.0 + static_cast<double>(height);
  hd.validator_pubkey = Bytes(32, 0x9);
  return hd;
}

TEST(LightClientTest, HeadersLinkToTheirParents) {
  const LightClientHeader h0 = header(0, h("block0"), Bytes(64, 0));
  const LightClientHeader h1 = header(1, h("block1"), h("block0"));
  const LightClientHeader h2 = header(2, h("block2"), h("block1"));
  {
    LightClient lc;
    // Height 2 needs a stored header at height 1. In an empty client height 0 can be added first,
    // and then its child.
    EXPECT_FALSE(lc.add_header(h2)) << "no parent";
    EXPECT_TRUE(lc.add_header(h0));
    EXPECT_TRUE(lc.add_header(h1));
    EXPECT_EQ(lc.height(), 1);
    EXPECT_EQ(lc.header_count(), 2u);
  }
  {
    LightClient lc;
    // The batch arrives as 2, 0, 1. All three are accepted only if they are handled by height,
    // because header 2 on its own would be refused for want of a parent.
    EXPECT_EQ(lc.add_headers_batch({h2, h0, h1}), 3u);
    EXPECT_EQ(lc.height(), 2);
    EXPECT_FALSE(lc.needs_headers(2));
    EXPECT_TRUE(lc.needs_headers(3));
    std::vector<std::int64_t> heights;
    // The range may reach past the best height; only stored headers come back. They are pointers,
    // so they are read while the client is alive and unchanged.
    for (const LightClientHeader* x : lc.get_headers_range(1, 5)) heights.push_back(x->height);
    EXPECT_EQ(heights, (std::vector<std::int64_t>{1, 2}));
  }
  {
    test_support::LogCapture log;
    LightClient lc;
    ASSERT_TRUE(lc.add_header(h0));
    // A header exists at height 0, but its hash differs from the previous hash given here, so the
    // link and not the lookup fails.
    EXPECT_FALSE(lc.add_header(header(1, h("block1"), h("other"))));
    EXPECT_TRUE(log.contains("Header chain linkage failed at height 1"));
  }
}

TEST(LightClientTest, OneTransactionBlockIsRefusedAtTheProofStep) {
  const Bytes a = h("a");
  const Bytes header_root = crypto::merkle_root({a});
  EXPECT_EQ(hex(header_root).substr(0, 16), "c5591d0ccf783c1b");
  LightClient lc;
  ASSERT_TRUE(lc.add_header(header(0, kBlock, Bytes(64, 0), header_root)));
  // A single leaf has no siblings, so verify compares the leaf with the root directly. The root of
  // one leaf differs from the leaf, so the proof fails there.
  const MerkleProof p = *generate_merkle_proof(std::vector<Bytes>{a}, 0, kBlock, 0, header_root);
  EXPECT_TRUE(p.proof_hashes.empty());
  test_support::LogCapture log;
  EXPECT_FALSE(lc.verify_transaction(p));
  EXPECT_TRUE(log.contains("Merkle proof verification failed"));
  // No mismatch was logged, which shows that height, block and root had matched and the refusal
  // came from the proof itself.
  EXPECT_FALSE(log.contains("mismatch"));
  EXPECT_FALSE(lc.is_tx_confirmed(a));
}

TEST(LightClientTest, VerifiedProofsConfirmAndFinalize) {
  const std::vector<Bytes> leaves = {h("a"), h("b"), h("c")};
  const Bytes root = crypto::merkle_root(leaves);
  LightClient lc;
  ASSERT_TRUE(lc.add_header(header(0, h("g"), Bytes(64, 0))));
  LightClientHeader h1 = header(1, kBlock, h("g"), root);
  // The flag moves the finalized height to 1, so a transaction proven in that block counts as
  // finalized at once.
  h1.is_finalized = true;
  ASSERT_TRUE(lc.add_header(h1));
  EXPECT_EQ(lc.finalized_height(), 1);

  const auto proof = [&](std::int64_t i) {
    return *generate_merkle_proof(leaves, i, kBlock, 1, root);
  };
  EXPECT_TRUE(lc.verify_transaction(proof(1)));
  EXPECT_TRUE(lc.is_tx_confirmed(leaves[1]));
  EXPECT_TRUE(lc.is_tx_finalized(leaves[1]));
  // Proving leaf 1 uses leaf 0 as a sibling, but that must not confirm leaf 0.
  EXPECT_FALSE(lc.is_tx_confirmed(leaves[0]));

  // Each copy below changes one field of a proof that would pass: a height without a header,
  // another block hash, another root, and no directions.
  MerkleProof wrong_height = proof(0);
  wrong_height.block_height = 5;
  EXPECT_FALSE(lc.verify_transaction(wrong_height));
  MerkleProof wrong_block = proof(0);
  wrong_block.block_hash = h("x");
  EXPECT_FALSE(lc.verify_transaction(wrong_block));
  MerkleProof wrong_root = proof(0);
  wrong_root.transactions_root = h("x");
  EXPECT_FALSE(lc.verify_transaction(wrong_root));
  MerkleProof short_directions = proof(0);
  short_directions.proof_directions.clear();
  EXPECT_FALSE(lc.verify_transaction(short_directions)) << "the error refuses, never throws";
  // Still one verified transaction: the four refused proofs left the count alone.
  EXPECT_EQ(utils::json::to_json_compact(utils::json::Value(lc.get_stats())),
            R"({"best_height":1,"finalized_height":1,"header_count":2,"verified_txs":1,)"
            R"("mode":"light"})");
}

TEST(LightClientTest, HeaderJsonDefaultsAndRequiredKeys) {
  const LightClientHeader full = header(3, h("b3"), h("b2"));
  const utils::json::Value v(full.to_dict());
  const LightClientHeader back = LightClientHeader::from_dict(v);
  EXPECT_EQ(utils::json::Value(back.to_dict()), v);

  // Drops the optional keys together. The signature and the score root then default to 64 zero
  // bytes, the counters to zero and the flag to false.
  utils::json::Object minimal = v.as_object();
  for (const char* key : {"validator_signature", "slot", "epoch", "tx_count", "gas_used",
                          "ai_score_root", "is_finalized"}) {
    minimal.erase(key);
  }
  const LightClientHeader m = LightClientHeader::from_dict(utils::json::Value(minimal));
  EXPECT_EQ(m.validator_signature, Bytes(64, 0));
  EXPECT_EQ(m.ai_score_root, Bytes(64, 0));
  EXPECT_EQ(m.slot, 0);
  EXPECT_FALSE(m.is_finalized);
  // Each of these is removed alone from a full header, so another missing key cannot hide that one
  // is not enforced.
  for (const char* key : {"height", "block_hash", "previous_hash", "transactions_root",
                          "state_root", "timestamp", "validator_pubkey"}) {
    utils::json::Object o = v.as_object();
    o.erase(key);
    EXPECT_THROW(LightClientHeader::from_dict(utils::json::Value(o)), std::invalid_argument) << key;
  }
}

TEST(LightClientTest, HeaderTimestampBeyondTheDoubleRange) {
  const utils::json::Value v(header(3, h("b3"), h("b2")).to_dict());
  // The unchanged header must be read first; otherwise a later refusal might have nothing to do
  // with the timestamp.
  ASSERT_EQ(test_support::outcome([&] { LightClientHeader::from_dict(v); }), "ok");
  for (const std::string& n : test_support::numbers_beyond_double()) {
    utils::json::Value doc = v;
    doc.as_object().set("timestamp", utils::json::from_json(n));
    const std::string got = test_support::outcome([&] { LightClientHeader::from_dict(doc); });
    EXPECT_TRUE(test_support::beyond_double_handled(n, got)) << n.substr(0, 12) << ": " << got;
  }
}

}  // namespace
}  // namespace tessaron::net
