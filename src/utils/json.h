#pragma once

// The one JSON value model of the node. Numbers keep their kind (integer or
// double), integers are exact at any size, objects keep insertion order; only
// the canonical writer sorts keys. The canonical bytes are what every hash and
// signature is computed over, so the writer's layout is fixed to the byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::utils::json {

enum class Kind { Null, Bool, Int, Double, String, Bytes, Array, Object };

// Name of a kind for messages: "null", "bool", "int", "double", "string",
// "bytes", "array", "object".
const char* kind_name(Kind k);

// Wrong-kind access, or an integer that does not fit the asked width.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Malformed JSON text. what() names the problem and the byte offset.
class ParseError : public std::invalid_argument {
 public:
  ParseError(const std::string& message, std::size_t offset);
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

class Value;
using Array = std::vector<Value>;
struct ObjectAccess;

// Holds an integer outside the int64 range off-line, so that the common
// values stay small.
class BigBox {
 public:
  explicit BigBox(BigInt v) : p_(std::make_unique<BigInt>(std::move(v))) {}
  BigBox(const BigBox& o) : p_(std::make_unique<BigInt>(o.get())) {}
  BigBox(BigBox&&) noexcept = default;
  BigBox& operator=(const BigBox& o) {
    if (this != &o) p_ = std::make_unique<BigInt>(o.get());
    return *this;
  }
  BigBox& operator=(BigBox&&) noexcept = default;
  ~BigBox() = default;
  const BigInt& get() const;  // 0 for a moved-from box
  friend bool operator==(const BigBox& a, const BigBox& b) { return a.get() == b.get(); }

 private:
  std::unique_ptr<BigInt> p_;
};

// Insertion-ordered map from text keys to values. Setting a key that is
// already present replaces its value and keeps its first position. Large
// objects get a hash index so lookups stay O(1) on hostile input.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts null when the key is absent.
  Value& operator[](std::string_view key);
  // Throws TypeError when the key is absent.
  const Value& at(std::string_view key) const;
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  void clear();

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Same members with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct ObjectAccess;
  std::size_t find_index(std::string_view key) const;  // npos when absent
  void rebuild_index();
  void index_insert(std::size_t i);
  void appended();  // keeps the index up to date after a push to members_

  std::vector<Member> members_;
  // Open addressing over member positions (slot = position + 1), only for
  // objects with many members.
  std::unique_ptr<std::vector<std::uint32_t>> index_;
};

class Value {
 public:
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Nested arrays and objects are taken apart without deep recursion, so a
  // value of any depth is destroyed in bounded stack.
  ~Value() {
    if (v_.index() >= kArray) release_children();
  }
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(const BigInt& i);
  // BigInt arithmetic yields expression templates; evaluate them.
  template <class Tag, class A1, class A2, class A3, class A4>
  Value(const boost::multiprecision::detail::expression<Tag, A1, A2, A3, A4>& e)
      : Value(BigInt(e)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}  // canonical writer writes lower-case hex
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const;
  bool is_null() const { return v_.index() == kNull; }
  bool is_bool() const { return v_.index() == kBool; }
  bool is_int() const { return v_.index() == kSmall || v_.index() == kBig; }
  bool is_double() const { return v_.index() == kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return v_.index() == kString; }
  bool is_bytes() const { return v_.index() == kBytes; }
  bool is_array() const { return v_.index() == kArray; }
  bool is_object() const { return v_.index() == kObject; }

  bool as_bool() const;
  BigInt as_bigint() const;         // Int kind only
  std::int64_t as_int64() const;    // Int kind that fits, else throws TypeError
  std::uint64_t as_uint64() const;  // Int kind that fits, else throws TypeError
  double as_double() const;         // Double kind only
  // Int (nearest double) or Double; an integer beyond the double range
  // throws TypeError.
  double as_number() const;
  const std::string& as_string() const;
  const Bytes& as_bytes() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // For Int values: true when held as a 64-bit integer (then small_int() is it).
  bool is_small_int() const { return v_.index() == kSmall; }
  std::int64_t small_int() const { return std::get<kSmall>(v_); }
  const BigInt& big_int() const { return std::get<kBig>(v_).get(); }

  // Object convenience: find returns nullptr when this is not an object or
  // the key is absent; operator[] turns a null into an empty object first and
  // throws TypeError on any other kind.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }

  // Structural equality; Int values compare by value, objects ignore order,
  // an Int never equals a Double.
  friend bool operator==(const Value& a, const Value& b);

 private:
  enum : std::size_t { kNull, kBool, kSmall, kBig, kDouble, kString, kBytes, kArray, kObject };
  void release_children() noexcept;
  // Moves the non-empty arrays and objects among this value's elements or
  // members to `out`.
  void detach_children(std::vector<Value>& out) noexcept;
  // BigInt is only used for integers outside the int64 range.
  std::variant<std::monostate, bool, std::int64_t, BigBox, double, std::string, Bytes, Array,
               Object>
      v_;
};

// The writers walk values of any depth without recursion.
//
// Canonical text: keys sorted by code point at every depth, ", " and ": ",
// pure ASCII with \uXXXX escapes, doubles in shortest round-trip form.
// Throws std::invalid_argument for a string that is not valid UTF-8.
std::string to_json(const Value& v);
Bytes to_json_bytes(const Value& v);
// Same bytes as to_json_bytes, for an object.
Bytes serialize_dict(const Object& o);
// Appends the canonical text of v to out (on an error out may hold part of it).
void append_json(std::string& out, const Value& v);

// The canonical text with "," and ":" separators (keys sorted, ASCII escapes,
// the same number forms). Byte strings have no form here: std::invalid_argument.
std::string to_json_sorted_compact(const Value& v);

// Insertion order, "," and ":" separators, non-ASCII text kept as UTF-8, or
// written as \uXXXX escapes (pure ASCII output) when ascii_only is set.
std::string to_json_compact(const Value& v, bool ascii_only = false);
// Insertion order, one member per line indented by `indent` blanks, "," at
// line ends and ": " after keys, ASCII escapes.
std::string to_json_pretty(const Value& v, int indent = 2);

// Limits of the reader (input from peers and RPC clients).
inline constexpr int kMaxDepth = 256;               // nested arrays/objects
inline constexpr std::size_t kMaxIntDigits = 4300;  // digits of one integer

// Reads any JSON text (white space free between tokens), plus the bare words
// NaN, Infinity and -Infinity. Numbers with a fraction or exponent become
// doubles, others exact integers. Repeated keys: last value wins. Strings must
// be valid UTF-8; \u escapes must form valid code points (a lone surrogate is
// refused). Throws ParseError.
Value from_json(std::string_view text);
Value from_json_bytes(ByteView bytes);
// The same for a text of at most max_bytes; a longer one is refused unread
// (ParseError "Text too large: <n> bytes, more than <max_bytes>").
Value from_json(std::string_view text, std::size_t max_bytes);

inline Object::Object() = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() {
  members_.clear();
  index_.reset();
}
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

}  // namespace tessaron::utils::json
