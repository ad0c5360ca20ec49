/*
 * Turns JSON text into a Value by recursive descent in one forward pass. The from_json functions
 * build a Parser over the caller's text, and parse_document reads one value, then insists that
 * nothing but white space follows. parse_value picks a reader by the next byte, and the object and
 * array readers call back into it with a depth that bounds the recursion. The parse functions
 * share the cursor p_: each starts at its token's first byte and leaves the cursor just behind
 * what it read. Errors leave as ParseError exceptions carrying an offset from begin_.
 */
#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "utils/json_detail.h"

namespace tessaron::utils::json {

// Lets the reader hand over a finished member vector whole, without a lookup for each key as set
// would need. The caller must already have removed duplicates, since nothing here checks for them.
struct ObjectAccess {
  // Members with distinct keys.
  static Object make(std::vector<Object::Member>&& members) {
    Object o;
    o.members_ = std::move(members);
    // The members went in without index_insert, so the index has to be brought in line before the
    // object is used.
    o.rebuild_index();
    return o;
  }
};

namespace {

using detail::decode_utf8;
using detail::key_head;
using detail::kIndexFrom;
using detail::plain_blocks;

// Serves a single text. It keeps raw pointers into that text, so the text must outlive the parser;
// the values it returns own copies of their strings.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Value parse_document() {
    skip_ws();
    // The top value sits at depth 0, so the outermost array or object counts as depth 1.
    Value v = parse_value(0);
    skip_ws();
    // Also catches what the value readers leave behind: "01" reads as 0 and then stops here at
    // offset 1.
    if (p_ != end_) fail("Extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const { fail_at(what, p_); }
  [[noreturn]] void fail_at(const char* what, const char* at) const {
    throw ParseError(what, static_cast<std::size_t>(at - begin_));
  }

  void skip_ws() {
    // Quick exit for compact text: no byte above a blank is white space. The cast keeps bytes from
    // 0x80 up from comparing as negative where char is signed.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Moves the cursor only on a full match. It does not look at the byte after the word, so "truex"
  // yields true and the x is refused by whoever expects the next separator or the end.
  bool consume_word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) >= w.size() &&
        std::memcmp(p_, w.data(), w.size()) == 0) {
      p_ += w.size();
      return true;
    }
    return false;
  }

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
        // Must be tried before parse_number, which demands a digit after the minus sign.
        if (consume_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return parse_number();
    }
    // Reached by a misspelt word or a byte that starts no value. This is also where the trailing
    // comma in "[1,]" ends up, as the array reader asks for another value and finds the bracket.
    fail("Expecting value");
  }

  // Builds a value in place where a container constructs its element.
  struct Deferred {
    Parser* parser;
    int depth;
    // The parse runs inside emplace_back, at the moment the element is constructed. That is sound
    // because nested parsing moves the cursor and the hints but does not touch the container being
    // extended.
    operator Value() const { return parser->parse_value(depth); }
  };

  // Each container reserves the size of the previous one at its depth, so
  // lists of similar records allocate once per record. Containers left at
  // less than half their capacity are shrunk.
  std::uint32_t& hint(int depth, bool object) {
    // Resetting deep_ on each call discards whatever was stored through an earlier reference, so
    // callers can write a hint at any depth without a bounds check.
    if (depth >= kHintDepth) return deep_ = 0;  // deeper levels guess nothing
    return (object ? object_hint_ : array_hint_)[depth];
  }

  Value parse_object(int depth) {
    // Checked before anything is read or allocated for this level, so the 257th nested container
    // is refused and the recursion stays bounded.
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
    // Entry i belongs to members[i]. Sixteen entries are enough because the object moves to the
    // indexed form as soon as it holds kIndexFrom members; the last write goes to heads[15].
    std::uint64_t heads[kIndexFrom];  // quick filter for the duplicate checks
    for (;;) {
      // Also refuses a trailing comma, since after "," the loop comes back here and requires
      // another key.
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
        // Mixing in the length separates short keys that the zero padding would make alike, such
        // as "a" and "a" followed by a NUL byte. Equal heads still need the full comparison, as
        // longer keys can share their first eight bytes.
        const std::uint64_t head = key_head(key) ^ key.size();
        std::size_t i = 0;
        for (; i < members.size(); ++i) {
          if (heads[i] == head && members[i].first == key) break;
        }
        if (i < members.size()) {
          // Overwriting in place keeps the first position: {"a":1,"b":2,"a":3} gives a=3, then
          // b=2.
          members[i].second = parse_value(depth);
        } else {
          heads[members.size()] = head;
          members.emplace_back(std::move(key), Deferred{this, depth});
          if (members.size() >= kIndexFrom) {
            // From here on set does the duplicate handling through the index, which avoids a scan
            // of all earlier members for each new key. The members so far are distinct, as make
            // requires.
            large = ObjectAccess::make(std::move(members));
            is_large = true;
          }
        }
      }
      skip_ws();
      if (p_ == end_) fail("Expecting ',' delimiter");
      if (*p_ == ',') {
        ++p_;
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
      // A fixed guess rather than the real size, so one huge object does not make later small ones
      // at this depth reserve as much.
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
    // The cap of 1024 limits what a short array can reserve on the strength of a long one before
    // it. Longer arrays simply grow as usual.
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
    // With room for 4, one element is shrunk (2 < 4) while two are kept (4 < 4 is false).
    if (arr.size() * 2 < arr.capacity()) arr.shrink_to_fit();
    return Value(std::move(arr));
  }

  // Expects the position of the first hex digit, two bytes behind the backslash, which is why
  // errors are reported at - 2. It does not move the cursor.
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

  // Does no validity check: the caller has already refused lone surrogates, and a combined pair
  // reaches 0x10FFFF at most. For example, 0xE9 takes the second branch and becomes the bytes C3
  // A9.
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
    // plain_blocks stops at the start of a block holding a special byte, or when too little is
    // left for a block, so the loop below finds the exact end of the plain run.
    const char* run = p_ + plain_blocks(p_, static_cast<std::size_t>(end_ - p_), false);
    while (run != end_) {
      auto c = static_cast<unsigned char>(*run);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    // A string without escapes or non-ASCII bytes is copied once, straight from the text.
    std::string out(p_, run);
    p_ = run;
    if (p_ != end_ && *p_ == '"') {  // nothing escaped
      ++p_;
      return out;
    }
    parse_string_rest(out, open);
    return out;
  }

  // Continues after the plain prefix already in out, alternating between copying a plain run and
  // handling the byte that ended it. The opening quote's position is passed along so that an
  // unterminated string is reported where it began.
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
        // Decoding is for validation; the original bytes are then copied unchanged. Working with
        // an index from begin_ lets the decoder check the sequence against the end of the whole
        // text.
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
          unsigned cp = static_cast<unsigned>(hex4(p_ + 2));
          // Remembered because the cursor moves past the first escape before the second half of a
          // pair is checked, and the error should point at the first.
          const char* esc = p_;
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail_at("Lone surrogate", esc);
            unsigned lo = static_cast<unsigned>(hex4(p_ + 2));
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at("Lone surrogate", esc);
            p_ += 6;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_at("Lone surrogate", esc);
          }
          append_utf8(out, cp);
          // The cursor is already behind the escape, so the two-byte step shared by the short
          // escapes must be skipped.
          continue;
        }
        default:
          fail("Invalid \\escape");
      }
      p_ += 2;
    }
  }

  Value parse_number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_at("Expecting value", start);
    // A leading zero ends the integer part, so further digits are left over and refused by the
    // caller.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* int_end = p_;
    bool is_double = false;
    // The point is taken only with a digit behind it. In "1." the number ends before the point,
    // which then fails as an unexpected byte.
    if (p_ != end_ && *p_ == '.' && end_ - p_ >= 2 && p_[1] >= '0' && p_[1] <= '9') {
      is_double = true;
      p_ += 2;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      // Looks ahead with q so that the cursor stays put when no digit follows the exponent mark.
      const char* q = p_ + 1;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q != end_ && *q >= '0' && *q <= '9') {
        is_double = true;
        while (q != end_ && *q >= '0' && *q <= '9') ++q;
        p_ = q;
      }
    }
    if (is_double) return Value(read_double(start, p_, negative));
    // The digit count excludes the sign, and the limit applies to integers alone, since doubles
    // have returned above.
    const std::size_t n = static_cast<std::size_t>(int_end - digits);
    if (n > kMaxIntDigits) fail_at("Integer too long", start);
    // Eighteen digits stay below 10^18 and so cannot overflow an int64; nineteen could. "-0" comes
    // out as the integer 0.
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
      // The lowest int64 has a magnitude one above the highest. Without this case it would become
      // a BigInt, which Value reserves for integers outside the int64 range.
      if (negative && v == static_cast<unsigned __int128>(1) << 63) {
        return Value(std::numeric_limits<std::int64_t>::min());
      }
      BigInt b(v);
      if (negative) b = -b;
      return Value(b);
    }
    // At 39 digits or more without a leading zero, the value is certain to lie outside the int64
    // range. The view includes the minus sign.
    return Value(parse_bigint(std::string_view(start, static_cast<std::size_t>(int_end - start))));
  }

  // The nearest double; beyond the range gives an infinity or a zero of the
  // number's sign, as the decimal value rounds.
  double read_double(const char* start, const char* end, bool negative) const {
    double d = 0;
    auto r = std::from_chars(start, end, d);
    if (r.ec == std::errc() && r.ptr == end) return d;
    // from_chars reports out of range for both too large and too small and leaves d unset, so the
    // text itself has to tell which it was.
    if (r.ec != std::errc::result_out_of_range) fail_at("Invalid number", start);
    // Decimal exponent of the leading non-zero digit decides: huge or tiny.
    const char* q = negative ? start + 1 : start;
    // lead_int and lead_frac hold the 1-based place of the first non-zero digit in the integer
    // part or the fraction; -1 means none was found there.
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
      // Saturates at 10^9, so an exponent of any length cannot overflow while it is being read.
      for (; q != end; ++q) exp = std::min(exp * 10 + (*q - '0'), 1000000000L);
      if (eneg) exp = -exp;
    }
    // Power of ten of the leading digit: 2 for "123", -3 for "0.001". Thus "0.001e400" gives -3 +
    // 400 = 397 and an infinity, while "1e-400" gives -400 and a zero.
    long lead = lead_int >= 0 ? int_digits - lead_int : -lead_frac;
    const bool big = (lead_int >= 0 || lead_frac >= 0) && lead + exp > 0;
    const double mag = big ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  static constexpr int kHintDepth = 16;
  // Indexed by depth; entry 0 stays unused because containers start at depth 1. The hints last as
  // long as the parser, so one text does not influence the next.
  std::uint32_t object_hint_[kHintDepth] = {};
  std::uint32_t array_hint_[kHintDepth] = {};
  std::uint32_t deep_ = 0;
};

}  // namespace

Value from_json(std::string_view text) { return Parser(text).parse_document(); }

Value from_json(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    // The offset reported is max_bytes, the position of the first byte over the limit.
    throw ParseError("Text too large: " + std::to_string(text.size()) + " bytes, more than " +
                         std::to_string(max_bytes),
                     max_bytes);
  }
  return from_json(text);
}

// Views the bytes as characters without copying them; UTF-8 is checked while strings are parsed.
Value from_json_bytes(ByteView bytes) {
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tessaron::utils::json
