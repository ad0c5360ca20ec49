/*
 * Turns JSON text into a tree of Value nodes and writes such trees back in several layouts.
 * Reading is one forward pass by Parser, which decodes strings and numbers and builds arrays and
 * objects from the inside out. Writing walks the tree recursively and sends characters through a
 * Sink, which keeps spare room in the output and cuts it to length when destroyed. An Object keeps
 * its members in insertion order in a vector; once it has enough of them, a hash table of
 * positions sits beside the vector and has to be updated whenever members are added or removed.
 * Integers are held as int64 when they fit and as BigInt otherwise, and comparison, the accessors
 * and the writers rely on that split.
 */
#include "utils/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The offset counts bytes from the start of the text, not characters, and is kept apart from the
// message so that a caller can use it as a number.
ParseError::ParseError(const std::string& message, std::size_t offset)
    : std::invalid_argument(message + " (char " + std::to_string(offset) + ")"), offset_(offset) {}

namespace {

// Being noreturn, it can stand as the last statement of an accessor that returns a value, as in
// as_bigint and as_int64.
[[noreturn]] void wrong_kind(Kind expected, Kind actual) {
  throw TypeError(std::string("JSON value is ") + kind_name(actual) + ", expected " +
                  kind_name(expected));
}

// SipHash-1-3 with a per-process random key: the object index must not be
// open to collision flooding by whoever sends us JSON.
struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& sip_key() {
  // A function-local static is set up once, even when threads race to the first call. The key must
  // then stay fixed for the life of the process, because index tables already built hold slots
  // computed from it.
  static const SipKey key = [] {
    std::random_device rd;
    SipKey k{};
    k.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    k.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return k;
  }();
  return key;
}

// b must lie in 1..63: with 0 the right shift would be by 64, which is undefined. The callers pass
// constants within that range.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One round for each 8-byte block and three to finish. Blocks are read in the machine's own byte
// order, so hashes differ between platforms and between runs; they serve the in-memory index and
// must not be stored or sent.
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
  // The last block holds the 0 to 7 leftover bytes, with the low byte of the length on top. For
  // "abc" it is 3 << 56 | 0x636261. The leftover bytes reach bit 55 at most, so they do not run
  // into the length.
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

constexpr std::size_t kIndexFrom = 16;  // members before an object gets a hash index
// Returned by find_index for an absent key; no vector position can equal it.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

}  // namespace

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) {
  // Goes through set, so a key repeated in the list keeps its first place and takes its last
  // value.
  members_.reserve(members.size());
  for (const auto& m : members) set(m.first, m.second);
}

// An empty box reads as zero. The reference then points to a shared constant, otherwise into the
// box, so it must not outlive the box.
const BigInt& BigBox::get() const {
  static const BigInt kZero = 0;
  return p_ ? *p_ : kZero;
}

// The index is owned through a unique_ptr, which cannot be copied, so the copy builds its own
// table from the copied members.
Object::Object(const Object& o) : members_(o.members_) { rebuild_index(); }

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    rebuild_index();
  }
  return *this;
}

// Returns the member's position or npos. Without an index it scans the vector; with one it starts
// at the hashed slot and steps forward, wrapping round, until the key matches or a slot is empty.
std::size_t Object::find_index(std::string_view key) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return npos;
  }
  const std::vector<std::uint32_t>& index = *index_;
  // The table size is a power of two, so the mask does the work of a modulo. The probe ends
  // because rebuild_index and appended keep at least half of the slots empty.
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = siphash13(key) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t v = index[slot];
    // Slots hold position + 1, which leaves 0 free to mean empty: member 0 is stored as 1.
    if (v == 0) return npos;
    if (members_[v - 1].first == key) return v - 1;
  }
}

// Enters member i, which must already be in members_. It does not look for an equal key, so
// callers must have ruled out duplicates, and there must be an empty slot or the probe would not
// end.
void Object::index_insert(std::size_t i) {
  std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  std::size_t slot = siphash13(members_[i].first) & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = static_cast<std::uint32_t>(i + 1);
}

// Builds the table afresh from members_, or drops it when the object is small enough to scan. The
// size starts at 64 and doubles until it is at least twice the member count: 32 members get 64
// slots, 33 get 128.
void Object::rebuild_index() {
  if (members_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  std::size_t cap = 64;
  while (cap < members_.size() * 2) cap *= 2;
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  // Clears old slots as well as setting the size; positions left from before would point at wrong
  // or removed members.
  index_->assign(cap, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

// Must run after each single member added at the back, otherwise an existing index would not find
// that member. The 16th member creates the table with 64 slots, the next ones are entered one by
// one, and the 33rd no longer fits within half of 64 and causes a rebuild at 128.
void Object::appended() {
  if (index_ && members_.size() * 2 <= index_->size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() >= kIndexFrom) {
    rebuild_index();
  }
}

// The pointer goes into the member vector, so adding or erasing a member can invalidate it.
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

// An absent key is added at the end with a null value. The returned reference can go stale with
// the next insertion, since the vector may move its members.
Value& Object::operator[](std::string_view key) {
  std::size_t i = find_index(key);
  if (i != npos) return members_[i].second;
  members_.emplace_back(std::string(key), Value());
  appended();
  return members_.back().second;
}

void Object::set(std::string key, Value value) {
  std::size_t i = find_index(key);
  // A present key keeps its position, so overwriting a value does not change the order in which
  // the object is written. The index stays valid too, as no position moves.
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
  // Members behind the erased one have moved down by one, so their stored positions are wrong
  // until the table is rebuilt. Erasing therefore costs time in proportion to the object's size,
  // and the table goes away once fewer than 16 members remain.
  if (index_) rebuild_index();
  return true;
}

// Member order does not count. Looking in one direction is enough: keys are distinct and the sizes
// match, so if each key of a is in b, then b has no others.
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
  // Values up to the int64 maximum are stored small, larger ones as BigInt. The constructors
  // taking unsigned long long and BigInt draw the same line, so equal integers end up in the same
  // alternative whichever constructor made them.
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

// Shrinks to int64 where the value fits, both ends of the range included. Without this, a small
// number that came in as BigInt would compare unequal to the same number stored as int64.
Value::Value(const BigInt& i) {
  static const BigInt kMin = std::numeric_limits<std::int64_t>::min();
  static const BigInt kMax = std::numeric_limits<std::int64_t>::max();
  if (i >= kMin && i <= kMax) {
    v_ = i.convert_to<std::int64_t>();
  } else {
    v_ = BigBox(i);
  }
}

Kind Value::kind() const {
  switch (v_.index()) {
    case kNull:
      return Kind::Null;
    case kBool:
      return Kind::Bool;
    // Both integer alternatives report Int; code that cares about the width has to test
    // is_small_int or the variant index.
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
  // No attempt is made to convert: the constructors use the big alternative just for values
  // outside the int64 range.
  if (v_.index() == kBig) throw TypeError("JSON integer does not fit 64 bits");
  wrong_kind(Kind::Int, kind());
}

std::uint64_t Value::as_uint64() const {
  if (v_.index() == kSmall) {
    std::int64_t v = std::get<kSmall>(v_);
    if (v < 0) throw TypeError("JSON integer is negative");
    return static_cast<std::uint64_t>(v);
  }
  // Values from 2^63 up to 2^64 - 1 are held as BigInt although they fit 64 unsigned bits, so this
  // branch has to convert them and not just refuse.
  if (v_.index() == kBig) {
    const BigInt& b = std::get<kBig>(v_).get();
    if (b < 0 || b > std::numeric_limits<std::uint64_t>::max()) {
      throw TypeError("JSON integer does not fit 64 unsigned bits");
    }
    return b.convert_to<std::uint64_t>();
  }
  wrong_kind(Kind::Int, kind());
}

// Strict about the kind: an integer throws here. as_number is the accessor that takes both.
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
      // Integers up to 2^53 in magnitude have an exact double, so a cast is enough. Beyond that
      // rounding comes in (2^53 + 1 has no double of its own), and the value takes the same
      // to_double route as big integers, so both storage forms round alike.
      constexpr std::int64_t kExact = std::int64_t{1} << 53;
      if (v >= -kExact && v <= kExact) return static_cast<double>(v);
      return to_double(BigInt(v));
    }
    case kBig:
      return to_double(std::get<kBig>(v_).get());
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

// Gives a null pointer both for an absent key and for a value that is no object, so a lookup can
// be tried without checking the kind first.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return std::get<kObject>(v_).find(key);
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  return std::get<kObject>(v_).find(key);
}

Value& Value::operator[](std::string_view key) {
  // A null value becomes an empty object on first use, which lets nested assignments build a tree.
  // Any other kind that is not an object is left alone and as_object throws.
  if (is_null()) v_ = Object();
  return as_object()[key];
}

// Compares the variants, so the alternatives must match before the contents count: integer 1 and
// double 1.0 are unequal. A NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------
// Writers

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Eight bytes at a time: true when none of them needs attention in a string
// (quote, backslash, control character, non-ASCII, and DEL when asked).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
// Non-zero exactly when some byte of v is zero. A borrow can also mark a byte above a zero byte,
// so the result answers whether there is one, not where.
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }
inline bool plain8(const char* p, bool del_special) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Three kinds of test in one word: the top bit marks non-ASCII, subtracting 0x20 from each byte
  // marks control characters, and XOR turns a searched character into a zero byte. For '\n', 0x0A
  // - 0x20 gives 0xEA with the top bit set; for 'A', 0x41 - 0x20 gives 0x21 without it. Borrows
  // start at a byte that is itself marked, so plain words are not rejected.
  std::uint64_t bad = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                      has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
  if (del_special) bad |= has_zero_byte(w ^ (kOnes * 0x7F));
  return bad == 0;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, same test as plain8.
inline bool plain16(const char* p, bool del_special) {
  // The unaligned load matters because p can point anywhere inside a string.
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes >= 0x80 count as negative, so below 0x20 too.
  __m128i bad = _mm_or_si128(
      _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))));
  if (del_special) bad = _mm_or_si128(bad, _mm_cmpeq_epi8(w, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

// Length of the leading run of [p, p + n) that needs no attention, in
// blocks; the caller finishes byte by byte.
inline std::size_t plain_blocks(const char* p, std::size_t n, bool del_special) {
  // Stops at the start of the first block that holds a special byte or at the last partial block,
  // so plain bytes may remain behind the result: 20 plain bytes give 16. It does not read past n.
  std::size_t i = 0;
#if defined(__SSE2__)
  while (n - i >= 16 && plain16(p + i, del_special)) i += 16;
#endif
  while (n - i >= 8 && plain8(p + i, del_special)) i += 8;
  return i;
}

[[noreturn]] void bad_utf8() { throw std::invalid_argument("JSON string is not valid UTF-8"); }

// Decodes one UTF-8 sequence starting at s[i] (a byte >= 0x80); advances i.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns -1 when invalid.
inline long decode_utf8(const unsigned char* s, std::size_t n, std::size_t& i) {
  unsigned c = s[i];
  long cp;
  std::size_t len;
  // The lead byte gives the length and the top bits of the code point. 0xC0 and 0xC1 are left out
  // because they could start overlong forms only, and bytes above 0xF4 because they would exceed
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the input is invalid. On failure i keeps its value, so the
  // parser can report the position of the lead byte.
  if (i + len > n) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return -1;
  }
  i += len;
  return cp;
}

// Output into a std::string through a raw cursor: the string is grown
// ahead and cut to size when done, so small writes stay inline.
// Buf is std::string or Bytes.
template <class Buf>
class Sink {
 public:
  // Uses up spare capacity where there is more than 64 characters of it, and otherwise adds 256.
  // Text already in s is kept and writing goes on behind it. While the Sink lives, s holds filler
  // behind the cursor and must not be read or changed by others.
  explicit Sink(Buf& s) : s_(s), base_(s.size()) {
    s_.resize(s_.capacity() > base_ + 64 ? s_.capacity() : base_ + 256);
    cur_ = data();
    end_ = reinterpret_cast<char*>(s_.data()) + s_.size();
    cur_ += base_;
  }
  // Also runs when an exception passes through, so the string then ends at the last position
  // recorded by advance or put.
  ~Sink() { s_.resize(static_cast<std::size_t>(cur_ - data())); }
  // A second Sink with its own cursor on the same buffer would cut off or overwrite what the first
  // one wrote.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for n more characters; pointers from before are invalid.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  // The pointer must come from the latest room call and stay within the space asked for there.
  // Characters written through it do not count until this is called.
  void advance(char* to) { cur_ = to; }
  void put(char c) { *room(1) = c, ++cur_; }
  void put(const char* p, std::size_t n) {
    // room may move the buffer, so p must not point into the Sink's own output.
    std::memcpy(room(n), p, n);
    cur_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }

 private:
  char* data() { return reinterpret_cast<char*>(s_.data()); }
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - data());
    // Doubling keeps the cost of many small writes low, and the second term covers one request
    // larger than that. The cursors are rebuilt from the saved length because resize may move the
    // storage.
    s_.resize(std::max(s_.size() * 2, used + n + 64));
    cur_ = data() + used;
    end_ = data() + s_.size();
  }
  Buf& s_;
  std::size_t base_;
  char* cur_;
  char* end_;
};

// Writes four hex digits, so cp must be at most 0xFFFF; larger code points have to be split into a
// surrogate pair first. Returns the position behind the escape.
inline char* put_u_escape(char* w, unsigned cp) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(cp >> 12) & 0xF];
  w[3] = kHex[(cp >> 8) & 0xF];
  w[4] = kHex[(cp >> 4) & 0xF];
  w[5] = kHex[cp & 0xF];
  return w + 6;
}

// Escape table for the ASCII range: 0 = as is, 'u' = \u00XX, else the letter after '\'.
struct EscapeTable {
  char t[128];
  constexpr EscapeTable(bool ascii_only) : t{} {
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t[static_cast<unsigned char>('\b')] = 'b';
    t[static_cast<unsigned char>('\f')] = 'f';
    t[static_cast<unsigned char>('\n')] = 'n';
    t[static_cast<unsigned char>('\r')] = 'r';
    t[static_cast<unsigned char>('\t')] = 't';
    t[static_cast<unsigned char>('"')] = '"';
    t[static_cast<unsigned char>('\\')] = '\\';
    if (ascii_only) t[0x7F] = 'u';
  }
};
constexpr EscapeTable kAsciiEscapes(true);
constexpr EscapeTable kUtf8Escapes(false);

template <class S>
void write_string(S& out, std::string_view s, bool ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const char* table = ascii ? kAsciiEscapes.t : kUtf8Escapes.t;
  std::size_t i = plain_blocks(s.data(), n, ascii);
  while (i < n && p[i] < 0x80 && table[p[i]] == 0) ++i;
  if (i == n) {  // nothing to escape
    char* w = out.room(n + 2);
    *w = '"';
    std::memcpy(w + 1, s.data(), n);
    w[n + 1] = '"';
    out.advance(w + n + 2);
    return;
  }
  // At most 6 characters per input byte (\u00XX, or 12 for a 4-byte sequence).
  char* w = out.room(6 * n + 2);
  *w++ = '"';
  // The clean run already measured is copied whole, and the loop starts at the first byte that
  // needs a look.
  std::memcpy(w, s.data(), i);
  w += i;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      char e = table[c];
      if (e == 0) {
        *w++ = static_cast<char>(c);
      } else if (e == 'u') {
        w = put_u_escape(w, c);
      } else {
        *w++ = '\\';
        *w++ = e;
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    long cp = decode_utf8(p, n, i);
    if (cp < 0) {
      // Records what was written before throwing, so the output ends just before the bad sequence.
      out.advance(w);
      bad_utf8();
    }
    if (!ascii) {
      std::memcpy(w, s.data() + start, i - start);
      w += i - start;
    } else if (cp < 0x10000) {
      w = put_u_escape(w, static_cast<unsigned>(cp));
    } else {
      // Above U+FFFF the code point is split into two escapes. For U+1F600, v is 0xF600: the upper
      // ten bits, 0x3D, give 0xD83D and the lower ten, 0x200, give 0xDE00.
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      w = put_u_escape(w, 0xD800 + (v >> 10));
      w = put_u_escape(w, 0xDC00 + (v & 0x3FF));
    }
  }
  *w++ = '"';
  out.advance(w);
}

template <class S>
void write_int(S& out, std::int64_t v) {
  // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // space.
  char* w = out.room(24);
  out.advance(std::to_chars(w, w + 24, v).ptr);
}

// Decimal of an integer outside the int64 range; chunks of 19 digits.
template <class S>
void write_bigint(S& out, const BigInt& v) {
  // Magnitudes of 2^127 and more go through the library's own conversion; the rest fit an unsigned
  // 128-bit integer. v must not be zero, since msb has no answer for it.
  if (boost::multiprecision::msb(abs(v)) >= 127) {
    out.put(v.str());
    return;
  }
  constexpr std::uint64_t kChunk = 10000000000000000000ULL;
  unsigned __int128 x = abs(v).convert_to<unsigned __int128>();
  std::uint64_t chunks[3];
  int k = 0;
  while (x >= kChunk) {
    // Chunks come out lowest first and are written back in reverse. For 2^64 the first chunk is
    // 8446744073709551616 and x is left as 1.
    chunks[k++] = static_cast<std::uint64_t>(x % kChunk);
    x /= kChunk;
  }
  char* w = out.room(48);
  if (v < 0) *w++ = '-';
  w = std::to_chars(w, w + 20, static_cast<std::uint64_t>(x)).ptr;
  while (k > 0) {
    std::uint64_t c = chunks[--k];
    // Lower chunks are filled from the right to exactly 19 digits, because their leading zeros
    // belong to the number. The top part above is written without padding.
    for (int d = 18; d >= 0; --d) {
      w[d] = static_cast<char>('0' + c % 10);
      c /= 10;
    }
    w += 19;
  }
  out.advance(w);
}

// Shortest round-trip digits, laid out positionally for decimal exponents
// -4..15 and in exponent form otherwise ("1e-05", "1e+16").
template <class S>
void write_double(S& out, double d) {
  // NaN and the infinities are written as bare words, which standard JSON does not have; the
  // parser here reads the same words back.
  if (std::isnan(d)) {
    out.put("NaN", 3);
    return;
  }
  if (std::isinf(d)) {
    if (d > 0) {
      out.put("Infinity", 8);
    } else {
      out.put("-Infinity", 9);
    }
    return;
  }
  char buf[40];
  // Scientific form gives one digit, an optional fraction and a signed exponent. The code below
  // collects the digits without the point and places the point itself: 1234.5 arrives as
  // 1.2345e+03 and becomes digits 12345 with e = 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  char* w = out.room(32);
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  // The sign is read by hand since from_chars does not accept a leading '+'.
  const bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  std::from_chars(p, end, e);
  if (neg_exp) e = -e;
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      // For 0.00012 the digits are 12 and e is -4, so three zeros follow the point.
      for (int z = 0; z < -e - 1; ++z) *w++ = '0';
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      w += n;
    } else if (n <= e + 1) {
      std::memcpy(w, digits, static_cast<std::size_t>(n));
      w += n;
      // Whole numbers are filled up with zeros and end in ".0", so that they are read back as
      // doubles and not as integers: 1500.0 has digits 15 and e = 3, hence two zeros. Zero itself
      // comes out as 0.0.
      for (int z = 0; z < e + 1 - n; ++z) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, digits, static_cast<std::size_t>(e + 1));
      w += e + 1;
      *w++ = '.';
      std::memcpy(w, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      w += n - e - 1;
    }
    out.advance(w);
    return;
  }
  *w++ = digits[0];
  if (n > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, static_cast<std::size_t>(n - 1));
    w += n - 1;
  }
  *w++ = 'e';
  *w++ = neg_exp ? '-' : '+';
  const int a = e < 0 ? -e : e;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) *w++ = '0';
  w = std::to_chars(w, w + 4, a).ptr;
  out.advance(w);
}

// Two lower-case digits for each byte, in quotes: 0A FF becomes "0aff". Reading it back gives a
// string, since JSON text has no mark for bytes.
template <class S>
void write_hex(S& out, const Bytes& b) {
  char* w = out.room(2 * b.size() + 2);
  *w++ = '"';
  for (std::uint8_t x : b) {
    *w++ = kHex[x >> 4];
    *w++ = kHex[x & 0xF];
  }
  *w++ = '"';
  out.advance(w);
}

template <class S>
void write_scalar(S& out, const Value& v, bool ascii) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null", 4);
      break;
    case Kind::Bool:
      if (v.as_bool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      break;
    case Kind::Int:
      if (v.is_small_int()) {
        write_int(out, v.small_int());
      } else {
        write_bigint(out, v.big_int());
      }
      break;
    case Kind::Double:
      write_double(out, v.as_double());
      break;
    case Kind::String:
      write_string(out, v.as_string(), ascii);
      break;
    case Kind::Bytes:
      write_hex(out, v.as_bytes());
      break;
    // Arrays and objects write nothing here; the layout functions handle them before they get to
    // this call.
    default:
      break;
  }
}

// A key with its first eight bytes as a big-endian number (zero padded), so
// most comparisons need no memcmp. Byte order equals code point order in UTF-8.
struct SortKey {
  std::uint64_t head;
  const Object::Member* m;
};

// The swap on little-endian machines makes the first character the most significant byte, so
// comparing numbers compares text: "ab" becomes 0x6162000000000000. Shorter keys leave zeros at
// the end.
inline std::uint64_t key_head(const std::string& k) {
  std::uint64_t h = 0;
  std::memcpy(&h, k.data(), std::min<std::size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) h = __builtin_bswap64(h);
  return h;
}

inline bool sort_key_less(const SortKey& a, const SortKey& b) {
  if (a.head != b.head) return a.head < b.head;
  const std::string& x = a.m->first;
  const std::string& y = b.m->first;
  // With equal heads and one key of at most 8 bytes, the keys can differ only in trailing zero
  // bytes, as "a" and "a\0" do, so the shorter one is a prefix and goes first. This also keeps the
  // memcmp below from starting past the end of a key.
  if (x.size() <= 8 || y.size() <= 8) return x.size() < y.size();
  const std::size_t n = std::min(x.size(), y.size()) - 8;
  int c = std::memcmp(x.data() + 8, y.data() + 8, n);
  return c != 0 ? c < 0 : x.size() < y.size();
}

// Separators of the canonical layout: ", " and ": " for the hashed bytes;
// "," and ":" for the compact form, which has no text for byte strings.
struct Spaced {
  static constexpr const char* comma = ", ";
  static constexpr const char* colon = ": ";
  // Length of comma and of colon alike, so both strings must be kept equally long.
  static constexpr std::size_t n = 2;
  static constexpr bool bytes_as_hex = true;
};
struct Tight {
  static constexpr const char* comma = ",";
  static constexpr const char* colon = ":";
  static constexpr std::size_t n = 1;
  static constexpr bool bytes_as_hex = false;
};

// Declared ahead because this function and write_canonical_object call each other. The layout must
// be passed on explicitly in these calls, or nested values would fall back to Spaced.
template <class L = Spaced, class S>
void write_canonical(S& out, const Value& v);

// Writes the members sorted by key, so two objects with the same contents give the same text
// whatever their insertion order. Sorting works on pointers to the members and leaves the object
// itself untouched.
template <class L = Spaced, class S>
void write_canonical_object(S& out, const Object& o) {
  const std::size_t n = o.size();
  if (n == 0) {
    out.put("{}", 2);
    return;
  }
  // Up to 32 members are sorted in a local array, which saves an allocation for the usual small
  // object; larger ones use a vector.
  constexpr std::size_t kStack = 32;
  SortKey stack_buf[kStack];
  std::vector<SortKey> heap_buf;
  SortKey* order = stack_buf;
  if (n > kStack) {
    heap_buf.resize(n);
    order = heap_buf.data();
  }
  std::size_t i = 0;
  for (const auto& m : o) order[i++] = SortKey{key_head(m.first), &m};
  std::sort(order, order + n, sort_key_less);
  out.put('{');
  for (i = 0; i < n; ++i) {
    if (i != 0) out.put(L::comma, L::n);
    write_string(out, order[i].m->first, true);
    out.put(L::colon, L::n);
    write_canonical<L>(out, order[i].m->second);
  }
  out.put('}');
}

template <class L, class S>
void write_canonical(S& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.as_array();
      out.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.put(L::comma, L::n);
        write_canonical<L>(out, a[i]);
      }
      out.put(']');
      break;
    }
    case Kind::Object:
      write_canonical_object<L>(out, v.as_object());
      break;
    case Kind::Bytes:
      // The compact layout refuses byte strings with an exception; the spaced one falls through
      // and writes them as hex.
      if constexpr (!L::bytes_as_hex) {
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      }
      [[fallthrough]];
    default:
      write_scalar(out, v, true);
  }
}

// Keeps insertion order and leaves non-ASCII text as UTF-8, unlike the canonical writers. Equal
// objects built in a different order therefore give different text here.
template <class S>
void write_compact(S& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.as_array();
      out.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.put(',');
        write_compact(out, a[i]);
      }
      out.put(']');
      break;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, m] : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_string(out, k, false);
        out.put(':');
        write_compact(out, m);
      }
      out.put('}');
      break;
    }
    default:
      write_scalar(out, v, false);
  }
}

template <class S>
void newline(S& out, int indent, int level) {
  // indent and level must not be negative, since the product is computed unsigned. With indent 0 a
  // bare line break is still written.
  const std::size_t n = static_cast<std::size_t>(indent) * static_cast<std::size_t>(level);
  char* w = out.room(n + 1);
  *w++ = '\n';
  std::memset(w, ' ', n);
  out.advance(w + n);
}

// level is the depth of the brackets themselves; the contents go one level deeper. With indent 2,
// [1] becomes "[", then "  1" and "]" on lines of their own. Empty containers stay on one line,
// members keep insertion order, and non-ASCII text is escaped.
template <class S>
void write_pretty(S& out, const Value& v, int indent, int level) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.as_array();
      if (a.empty()) {
        out.put("[]", 2);
        break;
      }
      out.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.put(',');
        newline(out, indent, level + 1);
        write_pretty(out, a[i], indent, level + 1);
      }
      newline(out, indent, level);
      out.put(']');
      break;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out.put("{}", 2);
        break;
      }
      out.put('{');
      bool first = true;
      for (const auto& [k, m] : o) {
        if (!first) out.put(',');
        first = false;
        newline(out, indent, level + 1);
        write_string(out, k, true);
        out.put(": ", 2);
        write_pretty(out, m, indent, level + 1);
      }
      newline(out, indent, level);
      out.put('}');
      break;
    }
    default:
      write_scalar(out, v, true);
  }
}

}  // namespace

// Adds the canonical text behind whatever out already holds. If writing throws, out keeps the part
// written so far.
void append_json(std::string& out, const Value& v) {
  Sink<std::string> sink(out);
  write_canonical(sink, v);
}

std::string to_json(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

Bytes to_json_bytes(const Value& v) {
  Bytes out;
  {
    // The inner block ends the Sink before the return. Were it still alive, the result could be
    // moved out with its filler and the cut would hit the emptied source. The other writers with
    // such a block need it for the same reason.
    Sink<Bytes> sink(out);
    write_canonical(sink, v);
  }
  return out;
}

// Gives the same bytes as to_json_bytes for a Value holding this object, without having to wrap it
// in one.
Bytes serialize_dict(const Object& o) {
  Bytes out;
  {
    Sink<Bytes> sink(out);
    write_canonical_object(sink, o);
  }
  return out;
}

// Sorted keys, no spaces and ASCII output; throws std::invalid_argument if the tree holds a byte
// string anywhere.
std::string to_json_sorted_compact(const Value& v) {
  std::string out;
  {
    Sink<std::string> sink(out);
    write_canonical<Tight>(sink, v);
  }
  return out;
}

std::string to_json_compact(const Value& v) {
  std::string out;
  {
    Sink<std::string> sink(out);
    write_compact(sink, v);
  }
  return out;
}

std::string to_json_pretty(const Value& v, int indent) {
  std::string out;
  {
    Sink<std::string> sink(out);
    // A negative indent is treated as 0, because newline computes its width unsigned.
    write_pretty(sink, v, indent < 0 ? 0 : indent, 0);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader

struct ObjectAccess {
  // Members with distinct keys.
  static Object make(std::vector<Object::Member>&& members) {
    // Takes over the vector without looking for duplicates, which the caller must have done. The
    // index is built afterwards, as it records positions in the final vector.
    Object o;
    o.members_ = std::move(members);
    o.rebuild_index();
    return o;
  }
};

namespace {

// A recursive descent parser over text it does not own. Each parse method starts with p_ on the
// first character of its item and leaves it just behind the last one. Errors are thrown with the
// byte offset, so a Parser that has failed is not used further.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    // Catches what the value parsers leave behind: "012" is read as 0 and then fails here at the
    // 1.
    if (p_ != end_) fail("Extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const { fail_at(what, p_); }
  [[noreturn]] void fail_at(const char* what, const char* at) const {
    throw ParseError(what, static_cast<std::size_t>(at - begin_));
  }

  void skip_ws() {
    // Quick way out for dense text: a byte above the space is no JSON whitespace. The cast keeps
    // bytes from 0x80 up from counting as negative.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume_word(std::string_view w) {
    // The length is tested first so that memcmp does not read past the text. p_ moves on a full
    // match and stays put otherwise, which lets "-Infinity" be tried before a number.
    if (static_cast<std::size_t>(end_ - p_) >= w.size() &&
        std::memcmp(p_, w.data(), w.size()) == 0) {
      p_ += w.size();
      return true;
    }
    return false;
  }

  // depth is the number of containers open around the value. A word that does not match breaks out
  // of the switch into the common error at the end.
  Value parse_value(int depth) {
    if (p_ == end_) fail("Expecting value");
    switch (*p_) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Value(parse_string());
      case 't':
        if (consume_word("true")) return Value(true);
        break;
      case 'f':
        if (consume_word("false")) return Value(false);
        break;
      case 'n':
        if (consume_word("null")) return Value();
        break;
      case 'N':
        if (consume_word("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_word("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (consume_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  // Builds a value in place where a container constructs its element.
  struct Deferred {
    // The parse runs inside the container's emplace_back. Nested parsing must therefore not touch
    // that same container, and a parse error passes out through the call.
    Parser* parser;
    int depth;
    operator Value() const { return parser->parse_value(depth); }
  };

  // Each container reserves the size of the previous one at its depth, so
  // lists of similar records allocate once per record. Containers left at
  // less than half their capacity are shrunk.
  std::uint32_t& hint(int depth, bool object) {
    // Returns the scratch field set back to 0, so callers can assign a hint at any depth without a
    // check of their own.
    if (depth >= kHintDepth) return deep_ = 0;  // deeper levels guess nothing
    return (object ? object_hint_ : array_hint_)[depth];
  }

  // Small objects gather their members in a plain vector and check for duplicates by scanning. At
  // the 16th distinct key the vector is turned into an indexed Object, which keeps long inputs
  // from costing quadratic time.
  Value parse_object(int depth) {
    // Parsing recurses once for each level, so this limit bounds the use of the call stack.
    if (depth > kMaxDepth) fail("Nesting too deep");
    ++p_;  // '{'
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Value(Object());
    }
    std::vector<Object::Member> members;
    members.reserve(std::max<std::size_t>(hint(depth, true), 4));
    Object large;  // used once the object outgrows linear duplicate checks
    bool is_large = false;
    std::uint64_t heads[kIndexFrom];  // quick filter for the duplicate checks
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter");
      ++p_;
      skip_ws();
      // Last value wins for a repeated key, at the key's first position.
      if (is_large) {
        large.set(std::move(key), parse_value(depth));
      } else {
        // First eight bytes mixed with the length: "ab" gives 0x6162000000000002. Different keys
        // can share a value, so a match is confirmed by comparing the full key. Entries of heads
        // are valid up to members.size() and no further.
        const std::uint64_t head = key_head(key) ^ key.size();
        std::size_t i = 0;
        for (; i < members.size(); ++i) {
          if (heads[i] == head && members[i].first == key) break;
        }
        if (i < members.size()) {
          members[i].second = parse_value(depth);
        } else {
          // Has to come before emplace_back, while members.size() is still the new member's
          // position. That position is at most 15 here, the last slot of heads.
          heads[members.size()] = head;
          members.emplace_back(std::move(key), Deferred{this, depth});
          if (members.size() >= kIndexFrom) {
            large = ObjectAccess::make(std::move(members));
            is_large = true;
          }
        }
      }
      skip_ws();
      if (p_ == end_) fail("Expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        // After a comma the loop demands a quote again, so a trailing comma as in {"a":1,} is an
        // error.
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      fail("Expecting ',' delimiter");
    }
    if (is_large) {
      hint(depth, true) = 64;
      return Value(std::move(large));
    }
    hint(depth, true) = static_cast<std::uint32_t>(members.size());
    // A wrong guess must not let small input hold much memory.
    if (members.size() * 2 < members.capacity()) members.shrink_to_fit();
    return Value(ObjectAccess::make(std::move(members)));
  }

  Value parse_array(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    ++p_;  // '['
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Value(Array());
    }
    Array arr;
    // Starts with room for 4 to 1024 elements. The hint is capped again when stored, so one long
    // array does not make later small ones reserve more than that.
    arr.reserve(std::min<std::size_t>(std::max<std::size_t>(hint(depth, false), 4), 1024));
    for (;;) {
      arr.emplace_back(Deferred{this, depth});
      skip_ws();
      if (p_ == end_) fail("Expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      fail("Expecting ',' delimiter");
    }
    hint(depth, false) = static_cast<std::uint32_t>(std::min<std::size_t>(arr.size(), 1024));
    if (arr.size() * 2 < arr.capacity()) arr.shrink_to_fit();
    return Value(std::move(arr));
  }

  int hex4(const char* at) const {
    if (end_ - at < 4) fail_at("Invalid \\uXXXX escape", at - 2);
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit_value(at[k]);
      if (d < 0) fail_at("Invalid \\uXXXX escape", at - 2);
      v = (v << 4) | d;
    }
    return v;
  }

  // cp must be at most U+10FFFF and no surrogate; parse_string_rest rejects lone halves before
  // calling. U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the lower six bits are 0x29.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // p_ at the opening quote; leaves p_ behind the closing one.
  std::string parse_string() {
    const char* open = p_;
    ++p_;
    // Strings without escapes or non-ASCII text are found by one scan and copied once. Anything
    // else, including a missing closing quote, goes on in parse_string_rest with the part read so
    // far.
    const char* run = p_ + plain_blocks(p_, static_cast<std::size_t>(end_ - p_), false);
    while (run != end_) {
      auto c = static_cast<unsigned char>(*run);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    std::string out(p_, run);
    p_ = run;
    if (p_ != end_ && *p_ == '"') {  // nothing escaped
      ++p_;
      return out;
    }
    parse_string_rest(out, open);
    return out;
  }

  // Alternates between copying a plain run and handling the one byte that stopped it: closing
  // quote, control character, UTF-8 sequence or escape. open is kept for the error about a missing
  // end, which points to where the string began.
  void parse_string_rest(std::string& out, const char* open) {
    for (;;) {
      const char* run = p_ + plain_blocks(p_, static_cast<std::size_t>(end_ - p_), false);
      while (run != end_) {
        auto c = static_cast<unsigned char>(*run);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(p_, run);
      p_ = run;
      if (p_ == end_) fail_at("Unterminated string starting at", open);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("Invalid control character");
      if (c >= 0x80) {
        std::size_t i = static_cast<std::size_t>(p_ - begin_);
        std::size_t start = i;
        // The length passed is that of the whole text, so a sequence cut off at its end is
        // refused. A quote inside a sequence is refused as well, since it is no continuation byte.
        if (decode_utf8(reinterpret_cast<const unsigned char*>(begin_),
                        static_cast<std::size_t>(end_ - begin_), i) < 0) {
          fail("Invalid UTF-8");
        }
        out.append(begin_ + start, begin_ + i);
        p_ = begin_ + i;
        continue;
      }
      // Backslash escape.
      if (end_ - p_ < 2) fail_at("Unterminated string starting at", open);
      char e = p_[1];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // The digits are read before p_ moves on. esc remembers the backslash so that a
          // surrogate error points to the start of the escape.
          unsigned cp = static_cast<unsigned>(hex4(p_ + 2));
          const char* esc = p_;
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail_at("Lone surrogate", esc);
            unsigned lo = static_cast<unsigned>(hex4(p_ + 2));
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at("Lone surrogate", esc);
            p_ += 6;
            // Joins the two halves, ten bits each: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_at("Lone surrogate", esc);
          }
          append_utf8(out, cp);
          // p_ is already behind the escape; the two-character step below would skip text.
          continue;
        }
        default:
          fail("Invalid \\escape");
      }
      p_ += 2;
    }
  }

  // Reads the longest valid number and leaves the rest to the caller. A fraction or exponent makes
  // it a double, otherwise it is an integer of any size up to the digit limit. "-0" is an integer
  // and loses its sign, while "-0.0" keeps it.
  Value parse_number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_at("Expecting value", start);
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* int_end = p_;
    bool is_double = false;
    // The point is taken only with a digit behind it. For "1." the number ends at 1 and the caller
    // fails on the point.
    if (p_ != end_ && *p_ == '.' && end_ - p_ >= 2 && p_[1] >= '0' && p_[1] <= '9') {
      is_double = true;
      p_ += 2;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      // Looks ahead with q and moves p_ only once an exponent digit is found, so "1e+" leaves "e+"
      // unread.
      const char* q = p_ + 1;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q != end_ && *q >= '0' && *q <= '9') {
        is_double = true;
        while (q != end_ && *q >= '0' && *q <= '9') ++q;
        p_ = q;
      }
    }
    if (is_double) return Value(read_double(start, p_, negative));
    const std::size_t n = static_cast<std::size_t>(int_end - digits);
    // Tested before any conversion work. The limit counts digits without the sign and does not
    // apply to doubles.
    if (n > kMaxIntDigits) fail_at("Integer too long", start);
    // 18 digits stay below 10^18 and so cannot overflow int64, with either sign.
    if (n <= 18) {
      std::int64_t v = 0;
      for (const char* d = digits; d != int_end; ++d) v = v * 10 + (*d - '0');
      return Value(negative ? -v : v);
    }
    if (n <= 38) {  // fits 128 bits
      unsigned __int128 v = 0;
      for (const char* d = digits; d != int_end; ++d) v = v * 10 + static_cast<unsigned>(*d - '0');
      if (v <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
        const auto small = static_cast<std::int64_t>(v);
        return Value(negative ? -small : small);
      }
      // The magnitude 2^63 is one more than the int64 maximum, so it cannot be made small and then
      // negated like the others; the minimum is returned directly.
      if (negative && v == static_cast<unsigned __int128>(1) << 63) {
        return Value(std::numeric_limits<std::int64_t>::min());
      }
      BigInt b(v);
      if (negative) b = -b;
      return Value(b);
    }
    return Value(parse_bigint(std::string_view(start, static_cast<std::size_t>(int_end - start))));
  }

  // The nearest double; beyond the range gives an infinity or a zero of the
  // number's sign, as the decimal value rounds.
  double read_double(const char* start, const char* end, bool negative) const {
    double d = 0;
    auto r = std::from_chars(start, end, d);
    if (r.ec == std::errc() && r.ptr == end) return d;
    // Out of range leaves d unset and does not say whether the number was too large or too small,
    // so the digits below have to decide.
    if (r.ec != std::errc::result_out_of_range) fail_at("Invalid number", start);
    // Decimal exponent of the leading non-zero digit decides: huge or tiny.
    const char* q = negative ? start + 1 : start;
    // Positions count from 1 within their part. For "123e400" there are 3 integer digits and the
    // first non-zero one is at 1, so lead is 2, and 2 + 400 > 0 means infinity. For "0.001e-400"
    // lead is -3, and the negative sum means zero.
    long int_digits = 0, frac_pos = 0, lead_int = -1, lead_frac = -1;
    bool in_frac = false;
    for (; q != end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_frac = true;
        continue;
      }
      if (in_frac) {
        ++frac_pos;
      } else {
        ++int_digits;
      }
      if (*q != '0' && lead_int < 0 && lead_frac < 0) {
        (in_frac ? lead_frac : lead_int) = in_frac ? frac_pos : int_digits;
      }
    }
    long exp = 0;
    if (q != end) {
      ++q;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      // The exponent stops growing at 1000000000, which keeps it bounded however many digits the
      // text has and is far more than the decision needs.
      for (; q != end; ++q) exp = std::min(exp * 10 + (*q - '0'), 1000000000L);
      if (eneg) exp = -exp;
    }
    long lead = lead_int >= 0 ? int_digits - lead_int : -lead_frac;
    const bool big = (lead_int >= 0 || lead_frac >= 0) && lead + exp > 0;
    const double mag = big ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  static constexpr int kHintDepth = 16;
  // Hints live as long as the Parser, so sizes learned from one document do not carry over to the
  // next.
  std::uint32_t object_hint_[kHintDepth] = {};
  std::uint32_t array_hint_[kHintDepth] = {};
  std::uint32_t deep_ = 0;
};

}  // namespace

// The result holds its own copies of strings and numbers, so the text may go away once this
// returns.
Value from_json(std::string_view text) { return Parser(text).parse_document(); }

Value from_json_bytes(ByteView bytes) {
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaron::utils::json
