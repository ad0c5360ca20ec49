#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/trie.h"
#include "crypto/secret.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/sqlite.h"

namespace tessaron::storage {

// Content-addressed store of encoded trie nodes and of the root per height,
// in an SQLite file of its own, with an LRU cache and a buffer of nodes not
// yet written. Safe to use from several threads.
class TrieNodeStore : public core::TrieNodeStore {
 public:
  static constexpr std::size_t DEFAULT_CACHE_SIZE = 10000;

  // With a password, an encrypted file is opened through its working copy
  // (DecryptionError for a wrong password or a damaged file).
  explicit TrieNodeStore(const std::string& db_path, std::size_t cache_size = DEFAULT_CACHE_SIZE,
                         std::optional<crypto::SecretBytes> encryption_password = std::nullopt);
  ~TrieNodeStore() override;

  bool is_encrypted() const { return password_.has_value(); }

  void put(const crypto::Hash& node_hash, utils::ByteView data) override;
  // Writes the buffered nodes (a hash already stored keeps its row) and, when
  // both are given, the root of that height; then commits.
  void commit(std::optional<std::int64_t> height, std::optional<crypto::Hash> root_hash) override;
  std::optional<utils::Bytes> get(const crypto::Hash& node_hash) override;

  // std::invalid_argument when the stored root is no 64-byte hash.
  std::optional<crypto::Hash> get_root_hash(std::int64_t height);
  std::optional<crypto::Hash> get_latest_root();
  std::int64_t node_count();
  void close();
  // With a password: merges the log, closes the connection and leaves the
  // file encrypted; the store is not used again. Without one nothing.
  void encrypt_at_rest();

  // Hashes currently cached, least recently used first (for inspection).
  std::vector<crypto::Hash> cached_hashes() const;

 private:
  void cache_insert(const crypto::Hash& key, const utils::Bytes& data);  // under mu_

  const std::size_t cache_size_;
  const std::string db_path_;
  std::string active_path_;
  std::optional<crypto::SecretBytes> password_;
  std::unique_ptr<utils::sqlite::Connection> conn_;
  std::mutex db_mu_;  // one connection shared by every thread
  mutable std::mutex mu_;
  std::list<std::pair<crypto::Hash, utils::Bytes>> lru_;  // front = least recently used
  std::unordered_map<crypto::Hash, decltype(lru_)::iterator> index_;
  std::map<crypto::Hash, utils::Bytes> pending_;
};

}  // namespace tessaron::storage
