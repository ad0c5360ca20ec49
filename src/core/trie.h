#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::core {

using Nibbles = std::vector<std::uint8_t>;

// High half of each byte first.
Nibbles bytes_to_nibbles(utils::ByteView bytes);
// Two nibbles per byte; an odd last nibble goes into the high half.
utils::Bytes nibbles_to_bytes(std::span<const std::uint8_t> nibbles);
std::size_t common_prefix_length(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Where a trie can persist its encoded nodes (implemented by storage).
class TrieNodeStore {
 public:
  virtual ~TrieNodeStore() = default;
  // Buffers one node under the SHA-512 of its encoding.
  virtual void put(const crypto::Hash& node_hash, utils::ByteView data) = 0;
  // Writes what was put; records the root under the height when both are given.
  virtual void commit(std::optional<std::int64_t> height,
                      std::optional<crypto::Hash> root_hash) = 0;
  virtual std::optional<utils::Bytes> get(const crypto::Hash& node_hash) = 0;
};

// Where a trie that keeps no copy of its values reads them (the world state:
// its accounts are the values of its leaves). Asked only while the trie
// encodes a node, for a key it holds, with the handle the key was touched
// with last.
class TrieValueSource {
 public:
  virtual ~TrieValueSource() = default;
  // Appends the value held under key to out.
  virtual void append_value(utils::ByteView key, const void* ref, utils::Bytes& out) const = 0;
};

// Hashing done so far: nodes hashed, their encoded bytes, and the SHA-512
// blocks (128 bytes each, padding counted) those bytes took.
struct TrieHashWork {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
};

// Runs task(i) for every i in [0, count), possibly several at once on other
// threads, and returns when all have finished. The tasks never throw.
using TrieTaskRunner =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

struct StateProof {
  utils::Bytes key;
  std::optional<utils::Bytes> value;
  std::vector<utils::Bytes> nodes;  // encodings, the root's first

  // {"key": hex, "value": hex or null, "nodes": [hex, ...]}
  utils::json::Value to_dict() const;
  // Throws std::invalid_argument on a malformed form.
  static StateProof from_dict(const utils::json::Value& obj);
  friend bool operator==(const StateProof&, const StateProof&) = default;
};

// Authenticated map of byte strings. Every node keeps the hash of its
// encoding until a change below it, so the root after k changes costs
// O(k log N) hashes instead of a rehash of the whole trie; a root hashes each
// changed node once and re-encodes no unchanged one.
//
// Values either live in the trie (put) or with their owner (touch): a trie
// filled with touch is read through a TrieValueSource, passed to root_hash,
// get_proof and flush. A trie is filled one way only.
class MerklePatriciaTrie {
 public:
  static const utils::Bytes& EMPTY_ROOT();

  explicit MerklePatriciaTrie(TrieNodeStore* store = nullptr);
  ~MerklePatriciaTrie();
  MerklePatriciaTrie(MerklePatriciaTrie&&) noexcept;
  MerklePatriciaTrie& operator=(MerklePatriciaTrie&&) noexcept;
  MerklePatriciaTrie(const MerklePatriciaTrie&) = delete;
  MerklePatriciaTrie& operator=(const MerklePatriciaTrie&) = delete;

  // std::logic_error when a touched value has no source to read it from.
  // With a runner, a large change has its changed subtrees hashed as tasks
  // (the source is then read from several threads at once); the hashes and
  // the work counted are the serial ones. A failed root leaves every node
  // it did not finish unhashed, and throws the first failed task's error.
  const utils::Bytes& root_hash(const TrieValueSource* values = nullptr,
                                const TrieTaskRunner* runner = nullptr) const;
  // Keys longer than 32,767 bytes cannot be encoded (2-byte nibble count):
  // std::invalid_argument.
  void put(utils::ByteView key, utils::ByteView value);
  // The value under key is new or changed and stays with its owner: the trie
  // keeps the key and `ref`, an opaque handle the source is given back (for
  // the world state, its record). Same key limit as put.
  void touch(utils::ByteView key, const void* ref = nullptr);
  // touch that keeps the key's handle: the key is marked changed (added with
  // no handle when new) and its handle returned for the owner to read or
  // set, valid until the next change of the trie. One walk where a look-up
  // of the owner's record and a touch would be two.
  const void*& touch_slot(utils::ByteView key);
  // The handle the key was last touched with; nullptr when the key is not
  // held or holds a put value.
  const void* find_ref(utils::ByteView key) const;
  // Hashes the changed nodes of the subtree the key's path enters at
  // `depth` nibbles (or of the leaf it meets higher), leaving the nodes above
  // for the next root: work a writer can do ahead of the root while it
  // waits. Nothing where the path leaves the trie first. Throws as root_hash
  // does, leaving unfinished nodes unhashed.
  void hash_below(utils::ByteView key, std::size_t depth, const TrieValueSource* values);

  // Hashing ahead on other threads while the writer goes on: while the
  // writer adds and removes no key (so no node is made, freed or moved),
  // a subtree it no longer changes may be hashed beside it.
  struct HashLog;
  // Work done beside the writer: counted and noted apart, joined into the
  // trie once the writer and the hashing have met.
  class Beside {
   public:
    Beside();
    ~Beside();
    Beside(Beside&&) noexcept;
    Beside& operator=(Beside&&) noexcept;

   private:
    friend class MerklePatriciaTrie;
    TrieHashWork work_;
    std::unique_ptr<HashLog> log_;  // when the trie keeps one
  };
  Beside beside() const;
  // hash_below for a key whose subtree at `depth` the writer no longer
  // changes, from a thread of its own with a Beside of its own.
  void hash_below_beside(utils::ByteView key, std::size_t depth, const TrieValueSource* values,
                         Beside& beside) const;
  void join(Beside beside) noexcept;
  // A value put here (a touched one reads as empty).
  std::optional<utils::Bytes> get(utils::ByteView key) const;
  // Removes the key when held ("delete").
  void remove(utils::ByteView key);
  // remove for an undo that takes out, newest first, keys added since the
  // hash log's mark it has just restored: the nodes this frees were made
  // since, so none is named in the log, which stays in use.
  void remove_added(utils::ByteView key);
  bool empty() const { return root_ == nullptr; }
  // Hands every node to the store, parent before children, then commits.
  void flush(std::optional<std::int64_t> height = std::nullopt,
             const TrieValueSource* values = nullptr);
  std::optional<StateProof> get_proof(utils::ByteView key,
                                      const TrieValueSource* values = nullptr) const;
  // The proven value, or nullopt; never throws.
  static std::optional<utils::Bytes> verify_proof(utils::ByteView root_hash, utils::ByteView key,
                                                  const StateProof& proof) noexcept;
  // Hashing done by this trie since it was made.
  const TrieHashWork& hash_work() const { return work_; }

  // For a change that is to be undone. From keep_hash_log() on, every hash a
  // node gives up or gains is noted with what the node held, so that once
  // the owner has put the values back as they were at a mark,
  // restore_hashes(mark) puts the hashes back too and the next root has
  // nothing to redo but the paths of keys added since (which the undo
  // removes with remove_added). A change that frees nodes the log may name
  // (remove, and an added key that reshapes an extension or a leaf it ends
  // at) ends the log's use until drop_hash_log: restore_hashes then answers
  // false, and the owner touches what it put back.
  std::size_t keep_hash_log();  // the mark now
  bool restore_hashes(std::size_t mark) noexcept;
  void drop_hash_log() noexcept;
  bool keeps_hash_log() const { return log_ != nullptr; }
  // Every node unhashed, for an owner whose values may not all be as their
  // hashes say; ends the log's use.
  void forget_hashes() noexcept;

  struct Node;
  struct NodeDelete {
    void operator()(Node* n) const noexcept;
  };
  using NodePtr = std::unique_ptr<Node, NodeDelete>;

 private:
  NodePtr root_;
  TrieNodeStore* store_;
  mutable utils::Bytes root_cache_;
  mutable bool dirty_ = false;
  mutable TrieHashWork work_;
  std::unique_ptr<HashLog> log_;
};

}  // namespace tessaron::core
