#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"

namespace tessaron::core {

// A Merkle tree with inclusion proofs. Unlike crypto::merkle_root, a single
// 64-byte leaf is its own root, and leaves of any other length are hashed first.
class MerkleTree {
 public:
  // (sibling node, sibling-is-left)
  using Proof = std::vector<std::pair<utils::Bytes, bool>>;

  MerkleTree() = default;
  explicit MerkleTree(const std::vector<utils::Bytes>& leaves);

  void build(const std::vector<utils::Bytes>& leaves);
  utils::Bytes root() const;
  std::string root_hex() const;
  // Throws std::invalid_argument "Leaf index <i> out of range".
  Proof get_proof(std::int64_t index) const;
  static bool verify_proof(const utils::Bytes& leaf, const Proof& proof, const utils::Bytes& root);

  const std::vector<utils::Bytes>& leaves() const { return leaves_; }
  const std::vector<std::vector<utils::Bytes>>& layers() const { return layers_; }
  std::size_t size() const { return leaves_.size(); }
  std::string to_string() const;

 private:
  std::vector<utils::Bytes> leaves_;
  std::vector<std::vector<utils::Bytes>> layers_;
};

}  // namespace tessaron::core
