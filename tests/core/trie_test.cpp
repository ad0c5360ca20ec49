#include "core/trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crypto/hash.h"

namespace tessaron::core {
namespace {

using utils::Bytes;

// Builds the canonical trie of a key set directly, without insertions or
// deletions, and returns the reference of its root.
Bytes reference_node(const std::vector<std::pair<Nibbles, Bytes>>& items, std::size_t depth);

Bytes encode_path(std::uint8_t tag, const Nibbles& path) {
  Bytes out{tag, static_cast<std::uint8_t>(path.size() >> 8),
            static_cast<std::uint8_t>(path.size())};
  Bytes packed = nibbles_to_bytes(path);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

void append_value(Bytes& out, const Bytes& v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v.size() >> s));
  out.insert(out.end(), v.begin(), v.end());
}

Bytes reference_branch(const std::vector<std::pair<Nibbles, Bytes>>& items, std::size_t depth) {
  Bytes enc{0x03};
  const Bytes* value = nullptr;
  std::map<std::uint8_t, std::vector<std::pair<Nibbles, Bytes>>> groups;
  for (const auto& it : items) {
    if (it.first.size() == depth) {
      value = &it.second;
    } else {
      groups[it.first[depth]].push_back(it);
    }
  }
  for (std::uint8_t n = 0; n < 16; ++n) {
    Bytes ref = groups.count(n) ? reference_node(groups[n], depth + 1) : Bytes(64, 0);
    enc.insert(enc.end(), ref.begin(), ref.end());
  }
  if (value != nullptr) {
    enc.push_back(0x01);
    append_value(enc, *value);
  } else {
    enc.push_back(0x00);
  }
  return crypto::sha512(enc);
}

Bytes reference_node(const std::vector<std::pair<Nibbles, Bytes>>& items, std::size_t depth) {
  if (items.size() == 1) {
    Nibbles rest(items[0].first.begin() + static_cast<std::ptrdiff_t>(depth), items[0].first.end());
    Bytes enc = encode_path(0x01, rest);
    append_value(enc, items[0].second);
    return crypto::sha512(enc);
  }
  std::size_t cp = SIZE_MAX;
  for (const auto& it : items) {
    std::span<const std::uint8_t> a(items[0].first), b(it.first);
    cp = std::min(cp, common_prefix_length(a.subspan(depth), b.subspan(depth)));
  }
  if (cp == 0) return reference_branch(items, depth);
  Nibbles prefix(items[0].first.begin() + static_cast<std::ptrdiff_t>(depth),
                 items[0].first.begin() + static_cast<std::ptrdiff_t>(depth + cp));
  Bytes enc = encode_path(0x02, prefix);
  Bytes child = reference_branch(items, depth + cp);
  enc.insert(enc.end(), child.begin(), child.end());
  return crypto::sha512(enc);
}

Bytes reference_root(const std::map<Bytes, Bytes>& set) {
  if (set.empty()) return Bytes(64, 0);
  std::vector<std::pair<Nibbles, Bytes>> items;
  for (const auto& [k, v] : set) items.emplace_back(bytes_to_nibbles(k), v);
  return reference_node(items, 0);
}

TEST(Nibbles, PackAndPrefix) {
  EXPECT_EQ(bytes_to_nibbles(Bytes{0xAB, 0xCD}), (Nibbles{0xa, 0xb, 0xc, 0xd}));
  EXPECT_EQ(nibbles_to_bytes(Nibbles{0xa, 0xb, 0xc}), (Bytes{0xAB, 0xC0}));
  EXPECT_EQ(nibbles_to_bytes(Nibbles{}), Bytes{});
  EXPECT_EQ(common_prefix_length(Nibbles{1, 2, 3}, Nibbles{1, 2}), 2u);
  EXPECT_EQ(common_prefix_length(Nibbles{4}, Nibbles{1, 2}), 0u);
}

TEST(Trie, SingleLeafEncodingExample) {
  MerklePatriciaTrie t;
  EXPECT_EQ(t.root_hash(), Bytes(64, 0));
  t.put(Bytes{0xAB, 0xCD}, Bytes{0x01, 0x02});
  const Bytes leaf = {0x01, 0x00, 0x04, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02};
  EXPECT_EQ(t.root_hash(), crypto::sha512(leaf));
  auto proof = t.get_proof(Bytes{0xAB, 0xCD});
  ASSERT_TRUE(proof);
  ASSERT_EQ(proof->nodes.size(), 1u);
  EXPECT_EQ(proof->nodes[0], leaf);

  MerklePatriciaTrie lone;
  Bytes key(20, 0x5a);
  lone.put(key, Bytes{7});
  Bytes enc = lone.get_proof(key)->nodes[0];
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 3), (Bytes{0x01, 0x00, 0x28}));
  EXPECT_EQ(Bytes(enc.begin() + 3, enc.begin() + 23), key);
}

TEST(Trie, TwoKeysDifferingInFirstNibbleGiveBranch) {
  MerklePatriciaTrie t;
  Bytes a(20, 0x11), b(20, 0x11);
  b[0] = 0x21;
  t.put(a, Bytes{1});
  t.put(b, Bytes{2});
  auto proof = t.get_proof(b);
  ASSERT_TRUE(proof);
  ASSERT_EQ(proof->nodes.size(), 2u);
  const Bytes& branch = proof->nodes[0];
  EXPECT_EQ(branch[0], 0x03);
  EXPECT_EQ(branch.size(), 1026u);
  EXPECT_EQ(branch.back(), 0x00);
  const Bytes& leaf = proof->nodes[1];
  EXPECT_EQ(Bytes(leaf.begin(), leaf.begin() + 3), (Bytes{0x01, 0x00, 39}));
  EXPECT_EQ(leaf[3], 0x11);       // nibbles 1,1 after the consumed 2
  EXPECT_EQ(leaf[22] & 0x0f, 0);  // 39 nibbles: low half of the 20th byte is zero
  EXPECT_EQ(t.root_hash(), reference_root({{a, {1}}, {b, {2}}}));
}

TEST(Trie, ReplaceDeleteAndEmpty) {
  MerklePatriciaTrie t;
  t.put(Bytes{1, 2}, Bytes{1});
  t.put(Bytes{1, 2}, Bytes{2});
  MerklePatriciaTrie fresh;
  fresh.put(Bytes{1, 2}, Bytes{2});
  EXPECT_EQ(t.root_hash(), fresh.root_hash());
  EXPECT_EQ(t.get(Bytes{1, 2}), Bytes{2});
  EXPECT_FALSE(t.get(Bytes{1}).has_value());

  Bytes before = t.root_hash();
  t.remove(Bytes{9, 9});
  t.remove(Bytes{1});
  EXPECT_EQ(t.root_hash(), before);
  t.remove(Bytes{1, 2});
  EXPECT_EQ(t.root_hash(), MerklePatriciaTrie::EMPTY_ROOT());
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(t.get_proof(Bytes{1, 2}).has_value());
}

TEST(Trie, PrefixKeyGivesBranchValueWithProof) {
  MerklePatriciaTrie t;
  t.put(Bytes{0xAB}, Bytes{1});
  t.put(Bytes{0xAB, 0xCD}, Bytes{2});
  t.put(Bytes{0xAB, 0xEF}, Bytes{3});
  auto proof = t.get_proof(Bytes{0xAB});
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->nodes.back()[0], 0x03);
  EXPECT_EQ(MerklePatriciaTrie::verify_proof(t.root_hash(), Bytes{0xAB}, *proof), Bytes{1});
  EXPECT_EQ(t.root_hash(),
            reference_root({{{0xAB}, {1}}, {{0xAB, 0xCD}, {2}}, {{0xAB, 0xEF}, {3}}}));
}

TEST(TrieProperty, RootDependsOnlyOnTheSet) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::map<Bytes, Bytes> set;
    const std::size_t n = 1 + rng() % 40;
    while (set.size() < n) {
      // Short keys over a small alphabet, so prefixes, shared runs and
      // branch values all occur.
      Bytes k(rng() % 4);
      for (auto& b : k) b = static_cast<std::uint8_t>(rng() % 3 * 0x11);
      if (rng() % 3 == 0) k = Bytes(20, static_cast<std::uint8_t>(rng()));
      set[k] = Bytes{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(round)};
    }
    const Bytes expected = reference_root(set);
    std::vector<std::pair<Bytes, Bytes>> order(set.begin(), set.end());
    for (int pass = 0; pass < 3; ++pass) {
      std::shuffle(order.begin(), order.end(), rng);
      MerklePatriciaTrie t;
      std::vector<Bytes> extras;
      for (const auto& [k, v] : order) {
        t.put(k, Bytes{0xEE});                    // a stale value first
        if (rng() % 2 == 0) (void)t.root_hash();  // interleave cached hashes
        Bytes extra = k;
        extra.push_back(static_cast<std::uint8_t>(rng() % 2));
        if (!set.count(extra)) {
          t.put(extra, Bytes{9});
          extras.push_back(extra);
        }
        t.put(k, v);
      }
      std::shuffle(extras.begin(), extras.end(), rng);
      for (const auto& e : extras) {
        t.remove(e);
        if (rng() % 4 == 0) (void)t.root_hash();
      }
      ASSERT_EQ(t.root_hash(), expected) << "round " << round << " pass " << pass;
      for (const auto& [k, v] : set) {
        ASSERT_EQ(t.get(k), v);
        auto proof = t.get_proof(k);
        ASSERT_TRUE(proof);
        ASSERT_EQ(MerklePatriciaTrie::verify_proof(expected, k, *proof), v);
      }
      // Deleting everything returns to the empty root.
      for (const auto& [k, v] : order) t.remove(k);
      ASSERT_EQ(t.root_hash(), MerklePatriciaTrie::EMPTY_ROOT());
    }
  }
}

class RecordingStore : public TrieNodeStore {
 public:
  void put(const crypto::Hash& h, utils::ByteView d) override {
    puts.emplace_back(h.to_bytes(), Bytes(d.begin(), d.end()));
  }
  void commit(std::optional<std::int64_t> height, std::optional<crypto::Hash> root) override {
    commits.emplace_back(height, root ? std::optional<Bytes>(root->to_bytes()) : std::nullopt);
  }
  std::optional<Bytes> get(const crypto::Hash&) override { return std::nullopt; }
  std::vector<std::pair<Bytes, Bytes>> puts;
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<Bytes>>> commits;
};

// Values kept by their owner: the trie asks for them by key.
class MapValues : public TrieValueSource {
 public:
  void append_value(utils::ByteView key, const void*, Bytes& out) const override {
    const Bytes& v = values.at(Bytes(key.begin(), key.end()));
    out.insert(out.end(), v.begin(), v.end());
    ++asked;
  }
  std::map<Bytes, Bytes> values;
  mutable int asked = 0;
};

// 64 keys of 20 bytes spread over the first nibble, each touched with its
// value in `source` (and, when asked, that value as its handle).
void touch_64_keys(MerklePatriciaTrie& t, MapValues& source, bool with_handles) {
  for (std::uint8_t i = 0; i < 64; ++i) {
    Bytes k(20, i);
    k[0] = static_cast<std::uint8_t>(i * 37);
    source.values[k] = Bytes(100, i);
    t.touch(k, with_handles ? &source.values[k] : nullptr);
  }
}

// A trie that keeps only keys gives the roots, proofs and flushed nodes of
// one that keeps the values, over prefixes, long keys, changes and removals;
// each key's handle (set by touch or through touch_slot) is found again.
TEST(TrieProperty, TouchedTrieEqualsAValueTrie) {
  std::mt19937_64 rng(23);
  std::mt19937_64 ahead(5);
  MapValues source;
  MerklePatriciaTrie touched;
  MerklePatriciaTrie kept;
  for (int round = 0; round < 400; ++round) {
    Bytes k(rng() % 4);
    for (auto& b : k) b = static_cast<std::uint8_t>(rng() % 3 * 0x11);
    if (rng() % 4 == 0) k = Bytes(20 + rng() % 30, static_cast<std::uint8_t>(rng() % 4));
    if (rng() % 5 == 0 && source.values.count(k) != 0) {
      source.values.erase(k);
      touched.remove(k);
      kept.remove(k);
    } else {
      Bytes v(rng() % 300, static_cast<std::uint8_t>(round));
      const bool fresh = source.values.count(k) == 0;
      source.values[k] = v;
      const void* handle = &source.values.find(k)->second;
      if (rng() % 2 == 0) {
        touched.touch(k, handle);
      } else {
        const void*& slot = touched.touch_slot(k);
        ASSERT_EQ(slot, fresh ? nullptr : handle) << round;
        slot = handle;
      }
      kept.put(k, v);
    }
    // Absent keys: prefixes and extensions of held ones among them.
    Bytes probe(rng() % 4);
    for (auto& b : probe) b = static_cast<std::uint8_t>(rng() % 3 * 0x11);
    // Hashing ahead, under held keys or not, at any depth, leaves every root
    // below as it was.
    if (ahead() % 2 == 0) touched.hash_below(ahead() % 2 == 0 ? k : probe, ahead() % 8, &source);
    auto held = source.values.find(probe);
    ASSERT_EQ(touched.find_ref(probe), held == source.values.end() ? nullptr : &held->second);
    ASSERT_EQ(kept.find_ref(probe), nullptr);  // put values have no handle
    if (rng() % 3 != 0) continue;
    for (const auto& [key, v] : source.values) ASSERT_EQ(touched.find_ref(key), &v) << round;
    ASSERT_EQ(touched.root_hash(&source), kept.root_hash()) << round;
    ASSERT_EQ(kept.root_hash(), reference_root(source.values)) << round;
    for (const auto& [key, v] : source.values) {
      if (rng() % 8 != 0) continue;
      ASSERT_EQ(touched.get_proof(key, &source), kept.get_proof(key)) << round;
    }
  }
  RecordingStore a;
  RecordingStore b;
  MerklePatriciaTrie ta(&a);
  MerklePatriciaTrie tb(&b);
  for (const auto& [key, v] : source.values) {
    ta.touch(key);
    tb.put(key, v);
  }
  ta.flush(3, &source);
  tb.flush(3);
  EXPECT_EQ(a.puts, b.puts);
  EXPECT_EQ(a.commits, b.commits);
}

TEST(Trie, TouchedValuesNeedTheirSource) {
  MerklePatriciaTrie t;
  t.touch(Bytes{1, 2});
  EXPECT_THROW((void)t.root_hash(), std::logic_error);
  MapValues source;
  source.values[Bytes{1, 2}] = Bytes{5};
  EXPECT_EQ(t.root_hash(&source), reference_root(source.values));
  EXPECT_THROW(t.touch(Bytes(32768, 0)), std::invalid_argument);
  EXPECT_THROW((void)t.touch_slot(Bytes(32768, 0)), std::invalid_argument);
  EXPECT_EQ(t.find_ref(Bytes(32768, 0)), nullptr);  // never held, so no throw
}

// A root hashes each changed node once and asks only for changed values;
// the count and sizes it reports are those of the nodes on the changed paths.
TEST(Trie, HashWorkIsTheChangedPathsOnly) {
  MapValues source;
  MerklePatriciaTrie t;
  touch_64_keys(t, source, false);
  (void)t.root_hash(&source);
  EXPECT_EQ(source.asked, 64);
  const TrieHashWork before = t.hash_work();
  const Bytes changed = source.values.begin()->first;
  source.values[changed] = Bytes(150, 1);
  t.touch(changed);
  source.asked = 0;
  (void)t.root_hash(&source);
  EXPECT_EQ(source.asked, 1);
  const StateProof proof = *t.get_proof(changed, &source);
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
  for (const Bytes& n : proof.nodes) {
    bytes += n.size();
    blocks += (n.size() + 17 + 127) / 128;
  }
  EXPECT_EQ(t.hash_work().nodes - before.nodes, proof.nodes.size());
  EXPECT_EQ(t.hash_work().bytes - before.bytes, bytes);
  EXPECT_EQ(t.hash_work().blocks - before.blocks, blocks);
  (void)t.root_hash(&source);  // nothing changed: nothing hashed
  EXPECT_EQ(t.hash_work().nodes - before.nodes, proof.nodes.size());
}

// Hashed ahead below a depth, a change leaves the next root only the nodes
// above it; hashing ahead again finds nothing to do.
TEST(Trie, HashingAheadLeavesTheRootTheNodesAbove) {
  MapValues source;
  MerklePatriciaTrie t;
  touch_64_keys(t, source, false);
  const Bytes fresh = t.root_hash(&source);
  const Bytes changed = source.values.begin()->first;
  source.values[changed] = Bytes(150, 1);
  t.touch(changed);
  const std::size_t path = t.get_proof(changed, &source)->nodes.size();
  ASSERT_GE(path, 2u);
  t.touch(changed);  // the proof hashed the path: change it again
  const TrieHashWork before = t.hash_work();
  t.hash_below(changed, 1, &source);
  EXPECT_EQ(t.hash_work().nodes - before.nodes, path - 1);
  t.hash_below(changed, 1, &source);
  EXPECT_EQ(t.hash_work().nodes - before.nodes, path - 1);
  EXPECT_NE(t.root_hash(&source), fresh);
  EXPECT_EQ(t.root_hash(&source), reference_root(source.values));
  EXPECT_EQ(t.hash_work().nodes - before.nodes, path);
}

// Values put back, the logged hashes are put back with them: the root is
// the earlier one with nothing hashed but the path of a key added and taken
// out again. A key removed (nodes freed) ends that.
TEST(Trie, RestoredHashesNeedNoRehashButForAddedKeys) {
  MapValues source;
  MerklePatriciaTrie t;
  touch_64_keys(t, source, true);
  const Bytes root = t.root_hash(&source);
  const Bytes key = source.values.begin()->first;
  const Bytes old = source.values[key];
  const Bytes added(20, 0xee);  // shares no first nibble with a held key but one

  for (const bool add : {false, true}) {
    const std::size_t mark = t.keep_hash_log();
    source.values[key] = Bytes(7, 7);
    t.touch(key, &source.values[key]);
    if (add) {
      source.values[added] = Bytes(3, 3);
      t.touch(added, &source.values[added]);
    }
    EXPECT_NE(t.root_hash(&source), root);
    source.values[key] = old;
    ASSERT_TRUE(t.restore_hashes(mark)) << add;
    std::size_t path = 0;
    if (add) {
      path = t.get_proof(added, &source)->nodes.size() - 1;  // the leaf goes
      source.values.erase(added);
      t.remove_added(added);
    }
    const std::uint64_t hashed = t.hash_work().nodes;
    EXPECT_EQ(t.root_hash(&source), root) << add;
    EXPECT_EQ(t.hash_work().nodes - hashed, path) << add;
    t.drop_hash_log();
  }

  const std::size_t mark = t.keep_hash_log();
  source.values.erase(key);
  t.remove(key);
  (void)t.root_hash(&source);
  EXPECT_FALSE(t.restore_hashes(mark));
  t.drop_hash_log();
  EXPECT_EQ(t.root_hash(&source), reference_root(source.values));
}

// An added key that frees a node the log may name ends the log: one that
// splits an extension at its last nibble, and one extending a leaf's key.
TEST(Trie, AnAddedKeyThatFreesANodeEndsTheHashLog) {
  struct Case {
    std::vector<Bytes> held;
    Bytes changed;  // noted while logged
    Bytes added;
  };
  const Case cases[] = {
      // 00000001.. and 00000002.. sit under the extension 0000000; 00000010..
      // parts from it at its seventh nibble, its last.
      {{Bytes{0, 0, 0, 1, 5}, Bytes{0, 0, 0, 2, 5}}, Bytes{0, 0, 0, 1, 5}, Bytes{0, 0, 0, 0x10, 5}},
      {{Bytes{1}}, Bytes{1}, Bytes{1, 2}},
  };
  for (const Case& c : cases) {
    MapValues source;
    MerklePatriciaTrie t;
    for (const Bytes& k : c.held) {
      source.values[k] = Bytes(9, 1);
      t.touch(k, &source.values[k]);
    }
    (void)t.root_hash(&source);
    const std::size_t mark = t.keep_hash_log();
    source.values[c.changed] = Bytes(9, 2);
    t.touch(c.changed, &source.values[c.changed]);
    (void)t.root_hash(&source);
    source.values[c.added] = Bytes(9, 3);
    t.touch(c.added, &source.values[c.added]);
    EXPECT_FALSE(t.restore_hashes(mark)) << utils::to_hex(c.added);
    EXPECT_EQ(t.root_hash(&source), reference_root(source.values));
  }
}

TEST(TrieProof, TamperedProofsFailWithoutThrowing) {
  MerklePatriciaTrie t;
  std::mt19937_64 rng(3);
  std::vector<Bytes> keys;
  for (int i = 0; i < 50; ++i) {
    Bytes k(20);
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    t.put(k, Bytes(30, static_cast<std::uint8_t>(i)));
    keys.push_back(k);
  }
  const Bytes root = t.root_hash();
  auto proof = t.get_proof(keys[7]);
  ASSERT_TRUE(proof);
  ASSERT_GE(proof->nodes.size(), 2u);
  EXPECT_EQ(MerklePatriciaTrie::verify_proof(root, keys[7], *proof), Bytes(30, 7));

  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(Bytes(64, 1), keys[7], *proof));
  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(root, keys[8], *proof));
  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(root, keys[7], StateProof{}));
  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(root, Bytes{}, *proof));
  // The proof's own fields are not trusted.
  StateProof lying = *proof;
  lying.value = Bytes{1};
  lying.key = keys[9];
  EXPECT_EQ(MerklePatriciaTrie::verify_proof(root, keys[7], lying), Bytes(30, 7));

  for (int trial = 0; trial < 2000; ++trial) {
    StateProof bad = *proof;
    std::size_t i = rng() % bad.nodes.size();
    switch (rng() % 4) {
      case 0:
        bad.nodes[i][rng() % bad.nodes[i].size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      case 1:
        bad.nodes[i].resize(rng() % bad.nodes[i].size());
        break;
      case 2:
        bad.nodes.resize(i);
        break;
      default:
        bad.nodes[i] = Bytes{static_cast<std::uint8_t>(rng() % 5)};
        break;
    }
    auto v = MerklePatriciaTrie::verify_proof(root, keys[7], bad);
    if (v) {
      EXPECT_EQ(*v, Bytes(30, 7));  // only a no-op change may still verify
    }
  }
  // A root-consistent entry that declares more than it holds is refused.
  StateProof lone;
  lone.nodes = {Bytes{0x01, 0xFF, 0xFF}};
  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(crypto::sha512(lone.nodes[0]), Bytes{1}, lone));
  lone.nodes = {Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}};
  EXPECT_FALSE(MerklePatriciaTrie::verify_proof(crypto::sha512(lone.nodes[0]), Bytes{}, lone));
}

TEST(TrieProof, ObjectFormRoundTrip) {
  MerklePatriciaTrie t;
  t.put(Bytes{1, 2, 3}, Bytes{4});
  t.put(Bytes{1, 2, 4}, Bytes{5});
  StateProof p = *t.get_proof(Bytes{1, 2, 3});
  EXPECT_EQ(StateProof::from_dict(utils::json::from_json(utils::json::to_json(p.to_dict()))), p);
  StateProof absent;
  absent.key = Bytes{1};
  utils::json::Value d = absent.to_dict();
  EXPECT_TRUE(d.find("value")->is_null());
  EXPECT_EQ(StateProof::from_dict(d), absent);
  EXPECT_THROW(StateProof::from_dict(utils::json::from_json("{\"key\": \"zz\", \"nodes\": []}")),
               std::invalid_argument);
  EXPECT_THROW(StateProof::from_dict(utils::json::from_json("{\"key\": \"\"}")),
               std::invalid_argument);
}

TEST(Trie, FlushHandsEveryNodeParentFirst) {
  RecordingStore store;
  MerklePatriciaTrie t(&store);
  t.put(Bytes{0x10}, Bytes{1});
  t.put(Bytes{0x11}, Bytes{2});
  t.put(Bytes{0x20}, Bytes{3});
  t.flush(12);
  ASSERT_EQ(store.commits.size(), 1u);
  EXPECT_EQ(store.commits[0].first, 12);
  EXPECT_EQ(store.commits[0].second, t.root_hash());
  ASSERT_FALSE(store.puts.empty());
  EXPECT_EQ(store.puts[0].first, t.root_hash());
  for (const auto& [h, d] : store.puts) EXPECT_EQ(h, crypto::sha512(d));
  EXPECT_EQ(store.puts.size(), 5u);  // root branch, branch(1) with 2 leaves, leaf(2)
  MerklePatriciaTrie no_store;
  no_store.put(Bytes{1}, Bytes{1});
  no_store.flush(1);  // nothing to do
}

}  // namespace
}  // namespace tessaron::core
