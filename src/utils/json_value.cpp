/*
 * Implements the in-memory JSON tree: a Value holds one variant alternative per kind, and an
 * Object keeps its members in insertion order. Lookups go through find_index, which scans a small
 * object and probes a hash table of member positions in a larger one, so whatever adds, removes or
 * copies members must keep that table in step. Typed accessors check the kind first and throw
 * TypeError on a mismatch, while the find methods answer with nullptr. Teardown of nested values
 * recurses to a fixed depth and then continues on a heap stack, so deep input cannot exhaust the
 * call stack.
 */
#include "utils/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "utils/json_detail.h"

namespace tessaron::utils::json {

// ---------------------------------------------------------------------------
// Kinds and errors

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "bytes";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

// The offset goes into the text as well as the field: message "bad" at offset 5 reads "bad (char
// 5)".
ParseError::ParseError(const std::string& message, std::size_t offset)
    : std::invalid_argument(message + " (char " + std::to_string(offset) + ")"), offset_(offset) {}

namespace {

using detail::kIndexFrom;

// Being noreturn, it lets accessors such as as_bigint end in this call without a return statement.
[[noreturn]] void wrong_kind(Kind expected, Kind actual) {
  throw TypeError(std::string("JSON value is ") + kind_name(actual) + ", expected " +
                  kind_name(expected));
}

// SipHash-1-3 with a per-process random key: the object index must not be
// open to collision flooding by whoever sends us JSON.
struct SipKey {
  std::uint64_t k0, k1;
};

// Built once on first use and then fixed, because indexes already filled depend on the same key.
const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    SipKey k{};
    k.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    k.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return k;
  }();
  return key;
}

// b must lie in 1..63; a shift by 64 would be undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One mixing round per eight-byte word and three to finish. Words are read in host byte order
// under a process-local key, so the result must not be stored or compared across processes.
std::uint64_t siphash13(std::string_view s) {
  const SipKey& key = sip_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length's low byte on top and the 0 to 7 leftover bytes below. An
  // 11-byte key gives one full word, then 11 << 56 with three bytes in bits 0 to 23.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

constexpr std::size_t npos = static_cast<std::size_t>(-1);

}  // namespace

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set keeps keys unique: a:1, b:2, a:3 yields two members, a:3 then b:2.
  for (const auto& m : members) set(m.first, m.second);
}

// An empty box reads as 0 through a shared constant, so callers need no null check.
const BigInt& BigBox::get() const {
  static const BigInt kZero = 0;
  return p_ ? *p_ : kZero;
}

// Only the members are copied; the index is built anew for this object.
Object::Object(const Object& o) : members_(o.members_) { rebuild_index(); }

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    // Must follow the member copy: the old slots hold positions of the replaced members.
    rebuild_index();
  }
  return *this;
}

std::size_t Object::find_index(std::string_view key) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return npos;
  }
  const std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  // The table size is a power of two, so the mask replaces a modulo and wraps the probe at the
  // end. The loop ends because at least half the slots stay free.
  for (std::size_t slot = siphash13(key) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t v = index[slot];
    // Slots store position + 1, which leaves 0 to mean free; member 0 is stored as 1.
    if (v == 0) return npos;
    if (members_[v - 1].first == key) return v - 1;
  }
}

// Needs an existing index with a free slot and a key not yet in it, since it looks for a gap
// without comparing keys.
void Object::index_insert(std::size_t i) {
  std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  std::size_t slot = siphash13(members_[i].first) & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = static_cast<std::uint32_t>(i + 1);
}

// Drops the index below kIndexFrom members, otherwise refills it at no more than half load. For
// 100 members the size goes 64, 128, 256, the first that holds 200.
void Object::rebuild_index() {
  if (members_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  std::size_t cap = 64;
  while (cap < members_.size() * 2) cap *= 2;
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  index_->assign(cap, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

// Call right after each push to members_. With 64 slots the 32nd member still fits (64 <= 64); the
// 33rd triggers a rebuild to 128.
void Object::appended() {
  if (index_ && members_.size() * 2 <= index_->size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() >= kIndexFrom) {
    rebuild_index();
  }
}

// The pointer leads into members_, so adding or erasing members can invalidate it.
Value* Object::find(std::string_view key) {
  std::size_t i = find_index(key);
  return i == npos ? nullptr : &members_[i].second;
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = find_index(key);
  return i == npos ? nullptr : &members_[i].second;
}

const Value& Object::at(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) throw TypeError("missing key \"" + std::string(key) + "\"");
  return *v;
}

// A missing key is added with a null value, so merely reading through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) {
  std::size_t i = find_index(key);
  if (i != npos) return members_[i].second;
  members_.emplace_back(std::string(key), Value());
  appended();
  return members_.back().second;
}

// An existing key keeps its place in the order and only its value changes.
void Object::set(std::string key, Value value) {
  std::size_t i = find_index(key);
  if (i != npos) {
    members_[i].second = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
  appended();
}

bool Object::erase(std::string_view key) {
  std::size_t i = find_index(key);
  if (i == npos) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  // Members behind the erased one moved down by one, so their stored positions are stale; this
  // makes an erase linear in the object's size.
  if (index_) rebuild_index();
  return true;
}

// Member order does not matter: keys are unique, so equal sizes plus each key of a matched in b is
// enough.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.members_) {
    const Value* w = b.find(k);
    if (w == nullptr || !(*w == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(unsigned long i) {
  if (i <= static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = BigBox(BigInt(i));
  }
}

Value::Value(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = BigBox(BigInt(i));
  }
}

// Narrows whatever fits int64 to the small form. Equality and as_int64 rely on this, as they treat
// the two forms as different.
Value::Value(const BigInt& i) {
  static const BigInt kMin = std::numeric_limits<std::int64_t>::min();
  static const BigInt kMax = std::numeric_limits<std::int64_t>::max();
  if (i >= kMin && i <= kMax) {
    v_ = i.convert_to<std::int64_t>();
  } else {
    v_ = BigBox(i);
  }
}

// Both integer forms report Int, so callers needing the distinction must look at the form itself.
Kind Value::kind() const {
  switch (v_.index()) {
    case kNull:
      return Kind::Null;
    case kBool:
      return Kind::Bool;
    case kSmall:
    case kBig:
      return Kind::Int;
    case kDouble:
      return Kind::Double;
    case kString:
      return Kind::String;
    case kBytes:
      return Kind::Bytes;
    case kArray:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(Kind::Bool, kind());
  return std::get<kBool>(v_);
}

BigInt Value::as_bigint() const {
  if (v_.index() == kSmall) return BigInt(std::get<kSmall>(v_));
  if (v_.index() == kBig) return std::get<kBig>(v_).get();
  wrong_kind(Kind::Int, kind());
}

std::int64_t Value::as_int64() const {
  if (v_.index() == kSmall) return std::get<kSmall>(v_);
  if (v_.index() == kBig) throw TypeError("JSON integer does not fit 64 bits");
  wrong_kind(Kind::Int, kind());
}

// The big form can still fit here: 2^63 is returned, 2^64 throws.
std::uint64_t Value::as_uint64() const {
  if (v_.index() == kSmall) {
    std::int64_t v = std::get<kSmall>(v_);
    if (v < 0) throw TypeError("JSON integer is negative");
    return static_cast<std::uint64_t>(v);
  }
  if (v_.index() == kBig) {
    const BigInt& b = std::get<kBig>(v_).get();
    if (b < 0 || b > std::numeric_limits<std::uint64_t>::max()) {
      throw TypeError("JSON integer does not fit 64 unsigned bits");
    }
    return b.convert_to<std::uint64_t>();
  }
  wrong_kind(Kind::Int, kind());
}

// Strict: an integer is rejected too, whereas as_number takes both.
double Value::as_double() const {
  if (!is_double()) wrong_kind(Kind::Double, kind());
  return std::get<kDouble>(v_);
}

double Value::as_number() const {
  switch (v_.index()) {
    case kDouble:
      return std::get<kDouble>(v_);
    case kSmall: {
      std::int64_t v = std::get<kSmall>(v_);
      // Up to 2^53 in magnitude each integer has an exact double, so a plain cast loses nothing;
      // 2^53 + 1 is the first that does not and goes through to_double.
      constexpr std::int64_t kExact = std::int64_t{1} << 53;
      if (v >= -kExact && v <= kExact) return static_cast<double>(v);
      return to_double(BigInt(v));
    }
    case kBig:
      try {
        return to_double(std::get<kBig>(v_).get());
      } catch (const std::overflow_error&) {
        // Range failure is turned into TypeError, the type the other accessors throw.
        throw TypeError("JSON integer is beyond the double range");
      }
    default:
      wrong_kind(Kind::Double, kind());
  }
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind(Kind::String, kind());
  return std::get<kString>(v_);
}

const Bytes& Value::as_bytes() const {
  if (!is_bytes()) wrong_kind(Kind::Bytes, kind());
  return std::get<kBytes>(v_);
}

const Array& Value::as_array() const {
  if (!is_array()) wrong_kind(Kind::Array, kind());
  return std::get<kArray>(v_);
}

Array& Value::as_array() {
  if (!is_array()) wrong_kind(Kind::Array, kind());
  return std::get<kArray>(v_);
}

const Object& Value::as_object() const {
  if (!is_object()) wrong_kind(Kind::Object, kind());
  return std::get<kObject>(v_);
}

Object& Value::as_object() {
  if (!is_object()) wrong_kind(Kind::Object, kind());
  return std::get<kObject>(v_);
}

// nullptr means either a missing key or that this value is no object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return std::get<kObject>(v_).find(key);
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  return std::get<kObject>(v_).find(key);
}

Value& Value::operator[](std::string_view key) {
  // A null turns into an object on first use, so v["a"]["b"] builds both levels from a null v.
  // Other non-object kinds throw in as_object.
  if (is_null()) v_ = Object();
  return as_object()[key];
}

// Compares the alternative before the content, so integer 1 and double 1.0 differ, and a NaN is
// unequal even to itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {

// Nesting destroyed by plain recursion before the walk moves to the heap.
constexpr int kRecursiveDepth = 64;
// Counted per thread, as each thread has its own call stack to protect.
thread_local int destroy_depth = 0;

bool has_children(const Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

}  // namespace

// Moves out only elements that have children of their own; scalars and empty containers stay, as
// destroying them nests no further.
void Value::detach_children(std::vector<Value>& out) noexcept {
  if (v_.index() == kArray) {
    for (Value& e : std::get<kArray>(v_)) {
      if (has_children(e)) out.push_back(std::move(e));
    }
  } else if (v_.index() == kObject) {
    for (auto& m : std::get<kObject>(v_)) {
      if (has_children(m.second)) out.push_back(std::move(m.second));
    }
  }
}

// Only for arrays and objects: the else branch below assumes an object.
void Value::release_children() noexcept {
  if (destroy_depth < kRecursiveDepth) {
    // Shallow values, the common case: the children go here, each counting
    // one level deeper.
    ++destroy_depth;
    if (v_.index() == kArray) {
      std::get<kArray>(v_).clear();
    } else {
      std::get<kObject>(v_).clear();
    }
    --destroy_depth;
    return;
  }
  // Deeper: flatten onto a heap stack; every value popped from it dies with
  // no nested children left.
  std::vector<Value> pending;
  detach_children(pending);
  while (!pending.empty()) {
    // Taken off the stack before its children are pushed, since a push may reallocate pending and
    // leave a reference to its back dangling.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.detach_children(pending);
  }
}

}  // namespace tessaron::utils::json
