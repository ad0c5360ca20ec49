/*
 * Pins the exact results of blocks, headers, receipts and Merkle trees, with many expected roots
 * and hashes rebuilt by hand from SHA-512 calls. block_from gives an unsigned block, and finalize
 * then fills in roots, gas, public key and signature, so tests that need a signed header call it
 * first. The from_dict refusals start from a dictionary that is accepted and damage one field at a
 * time, which ties each exception to that field.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/merkle.h"
#include "crypto/hash.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;
using testing::fill;
using testing::test_key;
using testing::transfer;

// Roots, gas and signature keep their defaults until finalize. With n = 0 the block is empty,
// which has root rules of its own.
Block block_from(std::size_t n) {
  Block b;
  b.header.set_height(5);
  b.header.set_timestamp(1750000060.0);
  b.header.set_previous_hash(fill(64, 0xaa));
  for (std::size_t i = 0; i < n; ++i) b.transactions.push_back(transfer(std::int64_t(i)));
  return b;
}

// A score is scaled by a million and rounded, ties going to the even number: 0.0000005 is 0.5 and
// gives 0, 0.0000015 is 1.5 and gives 2, 0.0000025 is 2.5 and also gives 2. The result must fit in
// a uint32, so 4294.967295 is the largest score accepted. Negative, NaN and infinite scores have
// no value.
TEST(AiScore, ScalingTiesToEvenAndRange) {
  struct Case {
    double score;
    std::optional<std::uint32_t> scaled;
  };
  const std::vector<Case> cases = {
      {0.85, 850000u},
      {0.0000005, 0u},
      {0.0000015, 2u},
      {0.0000025, 2u},
      {0.9999995, 1000000u},
      {1.0, 1000000u},
      {0.0, 0u},
      {4294.967295, 4294967295u},
      {4294.967296, std::nullopt},
      {-0.001, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scale_ai_score(c.score), c.scaled) << c.score;
}

TEST(Block, AiScoreLeafBytes) {
  Block b = block_from(1);
  b.transactions[0].set_ai_score(0.85);
  utils::Bytes leaf = b.transactions[0].tx_hash();
  // The scaled score follows the transaction hash as four big-endian bytes: 850000 is 0x000CF850.
  for (std::uint8_t x : {0x00, 0x0C, 0xF8, 0x50}) leaf.push_back(x);
  // The inner hash makes the 64-byte leaf; the outer one is the extra hash that a block root
  // applies to a lone leaf.
  EXPECT_EQ(b.compute_ai_score_root(), crypto::sha512(crypto::sha512(leaf)));

  b.transactions[0].set_ai_score(std::nan(""));
  EXPECT_THROW(b.compute_ai_score_root(), std::invalid_argument);
  b.transactions[0].set_ai_score(5000.0);
  // finalize must fail before it changes any hashed field, so the header hash has to be the same
  // after the exception.
  const utils::Bytes before = b.header.hash();
  EXPECT_THROW(b.finalize(test_key()), std::invalid_argument);
  EXPECT_EQ(b.header.hash(), before);
}

TEST(Block, TransactionsRootOfOneTwoThree) {
  EXPECT_EQ(block_from(0).compute_transactions_root(), zero_hash());
  Block one = block_from(1);
  const auto& h0 = one.transactions[0].tx_hash();
  // With one transaction the block root hashes its hash once more, while MerkleTree returns a
  // 64-byte leaf unchanged. The two agree only from two leaves on.
  EXPECT_EQ(one.compute_transactions_root(), crypto::sha512(h0));
  EXPECT_EQ(MerkleTree({h0}).root(), h0);

  Block two = block_from(2);
  EXPECT_EQ(two.compute_transactions_root(),
            crypto::hash_pair(two.transactions[0].tx_hash(), two.transactions[1].tx_hash()));
  Block three = block_from(3);
  const auto& a = three.transactions[0].tx_hash();
  const auto& b = three.transactions[1].tx_hash();
  const auto& c = three.transactions[2].tx_hash();
  // The odd third hash is paired with itself.
  EXPECT_EQ(three.compute_transactions_root(),
            crypto::hash_pair(crypto::hash_pair(a, b), crypto::hash_pair(c, c)));
}

TEST(Block, FinalizeEmptyAndWithTransactions) {
  auto key = test_key();
  Block empty = block_from(0);
  empty.finalize(key);
  EXPECT_EQ(empty.header.transactions_root(), zero_hash());
  EXPECT_EQ(empty.header.ai_score_root(), zero_hash());
  EXPECT_EQ(empty.header.gas_used(), 0);
  EXPECT_EQ(empty.header.state_root(), zero_hash());
  EXPECT_TRUE(empty.header.verify_signature());
  EXPECT_EQ(empty.header.validator_pubkey(), key.public_key_bytes());

  Block b = block_from(2);
  // gas_used is the sum of the gas limits: 50000 + 100000 = 150000.
  b.transactions[0].set_gas_limit(50000);
  b.transactions[1].set_gas_limit(100000);
  b.header.set_state_root(fill(64, 3));
  // An empty state root argument keeps the one already in the header; the non-empty one passed
  // later replaces it, and the header is signed again.
  b.finalize(key, {});
  EXPECT_EQ(b.header.state_root(), fill(64, 3));
  EXPECT_EQ(b.header.gas_used(), 150000);
  EXPECT_EQ(b.header.receipts_root(), zero_hash());
  EXPECT_EQ(b.header.transactions_root(), b.compute_transactions_root());
  b.finalize(key, fill(64, 4));
  EXPECT_EQ(b.header.state_root(), fill(64, 4));
  EXPECT_TRUE(b.header.verify_signature());
}

TEST(BlockHeader, HashCoversAllButSignature) {
  Block b = block_from(1);
  b.finalize(test_key());
  const utils::Bytes h = b.hash();
  EXPECT_EQ(h, crypto::sha512(b.header.signing_data()));
  EXPECT_EQ(utils::to_string(b.header.signing_data()).find("validator_signature"),
            std::string::npos);
  // The signature is outside the signed bytes, so replacing it leaves the hash alone and only
  // verification fails.
  b.header.set_validator_signature(fill(64, 1));
  EXPECT_EQ(b.hash(), h);
  EXPECT_FALSE(b.header.verify_signature());

  const std::vector<std::function<void(BlockHeader&)>> changes = {
      [](BlockHeader& x) { x.set_extra_data({1}); },
      [](BlockHeader& x) { x.set_receipts_root(fill(64, 1)); },
      [](BlockHeader& x) { x.set_validator_pubkey(fill(32, 1)); },
      [](BlockHeader& x) { x.set_height(6); },
      [](BlockHeader& x) { x.set_slot(9); },
      [](BlockHeader& x) { x.set_gas_used(1); },
  };
  for (const auto& change : changes) {
    // The copy comes from a header that has already been hashed, so a setter that let an earlier
    // hash survive would be caught here.
    BlockHeader x = b.header;
    change(x);
    EXPECT_NE(x.hash(), h);
    EXPECT_EQ(x.hash(), crypto::sha512(x.signing_data()));
  }

  // A missing key or one of 31 bytes, where Ed25519 needs 32, must give false and not an
  // exception.
  BlockHeader unsigned_header;
  EXPECT_FALSE(unsigned_header.verify_signature());
  unsigned_header.set_validator_pubkey(fill(31, 1));
  unsigned_header.set_validator_signature(fill(64, 1));
  EXPECT_FALSE(unsigned_header.verify_signature());
}

TEST(BlockHeader, SigningKeyOrderAndObjectForm) {
  BlockHeader h;
  std::string s = utils::to_string(h.signing_data());
  // The signed text lists its keys alphabetically. Changing this order would change every header
  // hash.
  std::vector<std::string> order = {"ai_model_version",
                                    "ai_score_root",
                                    "chain_id",
                                    "epoch",
                                    "extra_data",
                                    "gas_limit",
                                    "gas_used",
                                    "height",
                                    "previous_hash",
                                    "receipts_root",
                                    "slot",
                                    "state_root",
                                    "timestamp",
                                    "transactions_root",
                                    "validator_pubkey",
                                    "version"};
  std::size_t pos = 0;
  for (const auto& k : order) {
    // The opening quote matters: without it, "version" would already match inside
    // "ai_model_version".
    std::size_t at = s.find("\"" + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GE(at, pos) << k;
    pos = at;
  }
  // A double keeps its ".0" in the signed text, so the number format is part of the hash.
  EXPECT_NE(s.find("\"timestamp\": 0.0"), std::string::npos);
  json::Value d = h.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_object()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(keys.back(), "hash");
  // The 16 signed keys plus validator_signature and hash.
  EXPECT_EQ(keys.size(), 18u);
}

TEST(BlockHeader, FromDictDefaultsAndRefusals) {
  Block b = block_from(0);
  b.finalize(test_key());
  json::Value d = b.header.to_dict();
  // The fields left out have their default values in an empty finalized block, so the header read
  // back must have the same hash and a valid signature.
  json::Value minimal = json::Object{};
  for (const char* k : {"height", "timestamp", "previous_hash", "state_root", "transactions_root",
                        "ai_score_root", "validator_pubkey", "validator_signature"}) {
    minimal[k] = *d.find(k);
  }
  BlockHeader back = BlockHeader::from_dict(minimal);  // no receipts_root
  EXPECT_EQ(back.receipts_root(), zero_hash());
  EXPECT_EQ(back.hash(), b.hash());
  EXPECT_TRUE(back.verify_signature());

  // A hash in the input is ignored; the header works it out again from its fields.
  d["hash"] = std::string(128, '0');
  EXPECT_EQ(BlockHeader::from_dict(d).hash(), b.hash());

  for (const char* k :
       {"height", "timestamp", "previous_hash", "state_root", "transactions_root"}) {
    json::Value bad = d;
    bad.as_object().erase(k);
    EXPECT_THROW(BlockHeader::from_dict(bad), std::invalid_argument) << k;
  }
  json::Value bad = d;
  // A double is refused for an integer field even when its value is whole.
  bad["height"] = 1.0;
  EXPECT_THROW(BlockHeader::from_dict(bad), std::invalid_argument);
  bad = d;
  // Valid hex, but one byte long instead of 64.
  bad["state_root"] = "0x00";
  EXPECT_THROW(BlockHeader::from_dict(bad), std::invalid_argument);
  bad = d;
  // Null counts as a bad value, not as a missing field.
  bad["timestamp"] = json::Value();
  EXPECT_THROW(BlockHeader::from_dict(bad), std::invalid_argument);
}

// 1750000000 and 1750000000.0 are written differently in the signed text, so equal times hash
// differently. The trip through JSON text must keep which kind it was, or the hash would change.
TEST(Block, IntegerAndDoubleTimestampsGiveStableDifferentHashes) {
  Block a = block_from(1);
  a.header.set_timestamp(Timestamp::from_integer(1750000000));
  Block b = block_from(1);
  b.header.set_timestamp(1750000000.0);
  EXPECT_NE(a.hash(), b.hash());
  for (const Block* blk : {&a, &b}) {
    Block back = Block::from_dict(json::from_json(json::to_json(blk->to_dict())));
    EXPECT_EQ(back.hash(), blk->hash());
    EXPECT_EQ(back.compute_transactions_root(), blk->compute_transactions_root());
  }
}

TEST(Block, FromDictRefusesBadTransactionsAndReportsSize) {
  Block b = block_from(2);
  b.finalize(test_key());
  json::Value d = b.to_dict();
  EXPECT_EQ(b.size(), json::to_json_bytes(d).size());
  EXPECT_EQ(b.to_string(), "Block(height=5, txs=2, hash=" + b.hash_hex().substr(0, 18) + "...)");

  json::Value no_txs = d;
  no_txs.as_object().erase("transactions");
  // A missing list reads as an empty block, whereas one of the wrong type is refused.
  EXPECT_EQ(Block::from_dict(no_txs).tx_count(), 0u);
  json::Value bad = d;
  bad["transactions"] = "none";
  EXPECT_THROW(Block::from_dict(bad), std::invalid_argument);
  bad = d;
  // Damages the second transaction, so one bad entry after a good one must refuse the whole block.
  bad["transactions"].as_array()[1]["tx_type"] = 99;
  EXPECT_THROW(Block::from_dict(bad), std::invalid_argument);
  bad = d;
  bad.as_object().erase("header");
  EXPECT_THROW(Block::from_dict(bad), std::invalid_argument);
}

TEST(Receipt, ObjectForm) {
  TransactionReceipt r;
  r.tx_hash = fill(64, 1);
  r.block_hash = fill(64, 2);
  r.block_height = 3;
  r.status = true;
  r.gas_used = 21000;
  json::Value d = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tx_hash", "block_hash", "block_height", "tx_index", "status",
                                      "gas_used", "logs", "return_data", "ai_score", "error"}));
  // The contract_address key is written only once it is set, hence its absence from the list
  // above.
  r.contract_address = fill(20, 5);
  EXPECT_EQ(r.to_dict().find("contract_address")->as_string(), utils::to_hex(fill(20, 5)));
}

TEST(MerkleTree, FiveLeafProof) {
  std::vector<utils::Bytes> leaves;
  for (std::uint8_t i = 0; i < 5; ++i) leaves.push_back(crypto::sha512(utils::Bytes{i}));
  MerkleTree tree(leaves);
  EXPECT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.root(), crypto::merkle_root(leaves));
  auto proof = tree.get_proof(4);
  // Five leaves shrink to 3, 2 and 1 nodes, which makes three steps. Leaf 4 has no neighbour, so
  // its first step holds the leaf itself.
  ASSERT_EQ(proof.size(), 3u);
  EXPECT_EQ(proof[0].first, leaves[4]);
  EXPECT_FALSE(proof[0].second);
  EXPECT_TRUE(MerkleTree::verify_proof(leaves[4], proof, tree.root()));
  EXPECT_FALSE(MerkleTree::verify_proof(leaves[4], proof, fill(64, 0)));
  for (std::int64_t i = 0; i < 5; ++i) {
    auto p = tree.get_proof(i);
    EXPECT_TRUE(MerkleTree::verify_proof(leaves[i], p, tree.root())) << i;
    EXPECT_FALSE(MerkleTree::verify_proof(leaves[(i + 1) % 5], p, tree.root())) << i;
    // Flips the last step because the two nodes below the root differ. For leaf 4 the earlier
    // steps pair a node with itself, where swapping sides changes nothing.
    p.back().second = !p.back().second;  // flipped side
    EXPECT_FALSE(MerkleTree::verify_proof(leaves[i], p, tree.root())) << i;
  }
  auto tampered = tree.get_proof(1);
  tampered[1].first[0] ^= 1;
  EXPECT_FALSE(MerkleTree::verify_proof(leaves[1], tampered, tree.root()));
  try {
    // Caught by hand to compare the exact message; ADD_FAILURE reports the case where nothing is
    // thrown.
    tree.get_proof(5);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Leaf index 5 out of range");
  }
  EXPECT_THROW(tree.get_proof(-1), std::invalid_argument);
  EXPECT_EQ(tree.to_string(),
            "MerkleTree(leaves=5, root=" + tree.root_hex().substr(0, 18) + "...)");
}

TEST(MerkleTree, LeafHashingAndEmptyTrees) {
  utils::Bytes short_leaf(10, 7);
  MerkleTree t({short_leaf});
  // A leaf that is not 64 bytes long is hashed first, while a 64-byte one is taken as a hash
  // already.
  EXPECT_EQ(t.root(), crypto::sha512(short_leaf));
  // The lone leaf is the root, so there is no sibling to list.
  EXPECT_TRUE(t.get_proof(0).empty());
  MerkleTree exact({fill(64, 9)});
  EXPECT_EQ(exact.root(), fill(64, 9));

  MerkleTree none;
  EXPECT_TRUE(none.layers().empty());
  EXPECT_EQ(none.root(), zero_hash());
  // Building from nothing leaves one layer where a default tree has none; the root is the zero
  // hash either way.
  none.build({});
  ASSERT_EQ(none.layers().size(), 1u);
  EXPECT_EQ(none.root(), zero_hash());
  EXPECT_THROW(none.get_proof(0), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::core
