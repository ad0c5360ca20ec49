#include "core/trie.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "crypto/hash.h"

namespace tessaron::core {

namespace json = utils::json;
using utils::Bytes;
using utils::ByteView;
using NibbleView = std::span<const std::uint8_t>;

namespace {

constexpr std::uint8_t kLeaf = 0x01;
constexpr std::uint8_t kExtension = 0x02;
constexpr std::uint8_t kBranch = 0x03;
constexpr std::size_t kHashSize = 64;
constexpr std::size_t kMaxNibbles = 0xFFFF;
constexpr std::size_t kBranchValueOffset = 1 + 16 * kHashSize;  // 1025

void append_packed(Bytes& out, NibbleView nibbles) {
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    std::uint8_t hi = nibbles[i];
    std::uint8_t lo = i + 1 < nibbles.size() ? nibbles[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
}

}  // namespace

Nibbles bytes_to_nibbles(ByteView bytes) {
  Nibbles out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(b >> 4);
    out.push_back(b & 0x0f);
  }
  return out;
}

Bytes nibbles_to_bytes(NibbleView nibbles) {
  Bytes out;
  out.reserve((nibbles.size() + 1) / 2);
  append_packed(out, nibbles);
  return out;
}

std::size_t common_prefix_length(NibbleView a, NibbleView b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

namespace {

// The nibbles of a leaf or extension: up to kInline in place (a whole 20-byte
// key), a longer run on the heap.
class Path {
 public:
  static constexpr std::size_t kInline = 40;

  Path() = default;
  explicit Path(NibbleView v) { assign(v); }
  ~Path() { release(); }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return size_ > kInline ? heap() : buf_; }
  NibbleView view() const { return {data(), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // v may point into this path.
  void assign(NibbleView v) {
    if (v.size() > kMaxNibbles) throw std::invalid_argument("Trie key too long");
    if (v.size() <= kInline) {
      std::uint8_t tmp[kInline];
      if (!v.empty()) std::memcpy(tmp, v.data(), v.size());
      release();
      if (!v.empty()) std::memcpy(buf_, tmp, v.size());
    } else {
      std::uint8_t* p = std::allocator<std::uint8_t>{}.allocate(v.size());
      std::memcpy(p, v.data(), v.size());
      release();
      std::memcpy(buf_, &p, sizeof p);
    }
    size_ = static_cast<std::uint16_t>(v.size());
  }
  void drop_front(std::size_t n) { assign(view().subspan(n)); }
  // front + this path.
  void prepend(NibbleView front) {
    Nibbles joined(front.begin(), front.end());
    joined.insert(joined.end(), data(), data() + size_);
    assign(joined);
  }

 private:
  std::uint8_t* heap() const {
    std::uint8_t* p = nullptr;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  void release() {
    if (size_ > kInline) std::allocator<std::uint8_t>{}.deallocate(heap(), size_);
    size_ = 0;
  }

  std::uint16_t size_ = 0;
  std::uint8_t buf_[kInline];
};

// Where a node's value is: nowhere (a branch without one), in the node, or
// with the trie's value source (the node keeps the owner's handle).
enum class ValueAt : std::uint8_t { None, Own, Source };

// A leaf's or branch's value; which member is live is the node's value_at.
union NodeValue {
  Bytes* own;
  const void* ref;
};

}  // namespace

// Nodes are laid out by kind (a leaf of a 20-byte key takes 120 bytes, a
// branch 208) and freed through NodeDelete, which knows the kinds.
struct MerklePatriciaTrie::Node {
  enum class Kind : std::uint8_t { Leaf, Extension, Branch };

  mutable crypto::Hash hash;  // valid when hashed
  const Kind kind;
  mutable bool hashed = false;  // cleared by every change below
  ValueAt value_at = ValueAt::None;

  explicit Node(Kind k) : kind(k) {}
};

// In change order: a node that gave up its hash (kept here) or gained one.
// Noting never throws: a note that cannot be made ends the log's use.
struct MerklePatriciaTrie::HashLog {
  static constexpr std::uint32_t kGained = std::numeric_limits<std::uint32_t>::max();
  struct Entry {
    const Node* node;
    std::uint32_t hash;  // into hashes; kGained: the node had none
  };
  std::vector<Entry> entries;
  std::vector<crypto::Hash> hashes;
  bool ended = false;

  void gave_up(const Node& n) noexcept {
    if (ended) return;
    try {
      if (hashes.size() >= kGained) throw std::length_error("hash log");
      entries.push_back({&n, static_cast<std::uint32_t>(hashes.size())});
      hashes.push_back(n.hash);
    } catch (...) {
      end();
    }
  }
  void gained(const Node& n) noexcept {
    if (ended) return;
    try {
      entries.push_back({&n, kGained});
    } catch (...) {
      end();
    }
  }
  // Another log's notes after this one's.
  void append(const HashLog& other) noexcept {
    if (ended) return;
    if (other.ended) {
      end();
      return;
    }
    try {
      // Grown as push_back grows it: an exact reserve per append would copy
      // the whole log again for every one of a root's many tasks.
      const std::size_t need = entries.size() + other.entries.size();
      if (need > entries.capacity()) entries.reserve(std::max(need, 2 * entries.capacity()));
      for (const Entry& e : other.entries) entries.push_back(e);  // gains only
    } catch (...) {
      end();
    }
  }
  void end() noexcept {
    ended = true;
    entries = {};
    hashes = {};
  }
};

namespace {

using Node = MerklePatriciaTrie::Node;
using NodePtr = MerklePatriciaTrie::NodePtr;
using HashLog = MerklePatriciaTrie::HashLog;

// Clears n's hash, noting it in the log when there is one.
void unhash(const Node& n, HashLog* log) {
  if (!n.hashed) return;
  if (log != nullptr) log->gave_up(n);
  n.hashed = false;
}

// What put or touch stores: the bytes (put) or the owner's handle (touch).
struct NewValue {
  std::unique_ptr<Bytes> own;
  const void* ref = nullptr;
};

void drop_value(Node& n, NodeValue& v) {
  if (n.value_at == ValueAt::Own) std::unique_ptr<Bytes>(v.own).reset();
  n.value_at = ValueAt::None;
  v.ref = nullptr;
}

void set_value(Node& n, NodeValue& v, NewValue nv) {
  drop_value(n, v);
  if (nv.own) {
    v.own = nv.own.release();
    n.value_at = ValueAt::Own;
  } else {
    v.ref = nv.ref;
    n.value_at = ValueAt::Source;
  }
}

// Hands a value from one node to another (the source loses it).
void move_value(Node& from, NodeValue& fv, Node& to, NodeValue& tv) {
  drop_value(to, tv);
  tv = fv;
  to.value_at = from.value_at;
  from.value_at = ValueAt::None;
  fv.ref = nullptr;
}

struct Leaf : Node {
  Leaf() : Node(Kind::Leaf) { value.ref = nullptr; }
  ~Leaf() { drop_value(*this, value); }
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;
  Path path;
  NodeValue value;
};

struct Extension : Node {
  Extension() : Node(Kind::Extension) {}
  Path path;
  NodePtr child;
};

struct Branch : Node {
  Branch() : Node(Kind::Branch) { value.ref = nullptr; }
  ~Branch() { drop_value(*this, value); }
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;
  std::array<NodePtr, 16> children;
  NodeValue value;
};

Leaf& leaf_of(Node& n) { return static_cast<Leaf&>(n); }
const Leaf& leaf_of(const Node& n) { return static_cast<const Leaf&>(n); }
Extension& ext_of(Node& n) { return static_cast<Extension&>(n); }
const Extension& ext_of(const Node& n) { return static_cast<const Extension&>(n); }
Branch& branch_of(Node& n) { return static_cast<Branch&>(n); }
const Branch& branch_of(const Node& n) { return static_cast<const Branch&>(n); }
const NodeValue& value_of(const Node& n) {
  return n.kind == Node::Kind::Leaf ? leaf_of(n).value : branch_of(n).value;
}

template <typename T>
NodePtr make_node() {
  return NodePtr(std::make_unique<T>().release());
}

NodePtr make_leaf(NibbleView path, NewValue v) {
  NodePtr n = make_node<Leaf>();
  Leaf& l = leaf_of(*n);
  l.path.assign(path);
  set_value(l, l.value, std::move(v));
  return n;
}

NodePtr make_extension(NibbleView path, NodePtr child) {
  NodePtr n = make_node<Extension>();
  Extension& e = ext_of(*n);
  e.path.assign(path);
  e.child = std::move(child);
  return n;
}

}  // namespace

void MerklePatriciaTrie::NodeDelete::operator()(Node* n) const noexcept {
  if (n == nullptr) return;
  switch (n->kind) {
    case Node::Kind::Leaf:
      std::unique_ptr<Leaf>(static_cast<Leaf*>(n)).reset();
      break;
    case Node::Kind::Extension:
      std::unique_ptr<Extension>(static_cast<Extension*>(n)).reset();
      break;
    case Node::Kind::Branch:
      std::unique_ptr<Branch>(static_cast<Branch*>(n)).reset();
      break;
  }
}

namespace {

// The nibbles of a key, on the stack for keys up to 64 bytes.
class KeyNibbles {
 public:
  explicit KeyNibbles(ByteView key) {
    if (key.size() * 2 > kMaxNibbles) throw std::invalid_argument("Trie key too long");
    std::uint8_t* out = buf_;
    if (key.size() * 2 > sizeof buf_) {
      heap_.resize(key.size() * 2);
      out = heap_.data();
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      out[2 * i] = key[i] >> 4;
      out[2 * i + 1] = key[i] & 0x0f;
    }
    view_ = NibbleView(out, key.size() * 2);
  }
  KeyNibbles(const KeyNibbles&) = delete;
  KeyNibbles& operator=(const KeyNibbles&) = delete;
  NibbleView view() const { return view_; }

 private:
  std::uint8_t buf_[128];
  Nibbles heap_;
  NibbleView view_;
};

// Where insert leaves an existing key's value.
enum class Existing : std::uint8_t { Replace, KeepHandle };

void store_value(Node& n, NodeValue& v, NewValue value, Existing existing) {
  if (existing == Existing::KeepHandle && n.value_at == ValueAt::Source) return;
  set_value(n, v, std::move(value));
}

// Puts the rest of a new key into a fresh branch (insertion steps 2 and 3);
// returns where its value went.
NodeValue* place_in_branch(Branch& b, NibbleView rest, NewValue value) {
  if (rest.empty()) {
    set_value(b, b.value, std::move(value));
    return &b.value;
  }
  b.children[rest[0]] = make_leaf(rest.subspan(1), std::move(value));
  return &leaf_of(*b.children[rest[0]]).value;
}

NodePtr wrap(NibbleView prefix, NodePtr b) {
  if (prefix.empty()) return b;
  return make_extension(prefix, std::move(b));
}

// Stores the value under path and clears the hash of every node on the way,
// noting each in the log (when there is one). A new key's nodes are born
// unhashed and the nodes it reshapes lie on its path, which the undo that
// removes it clears again; but a node it frees could still be named in the
// log, which then ends. Returns where the key's value lives (valid until the
// next change).
NodeValue* insert(NodePtr& slot, NibbleView path, NewValue value, Existing existing, HashLog* log) {
  if (!slot) {
    slot = make_leaf(path, std::move(value));
    return &leaf_of(*slot).value;
  }
  Node& n = *slot;
  switch (n.kind) {
    case Node::Kind::Leaf: {
      Leaf& l = leaf_of(n);
      const std::size_t cp = common_prefix_length(l.path.view(), path);
      if (cp == l.path.size() && cp == path.size()) {
        store_value(l, l.value, std::move(value), existing);
        unhash(l, log);
        return &l.value;
      }
      NodePtr b = make_node<Branch>();
      Branch& br = branch_of(*b);
      NodePtr old = std::move(slot);
      Leaf& ol = leaf_of(*old);
      if (ol.path.size() == cp) {
        if (log != nullptr) log->end();  // the old leaf is freed
        move_value(ol, ol.value, br, br.value);
      } else {
        const std::uint8_t first = ol.path[cp];
        ol.path.drop_front(cp + 1);
        ol.hashed = false;
        br.children[first] = std::move(old);
      }
      NodeValue* at = place_in_branch(br, path.subspan(cp), std::move(value));
      slot = wrap(path.first(cp), std::move(b));
      return at;
    }
    case Node::Kind::Extension: {
      Extension& e = ext_of(n);
      const std::size_t cp = common_prefix_length(e.path.view(), path);
      if (cp == e.path.size()) {
        unhash(e, log);
        return insert(e.child, path.subspan(cp), std::move(value), existing, log);
      }
      NodePtr b = make_node<Branch>();
      Branch& br = branch_of(*b);
      NodePtr old = std::move(slot);
      Extension& oe = ext_of(*old);
      const std::uint8_t first = oe.path[cp];
      if (oe.path.size() - cp == 1) {
        if (log != nullptr) log->end();  // the old extension is freed
        br.children[first] = std::move(oe.child);
      } else {
        oe.path.drop_front(cp + 1);
        oe.hashed = false;
        br.children[first] = std::move(old);
      }
      NodeValue* at = place_in_branch(br, path.subspan(cp), std::move(value));
      slot = wrap(path.first(cp), std::move(b));
      return at;
    }
    case Node::Kind::Branch: {
      Branch& b = branch_of(n);
      unhash(b, log);
      if (path.empty()) {
        store_value(b, b.value, std::move(value), existing);
        return &b.value;
      }
      return insert(b.children[path[0]], path.subspan(1), std::move(value), existing, log);
    }
  }
  return nullptr;
}

// Brings a branch back to the canonical shape after a removal below it.
void compact_branch(NodePtr& slot) {
  Branch& b = branch_of(*slot);
  int count = 0;
  int last = -1;
  for (int i = 0; i < 16; ++i) {
    if (b.children[i]) {
      ++count;
      last = i;
    }
  }
  if (b.value_at != ValueAt::None) {
    if (count == 0) {
      NodePtr l = make_node<Leaf>();
      move_value(b, b.value, *l, leaf_of(*l).value);
      slot = std::move(l);
    }
    return;
  }
  if (count == 0) {
    slot.reset();
    return;
  }
  if (count > 1) return;
  NodePtr c = std::move(b.children[last]);
  const std::uint8_t nibble[1] = {static_cast<std::uint8_t>(last)};
  if (c->kind == Node::Kind::Branch) {
    slot = make_extension(nibble, std::move(c));
    return;
  }
  if (c->kind == Node::Kind::Leaf) {
    leaf_of(*c).path.prepend(nibble);
  } else {
    ext_of(*c).path.prepend(nibble);
  }
  c->hashed = false;
  slot = std::move(c);
}

bool erase(NodePtr& slot, NibbleView path) {
  if (!slot) return false;
  Node& n = *slot;
  switch (n.kind) {
    case Node::Kind::Leaf: {
      const Path& p = leaf_of(n).path;
      if (!std::equal(p.data(), p.data() + p.size(), path.begin(), path.end())) return false;
      slot.reset();
      return true;
    }
    case Node::Kind::Extension: {
      Extension& e = ext_of(n);
      if (path.size() < e.path.size() ||
          !std::equal(e.path.data(), e.path.data() + e.path.size(), path.begin())) {
        return false;
      }
      if (!erase(e.child, path.subspan(e.path.size()))) return false;
      e.hashed = false;
      if (!e.child) {
        slot.reset();
      } else if (e.child->kind == Node::Kind::Extension) {
        NodePtr x = std::move(e.child);
        Extension& xe = ext_of(*x);
        xe.path.prepend(e.path.view());
        e.path.assign(xe.path.view());
        e.child = std::move(xe.child);
      } else if (e.child->kind == Node::Kind::Leaf) {
        NodePtr l = std::move(e.child);
        leaf_of(*l).path.prepend(e.path.view());
        l->hashed = false;
        slot = std::move(l);
      }
      return true;
    }
    case Node::Kind::Branch: {
      Branch& b = branch_of(n);
      if (path.empty()) {
        if (b.value_at == ValueAt::None) return false;
        drop_value(b, b.value);
      } else if (!erase(b.children[path[0]], path.subspan(1))) {
        return false;
      }
      b.hashed = false;
      compact_branch(slot);
      return true;
    }
  }
  return false;
}

void put_u16_at(std::uint8_t* at, std::size_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

void put_u32_at(std::uint8_t* at, std::size_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

// Writes nodes' encodings. The nibbles above the node being written are kept
// so a value held by the source can be asked for by its key.
class Encoder {
 public:
  Encoder(const TrieValueSource* values, Bytes& out) : values_(values), out_(out) {}

  Nibbles& prefix() { return prefix_; }

  // The encoding of n into out; its children must be hashed.
  void encode(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Leaf: {
        const Leaf& l = leaf_of(n);
        const std::size_t at = write_path(kLeaf, l.path.view());
        write_value(n, l.value, at, l.path.view());
        break;
      }
      case Node::Kind::Extension: {
        const Extension& e = ext_of(n);
        const std::size_t at = write_path(kExtension, e.path.view());
        out_.resize(at + kHashSize);
        std::memcpy(out_.data() + at, e.child->hash.data(), kHashSize);
        break;
      }
      case Node::Kind::Branch: {
        const Branch& b = branch_of(n);
        out_.resize(kBranchValueOffset + 1);
        std::uint8_t* w = out_.data();
        *w++ = kBranch;
        for (const NodePtr& c : b.children) {
          if (c) {
            std::memcpy(w, c->hash.data(), kHashSize);
          } else {
            std::memset(w, 0, kHashSize);
          }
          w += kHashSize;
        }
        if (b.value_at == ValueAt::None) {
          *w = 0x00;
        } else {
          *w = 0x01;
          write_value(n, b.value, kBranchValueOffset + 1, {});
        }
        break;
      }
    }
  }

 private:
  // Tag, nibble count and packed nibbles; returns the size written.
  std::size_t write_path(std::uint8_t tag, NibbleView path) {
    const std::size_t packed = (path.size() + 1) / 2;
    out_.resize(3 + packed);
    std::uint8_t* w = out_.data();
    w[0] = tag;
    put_u16_at(w + 1, path.size());
    w += 3;
    const std::size_t whole = path.size() / 2;
    for (std::size_t i = 0; i < whole; ++i) {
      w[i] = static_cast<std::uint8_t>((path[2 * i] << 4) | path[2 * i + 1]);
    }
    if (path.size() % 2 != 0) w[whole] = static_cast<std::uint8_t>(path.back() << 4);
    return 3 + packed;
  }

  // A 4-byte length and the value, from the node or the source.
  void write_value(const Node& n, const NodeValue& v, std::size_t at, NibbleView rest) {
    out_.resize(at + 4);
    if (n.value_at == ValueAt::Own) {
      out_.insert(out_.end(), v.own->begin(), v.own->end());
    } else {
      if (values_ == nullptr) throw std::logic_error("Trie value held by a source");
      values_->append_value(key_of(rest), v.ref, out_);
    }
    put_u32_at(out_.data() + at, out_.size() - at - 4);
  }

  ByteView key_of(NibbleView rest) {
    const std::size_t total = prefix_.size() + rest.size();
    key_.resize(total / 2);
    for (std::size_t i = 0; i < total; ++i) {
      const std::uint8_t v = i < prefix_.size() ? prefix_[i] : rest[i - prefix_.size()];
      if (i % 2 == 0) {
        key_[i / 2] = static_cast<std::uint8_t>(v << 4);
      } else {
        key_[i / 2] |= v;
      }
    }
    return key_;
  }

  const TrieValueSource* values_;
  Bytes& out_;
  Nibbles prefix_;
  Bytes key_;
};

// Hashes every node below and at n that is not hashed, children first, each
// once, through one encoding buffer.
class Hasher {
 public:
  Hasher(const TrieValueSource* values, Bytes& buffer, TrieHashWork& work, HashLog* log)
      : enc_(values, buffer), buffer_(buffer), work_(work), log_(log) {}

  // The nibbles above the node hash is given.
  Nibbles& prefix() { return enc_.prefix(); }

  void hash(const Node& n) {
    if (n.hashed) return;
    Nibbles& prefix = enc_.prefix();
    if (n.kind == Node::Kind::Extension) {
      const Extension& e = ext_of(n);
      const std::size_t mark = prefix.size();
      prefix.insert(prefix.end(), e.path.data(), e.path.data() + e.path.size());
      hash(*e.child);
      prefix.resize(mark);
    } else if (n.kind == Node::Kind::Branch) {
      const Branch& b = branch_of(n);
      // The unchanged children's hashes are scattered over the heap: ask for
      // them all at once, so their loads overlap the work below.
      for (const NodePtr& c : b.children) {
        if (c) {
          __builtin_prefetch(c->hash.data());
          __builtin_prefetch(&c->hashed);
        }
      }
      for (std::size_t i = 0; i < 16; ++i) {
        const NodePtr& c = b.children[i];
        if (!c || c->hashed) continue;
        prefix.push_back(static_cast<std::uint8_t>(i));
        hash(*c);
        prefix.pop_back();
      }
    }
    enc_.encode(n);
    crypto::sha512_into(buffer_,
                        std::span<std::uint8_t, crypto::kSha512Size>(n.hash.data(), kHashSize));
    if (log_ != nullptr) log_->gained(n);
    n.hashed = true;
    ++work_.nodes;
    work_.bytes += buffer_.size();
    work_.blocks += (buffer_.size() + 17 + 127) / 128;
  }

 private:
  Encoder enc_;
  Bytes& buffer_;
  TrieHashWork& work_;
  HashLog* log_;
};

// Subtrees the top levels are opened into: several per worker, each counted
// and, when light, hashed by one task.
constexpr std::size_t kOpenedSubtrees = 64;
// A branching level with fewer changed nodes than this is a change too small
// to wake workers for.
constexpr std::size_t kParallelMinChanged = 12;
// Levels opened at most; a change spreads out long before.
constexpr int kMaxOpenedLevels = 24;
// Nodes one task hashes: a heavier subtree is cut into pieces of about this.
constexpr std::size_t kGrain = 128;

// Spends one of `budget` on n (unhashed) and each unhashed node below it;
// false once the budget runs out: more than it to hash there.
bool fits(const Node& n, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (n.kind == Node::Kind::Extension) {
    const Node& c = *ext_of(n).child;
    return c.hashed || fits(c, budget);
  }
  if (n.kind == Node::Kind::Branch) {
    const Branch& b = branch_of(n);
    // The children are cold: load their flags at once rather than in turn.
    for (const NodePtr& c : b.children) {
      if (c) __builtin_prefetch(&c->hashed);
    }
    for (const NodePtr& c : b.children) {
      if (c && !c->hashed && !fits(*c, budget)) return false;
    }
  }
  return true;
}

// Subtrees in the order hash reaches them, each with the nibbles above it (a
// run of `nibbles`) and, once counted, its unhashed nodes.
struct Subtrees {
  struct Entry {
    const Node* node;
    std::size_t prefix_at;
    std::size_t prefix_size;
  };
  std::vector<Entry> entries;
  Nibbles nibbles;

  void add(const Node* n, NibbleView above, NibbleView more) {
    entries.push_back({n, nibbles.size(), above.size() + more.size()});
    nibbles.insert(nibbles.end(), above.begin(), above.end());
    nibbles.insert(nibbles.end(), more.begin(), more.end());
  }
  NibbleView prefix(const Entry& e) const { return {nibbles.data() + e.prefix_at, e.prefix_size}; }
};

// Opens the changed nodes of the top levels, each with a changed child
// replaced by its changed children in place (the others kept: one node to
// hash each), until there are kOpenedSubtrees of which enough have changes
// below them, or until opening no longer multiplies them (deeper, it would
// only leave more for the serial top): a change gathered under a few nodes
// is followed down to where it spreads. Only the opened nodes' children's
// flags are read here, so the rest of the change is counted by the tasks.
// Answers false for a change too small to share out.
bool open_top(const Node& root, Subtrees& out) {
  if (root.hashed) return false;
  out.add(&root, {}, {});
  for (int level = 0; level < kMaxOpenedLevels; ++level) {
    for (const Subtrees::Entry& e : out.entries) {
      if (e.node->kind == Node::Kind::Branch) {
        for (const NodePtr& c : branch_of(*e.node).children) {
          if (c) __builtin_prefetch(&c->hashed);
        }
      } else if (e.node->kind == Node::Kind::Extension) {
        __builtin_prefetch(&ext_of(*e.node).child->hashed);
      }
    }
    Subtrees next;
    std::size_t opened = 0;  // entries with a changed child
    for (const Subtrees::Entry& e : out.entries) {
      const Node& n = *e.node;
      const NibbleView above = out.prefix(e);
      const std::size_t at = next.entries.size();
      if (n.kind == Node::Kind::Extension) {
        const Extension& x = ext_of(n);
        if (!x.child->hashed) next.add(x.child.get(), above, x.path.view());
      } else if (n.kind == Node::Kind::Branch) {
        const Branch& b = branch_of(n);
        for (std::size_t i = 0; i < 16; ++i) {
          if (!b.children[i] || b.children[i]->hashed) continue;
          const std::uint8_t nibble = static_cast<std::uint8_t>(i);
          next.add(b.children[i].get(), above, {&nibble, 1});
        }
      }
      if (next.entries.size() == at) {
        next.add(&n, above, {});
      } else {
        ++opened;
      }
    }
    if (opened == 0) break;
    if (opened >= kParallelMinChanged) {
      if (out.entries.size() >= kOpenedSubtrees) break;
      // Each opened node had one changed child: the change is spread already.
      if (next.entries.size() - (out.entries.size() - opened) <= opened) break;
    }
    out = std::move(next);
  }
  return out.entries.size() >= kParallelMinChanged;
}

// Hashes a task's subtrees with the task's own buffer and counters; an error
// stops the task and is kept.
void hash_each(const Subtrees& from, std::size_t first, std::size_t last,
               const TrieValueSource* values, TrieHashWork& work, HashLog* log,
               std::exception_ptr& error) {
  try {
    thread_local Bytes buffer;
    Hasher hasher(values, buffer, work, log);
    for (std::size_t j = first; j < last; ++j) {
      const Subtrees::Entry& e = from.entries[j];
      const NibbleView prefix = from.prefix(e);
      hasher.prefix().assign(prefix.begin(), prefix.end());
      hasher.hash(*e.node);
    }
  } catch (...) {
    error = std::current_exception();
  }
}

// Hashes the unhashed subtrees below root as tasks on the runner when the
// change is large enough, leaving the nodes above them unhashed. The top
// levels are opened into subtrees; a task hashes its subtree when it has
// kGrain changed nodes or fewer, else leaves it heavy, and each heavy one is
// replaced in place by its changed children for another round, until none
// is left. Each subtree has its own counters and notes (joined in order);
// once all are done, the first error in the order the serial hash would
// have met it is thrown (the nodes its task did not finish stay unhashed).
void hash_subtrees(const Node& root, const TrieValueSource* values, const TrieTaskRunner& runner,
                   TrieHashWork& work, HashLog* log) {
  Subtrees list;
  if (!open_top(root, list)) return;
  struct Done {
    TrieHashWork work;
    std::exception_ptr error;
    HashLog log;
  };
  std::vector<Done> done(list.entries.size());
  std::vector<char> heavy(list.entries.size(), 0);
  std::vector<std::size_t> round(list.entries.size());
  for (std::size_t i = 0; i < round.size(); ++i) round[i] = i;
  for (;;) {
    runner(round.size(), [&](std::size_t k) {
      const std::size_t i = round[k];
      const Subtrees::Entry& e = list.entries[i];
      if (e.node->hashed) return;
      std::size_t budget = kGrain;
      if (!fits(*e.node, budget)) {
        heavy[i] = 1;
        return;
      }
      hash_each(list, i, i + 1, values, done[i].work, log != nullptr ? &done[i].log : nullptr,
                done[i].error);
    });
    if (std::find(heavy.begin(), heavy.end(), 1) == heavy.end()) break;
    Subtrees next;
    std::vector<Done> next_done;
    round.clear();
    const auto add = [&](const Node* n, NibbleView above, NibbleView more, bool pending) {
      if (pending) round.push_back(next.entries.size());
      next.add(n, above, more);
      next_done.emplace_back();
    };
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      const Subtrees::Entry& e = list.entries[i];
      const NibbleView above = list.prefix(e);
      if (!heavy[i]) {
        add(e.node, above, {}, false);
        next_done.back() = std::move(done[i]);
      } else if (e.node->kind == Node::Kind::Extension) {
        const Extension& x = ext_of(*e.node);
        if (!x.child->hashed) add(x.child.get(), above, x.path.view(), true);
      } else {
        const Branch& b = branch_of(*e.node);
        for (std::size_t c = 0; c < 16; ++c) {
          if (!b.children[c] || b.children[c]->hashed) continue;
          const std::uint8_t nibble = static_cast<std::uint8_t>(c);
          add(b.children[c].get(), above, {&nibble, 1}, true);
        }
      }
    }
    list = std::move(next);
    done = std::move(next_done);
    heavy.assign(list.entries.size(), 0);
  }

  for (const Done& d : done) {
    work.nodes += d.work.nodes;
    work.bytes += d.work.bytes;
    work.blocks += d.work.blocks;
    if (log != nullptr) log->append(d.log);
  }
  for (const Done& d : done) {
    if (d.error) std::rethrow_exception(d.error);
  }
}

// Calls visit(node, prefix) for each node on the way to the key, with the
// nibbles above it in the encoder; returns the node holding the key's value
// (a leaf, or a branch with a value), or nullptr.
template <typename Visit>
const Node* walk(const Node* n, NibbleView path, Nibbles& prefix, Visit&& visit) {
  while (n != nullptr) {
    visit(*n);
    switch (n->kind) {
      case Node::Kind::Leaf: {
        const Path& p = leaf_of(*n).path;
        if (std::equal(p.data(), p.data() + p.size(), path.begin(), path.end())) return n;
        return nullptr;
      }
      case Node::Kind::Extension: {
        const Extension& e = ext_of(*n);
        if (path.size() < e.path.size() ||
            !std::equal(e.path.data(), e.path.data() + e.path.size(), path.begin())) {
          return nullptr;
        }
        prefix.insert(prefix.end(), e.path.data(), e.path.data() + e.path.size());
        path = path.subspan(e.path.size());
        n = e.child.get();
        break;
      }
      case Node::Kind::Branch: {
        const Branch& b = branch_of(*n);
        if (path.empty()) return b.value_at != ValueAt::None ? n : nullptr;
        prefix.push_back(path[0]);
        n = b.children[path[0]].get();
        path = path.subspan(1);
        break;
      }
    }
  }
  return nullptr;
}

crypto::Hash as_hash(const Bytes& root) { return crypto::Hash::from_bytes(root).value(); }

// Parent before children.
void flush_node(const Node& n, Encoder& enc, Bytes& buffer, TrieNodeStore& store) {
  enc.encode(n);
  store.put(n.hash, buffer);
  Nibbles& prefix = enc.prefix();
  if (n.kind == Node::Kind::Extension) {
    const Extension& e = ext_of(n);
    const std::size_t mark = prefix.size();
    prefix.insert(prefix.end(), e.path.data(), e.path.data() + e.path.size());
    flush_node(*e.child, enc, buffer, store);
    prefix.resize(mark);
  } else if (n.kind == Node::Kind::Branch) {
    const Branch& b = branch_of(n);
    for (std::size_t i = 0; i < 16; ++i) {
      if (!b.children[i]) continue;
      prefix.push_back(static_cast<std::uint8_t>(i));
      flush_node(*b.children[i], enc, buffer, store);
      prefix.pop_back();
    }
  }
}

}  // namespace

const Bytes& MerklePatriciaTrie::EMPTY_ROOT() {
  static const Bytes kEmpty(kHashSize, 0);
  return kEmpty;
}

MerklePatriciaTrie::MerklePatriciaTrie(TrieNodeStore* store)
    : store_(store), root_cache_(EMPTY_ROOT()) {}
MerklePatriciaTrie::~MerklePatriciaTrie() = default;
MerklePatriciaTrie::MerklePatriciaTrie(MerklePatriciaTrie&&) noexcept = default;
MerklePatriciaTrie& MerklePatriciaTrie::operator=(MerklePatriciaTrie&&) noexcept = default;

const Bytes& MerklePatriciaTrie::root_hash(const TrieValueSource* values,
                                           const TrieTaskRunner* runner) const {
  if (dirty_) {
    if (root_) {
      HashLog* log = log_ && !log_->ended ? log_.get() : nullptr;
      try {
        if (runner != nullptr && *runner) hash_subtrees(*root_, values, *runner, work_, log);
        // One buffer per thread: the hasher finishes the children before it
        // encodes their parent, so the recursion never overwrites a half
        // encoding. After the tasks only the nodes above theirs are left.
        thread_local Bytes buffer;
        Hasher(values, buffer, work_, log).hash(*root_);
      } catch (...) {
        if (log != nullptr) log->end();  // a task's notes may be lost
        throw;
      }
      root_cache_.assign(root_->hash.begin(), root_->hash.end());
    } else {
      root_cache_ = EMPTY_ROOT();
    }
    dirty_ = false;
  }
  return root_cache_;
}

void MerklePatriciaTrie::put(ByteView key, ByteView value) {
  KeyNibbles path(key);
  insert(root_, path.view(), NewValue{std::make_unique<Bytes>(value.begin(), value.end())},
         Existing::Replace, log_.get());
  dirty_ = true;
}

void MerklePatriciaTrie::touch(ByteView key, const void* ref) {
  KeyNibbles path(key);
  insert(root_, path.view(), NewValue{nullptr, ref}, Existing::Replace, log_.get());
  dirty_ = true;
}

const void*& MerklePatriciaTrie::touch_slot(ByteView key) {
  KeyNibbles path(key);
  NodeValue* v =
      insert(root_, path.view(), NewValue{nullptr, nullptr}, Existing::KeepHandle, log_.get());
  dirty_ = true;
  return v->ref;
}

const void* MerklePatriciaTrie::find_ref(ByteView key) const {
  if (key.size() * 2 > kMaxNibbles) return nullptr;  // never held
  KeyNibbles nibbles(key);
  NibbleView path = nibbles.view();
  const Node* n = root_.get();
  while (n != nullptr) {
    switch (n->kind) {
      case Node::Kind::Leaf: {
        const Path& p = leaf_of(*n).path;
        if (n->value_at != ValueAt::Source ||
            !std::equal(p.data(), p.data() + p.size(), path.begin(), path.end())) {
          return nullptr;
        }
        return leaf_of(*n).value.ref;
      }
      case Node::Kind::Extension: {
        const Extension& e = ext_of(*n);
        if (path.size() < e.path.size() ||
            !std::equal(e.path.data(), e.path.data() + e.path.size(), path.begin())) {
          return nullptr;
        }
        path = path.subspan(e.path.size());
        n = e.child.get();
        break;
      }
      case Node::Kind::Branch: {
        const Branch& b = branch_of(*n);
        if (path.empty()) return b.value_at == ValueAt::Source ? b.value.ref : nullptr;
        n = b.children[path[0]].get();
        path = path.subspan(1);
        break;
      }
    }
  }
  return nullptr;
}

namespace {

// The node the key's path enters at `depth` nibbles, or the leaf it meets
// higher, with the nibbles above it; nullptr where the path leaves the trie.
const Node* node_below(const Node* n, NibbleView path, std::size_t depth, std::size_t& at) {
  at = 0;
  while (n != nullptr && at < depth && n->kind != Node::Kind::Leaf) {
    if (n->kind == Node::Kind::Extension) {
      const Extension& e = ext_of(*n);
      if (path.size() - at < e.path.size() ||
          !std::equal(e.path.data(), e.path.data() + e.path.size(), path.begin() + at)) {
        return nullptr;
      }
      at += e.path.size();
      n = e.child.get();
    } else {
      if (at == path.size()) return nullptr;
      n = branch_of(*n).children[path[at]].get();
      ++at;
    }
  }
  return n;
}

void hash_from(const Node& n, NibbleView path, std::size_t at, const TrieValueSource* values,
               TrieHashWork& work, HashLog* log) {
  if (n.hashed) return;
  thread_local Bytes buffer;
  Hasher hasher(values, buffer, work, log);
  hasher.prefix().assign(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(at));
  hasher.hash(n);
}

}  // namespace

void MerklePatriciaTrie::hash_below(ByteView key, std::size_t depth,
                                    const TrieValueSource* values) {
  if (key.size() * 2 > kMaxNibbles) return;  // never held
  KeyNibbles nibbles(key);
  std::size_t at = 0;
  const Node* n = node_below(root_.get(), nibbles.view(), depth, at);
  if (n == nullptr) return;
  hash_from(*n, nibbles.view(), at, values, work_, log_ && !log_->ended ? log_.get() : nullptr);
}

MerklePatriciaTrie::Beside::Beside() = default;
MerklePatriciaTrie::Beside::~Beside() = default;
MerklePatriciaTrie::Beside::Beside(Beside&&) noexcept = default;
MerklePatriciaTrie::Beside& MerklePatriciaTrie::Beside::operator=(Beside&&) noexcept = default;

MerklePatriciaTrie::Beside MerklePatriciaTrie::beside() const {
  Beside b;
  if (log_ && !log_->ended) b.log_ = std::make_unique<HashLog>();
  return b;
}

void MerklePatriciaTrie::hash_below_beside(ByteView key, std::size_t depth,
                                           const TrieValueSource* values, Beside& beside) const {
  if (key.size() * 2 > kMaxNibbles) return;
  KeyNibbles nibbles(key);
  std::size_t at = 0;
  const Node* n = node_below(root_.get(), nibbles.view(), depth, at);
  if (n == nullptr) return;
  hash_from(*n, nibbles.view(), at, values, beside.work_, beside.log_.get());
}

void MerklePatriciaTrie::join(Beside beside) noexcept {
  work_.nodes += beside.work_.nodes;
  work_.bytes += beside.work_.bytes;
  work_.blocks += beside.work_.blocks;
  // Noted after everything the writer noted: the subtrees were the writer's
  // no longer, so every note of the writer about their nodes came first.
  if (log_) {
    if (beside.log_) {
      log_->append(*beside.log_);
    } else {
      log_->end();  // hashed unnoted
    }
  }
}

std::size_t MerklePatriciaTrie::keep_hash_log() {
  if (!log_) log_ = std::make_unique<HashLog>();
  return log_->entries.size();
}

bool MerklePatriciaTrie::restore_hashes(std::size_t mark) noexcept {
  if (!log_ || log_->ended || mark > log_->entries.size()) return false;
  std::vector<HashLog::Entry>& entries = log_->entries;
  std::size_t kept = log_->hashes.size();
  for (std::size_t i = entries.size(); i-- > mark;) {
    if (i >= mark + 8) __builtin_prefetch(entries[i - 8].node);
    const HashLog::Entry& e = entries[i];
    if (e.hash == HashLog::kGained) {
      e.node->hashed = false;
    } else {
      const_cast<Node*>(e.node)->hash = log_->hashes[e.hash];
      e.node->hashed = true;
      kept = e.hash;
    }
  }
  entries.resize(mark);
  log_->hashes.resize(kept);
  dirty_ = true;
  return true;
}

void MerklePatriciaTrie::drop_hash_log() noexcept { log_.reset(); }

namespace {

void forget_below(const Node& n) noexcept {
  n.hashed = false;
  if (n.kind == Node::Kind::Extension) {
    forget_below(*ext_of(n).child);
  } else if (n.kind == Node::Kind::Branch) {
    for (const NodePtr& c : branch_of(n).children) {
      if (c) forget_below(*c);
    }
  }
}

}  // namespace

void MerklePatriciaTrie::forget_hashes() noexcept {
  if (log_) log_->end();
  if (root_) forget_below(*root_);
  dirty_ = true;
}

std::optional<Bytes> MerklePatriciaTrie::get(ByteView key) const {
  KeyNibbles path(key);
  Nibbles prefix;
  const Node* n = walk(root_.get(), path.view(), prefix, [](const Node&) {});
  if (n == nullptr) return std::nullopt;
  if (n->value_at != ValueAt::Own) return Bytes{};
  return *value_of(*n).own;
}

void MerklePatriciaTrie::remove(ByteView key) {
  KeyNibbles path(key);
  if (erase(root_, path.view()) && log_) log_->end();
  dirty_ = true;
}

void MerklePatriciaTrie::remove_added(ByteView key) {
  KeyNibbles path(key);
  erase(root_, path.view());
  dirty_ = true;
}

void MerklePatriciaTrie::flush(std::optional<std::int64_t> height, const TrieValueSource* values) {
  if (store_ == nullptr) return;
  const crypto::Hash root = as_hash(root_hash(values));
  if (root_) {
    Bytes buffer;
    Encoder enc(values, buffer);
    flush_node(*root_, enc, buffer, *store_);
  }
  store_->commit(height, root);
}

std::optional<StateProof> MerklePatriciaTrie::get_proof(ByteView key,
                                                        const TrieValueSource* values) const {
  if (!root_) return std::nullopt;
  (void)root_hash(values);
  KeyNibbles path(key);
  StateProof proof;
  Bytes buffer;
  Encoder enc(values, buffer);
  const Node* n = walk(root_.get(), path.view(), enc.prefix(), [&](const Node& at) {
    enc.encode(at);
    proof.nodes.push_back(buffer);
  });
  if (n == nullptr) return std::nullopt;
  // The value is the tail of the last node's encoding.
  const Bytes& last = proof.nodes.back();
  const std::size_t at =
      n->kind == Node::Kind::Leaf ? 3 + (leaf_of(*n).path.size() + 1) / 2 : kBranchValueOffset + 1;
  proof.key = Bytes(key.begin(), key.end());
  proof.value = Bytes(last.begin() + static_cast<std::ptrdiff_t>(at + 4), last.end());
  return proof;
}

namespace {

// Reads the nibble count and nibbles of a leaf or extension entry; nullopt
// when the entry is shorter than it declares. `end` receives the offset after
// the packed nibbles.
std::optional<Nibbles> read_path(const Bytes& e, std::size_t& end) {
  if (e.size() < 3) return std::nullopt;
  std::size_t count = (std::size_t(e[1]) << 8) | e[2];
  std::size_t packed = (count + 1) / 2;
  if (e.size() < 3 + packed) return std::nullopt;
  Nibbles out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t b = e[3 + i / 2];
    out.push_back(i % 2 == 0 ? b >> 4 : b & 0x0f);
  }
  end = 3 + packed;
  return out;
}

std::optional<Bytes> read_value(const Bytes& e, std::size_t at) {
  if (e.size() < at + 4) return std::nullopt;
  std::size_t len = (std::size_t(e[at]) << 24) | (std::size_t(e[at + 1]) << 16) |
                    (std::size_t(e[at + 2]) << 8) | e[at + 3];
  if (e.size() - (at + 4) < len) return std::nullopt;
  return Bytes(e.begin() + static_cast<std::ptrdiff_t>(at + 4),
               e.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
}

bool ref_matches(const Bytes& e, std::size_t at, const Bytes& next) {
  if (e.size() < at + kHashSize) return false;
  Bytes h = crypto::sha512(next);
  return std::equal(h.begin(), h.end(), e.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::optional<Bytes> MerklePatriciaTrie::verify_proof(ByteView root_hash, ByteView key,
                                                      const StateProof& proof) noexcept {
  try {
    const auto& nodes = proof.nodes;
    if (nodes.empty()) return std::nullopt;
    Bytes first = crypto::sha512(nodes[0]);
    if (!std::equal(first.begin(), first.end(), root_hash.begin(), root_hash.end())) {
      return std::nullopt;
    }
    Nibbles k = bytes_to_nibbles(key);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Bytes& e = nodes[i];
      if (e.empty()) return std::nullopt;
      bool last = i + 1 == nodes.size();
      switch (e[0]) {
        case kLeaf: {
          std::size_t end = 0;
          auto p = read_path(e, end);
          if (!p) return std::nullopt;
          if (!std::equal(p->begin(), p->end(), k.begin() + static_cast<std::ptrdiff_t>(pos),
                          k.end())) {
            return std::nullopt;
          }
          return read_value(e, end);
        }
        case kExtension: {
          std::size_t end = 0;
          auto p = read_path(e, end);
          if (!p) return std::nullopt;
          if (k.size() - pos < p->size() ||
              !std::equal(p->begin(), p->end(), k.begin() + static_cast<std::ptrdiff_t>(pos))) {
            return std::nullopt;
          }
          pos += p->size();
          if (last || !ref_matches(e, end, nodes[i + 1])) return std::nullopt;
          break;
        }
        case kBranch: {
          if (pos == k.size()) {
            if (e.size() <= kBranchValueOffset || e[kBranchValueOffset] != 0x01) {
              return std::nullopt;
            }
            return read_value(e, kBranchValueOffset + 1);
          }
          std::size_t at = 1 + kHashSize * k[pos];
          ++pos;
          if (e.size() < at + kHashSize) return std::nullopt;
          bool zero = std::all_of(e.begin() + static_cast<std::ptrdiff_t>(at),
                                  e.begin() + static_cast<std::ptrdiff_t>(at + kHashSize),
                                  [](std::uint8_t b) { return b == 0; });
          if (zero || last || !ref_matches(e, at, nodes[i + 1])) return std::nullopt;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

json::Value StateProof::to_dict() const {
  json::Array ns;
  ns.reserve(nodes.size());
  for (const auto& n : nodes) ns.emplace_back(utils::to_hex(n));
  json::Object o;
  o.set("key", utils::to_hex(key));
  o.set("value", value ? json::Value(utils::to_hex(*value)) : json::Value());
  o.set("nodes", json::Value(std::move(ns)));
  return json::Value(std::move(o));
}

StateProof StateProof::from_dict(const json::Value& obj) {
  auto hex = [](const json::Value& v, const char* what) {
    Bytes out;
    if (!v.is_string() || !utils::try_from_hex(v.as_string(), out)) {
      throw std::invalid_argument(std::string("StateProof: ") + what + " is not hex text");
    }
    return out;
  };
  if (!obj.is_object()) throw std::invalid_argument("StateProof: expected a JSON object");
  StateProof p;
  const json::Value* key = obj.find("key");
  if (key == nullptr) throw std::invalid_argument("StateProof: field \"key\" is missing");
  p.key = hex(*key, "key");
  const json::Value* value = obj.find("value");
  if (value != nullptr && !value->is_null()) p.value = hex(*value, "value");
  const json::Value* nodes = obj.find("nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    throw std::invalid_argument("StateProof: field \"nodes\" must be a list");
  }
  for (const auto& n : nodes->as_array()) p.nodes.push_back(hex(n, "node"));
  return p;
}

}  // namespace tessaron::core
