#pragma once

// Inclusion proofs of transactions in blocks and a header-only chain that
// checks them. The tree's leaves are the transaction hashes themselves; for
// two or more leaves its root is the block header's transactions root, for a
// single leaf it is the leaf (the header holds the leaf's SHA-512 instead, so
// such a proof never checks against a header).
//
// Headers are taken as given: no hash is recomputed and no signature checked;
// a header only has to link to the one held below it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::net {

// A byte string of any length, held inline up to a digest's 64 bytes, so the
// siblings of a proof cost no allocation each.
class ProofBytes {
 public:
  static constexpr std::size_t kInline = 64;

  ProofBytes() = default;
  explicit ProofBytes(utils::ByteView b) { assign(b); }
  ProofBytes(const utils::Bytes& b) { assign(b); }  // NOLINT: implicit, a byte string is one

  void assign(utils::ByteView b);
  // The 64-byte buffer to write a digest into; the size becomes 64.
  std::span<std::uint8_t, kInline> digest_buffer();

  utils::ByteView view() const {
    return size_ <= kInline ? utils::ByteView(inline_.data(), size_) : utils::ByteView(heap_);
  }
  operator utils::ByteView() const { return view(); }  // NOLINT: implicit by design
  std::size_t size() const { return size_; }
  utils::Bytes to_bytes() const {
    const utils::ByteView v = view();
    return utils::Bytes(v.begin(), v.end());
  }
  std::string to_hex() const { return utils::to_hex(view()); }

  friend bool operator==(const ProofBytes& a, const ProofBytes& b);

 private:
  std::array<std::uint8_t, kInline> inline_{};
  std::size_t size_ = 0;
  utils::Bytes heap_;  // only beyond kInline
};

// The levels of a tree as built: level 0 the leaves, each level recorded
// before its last node is repeated, the last level the root alone.
struct MerkleTreeLevels {
  ProofBytes root;  // 64 zero bytes without leaves
  std::vector<std::vector<ProofBytes>> levels;
};

// The siblings of one proof, one per level, leaves first. Proofs cut from one
// tree share it and read their siblings out of its levels, so a block's proofs
// cost no copy of them; a change (a non-const accessor, a push) first gives the
// proof its own copy.
class ProofSiblings {
 public:
  ProofSiblings() = default;
  // The siblings of leaf `leaf` of a tree with at least one level.
  ProofSiblings(std::shared_ptr<const MerkleTreeLevels> tree, std::size_t leaf)
      : tree_(std::move(tree)), leaf_(leaf) {}

  std::size_t size() const { return tree_ ? tree_->levels.size() - 1 : own_.size(); }
  bool empty() const { return size() == 0; }
  const ProofBytes& operator[](std::size_t k) const {
    if (!tree_) return own_[k];
    const std::vector<ProofBytes>& level = tree_->levels[k];
    const std::size_t node = leaf_ >> k;
    const std::size_t partner = node ^ 1;  // a last node without a partner pairs with itself
    return level[partner < level.size() ? partner : node];
  }
  ProofBytes& operator[](std::size_t k) {
    own();
    return own_[k];
  }
  void reserve(std::size_t n) {
    own();
    own_.reserve(n);
  }
  void push_back(ProofBytes b) {
    own();
    own_.push_back(std::move(b));
  }
  template <class... Args>
  ProofBytes& emplace_back(Args&&... args) {
    own();
    return own_.emplace_back(std::forward<Args>(args)...);
  }
  void clear() {
    tree_.reset();
    own_.clear();
  }
  // Copies the siblings out of a shared tree, releasing it.
  void own();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ProofBytes;
    using difference_type = std::ptrdiff_t;
    using pointer = const ProofBytes*;
    using reference = const ProofBytes&;
    const_iterator() = default;
    const_iterator(const ProofSiblings* s, std::size_t k) : s_(s), k_(k) {}
    reference operator*() const { return (*s_)[k_]; }
    pointer operator->() const { return &(*s_)[k_]; }
    const_iterator& operator++() {
      ++k_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++k_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.s_ == b.s_ && a.k_ == b.k_;
    }

   private:
    const ProofSiblings* s_ = nullptr;
    std::size_t k_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<const MerkleTreeLevels> tree_;
  std::size_t leaf_ = 0;
  std::vector<ProofBytes> own_;  // used when tree_ is empty
};

struct MerkleProof {
  ProofBytes tx_hash;
  ProofBytes block_hash;
  std::int64_t block_height = 0;
  ProofSiblings proof_hashes;          // one sibling per level, leaves first
  std::vector<bool> proof_directions;  // true: the running hash is the left operand
  std::int64_t tx_index = 0;
  ProofBytes transactions_root;  // the root the proof claims

  // Whether the proof folds to its own root. Throws std::invalid_argument
  // when it has fewer directions than siblings (extra directions are unused).
  bool verify() const;

  // {"tx_hash", "block_hash", "block_height", "proof_hashes",
  //  "proof_directions", "tx_index", "transactions_root"}, bytes as hex.
  utils::json::Object to_dict() const;
  // Every key required; hex of any length, without prefix. Throws
  // std::invalid_argument naming the key on a missing key, a wrong kind or
  // text that is not hex.
  static MerkleProof from_dict(const utils::json::Value& v);
};

MerkleTreeLevels build_merkle_tree(std::span<const utils::Bytes> hashes);

// The proof of leaf `index`, carrying the given block hash, height and root
// (not the computed root); absent when the index is outside the leaves.
std::optional<MerkleProof> cut_merkle_proof(const MerkleTreeLevels& tree, std::int64_t index,
                                            utils::ByteView block_hash, std::int64_t block_height,
                                            utils::ByteView transactions_root);
std::optional<MerkleProof> generate_merkle_proof(std::span<const utils::Bytes> hashes,
                                                 std::int64_t index, utils::ByteView block_hash,
                                                 std::int64_t block_height,
                                                 utils::ByteView transactions_root);
// Every leaf's proof, all cut from one tree.
std::vector<MerkleProof> generate_merkle_proofs(std::span<const utils::Bytes> hashes,
                                                utils::ByteView block_hash,
                                                std::int64_t block_height,
                                                utils::ByteView transactions_root);

struct LightClientHeader {
  std::int64_t height = 0;
  utils::Bytes block_hash;
  utils::Bytes previous_hash;
  utils::Bytes transactions_root;
  utils::Bytes state_root;
  double timestamp = 0.0;
  utils::Bytes validator_pubkey;
  utils::Bytes validator_signature = utils::Bytes(64, 0);
  std::int64_t slot = 0;
  std::int64_t epoch = 0;
  std::int64_t tx_count = 0;
  std::int64_t gas_used = 0;
  utils::Bytes ai_score_root = utils::Bytes(64, 0);
  bool is_finalized = false;

  // The fourteen fields in order, bytes as hex.
  utils::json::Object to_dict() const;
  // Requires height, block_hash, previous_hash, transactions_root,
  // state_root, timestamp and validator_pubkey; the rest default. Throws
  // std::invalid_argument naming the key.
  static LightClientHeader from_dict(const utils::json::Value& v);
};

class LightClient {
 public:
  // Headers are kept up to this many; past it the lowest go (the tip is what
  // proofs are checked against). Remembered proofs likewise, oldest first.
  static constexpr std::size_t MAX_HEADERS = 100000;
  static constexpr std::size_t MAX_PROOFS = 100000;

  std::int64_t height() const { return best_height_; }
  std::int64_t finalized_height() const { return finalized_height_; }
  std::size_t header_count() const { return headers_.size(); }

  bool add_header(const LightClientHeader& header);
  // In ascending height order (stable for equal heights); answers how many
  // were accepted.
  std::size_t add_headers_batch(std::vector<LightClientHeader> headers);
  bool verify_transaction(const MerkleProof& proof);
  bool is_tx_confirmed(utils::ByteView tx_hash) const;
  bool is_tx_finalized(utils::ByteView tx_hash) const;
  const LightClientHeader* get_header(std::int64_t height) const;
  std::vector<const LightClientHeader*> get_headers_range(std::int64_t start,
                                                          std::int64_t count) const;
  bool needs_headers(std::int64_t remote_height) const { return remote_height > best_height_; }

  // best_height, finalized_height, header_count, verified_txs, mode "light".
  utils::json::Object get_stats() const;

 private:
  void remember(const MerkleProof& proof);

  std::map<std::int64_t, LightClientHeader> headers_;
  std::int64_t best_height_ = 0;
  std::int64_t finalized_height_ = 0;
  struct Remembered {
    MerkleProof proof;
    std::uint64_t seq;
  };
  std::map<utils::Bytes, Remembered> proofs_;
  std::map<std::uint64_t, utils::Bytes> proof_order_;  // oldest first
  std::uint64_t next_seq_ = 0;
};

}  // namespace tessaron::net
