/*
 * Exercises TrieNodeStore, which keeps trie nodes by hash and state roots by height in an SQLite
 * file. Nodes go in through put, wait as pending until commit writes them, and are read back by
 * get from the same store or from one reopened on the file. Further tests cover encryption at
 * rest, the order in which the cache evicts, a malformed root row and a real trie flushed into the
 * store.
 */
#include "storage/trie_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/hash.h"
#include "storage/encryption.h"
#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace tessaron::storage {
namespace {

using test_support::TempDir;
using utils::Bytes;

// 64 bytes is the length a Hash takes, so the result can be dereferenced without a check.
crypto::Hash h(std::uint8_t b) { return *crypto::Hash::from_bytes(Bytes(64, b)); }

TEST(TrieNodeStore, PendingCommitAndRoots) {
  TempDir dir;
  TrieNodeStore store(dir.file("trie.db"));
  store.put(h(1), Bytes{1});
  EXPECT_EQ(store.get(h(1)), Bytes{1});
  // A pending node is already served by get, but node_count sees it only after commit.
  EXPECT_EQ(store.node_count(), 0);
  EXPECT_FALSE(store.get_latest_root());
  store.commit(std::nullopt, std::nullopt);
  EXPECT_EQ(store.node_count(), 1);

  store.put(h(1), Bytes{9});  // same hash, other data: the stored row stays
  store.put(h(2), Bytes{2});
  store.commit(5, std::nullopt);  // height only: no root row
  EXPECT_EQ(store.node_count(), 2);
  EXPECT_FALSE(store.get_root_hash(5));
  // A root without a height is not recorded either: a root row needs both.
  store.commit(std::nullopt, h(7));
  EXPECT_FALSE(store.get_latest_root());
  store.commit(5, h(5));
  // Height 3 is committed after height 5, yet the latest root stays that of 5: the greatest height
  // decides, not the last write.
  store.commit(3, h(3));
  EXPECT_EQ(store.get_root_hash(3), h(3));
  EXPECT_EQ(store.get_latest_root(), h(5));
  store.close();

  TrieNodeStore reopened(dir.file("trie.db"));
  EXPECT_EQ(reopened.get(h(1)), Bytes{1});
  EXPECT_EQ(reopened.get(h(2)), Bytes{2});
  EXPECT_FALSE(reopened.get(h(3)));
  EXPECT_EQ(reopened.get_latest_root(), h(5));
}

TEST(TrieNodeStore, AnEncryptedFileOpensWithItsPasswordAndIsEncryptedAgainAtRest) {
  TempDir dir;
  const std::string f = dir.file("trie.db");
  // Builds a new SecretBytes for each store that is opened.
  auto pw = [] { return crypto::SecretBytes(utils::as_view(std::string("trie pw"))); };
  {
    TrieNodeStore store(f, TrieNodeStore::DEFAULT_CACHE_SIZE, pw());
    EXPECT_TRUE(store.is_encrypted());
    store.put(h(1), Bytes{1});
    store.commit(1, h(1));
    // The encrypted file checked below comes from this explicit call, made after the commit so
    // that the new node and root are included.
    store.encrypt_at_rest();
  }
  ASSERT_TRUE(DatabaseEncryption::is_encrypted(f));
  // A wrong password fails in the constructor, so no store exists that could read or write the
  // file.
  EXPECT_THROW(TrieNodeStore(f, 10, crypto::SecretBytes(utils::as_view(std::string("other")))),
               DecryptionError);
  {
    TrieNodeStore store(f, 10, pw());
    EXPECT_EQ(store.get(h(1)), Bytes{1});
    store.put(h(2), Bytes{2});
    store.commit(2, h(2));
    store.encrypt_at_rest();
  }
  // No file with the .dec suffix may stay beside the encrypted one.
  EXPECT_FALSE(std::filesystem::exists(f + ".dec"));
  TrieNodeStore store(f, 10, pw());
  EXPECT_EQ(store.get(h(2)), Bytes{2});
  EXPECT_EQ(store.get_latest_root(), h(2));
}

TEST(TrieNodeStore, CacheKeepsTheMostRecentlyUsed) {
  TempDir dir;
  {
    // A separate writer fills the file, so the store under test starts with a cold cache.
    TrieNodeStore writer(dir.file("trie.db"));
    for (std::uint8_t i = 1; i <= 3; ++i) writer.put(h(i), Bytes{i});
    writer.commit(std::nullopt, std::nullopt);
  }
  TrieNodeStore store(dir.file("trie.db"), 2);
  // With room for two, reading 1, 2 and 3 in turn evicts h(1); cached_hashes lists the least
  // recently used first.
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(store.get(h(i)), Bytes{i});
  EXPECT_EQ(store.cached_hashes(), (std::vector<crypto::Hash>{h(2), h(3)}));
  (void)store.get(h(2));
  // Reading h(2) again moves it to the recent end, which makes h(3) the next to go.
  EXPECT_EQ(store.cached_hashes(), (std::vector<crypto::Hash>{h(3), h(2)}));
}

TEST(TrieNodeStore, AStoredRootOfAnotherLengthIsRefused) {
  TempDir dir;
  TrieNodeStore store(dir.file("trie.db"));
  {
    // A second connection writes the row because commit takes a Hash, which cannot hold three
    // bytes.
    utils::sqlite::Connection other(dir.file("trie.db"));
    other.run("INSERT INTO trie_roots (height, root_hash) VALUES (?, ?)",
              {std::int64_t{4}, Bytes(3, 1)});
  }
  EXPECT_THROW(store.get_root_hash(4), std::invalid_argument);
  EXPECT_THROW(store.get_latest_root(), std::invalid_argument);
}

TEST(TrieNodeStore, ServesAFlushedTrie) {
  TempDir dir;
  TrieNodeStore store(dir.file("trie.db"));
  // The trie keeps a pointer to the store, so the store is declared first and destroyed last.
  core::MerklePatriciaTrie trie(&store);
  for (std::uint8_t i = 0; i < 40; ++i) trie.put(Bytes(20, i), Bytes(10, i));
  trie.flush(12);
  trie.flush(13);  // a repeated node never fails
  EXPECT_EQ(store.get_root_hash(12), trie.root_hash());
  auto root = store.get(*crypto::Hash::from_bytes(trie.root_hash()));
  ASSERT_TRUE(root);
  // A node is stored under the SHA-512 of its own bytes, so hashing the root node gives back the
  // root hash.
  EXPECT_EQ(crypto::sha512(*root), trie.root_hash());
  // Forty leaves with different values, and at least one node joining them.
  EXPECT_GE(store.node_count(), 41);
}

}  // namespace
}  // namespace tessaron::storage
