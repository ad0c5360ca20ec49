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

// Separators of the canonical layout: ", " and ": " for the hashed bytes;
// "," and ":" for the compact form, which has no text for byte strings.
struct Spaced {
  static constexpr const char* comma = ", ";
  static constexpr const char* colon = ": ";
  static constexpr std::size_t n = 2;
  static constexpr bool bytes_as_hex = true;
};
struct Tight {
  static constexpr const char* comma = ",";
  static constexpr const char* colon = ":";
  static constexpr std::size_t n = 1;
  static constexpr bool bytes_as_hex = false;
};

template <class L = Spaced, class S>
void write_canonical(S& out, const Value& v);

template <class L = Spaced, class S>
void write_canonical_object(S& out, const Object& o) {
  const std::size_t n = o.size();
  if (n == 0) {
    out.put("{}", 2);
    return;
  }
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
      if constexpr (!L::bytes_as_hex) {
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      }
      [[fallthrough]];
    default:
      write_scalar(out, v, true);
  }
}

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
  const std::size_t n = static_cast<std::size_t>(indent) * static_cast<std::size_t>(level);
  char* w = out.room(n + 1);
  *w++ = '\n';
  std::memset(w, ' ', n);
  out.advance(w + n);
}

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
    Sink<Bytes> sink(out);
    write_canonical(sink, v);
  }
  return out;
}

Bytes serialize_dict(const Object& o) {
  Bytes out;
  {
    Sink<Bytes> sink(out);
    write_canonical_object(sink, o);
  }
  return out;
}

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
    write_pretty(sink, v, indent < 0 ? 0 : indent, 0);
  }
  return out;
}

}  // namespace tessaron::utils::json
