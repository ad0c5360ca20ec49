/*
 * Builds Merkle proofs for a block's transactions and, on the light side, checks such proofs
 * against a bounded chain of block headers. Proofs come from build_merkle_tree(), either cut one
 * at a time with copied siblings or made for a whole block with siblings read from one shared
 * tree. LightClient first needs the block's header through add_header(); verify_transaction() then
 * compares the proof with that header, recomputes the root and remembers the proof. The confirmed
 * and finalized queries answer from these remembered proofs and the headers still held.
 */
#include "net/light_client.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/hash.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/record_words.h"

namespace tessaron::net {

namespace json = utils::json;
namespace record = utils::record;

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.network.light_client"); }

constexpr record::ArgumentStyle kStyle("key");

// Returns a reference into the parsed JSON value, so that value must outlive its use.
const json::Array& list(const record::Reader& r, std::string_view key) {
  const json::Value& v = r.require(key);
  if (!v.is_array()) r.refuse(record::Fault::kKind, key, json::Kind::Array, &v);
  return v.as_array();
}

// SHA-512(left || right) into out.
void hash_pair_into(crypto::Sha512& h, utils::ByteView left, utils::ByteView right,
                    ProofBytes& out) {
  // One hasher serves many pairs in a row, which relies on final_into() leaving it ready for a new
  // message.
  h.update(left).update(right).final_into(out.digest_buffer());
}

}  // namespace

// Values of up to kInline bytes sit inside the object and longer ones on the heap; size_ alone
// tells which storage is in use, so it must change together with the bytes.
void ProofBytes::assign(utils::ByteView b) {
  size_ = b.size();
  if (size_ <= kInline) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(inline_.data(), b.data(), b.size());
    heap_.clear();
  } else {
    heap_.assign(b.begin(), b.end());
  }
}

// Declares the value to be kInline bytes long before they are written, so the caller must fill the
// whole span. The previous value is lost, and a hash that takes it as input must have absorbed it
// already.
std::span<std::uint8_t, ProofBytes::kInline> ProofBytes::digest_buffer() {
  size_ = kInline;
  heap_.clear();
  return std::span<std::uint8_t, kInline>(inline_.data(), kInline);
}

// Compares the visible bytes rather than the members, since bytes left over in the unused storage
// must not make equal values differ.
bool operator==(const ProofBytes& a, const ProofBytes& b) {
  const utils::ByteView x = a.view();
  const utils::ByteView y = b.view();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

// Folds the siblings into the transaction hash from the leaf upwards and compares the result with
// the proof's own root. With no siblings, the one-transaction block, the transaction hash itself
// must equal the root. Whether that root belongs to a known block is for
// LightClient::verify_transaction() to decide.
bool MerkleProof::verify() const {
  // Too few directions would make the loop read past their end, so this throws instead of
  // returning false.
  if (proof_directions.size() < proof_hashes.size()) {
    throw std::invalid_argument("Merkle proof has " + std::to_string(proof_directions.size()) +
                                " directions for " + std::to_string(proof_hashes.size()) +
                                " siblings");
  }
  crypto::Sha512 h;
  ProofBytes running = tx_hash;
  for (std::size_t k = 0; k < proof_hashes.size(); ++k) {
    // True puts the running hash on the left. For leaf 2 of three the steps are H(c, c) with true,
    // then H(H(a, b), H(c, c)) with false.
    if (proof_directions[k]) {
      h.update(running).update(proof_hashes[k]);
    } else {
      h.update(proof_hashes[k]).update(running);
    }
    // The running hash may be overwritten here because update() has already consumed it.
    h.final_into(running.digest_buffer());
  }
  return running == transactions_root;
}

json::Object MerkleProof::to_dict() const {
  json::Array hashes;
  hashes.reserve(proof_hashes.size());
  for (const ProofBytes& p : proof_hashes) hashes.emplace_back(p.to_hex());
  json::Array directions;
  directions.reserve(proof_directions.size());
  for (bool d : proof_directions) directions.emplace_back(d);
  json::Object o;
  o.set("tx_hash", tx_hash.to_hex());
  o.set("block_hash", block_hash.to_hex());
  o.set("block_height", block_height);
  o.set("proof_hashes", std::move(hashes));
  o.set("proof_directions", std::move(directions));
  o.set("tx_index", tx_index);
  o.set("transactions_root", transactions_root.to_hex());
  return o;
}

// The inverse of to_dict(). It checks the kind of the array items but does not compare the lengths
// of the two arrays; verify() throws when the directions run short.
MerkleProof MerkleProof::from_dict(const json::Value& v) {
  const record::Reader r(v, "Merkle proof", kStyle);
  MerkleProof p;
  p.tx_hash = r.hex("tx_hash");
  p.block_hash = r.hex("block_hash");
  p.block_height = r.int64("block_height");
  const json::Array& hashes = list(r, "proof_hashes");
  p.proof_hashes.reserve(hashes.size());
  // One buffer reused for the hashes; each is copied into the proof before the next is parsed.
  utils::Bytes b;
  for (const json::Value& item : hashes) {
    if (!item.is_string()) r.refuse(record::Fault::kKind, "proof_hashes", json::Kind::Bytes, &item);
    if (!utils::parse_hex(item.as_string(), b)) {
      r.refuse(record::Fault::kHex, "proof_hashes", json::Kind::Bytes, &item, item.as_string());
    }
    p.proof_hashes.emplace_back(utils::ByteView(b));
  }
  const json::Array& directions = list(r, "proof_directions");
  p.proof_directions.reserve(directions.size());
  for (const json::Value& item : directions) {
    if (!item.is_bool()) {
      r.refuse(record::Fault::kKind, "proof_directions", json::Kind::Bool, &item);
    }
    p.proof_directions.push_back(item.as_bool());
  }
  p.tx_index = r.int64("tx_index");
  p.transactions_root = r.hex("transactions_root");
  return p;
}

// Keeps every level from the leaves to the root so that proofs can be cut without hashing again.
// Five leaves give levels of 5, 3, 2 and 1 nodes. A single leaf is its own root and is not hashed.
MerkleTreeLevels build_merkle_tree(std::span<const utils::Bytes> hashes) {
  MerkleTreeLevels tree;
  // No leaves means a root of 64 zero bytes and no levels at all; cut_merkle_proof() tests for
  // that before it reads the first level.
  if (hashes.empty()) {
    tree.root.assign(utils::Bytes(64, 0));
    return tree;
  }
  std::vector<ProofBytes> level(hashes.begin(), hashes.end());
  crypto::Sha512 h;
  while (level.size() > 1) {
    // Rounds up so that an unpaired last node still gets a parent: five nodes need (5 + 1) / 2 =
    // 3.
    std::vector<ProofBytes> parents((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const ProofBytes& right = i + 1 < level.size() ? level[i + 1] : level[i];  // odd: repeat
      hash_pair_into(h, level[i], right, parents[i / 2]);
    }
    // The level is moved out only after its parents are computed, because the hashing above reads
    // from it.
    tree.levels.push_back(std::move(level));
    level = std::move(parents);
  }
  // Copied before the move on the next line empties level.
  tree.root = level.front();
  tree.levels.push_back(std::move(level));
  return tree;
}

namespace {

// A proof of leaf `index` (inside the leaves of a tree with levels) without
// its siblings.
MerkleProof proof_frame(const MerkleTreeLevels& tree, std::size_t index, utils::ByteView block_hash,
                        std::int64_t block_height, utils::ByteView transactions_root) {
  MerkleProof p;
  p.tx_hash = tree.levels.front()[index];
  p.block_hash.assign(block_hash);
  p.block_height = block_height;
  p.tx_index = static_cast<std::int64_t>(index);
  p.transactions_root.assign(transactions_root);
  // The root level has no sibling, hence one less than the number of levels. The tree must have at
  // least one level or this would wrap around; the callers make sure of it.
  const std::size_t depth = tree.levels.size() - 1;
  // Bit l of the index tells the side at level l. Leaf 4 of five is binary 100 at depth 3, which
  // gives true, true, false.
  p.proof_directions.resize(depth);
  // The running hash is the left operand where its node is even.
  for (std::size_t l = 0; l < depth; ++l) p.proof_directions[l] = ((index >> l) & 1) == 0;
  return p;
}

}  // namespace

// Turns siblings borrowed from a shared tree into copies of their own. The copy is complete before
// the tree is released, since iterating reads from it. Does nothing if no tree is held.
void ProofSiblings::own() {
  if (!tree_) return;
  std::vector<ProofBytes> copy;
  copy.reserve(size());
  for (const ProofBytes& b : *this) copy.push_back(b);
  own_ = std::move(copy);
  tree_.reset();
}

std::optional<MerkleProof> cut_merkle_proof(const MerkleTreeLevels& tree, std::int64_t index,
                                            utils::ByteView block_hash, std::int64_t block_height,
                                            utils::ByteView transactions_root) {
  // The negative test must come before the cast, which would turn -1 into a huge unsigned number.
  if (tree.levels.empty() || index < 0 ||
      static_cast<std::uint64_t>(index) >= tree.levels.front().size()) {
    return std::nullopt;
  }
  const auto i = static_cast<std::size_t>(index);
  MerkleProof p = proof_frame(tree, i, block_hash, block_height, transactions_root);
  // The tree is the caller's: the proof copies its siblings.
  const std::size_t depth = tree.levels.size() - 1;
  p.proof_hashes.reserve(depth);
  for (std::size_t l = 0; l < depth; ++l) {
    const std::vector<ProofBytes>& level = tree.levels[l];
    // Shifting the leaf index right by l gives the ancestor's position at level l, and flipping
    // its lowest bit gives the neighbour it was hashed with: 4 pairs with 5, and 5 with 4.
    const std::size_t node = i >> l;
    const std::size_t partner = node ^ 1;
    // A missing neighbour means the node was paired with itself when the tree was built. For leaf
    // 4 of five the siblings are node 4 itself, then node 2 itself, then node 0 of the two-node
    // level.
    p.proof_hashes.push_back(level[partner < level.size() ? partner : node]);
  }
  return p;
}

std::optional<MerkleProof> generate_merkle_proof(std::span<const utils::Bytes> hashes,
                                                 std::int64_t index, utils::ByteView block_hash,
                                                 std::int64_t block_height,
                                                 utils::ByteView transactions_root) {
  // Checked before the tree is built, so an index out of range costs no hashing.
  if (index < 0 || static_cast<std::uint64_t>(index) >= hashes.size()) return std::nullopt;
  // The given transactions_root is stored as passed and not compared with the computed one; if
  // they differ, verify() on the proof returns false.
  return cut_merkle_proof(build_merkle_tree(hashes), index, block_hash, block_height,
                          transactions_root);
}

// Returns one proof per hash, in the same order. The proofs share ownership of the tree, so
// keeping a single one keeps the whole tree in memory until own() is called on its siblings.
std::vector<MerkleProof> generate_merkle_proofs(std::span<const utils::Bytes> hashes,
                                                utils::ByteView block_hash,
                                                std::int64_t block_height,
                                                utils::ByteView transactions_root) {
  std::vector<MerkleProof> out;
  if (hashes.empty()) return out;
  // One tree for the block; every proof reads its siblings out of it.
  const auto tree = std::make_shared<const MerkleTreeLevels>(build_merkle_tree(hashes));
  out.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    out.push_back(proof_frame(*tree, i, block_hash, block_height, transactions_root));
    out.back().proof_hashes = ProofSiblings(tree, i);
  }
  return out;
}

json::Object LightClientHeader::to_dict() const {
  json::Object o;
  o.set("height", height);
  o.set("block_hash", utils::to_hex(block_hash));
  o.set("previous_hash", utils::to_hex(previous_hash));
  o.set("transactions_root", utils::to_hex(transactions_root));
  o.set("state_root", utils::to_hex(state_root));
  o.set("timestamp", timestamp);
  o.set("validator_pubkey", utils::to_hex(validator_pubkey));
  o.set("validator_signature", utils::to_hex(validator_signature));
  o.set("slot", slot);
  o.set("epoch", epoch);
  o.set("tx_count", tx_count);
  o.set("gas_used", gas_used);
  o.set("ai_score_root", utils::to_hex(ai_score_root));
  o.set("is_finalized", is_finalized);
  return o;
}

// The fields up to validator_pubkey are required; those after it have defaults, so a shorter
// record can still be read.
LightClientHeader LightClientHeader::from_dict(const json::Value& v) {
  const record::Reader r(v, "Light-client header", kStyle);
  LightClientHeader h;
  h.height = r.int64("height");
  h.block_hash = r.hex("block_hash");
  h.previous_hash = r.hex("previous_hash");
  h.transactions_root = r.hex("transactions_root");
  h.state_root = r.hex("state_root");
  h.timestamp = r.number("timestamp");
  h.validator_pubkey = r.hex("validator_pubkey");
  h.validator_signature = r.hex_or("validator_signature", utils::Bytes(64, 0));
  h.slot = r.int64_or("slot", 0);
  h.epoch = r.int64_or("epoch", 0);
  h.tx_count = r.int64_or("tx_count", 0);
  h.gas_used = r.int64_or("gas_used", 0);
  h.ai_score_root = r.hex_or("ai_score_root", utils::Bytes(64, 0));
  h.is_finalized = r.boolean_or("is_finalized", false);
  return h;
}

// Accepts a header whose previous_hash matches the block hash held one height below. Height 0
// needs no parent, and a negative height is refused as having none. Once more than MAX_HEADERS are
// held, the lowest heights are dropped.
bool LightClient::add_header(const LightClientHeader& header) {
  const std::int64_t h = header.height;
  if (h != 0) {
    auto parent = h > 0 ? headers_.find(h - 1) : headers_.end();
    if (parent == headers_.end()) {
      logger().debug("Missing parent for header at height " + std::to_string(h));
      return false;
    }
    if (header.previous_hash != parent->second.block_hash) {
      logger().warning("Header chain linkage failed at height " + std::to_string(h));
      return false;
    }
  }
  // A header for a height already held replaces the old one, which is how a block's finalized flag
  // can change later.
  headers_.insert_or_assign(h, header);
  if (h == 0) {
    best_height_ = 0;
  } else {
    // Taking the maximum keeps the best height from falling when a lower header is sent again.
    best_height_ = std::max(best_height_, h);
    if (header.is_finalized) finalized_height_ = std::max(finalized_height_, h);
  }
  while (headers_.size() > MAX_HEADERS) headers_.erase(headers_.begin());
  return true;
}

// Takes its own copy in order to sort it, since a header needs its parent in place first. With
// height 4 held, 7, 5, 6 is added as 5, 6, 7 and, if the links match, counts three. A refused
// header does not undo the earlier ones.
std::size_t LightClient::add_headers_batch(std::vector<LightClientHeader> headers) {
  std::stable_sort(
      headers.begin(), headers.end(),
      [](const LightClientHeader& a, const LightClientHeader& b) { return a.height < b.height; });
  std::size_t accepted = 0;
  for (const LightClientHeader& h : headers) accepted += add_header(h);
  return accepted;
}

// Returns true and remembers the proof only when block hash, root and recomputed path all agree
// with the stored header; a failure leaves the remembered proofs untouched.
bool LightClient::verify_transaction(const MerkleProof& proof) {
  auto it = headers_.find(proof.block_height);
  if (it == headers_.end()) {
    logger().debug("No header for block " + std::to_string(proof.block_height));
    return false;
  }
  const LightClientHeader& header = it->second;
  // Sizes are compared first because this form of std::equal reads as many bytes from the proof as
  // the header's hash has.
  if (proof.block_hash.view().size() != header.block_hash.size() ||
      !std::equal(header.block_hash.begin(), header.block_hash.end(),
                  proof.block_hash.view().begin())) {
    logger().warning("Block hash mismatch in proof");
    return false;
  }
  // verify() only shows that the proof agrees with the root it carries; this test ties that root
  // to the block.
  if (!(proof.transactions_root == ProofBytes(header.transactions_root))) {
    logger().warning("Transactions root mismatch in proof");
    return false;
  }
  bool holds = false;
  // A proof with too few directions makes verify() throw; here that counts as a failed proof and
  // the caller gets false.
  try {
    holds = proof.verify();
  } catch (const std::exception& e) {
    logger().warning(std::string("Merkle proof verification failed: ") + e.what());
    return false;
  }
  if (!holds) {
    logger().warning("Merkle proof verification failed");
    return false;
  }
  remember(proof);
  return true;
}

// Stores a proof by transaction hash and keeps two maps in step: proofs_ for lookup and
// proof_order_ for age. Each remembered proof has exactly one sequence number in proof_order_.
void LightClient::remember(const MerkleProof& proof) {
  utils::Bytes key = proof.tx_hash.to_bytes();
  auto it = proofs_.find(key);
  // A kept proof must not hold its block's whole tree alive.
  MerkleProof kept = proof;
  kept.proof_hashes.own();
  if (it != proofs_.end()) {
    // The old number must go, or the transaction would sit in the order twice and be evicted by
    // its older place. Verifying A, B and then A again leaves B first in line.
    proof_order_.erase(it->second.seq);
    it->second = {std::move(kept), next_seq_};
  } else {
    // The key is copied here because the order map takes it by move below.
    proofs_.emplace(key, Remembered{std::move(kept), next_seq_});
  }
  proof_order_.emplace(next_seq_++, std::move(key));
  while (proofs_.size() > MAX_PROOFS) {
    // Relies on begin() being the smallest sequence number, the proof verified longest ago. The
    // proof is erased before the order entry because the key is read from that entry.
    proofs_.erase(proof_order_.begin()->second);
    proof_order_.erase(proof_order_.begin());
  }
}

// Answers from the remembered proofs only, so a verified transaction reads as unconfirmed again
// once its proof has been evicted.
bool LightClient::is_tx_confirmed(utils::ByteView tx_hash) const {
  return proofs_.contains(utils::Bytes(tx_hash.begin(), tx_hash.end()));
}

bool LightClient::is_tx_finalized(utils::ByteView tx_hash) const {
  auto it = proofs_.find(utils::Bytes(tx_hash.begin(), tx_hash.end()));
  if (it == proofs_.end()) return false;
  // Finality is read from the header at the time of the call, not stored with the proof. If the
  // block's header has been dropped, the answer is false although the proof may still be
  // remembered.
  const LightClientHeader* h = get_header(it->second.proof.block_height);
  return h != nullptr && h->is_finalized;
}

// Points into the stored headers and becomes invalid when that header is dropped, which a later
// add_header() can do.
const LightClientHeader* LightClient::get_header(std::int64_t height) const {
  auto it = headers_.find(height);
  return it == headers_.end() ? nullptr : &it->second;
}

// Returns the held headers among count consecutive heights from start, lowest first; start 5 and
// count 3 cover heights 5 to 7. Heights not held are skipped, so the result may be shorter than
// count. The pointers are subject to the same limit as those of get_header().
std::vector<const LightClientHeader*> LightClient::get_headers_range(std::int64_t start,
                                                                     std::int64_t count) const {
  std::vector<const LightClientHeader*> out;
  if (count <= 0) return out;
  // start + count - 1, without overflowing.
  const std::int64_t last = start > std::numeric_limits<std::int64_t>::max() - (count - 1)
                                ? std::numeric_limits<std::int64_t>::max()
                                : start + (count - 1);
  for (auto it = headers_.lower_bound(start); it != headers_.end() && it->first <= last; ++it) {
    out.push_back(&it->second);
  }
  return out;
}

json::Object LightClient::get_stats() const {
  json::Object o;
  o.set("best_height", best_height_);
  o.set("finalized_height", finalized_height_);
  o.set("header_count", static_cast<std::int64_t>(headers_.size()));
  // The number of proofs currently remembered, which MAX_PROOFS bounds, not a running total of
  // verifications.
  o.set("verified_txs", static_cast<std::int64_t>(proofs_.size()));
  o.set("mode", "light");
  return o;
}

}  // namespace tessaron::net
