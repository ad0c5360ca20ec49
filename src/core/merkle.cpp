/*
 * Builds a SHA-512 Merkle tree that keeps every layer, from the leaves up to the root. get_proof
 * walks those layers to collect siblings, and verify_proof folds them back into a root without
 * needing a tree.
 */
#include "core/merkle.h"

#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::core {

MerkleTree::MerkleTree(const std::vector<utils::Bytes>& leaves) {
  if (!leaves.empty()) build(leaves);
}

void MerkleTree::build(const std::vector<utils::Bytes>& leaves) {
  leaves_.clear();
  layers_.clear();
  if (leaves.empty()) {
    layers_.push_back({utils::Bytes(64, 0)});
    return;
  }
  leaves_.reserve(leaves.size());
  for (const auto& l : leaves) leaves_.push_back(l.size() == 64 ? l : crypto::sha512(l));
  layers_.push_back(leaves_);
  while (layers_.back().size() > 1) {
    // Works on a copy, so the duplicate that pads an odd level is not stored. Three leaves a, b, c
    // give layers of 3, 2 and 1 nodes, with c paired with itself.
    std::vector<utils::Bytes> level = layers_.back();
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<utils::Bytes> parents;
    parents.reserve(level.size() / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      parents.push_back(crypto::hash_pair(level[i], level[i + 1]));
    }
    layers_.push_back(std::move(parents));
  }
}

utils::Bytes MerkleTree::root() const {
  if (layers_.empty()) return utils::Bytes(64, 0);
  return layers_.back().front();
}

std::string MerkleTree::root_hex() const { return "0x" + utils::to_hex(root()); }

MerkleTree::Proof MerkleTree::get_proof(std::int64_t index) const {
  if (index < 0 || static_cast<std::uint64_t>(index) >= leaves_.size()) {
    throw std::invalid_argument("Leaf index " + std::to_string(index) + " out of range");
  }
  Proof proof;
  auto i = static_cast<std::size_t>(index);
  for (std::size_t l = 0; l + 1 < layers_.size(); ++l) {
    const auto& layer = layers_[l];
    if (i % 2 == 0) {
      // A last node without a partner is its own sibling, matching the padding in build(). For
      // leaf 2 of 3 the proof is c on the right, then the parent of a and b on the left.
      proof.emplace_back(i + 1 < layer.size() ? layer[i + 1] : layer[i], false);
    } else {
      proof.emplace_back(layer[i - 1], true);
    }
    i /= 2;
  }
  return proof;
}

bool MerkleTree::verify_proof(const utils::Bytes& leaf, const Proof& proof,
                              const utils::Bytes& root) {
  // The leaf is not hashed here, so pass the 64-byte form held in leaves().
  utils::Bytes current = leaf;
  for (const auto& [sibling, is_left] : proof) {
    current = is_left ? crypto::hash_pair(sibling, current) : crypto::hash_pair(current, sibling);
  }
  return current == root;
}

std::string MerkleTree::to_string() const {
  return "MerkleTree(leaves=" + std::to_string(leaves_.size()) +
         ", root=" + root_hex().substr(0, 18) + "...)";
}

}  // namespace tessaron::core
