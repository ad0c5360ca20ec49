#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "utils/json_detail.h"

namespace tessaron::utils::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using detail::decode_utf8;
using detail::key_head;
using detail::plain_blocks;

[[noreturn]] void bad_utf8() { throw std::invalid_argument("JSON string is not valid UTF-8"); }

// Output into a std::string through a raw cursor: the string is grown
// ahead and cut to size when done, so small writes stay inline.
// Buf is std::string or Bytes.
template <class Buf>
class Sink {
 public:
  explicit Sink(Buf& s) : s_(s), base_(s.size()) {
    s_.resize(s_.capacity() > base_ + 64 ? s_.capacity() : base_ + 256);
    cur_ = data();
    end_ = reinterpret_cast<char*>(s_.data()) + s_.size();
    cur_ += base_;
  }
  ~Sink() { s_.resize(static_cast<std::size_t>(cur_ - data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for n more characters; pointers from before are invalid.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(char* to) { cur_ = to; }
  void put(char c) { *room(1) = c, ++cur_; }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    cur_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }

 private:
  char* data() { return reinterpret_cast<char*>(s_.data()); }
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - data());
    s_.resize(std::max(s_.size() * 2, used + n + 64));
    cur_ = data() + used;
    end_ = data() + s_.size();
  }
  Buf& s_;
  std::size_t base_;
  char* cur_;
  char* end_;
};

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
      out.advance(w);
      bad_utf8();
    }
    if (!ascii) {
      std::memcpy(w, s.data() + start, i - start);
      w += i - start;
    } else if (cp < 0x10000) {
      w = put_u_escape(w, static_cast<unsigned>(cp));
    } else {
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
  char* w = out.room(24);
  out.advance(std::to_chars(w, w + 24, v).ptr);
}

// Decimal of an integer outside the int64 range; chunks of 19 digits.
template <class S>
void write_bigint(S& out, const BigInt& v) {
  if (boost::multiprecision::msb(abs(v)) >= 127) {
    out.put(v.str());
    return;
  }
  constexpr std::uint64_t kChunk = 10000000000000000000ULL;
  unsigned __int128 x = abs(v).convert_to<unsigned __int128>();
  std::uint64_t chunks[3];
  int k = 0;
  while (x >= kChunk) {
    chunks[k++] = static_cast<std::uint64_t>(x % kChunk);
    x /= kChunk;
  }
  char* w = out.room(48);
  if (v < 0) *w++ = '-';
  w = std::to_chars(w, w + 20, static_cast<std::uint64_t>(x)).ptr;
  while (k > 0) {
    std::uint64_t c = chunks[--k];
    for (int d = 18; d >= 0; --d) {
      w[d] = static_cast<char>('0' + c % 10);
      c /= 10;
    }
    w += 19;
  }
  out.advance(w);
}

// Shortest round-trip digits (see write_double_text); the bare words of the
// reader for the values JSON has no number for.
template <class S>
void write_double(S& out, double d) {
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
  out.advance(write_double_text(d, out.room(kMaxDoubleText)));
}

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

inline bool sort_key_less(const SortKey& a, const SortKey& b) {
  if (a.head != b.head) return a.head < b.head;
  const std::string& x = a.m->first;
  const std::string& y = b.m->first;
  if (x.size() <= 8 || y.size() <= 8) return x.size() < y.size();
  const std::size_t n = std::min(x.size(), y.size()) - 8;
  int c = std::memcmp(x.data() + 8, y.data() + 8, n);
  return c != 0 ? c < 0 : x.size() < y.size();
}

// A stack that lives in the frame of the writer up to N entries and on the
// heap beyond, so common values cost no allocation and deep ones no
// recursion. T is trivially copyable.
template <class T, std::size_t N>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  T* data() { return data_; }
  void pop() { --size_; }
  void resize_down(std::size_t n) { size_ = n; }
  void push(const T& t) { *append(1) = t; }
  // Room for n more entries at the end; pointers from before are invalid.
  T* append(std::size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    T* p = data_ + size_;
    size_ += n;
    return p;
  }

 private:
  void grow(std::size_t need) {
    std::size_t cap = cap_ * 2;
    while (cap < need) cap *= 2;
    std::vector<T> bigger(cap);
    std::memcpy(bigger.data(), data_, size_ * sizeof(T));
    heap_ = std::move(bigger);
    data_ = heap_.data();
    cap_ = cap;
  }

  T inline_[N];
  std::vector<T> heap_;
  T* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t cap_ = N;
};

// The layouts of the writer.
enum class Layout {
  kCanonical,      // keys sorted, ", " and ": ", ASCII escapes
  kCompact,        // insertion order, "," and ":", UTF-8 kept
  kCompactAscii,   // insertion order, "," and ":", ASCII escapes
  kPretty,         // insertion order, a member per line, "," and ": ", ASCII escapes
  kSortedCompact,  // keys sorted, "," and ":", ASCII escapes, no byte strings
};

template <class S>
void newline(S& out, int indent, std::size_t level) {
  const std::size_t n = static_cast<std::size_t>(indent) * level;
  char* w = out.room(n + 1);
  *w++ = '\n';
  std::memset(w, ' ', n);
  out.advance(w + n);
}

// Writes a value or an object without recursion, so any depth is written
// in bounded stack: one frame per open array or object.
template <Layout L, class S>
class Writer {
 public:
  Writer(S& out, int indent) : out_(out), indent_(indent) {}

  void write(const Value& v) {
    if (!open(v)) scalar(v);
    run();
  }
  void write(const Object& o) {
    open_object(o);
    run();
  }

 private:
  static constexpr bool kAscii = L != Layout::kCompact;
  static constexpr bool kSorted = L == Layout::kCanonical || L == Layout::kSortedCompact;
  static constexpr bool kTight =
      L == Layout::kCompact || L == Layout::kCompactAscii || L == Layout::kSortedCompact;

  void scalar(const Value& v) {
    if constexpr (L == Layout::kSortedCompact) {
      if (v.is_bytes())
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
    }
    write_scalar(out_, v, kAscii);
  }

  struct Frame {
    const Array* array;  // one of array and object is set
    const Object* object;
    std::size_t next;  // the element to write next
    std::size_t size;
    std::size_t keys;  // canonical: where the object's sorted keys start
  };

  // Starts an array or object (false for a scalar).
  bool open(const Value& v) {
    if (v.is_array()) {
      const Array& a = v.as_array();
      if (a.empty()) {
        out_.put("[]", 2);
      } else {
        out_.put('[');
        frames_.push(Frame{&a, nullptr, 0, a.size(), 0});
      }
      return true;
    }
    if (v.is_object()) {
      open_object(v.as_object());
      return true;
    }
    return false;
  }

  void open_object(const Object& o) {
    const std::size_t n = o.size();
    if (n == 0) {
      out_.put("{}", 2);
      return;
    }
    out_.put('{');
    std::size_t keys = 0;
    if constexpr (kSorted) {
      keys = keys_.size();
      SortKey* order = keys_.append(n);
      std::size_t i = 0;
      for (const auto& m : o) order[i++] = SortKey{key_head(m.first), &m};
      std::sort(order, order + n, sort_key_less);
    }
    frames_.push(Frame{nullptr, &o, 0, n, keys});
  }

  void run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.size) {
        if constexpr (L == Layout::kPretty) newline(out_, indent_, frames_.size() - 1);
        out_.put(f.array != nullptr ? ']' : '}');
        if constexpr (kSorted) {
          if (f.object != nullptr) keys_.resize_down(f.keys);
        }
        frames_.pop();
        continue;
      }
      const std::size_t i = f.next++;
      if (i != 0) {
        if constexpr (L == Layout::kCanonical) {
          out_.put(", ", 2);
        } else {
          out_.put(',');
        }
      }
      if constexpr (L == Layout::kPretty) newline(out_, indent_, frames_.size());
      const Value* child;
      if (f.array != nullptr) {
        child = &(*f.array)[i];
      } else {
        const Object::Member* m;
        if constexpr (kSorted) {
          m = keys_.data()[f.keys + i].m;
        } else {
          m = &f.object->begin()[static_cast<std::ptrdiff_t>(i)];
        }
        write_string(out_, m->first, kAscii);
        if constexpr (kTight) {
          out_.put(':');
        } else {
          out_.put(": ", 2);
        }
        child = &m->second;
      }
      // f may dangle from here on: open() can push.
      if (!open(*child)) scalar(*child);
    }
  }

  S& out_;
  int indent_;
  SmallStack<Frame, 32> frames_;
  SmallStack<SortKey, 64> keys_;
};

template <Layout L, class S, class V>
void write_json(S& out, const V& v, int indent = 0) {
  Writer<L, S>(out, indent).write(v);
}

}  // namespace

void append_json(std::string& out, const Value& v) {
  Sink<std::string> sink(out);
  write_json<Layout::kCanonical>(sink, v);
}

std::string to_json(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

Bytes to_json_bytes(const Value& v) {
  Bytes out;
  {
    Sink<Bytes> sink(out);
    write_json<Layout::kCanonical>(sink, v);
  }
  return out;
}

Bytes serialize_dict(const Object& o) {
  Bytes out;
  {
    Sink<Bytes> sink(out);
    write_json<Layout::kCanonical>(sink, o);
  }
  return out;
}

std::string to_json_sorted_compact(const Value& v) {
  std::string out;
  {
    Sink<std::string> sink(out);
    write_json<Layout::kSortedCompact>(sink, v);
  }
  return out;
}

std::string to_json_compact(const Value& v, bool ascii_only) {
  std::string out;
  {
    Sink<std::string> sink(out);
    if (ascii_only) {
      write_json<Layout::kCompactAscii>(sink, v);
    } else {
      write_json<Layout::kCompact>(sink, v);
    }
  }
  return out;
}

std::string to_json_pretty(const Value& v, int indent) {
  std::string out;
  {
    Sink<std::string> sink(out);
    write_json<Layout::kPretty>(sink, v, indent < 0 ? 0 : indent);
  }
  return out;
}

}  // namespace tessaron::utils::json
