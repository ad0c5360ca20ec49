#include "core/trie.h"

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

void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append_packed(Bytes& out, NibbleView nibbles) {
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    std::uint8_t hi = nibbles[i];
    std::uint8_t lo = i + 1 < nibbles.size() ? nibbles[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
}

Nibbles concat(NibbleView a, NibbleView b) {
  Nibbles out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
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

struct MerklePatriciaTrie::Node {
  enum class Kind : std::uint8_t { Leaf, Extension, Branch };
  using Ptr = std::unique_ptr<Node>;

  Kind kind;
  Nibbles path;                                   // leaf and extension
  Bytes value;                                    // leaf, and branch when has_value
  bool has_value = false;                         // branch only
  Ptr child;                                      // extension
  std::unique_ptr<std::array<Ptr, 16>> children;  // branch
  mutable crypto::Hash hash;                      // valid when hashed
  mutable bool hashed = false;                    // cleared by every change below

  static Ptr leaf(Nibbles p, Bytes v) {
    auto n = std::make_unique<Node>();
    n->kind = Kind::Leaf;
    n->path = std::move(p);
    n->value = std::move(v);
    return n;
  }
  static Ptr extension(Nibbles p, Ptr c) {
    auto n = std::make_unique<Node>();
    n->kind = Kind::Extension;
    n->path = std::move(p);
    n->child = std::move(c);
    return n;
  }
  static Ptr branch() {
    auto n = std::make_unique<Node>();
    n->kind = Kind::Branch;
    n->children = std::make_unique<std::array<Ptr, 16>>();
    return n;
  }

  const crypto::Hash& ref() const {
    if (!hashed) {
      // One buffer per thread: encode_into finishes the children's hashes
      // before it writes, so the recursion never overwrites a half encoding.
      thread_local Bytes buffer;
      encode_into(buffer);
      crypto::sha512_into(buffer,
                          std::span<std::uint8_t, crypto::kSha512Size>(hash.data(), kHashSize));
      hashed = true;
    }
    return hash;
  }

  Bytes encode() const {
    Bytes out;
    encode_into(out);
    return out;
  }

  void encode_into(Bytes& out) const {
    if (kind == Kind::Extension) {
      child->ref();
    } else if (kind == Kind::Branch) {
      for (const auto& c : *children) {
        if (c) c->ref();
      }
    }
    out.clear();
    switch (kind) {
      case Kind::Leaf:
        out.reserve(1 + 2 + (path.size() + 1) / 2 + 4 + value.size());
        out.push_back(kLeaf);
        put_u16(out, path.size());
        append_packed(out, path);
        put_u32(out, value.size());
        out.insert(out.end(), value.begin(), value.end());
        break;
      case Kind::Extension:
        out.reserve(1 + 2 + (path.size() + 1) / 2 + kHashSize);
        out.push_back(kExtension);
        put_u16(out, path.size());
        append_packed(out, path);
        out.insert(out.end(), child->hash.begin(), child->hash.end());
        break;
      case Kind::Branch:
        out.reserve(kBranchValueOffset + 1 + (has_value ? 4 + value.size() : 0));
        out.push_back(kBranch);
        for (const auto& c : *children) {
          if (c) {
            out.insert(out.end(), c->hash.begin(), c->hash.end());
          } else {
            out.insert(out.end(), kHashSize, 0);
          }
        }
        if (has_value) {
          out.push_back(0x01);
          put_u32(out, value.size());
          out.insert(out.end(), value.begin(), value.end());
        } else {
          out.push_back(0x00);
        }
        break;
    }
  }
};

using Node = MerklePatriciaTrie::Node;
using NodePtr = Node::Ptr;

namespace {

// Puts the rest of a new key into a fresh branch (insertion steps 2 and 3).
void place_in_branch(Node& b, NibbleView rest, Bytes value) {
  if (rest.empty()) {
    b.value = std::move(value);
    b.has_value = true;
  } else {
    (*b.children)[rest[0]] = Node::leaf(Nibbles(rest.begin() + 1, rest.end()), std::move(value));
  }
}

NodePtr wrap(NibbleView prefix, NodePtr b) {
  if (prefix.empty()) return b;
  return Node::extension(Nibbles(prefix.begin(), prefix.end()), std::move(b));
}

void insert(NodePtr& slot, NibbleView path, Bytes value) {
  if (!slot) {
    slot = Node::leaf(Nibbles(path.begin(), path.end()), std::move(value));
    return;
  }
  Node& n = *slot;
  switch (n.kind) {
    case Node::Kind::Leaf: {
      std::size_t cp = common_prefix_length(n.path, path);
      if (cp == n.path.size() && cp == path.size()) {
        n.value = std::move(value);
        n.hashed = false;
        return;
      }
      NodePtr b = Node::branch();
      NodePtr old = std::move(slot);
      if (old->path.size() == cp) {
        b->value = std::move(old->value);
        b->has_value = true;
      } else {
        std::uint8_t first = old->path[cp];
        old->path.erase(old->path.begin(), old->path.begin() + static_cast<std::ptrdiff_t>(cp) + 1);
        old->hashed = false;
        (*b->children)[first] = std::move(old);
      }
      place_in_branch(*b, path.subspan(cp), std::move(value));
      slot = wrap(path.first(cp), std::move(b));
      return;
    }
    case Node::Kind::Extension: {
      std::size_t cp = common_prefix_length(n.path, path);
      if (cp == n.path.size()) {
        insert(n.child, path.subspan(cp), std::move(value));
        n.hashed = false;
        return;
      }
      NodePtr b = Node::branch();
      NodePtr old = std::move(slot);
      std::uint8_t first = old->path[cp];
      if (old->path.size() - cp == 1) {
        (*b->children)[first] = std::move(old->child);
      } else {
        old->path.erase(old->path.begin(), old->path.begin() + static_cast<std::ptrdiff_t>(cp) + 1);
        old->hashed = false;
        (*b->children)[first] = std::move(old);
      }
      place_in_branch(*b, path.subspan(cp), std::move(value));
      slot = wrap(path.first(cp), std::move(b));
      return;
    }
    case Node::Kind::Branch:
      if (path.empty()) {
        n.value = std::move(value);
        n.has_value = true;
      } else {
        insert((*n.children)[path[0]], path.subspan(1), std::move(value));
      }
      n.hashed = false;
      return;
  }
}

// Brings a branch back to the canonical shape after a removal below it.
void compact_branch(NodePtr& slot) {
  Node& b = *slot;
  int count = 0;
  int last = -1;
  for (int i = 0; i < 16; ++i) {
    if ((*b.children)[i]) {
      ++count;
      last = i;
    }
  }
  if (b.has_value) {
    if (count == 0) slot = Node::leaf({}, std::move(b.value));
    return;
  }
  if (count == 0) {
    slot.reset();
    return;
  }
  if (count > 1) return;
  NodePtr c = std::move((*b.children)[last]);
  auto nibble = static_cast<std::uint8_t>(last);
  if (c->kind == Node::Kind::Branch) {
    slot = Node::extension({nibble}, std::move(c));
    return;
  }
  c->path.insert(c->path.begin(), nibble);  // leaf or extension
  c->hashed = false;
  slot = std::move(c);
}

bool erase(NodePtr& slot, NibbleView path) {
  if (!slot) return false;
  Node& n = *slot;
  switch (n.kind) {
    case Node::Kind::Leaf:
      if (!std::equal(n.path.begin(), n.path.end(), path.begin(), path.end())) return false;
      slot.reset();
      return true;
    case Node::Kind::Extension: {
      if (path.size() < n.path.size() || !std::equal(n.path.begin(), n.path.end(), path.begin())) {
        return false;
      }
      if (!erase(n.child, path.subspan(n.path.size()))) return false;
      n.hashed = false;
      if (!n.child) {
        slot.reset();
      } else if (n.child->kind == Node::Kind::Extension) {
        NodePtr x = std::move(n.child);
        n.path.insert(n.path.end(), x->path.begin(), x->path.end());
        n.child = std::move(x->child);
      } else if (n.child->kind == Node::Kind::Leaf) {
        NodePtr l = std::move(n.child);
        l->path = concat(n.path, l->path);
        l->hashed = false;
        slot = std::move(l);
      }
      return true;
    }
    case Node::Kind::Branch:
      if (path.empty()) {
        if (!n.has_value) return false;
        n.has_value = false;
        n.value.clear();
      } else if (!erase((*n.children)[path[0]], path.subspan(1))) {
        return false;
      }
      n.hashed = false;
      compact_branch(slot);
      return true;
  }
  return false;
}

// Walks toward the key; calls visit(node) for each node on the way.
template <typename Visit>
const Bytes* walk(const Node* n, NibbleView path, Visit&& visit) {
  while (n != nullptr) {
    visit(*n);
    switch (n->kind) {
      case Node::Kind::Leaf:
        if (std::equal(n->path.begin(), n->path.end(), path.begin(), path.end())) return &n->value;
        return nullptr;
      case Node::Kind::Extension:
        if (path.size() < n->path.size() ||
            !std::equal(n->path.begin(), n->path.end(), path.begin())) {
          return nullptr;
        }
        path = path.subspan(n->path.size());
        n = n->child.get();
        break;
      case Node::Kind::Branch:
        if (path.empty()) return n->has_value ? &n->value : nullptr;
        n = (*n->children)[path[0]].get();
        path = path.subspan(1);
        break;
    }
  }
  return nullptr;
}

crypto::Hash as_hash(const Bytes& root) { return crypto::Hash::from_bytes(root).value(); }

void flush_node(const Node& n, TrieNodeStore& store) {
  Bytes enc = n.encode();
  store.put(n.ref(), enc);
  if (n.kind == Node::Kind::Extension) {
    flush_node(*n.child, store);
  } else if (n.kind == Node::Kind::Branch) {
    for (const auto& c : *n.children) {
      if (c) flush_node(*c, store);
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

const Bytes& MerklePatriciaTrie::root_hash() const {
  if (dirty_) {
    root_cache_ = root_ ? root_->ref().to_bytes() : EMPTY_ROOT();
    dirty_ = false;
  }
  return root_cache_;
}

void MerklePatriciaTrie::put(ByteView key, ByteView value) {
  if (key.size() * 2 > kMaxNibbles) throw std::invalid_argument("Trie key too long");
  Nibbles path = bytes_to_nibbles(key);
  insert(root_, path, Bytes(value.begin(), value.end()));
  dirty_ = true;
}

std::optional<Bytes> MerklePatriciaTrie::get(ByteView key) const {
  Nibbles path = bytes_to_nibbles(key);
  const Bytes* v = walk(root_.get(), path, [](const Node&) {});
  if (v == nullptr) return std::nullopt;
  return *v;
}

void MerklePatriciaTrie::remove(ByteView key) {
  Nibbles path = bytes_to_nibbles(key);
  erase(root_, path);
  dirty_ = true;
}

void MerklePatriciaTrie::flush(std::optional<std::int64_t> height) {
  if (store_ == nullptr) return;
  if (root_) flush_node(*root_, *store_);
  store_->commit(height, as_hash(root_hash()));
}

std::optional<StateProof> MerklePatriciaTrie::get_proof(ByteView key) const {
  if (!root_) return std::nullopt;
  Nibbles path = bytes_to_nibbles(key);
  StateProof proof;
  const Bytes* v =
      walk(root_.get(), path, [&](const Node& n) { proof.nodes.push_back(n.encode()); });
  if (v == nullptr) return std::nullopt;
  proof.key = Bytes(key.begin(), key.end());
  proof.value = *v;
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
