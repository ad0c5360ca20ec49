/*
 * Stores trie nodes by hash and one root for each height in an SQLite file, behind a
 * least-recently-used cache. put touches memory only; commit writes the pending nodes, and a root
 * if given, in one transaction. get tries the cache, then the pending nodes, then the database.
 * mu_ guards the memory structures and db_mu_ the connection; where both are held, db_mu_ is taken
 * first, and reversing that could deadlock. With a password and an encrypted file the work happens
 * on a decrypted copy, which encrypt_at_rest turns back into the encrypted file.
 */
#include "storage/trie_store.h"

#include <sqlite3.h>

#include <stdexcept>

#include "storage/database.h"
#include "storage/encryption.h"
#include "utils/logging.h"

namespace tessaron::storage {

using utils::Bytes;

namespace {

utils::Logger& trie_logger() { return utils::get_logger("tessaron.storage.trie_store"); }

crypto::Hash root_of(const Row& row) {
  auto hash = crypto::Hash::from_bytes(row.blob("root_hash"));
  if (!hash) throw std::invalid_argument("trie_roots holds a root that is no 64-byte hash");
  return *hash;
}

}  // namespace

TrieNodeStore::TrieNodeStore(const std::string& db_path, std::size_t cache_size,
                             std::optional<crypto::SecretBytes> encryption_password)
    : cache_size_(cache_size),
      db_path_(db_path),
      active_path_(db_path),
      password_(std::move(encryption_password)) {
  // A plain file is opened directly even when a password is given. db_path_ keeps the permanent
  // name, while active_path_ is the file actually open.
  if (password_ && DatabaseEncryption::is_encrypted(db_path_)) {
    active_path_ = DatabaseEncryption::decrypt_file(db_path_, password_text(*password_)).string();
  }
  conn_ = std::make_unique<Connection>(active_path_, SQLITE_OPEN_FULLMUTEX);
  conn_->exec("PRAGMA journal_mode=WAL");
  // The primary keys carry the rules commit depends on: a hash is stored once, and a height has
  // one root.
  conn_->exec(
      "CREATE TABLE IF NOT EXISTS trie_nodes (node_hash BLOB PRIMARY KEY, data BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS trie_roots (height INTEGER PRIMARY KEY, root_hash BLOB NOT "
      "NULL);");
}

TrieNodeStore::~TrieNodeStore() = default;

// The caller must hold mu_. The list runs from least to most recently used, and splice moves an
// entry without invalidating the iterators in index_. With room for two, inserting A and B,
// reading A, then inserting C evicts B.
void TrieNodeStore::cache_insert(const crypto::Hash& key, const Bytes& data) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = data;
    lru_.splice(lru_.end(), lru_, it->second);
  } else {
    lru_.emplace_back(key, data);
    index_[key] = std::prev(lru_.end());
  }
  while (lru_.size() > cache_size_) {
    // The index entry goes first, because its key is read from the list node about to be freed.
    index_.erase(lru_.front().first);
    lru_.pop_front();
  }
}

void TrieNodeStore::put(const crypto::Hash& node_hash, utils::ByteView data) {
  std::lock_guard<std::mutex> lock(mu_);
  Bytes value(data.begin(), data.end());
  cache_insert(node_hash, value);
  // The second copy keeps an uncommitted node reachable after the cache has evicted it.
  pending_[node_hash] = std::move(value);
}

std::optional<Bytes> TrieNodeStore::get(const crypto::Hash& node_hash) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(node_hash);
    if (it != index_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      return it->second->second;
    }
    auto p = pending_.find(node_hash);
    if (p != pending_.end()) return p->second;
  }
  Rows rows;
  {
    // The query runs without mu_, so a slow read does not hold up cache hits in other threads.
    std::lock_guard<std::mutex> lock(db_mu_);
    // After close() a node not in memory reads as absent, whereas the root lookups throw.
    if (!conn_) return std::nullopt;
    rows = conn_->run("SELECT data FROM trie_nodes WHERE node_hash = ?", {node_hash.to_bytes()});
  }
  if (rows.empty()) return std::nullopt;
  Bytes data = rows[0].blob("data");
  std::lock_guard<std::mutex> lock(mu_);
  cache_insert(node_hash, data);
  return data;
}

void TrieNodeStore::commit(std::optional<std::int64_t> height,
                           std::optional<crypto::Hash> root_hash) {
  std::map<crypto::Hash, Bytes> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping empties pending_ at once, so puts made during the write collect for the next
    // commit.
    batch.swap(pending_);
  }
  std::lock_guard<std::mutex> lock(db_mu_);
  if (!conn_) throw SqliteError(SQLITE_MISUSE, "trie node store is closed");
  try {
    utils::sqlite::WriteTransaction txn(*conn_);
    for (const auto& [key, data] : batch) {
      conn_->run("INSERT OR IGNORE INTO trie_nodes (node_hash, data) VALUES (?, ?)",
                 {key.to_bytes(), data});
    }
    // The root shares the transaction with its nodes, so a crash cannot leave it recorded without
    // them. Both arguments are needed; with one missing, only nodes are written.
    if (height && root_hash) {
      conn_->run("INSERT OR REPLACE INTO trie_roots (height, root_hash) VALUES (?, ?)",
                 {*height, root_hash->to_bytes()});
    }
    txn.commit();
  } catch (...) {
    // The transaction rolled back; keep the nodes for the next commit rather
    // than lose them.
    std::lock_guard<std::mutex> relock(mu_);
    // emplace leaves an entry alone if the same hash was put again in the meantime.
    for (auto& [key, data] : batch) pending_.emplace(key, std::move(data));
    throw;
  }
}

std::optional<crypto::Hash> TrieNodeStore::get_root_hash(std::int64_t height) {
  std::lock_guard<std::mutex> lock(db_mu_);
  if (!conn_) throw SqliteError(SQLITE_MISUSE, "trie node store is closed");
  Rows rows = conn_->run("SELECT root_hash FROM trie_roots WHERE height = ?", {height});
  if (rows.empty()) return std::nullopt;
  return root_of(rows[0]);
}

std::optional<crypto::Hash> TrieNodeStore::get_latest_root() {
  std::lock_guard<std::mutex> lock(db_mu_);
  if (!conn_) throw SqliteError(SQLITE_MISUSE, "trie node store is closed");
  Rows rows = conn_->run("SELECT root_hash FROM trie_roots ORDER BY height DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return root_of(rows[0]);
}

// Counts rows in the database; nodes still pending are not included.
std::int64_t TrieNodeStore::node_count() {
  std::lock_guard<std::mutex> lock(db_mu_);
  if (!conn_) throw SqliteError(SQLITE_MISUSE, "trie node store is closed");
  Rows rows = conn_->run("SELECT COUNT(*) AS n FROM trie_nodes");
  return rows[0].integer("n");
}

// Does not write pending nodes, so commit() has to come first.
void TrieNodeStore::close() {
  std::lock_guard<std::mutex> lock(db_mu_);
  conn_.reset();
}

void TrieNodeStore::encrypt_at_rest() {
  if (!password_) return;
  std::lock_guard<std::mutex> lock(db_mu_);
  if (conn_) {
    try {
      // Moves the WAL's rows into the main file, because encryption refuses a source with a
      // non-empty WAL. A failure here is only logged, as closing the connection may still
      // checkpoint.
      conn_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      trie_logger().debug(
          utils::strprintf("WAL checkpoint failed during encrypt_at_rest: %s", e.what()));
    }
    conn_.reset();
  }
  // The returned text only reports a working copy that could not be deleted. A failed encryption
  // throws instead and leaves active_path_ as it was.
  if (auto not_removed =
          DatabaseEncryption::encrypt_at_rest(db_path_, active_path_, password_text(*password_))) {
    trie_logger().debug(
        utils::strprintf("Could not remove decrypted temp file: %s", not_removed->c_str()));
  }
  active_path_ = db_path_;
}

// Lists from the next to be evicted to the most recently used, without changing that order.
std::vector<crypto::Hash> TrieNodeStore::cached_hashes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<crypto::Hash> out;
  for (const auto& [key, data] : lru_) out.push_back(key);
  return out;
}

}  // namespace tessaron::storage
