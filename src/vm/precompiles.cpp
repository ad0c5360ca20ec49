/*
 * Implements seven built-in contract functions, reached through addresses whose last byte is 1 to
 * 7: two hashes, signature checks for one and for many, a scoring function, Base64 and a JSON
 * field lookup. get_precompile maps an address to its function, which parses the input bytes and
 * returns the output together with the gas. precompile_gas works out that gas without running the
 * function, so the two sets of formulas have to change together. Malformed input is reported by
 * exception, and then no gas figure comes back. Nothing but constants is kept between calls.
 */
#include "vm/precompiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "crypto/hash.h"
#include "utils/utf8.h"
#include "crypto/keys.h"
#include "protocol/vm.h"
#include "vm/errors.h"
#include "vm/uint256.h"

namespace tessaron::vm {

namespace {

utils::Bytes precompile_address(std::uint8_t n) {
  utils::Bytes a(20, 0);
  a[19] = n;
  return a;
}

// Rounds up to whole 32-byte words: 0 bytes give 0, 32 give 1 and 33 give 2.
std::int64_t words(std::size_t n) { return static_cast<std::int64_t>((n + 31) / 32); }

utils::Bytes word_output(const Word& w) { return w.to_bytes(); }

// Reads a 32-byte big-endian word at offset (the caller checked the length).
Word read_word(utils::ByteView in, std::size_t off) { return Word::from_be32(in.data() + off); }

}  // namespace

const utils::Bytes PRECOMPILE_SHA512 = precompile_address(1);
const utils::Bytes PRECOMPILE_BLAKE2B = precompile_address(2);
const utils::Bytes PRECOMPILE_ECVERIFY = precompile_address(3);
const utils::Bytes PRECOMPILE_AI_QUERY = precompile_address(4);
// get_precompile and precompile_gas select by the literal last bytes 5, 6 and 7, so the protocol
// constants used from here on must hold those values for the listed addresses to reach their
// functions.
const utils::Bytes PRECOMPILE_BASE64 = precompile_address(protocol::PRECOMPILE_BASE64_ADDR);
const utils::Bytes PRECOMPILE_JSON_PARSE = precompile_address(protocol::PRECOMPILE_JSON_PARSE_ADDR);
const utils::Bytes PRECOMPILE_BATCH_VERIFY = precompile_address(protocol::PRECOMPILE_BATCH_VERIFY_ADDR);

// ---------------------------------------------------------------------------
// Base64

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Inverse of kB64. The padding sign also gives -1, so base64_decode has to deal with it before
// calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into kB64. The output
// length is a multiple of 4, and empty data gives an empty string.
std::string base64_encode(utils::ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte is left over: 0x4D becomes 0x4D0000, whose top two 6-bit groups are 19 and 16, so the
  // text is "TQ==".
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: no whitespace and no missing padding. Empty text succeeds with empty output. On
// failure error is set and out may already hold the bytes of earlier groups, so callers must not
// use it then.
bool base64_decode(std::string_view text, utils::Bytes& out, std::string& error) {
  out.clear();
  if (text.size() % 4 != 0) {
    error = "length " + std::to_string(text.size()) + " is not a multiple of 4";
    return false;
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to b64_value and is reported as an invalid character.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Catches a group such as "TQ=Q", where a character follows the padding.
      if (pad > 0) {
        error = "data after padding at position " + std::to_string(i + j);
        return false;
      }
      v[j] = b64_value(c);
      if (v[j] < 0) {
        error = "invalid character at position " + std::to_string(i + j);
        return false;
      }
    }
    // Padded places hold 0, so the 24 bits are complete; pad then decides how many of the three
    // bytes are real: 3, 2 or 1 for pad 0, 1 or 2.
    std::uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(x >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(x));
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON field reader for JSON_PARSE: validates the whole text without recursion and
// keeps only the top-level members' scalar values.

namespace {


// Appends cp in one to four bytes, for example 0x20AC as E2 82 AC. The caller passes at most
// 0x10FFFF, the largest value a surrogate pair can make.
void append_utf8(std::string& s, std::uint32_t cp) {
  // Lone surrogates are kept in the generalised 3-byte form so that a key holding one
  // never equals a well-formed name; writing such a string out fails.
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts the containers open inside skip_container. The outer object walked by
// precompile_json_parse is not among them, so a member's value may itself nest 512 deep.
constexpr std::size_t kMaxJsonDepth = 512;
constexpr std::size_t kMaxIntDigits = 4300;

// Result of reading one value. Only the fields that belong to kind mean anything: skip_container
// reuses one object for many scalars, so the others can hold leftovers.
struct JsonScalar {
  enum Kind { Null, Bool, Int, Double, String, Container } kind = Null;
  bool b = false;
  bool negative = false;
  std::string digits;  // integer digits without sign
  double d = 0.0;
  std::string str;
  bool lone_surrogate = false;
};

// Cursor p_ over text it does not own, which must outlive the reader. Methods move p_ past what
// they accept and throw through fail otherwise, so there is no error state to check. p_ never
// passes the end of the text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view t) : t_(t) {}

  [[noreturn]] void fail(const std::string& what) {
    throw PrecompileError("JSON_PARSE: invalid JSON: " + what + " at position " +
                          std::to_string(p_));
  }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }
  bool at_end() const { return p_ >= t_.size(); }
  // Gives '\0' at the end, which matches no token, so callers can compare without a bounds check.
  // A zero byte in the text looks the same; scalar uses at_end to tell the two apart in its
  // message.
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  // Moves only on a full match. It does not look at what follows, so "nullx" matches null here and
  // the stray x is refused by the caller's check for a separator.
  bool match(std::string_view lit) {
    if (t_.substr(p_, lit.size()) == lit) {
      p_ += lit.size();
      return true;
    }
    return false;
  }

  // p_ moves only once all four digits are good, so a failure is reported at the first digit.
  unsigned hex4() {
    if (p_ + 4 > t_.size()) fail("truncated \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = utils::hex_digit_value(t_[p_ + static_cast<std::size_t>(i)]);
      if (d < 0) fail("invalid \\u escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return v;
  }

  // After the opening quote.
  void string(std::string& out, bool& lone_surrogate) {
    // Callers reuse the same variables for one string after another, so both results start afresh.
    out.clear();
    lone_surrogate = false;
    while (true) {
      if (at_end()) fail("unterminated string");
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return;
      }
      // Control characters must be written as escapes. The cast matters: where char is signed,
      // bytes from 0x80 up would be negative and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      ++p_;
      if (at_end()) fail("unterminated string");
      char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && t_.substr(p_, 2) == "\\u") {
            std::size_t save = p_;
            p_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Not a low surrogate, so step back and let the main loop decode the second escape
              // by itself; it may be a plain character or start a pair of its own.
              p_ = save;
            }
          }
          // A joined pair is at least 0x10000 by now, so only an unpaired half sets the flag.
          if (cp >= 0xD800 && cp <= 0xDFFF) lone_surrogate = true;
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  // Reads a number whose first character, a digit or '-', is still unread. Without fraction or
  // exponent it becomes Int with its digits kept as text, so no precision is lost; otherwise it
  // becomes Double.
  void number(JsonScalar& v) {
    std::size_t start = p_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++p_;
    }
    if (match("Infinity")) {
      v.kind = JsonScalar::Double;
      v.d = neg ? -INFINITY : INFINITY;
      return;
    }
    std::size_t int_start = p_;
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller fails on
    // the 1.
    if (peek() == '0') {
      ++p_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++p_;
    } else {
      fail("invalid number");
    }
    std::size_t int_end = p_;
    bool is_float = false;
    // The point belongs to the number only if a digit follows. In "1." it is left unread and the
    // caller fails on it.
    if (peek() == '.' && p_ + 1 < t_.size() && t_[p_ + 1] >= '0' && t_[p_ + 1] <= '9') {
      is_float = true;
      ++p_;
      while (peek() >= '0' && peek() <= '9') ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = p_;
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (peek() >= '0' && peek() <= '9') {
        is_float = true;
        while (peek() >= '0' && peek() <= '9') ++p_;
      } else {
        p_ = save;  // not part of the number; the caller sees the stray letter
      }
    }
    if (!is_float) {
      // Applies to integers only, without the sign. It bounds the digits int_literal_word may be
      // handed, and a longer literal fails even in a member nobody asked for.
      if (int_end - int_start > kMaxIntDigits) fail("integer literal too long");
      v.kind = JsonScalar::Int;
      v.negative = neg;
      v.digits.assign(t_.substr(int_start, int_end - int_start));
      return;
    }
    v.kind = JsonScalar::Double;
    std::string_view text = t_.substr(start, p_ - start);
    double d = 0;
    // On result_out_of_range from_chars leaves d unchanged and does not say whether the value was
    // too large or too small, hence the branch below.
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Overflow becomes infinity, underflow zero (the decimal exponent tells which).
      long exp10 = 0;
      std::size_t epos = text.find_first_of("eE");
      std::string_view mant = text.substr(0, epos);
      if (epos != std::string_view::npos) {
        std::string_view es = text.substr(epos + 1);
        if (!es.empty() && es[0] == '+') es.remove_prefix(1);
        bool eneg = !es.empty() && es[0] == '-';
        if (eneg) es.remove_prefix(1);
        long e = 0;
        for (char c : es) {
          e = e * 10 + (c - '0');
          // Stops before long can overflow: e was at most 100000000 before this digit, so it is at
          // most 1000000009 now, which fits in 32 bits.
          if (e > 100000000) break;
        }
        exp10 = eneg ? -e : e;
      }
      std::size_t dot = mant.find('.');
      std::string_view ip = mant.substr(neg ? 1 : 0, dot == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : dot - (neg ? 1 : 0));
      long magnitude = exp10 + static_cast<long>(ip.size());
      if (ip == "0") magnitude = exp10;
      d = magnitude > 0 ? (neg ? -INFINITY : INFINITY) : (neg ? -0.0 : 0.0);
    } else if (res.ec != std::errc()) {
      fail("invalid number");
    }
    v.d = d;
  }

  // Reads one value; containers are validated and reported as Container.
  void value(JsonScalar& v) {
    // Whitespace before the value is skipped here; whitespace after it is left to the caller.
    ws();
    char c = peek();
    if (c == '{' || c == '[') {
      skip_container();
      v.kind = JsonScalar::Container;
      return;
    }
    scalar(v, c);
  }

  // c must be the character at the current position, as given by peek, with whitespace already
  // skipped. NaN and Infinity are accepted as values; double_word refuses them later, and only
  // when the requested field holds one.
  void scalar(JsonScalar& v, char c) {
    if (c == '"') {
      ++p_;
      v.kind = JsonScalar::String;
      string(v.str, v.lone_surrogate);
    } else if (match("true")) {
      v.kind = JsonScalar::Bool;
      v.b = true;
    } else if (match("false")) {
      v.kind = JsonScalar::Bool;
      v.b = false;
    } else if (match("null")) {
      v.kind = JsonScalar::Null;
    } else if (match("NaN")) {
      v.kind = JsonScalar::Double;
      v.d = NAN;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 'I') {
      if (c == 'I') {
        if (!match("Infinity")) fail("unexpected character");
        v.kind = JsonScalar::Double;
        v.d = INFINITY;
      } else {
        number(v);
      }
    } else {
      fail(at_end() ? "unexpected end of text" : "unexpected character");
    }
  }

  // Validates an array or object starting at the current position, iteratively.
  void skip_container() {
    // Open brackets are kept in this vector, not in nested calls, so deep input cannot exhaust the
    // call stack. Its size is also the depth that open checks.
    std::vector<char> stack;  // '{' or '['
    std::string scratch;
    bool lone = false;
    JsonScalar tmp;
    auto open = [&](char c) {
      if (stack.size() >= kMaxJsonDepth) fail("nesting too deep");
      stack.push_back(c);
      ++p_;
    };
    open(peek());
    bool expect_value_first = true;  // just opened
    while (!stack.empty()) {
      ws();
      char top = stack.back();
      // Right after an opening bracket the container may close at once; in later rounds a member
      // has just been read, so a comma or the matching close must come next. For "[1]" the first
      // round reads 1 and the second pops the bracket.
      if (expect_value_first) {
        expect_value_first = false;
        if (top == '[' && peek() == ']') {
          ++p_;
          stack.pop_back();
          continue;
        }
        if (top == '{' && peek() == '}') {
          ++p_;
          stack.pop_back();
          continue;
        }
      } else {
        // After a member: a separator or a close.
        if (peek() == ',') {
          // A close is not accepted after a comma: "[1,]" goes on to scalar, which fails on the
          // bracket, and in an object the missing property name fails.
          ++p_;
          ws();
        } else if ((top == '[' && peek() == ']') || (top == '{' && peek() == '}')) {
          ++p_;
          stack.pop_back();
          continue;
        } else {
          fail("expected ',' or a closing bracket");
        }
      }
      if (top == '{') {
        if (peek() != '"') fail("expected a property name");
        ++p_;
        string(scratch, lone);
        ws();
        if (peek() != ':') fail("expected ':'");
        ++p_;
        ws();
      }
      char c = peek();
      if (c == '{' || c == '[') {
        open(c);
        // The inner container is handled by the next rounds. Once it is popped the flag is false,
        // so the outer one sees it as a member just read.
        expect_value_first = true;
        continue;
      }
      // Read for validation only; the value in tmp is dropped.
      scalar(tmp, c);
    }
  }

  std::size_t pos() const { return p_; }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

// Saturates instead of failing: a negative literal gives the default word and one above 2^256 - 1
// gives the maximum.
Word int_literal_word(const JsonScalar& v) {
  if (v.negative) return Word();
  // 2^256 - 1 has 78 digits and number allows no leading zeros, so a longer literal is surely
  // larger. This also spares the loop below up to 4300 digits of big-integer work; 78 digits can
  // still be too large, hence the second test.
  if (v.digits.size() > 78) return Word::max();
  BigInt x = 0;
  for (char c : v.digits) x = x * 10 + (c - '0');
  if (x > (BigInt(1) << 256) - 1) return Word::max();
  return Word::from_bigint(x);
}

// Drops the fraction toward zero, so 2.9 gives 2, and clamps to the word range as int_literal_word
// does. NaN and infinity throw std::invalid_argument, not PrecompileError, so callers of
// precompile_json_parse have to expect both types.
Word double_word(double d) {
  if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float NaN or infinity to integer");
  double t = std::trunc(d);
  if (t <= 0) return Word();
  if (t >= 0x1p256) return Word::max();
  return Word::from_bigint(BigInt(t));
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations

PrecompileOutput precompile_sha512(utils::ByteView input) {
  // Empty input costs the base 60; 33 bytes count as two words and cost 60 + 24 = 84. The digest
  // is returned as raw bytes.
  return {crypto::sha512(input), 60 + 12 * words(input.size())};
}

PrecompileOutput precompile_blake2b(utils::ByteView input) {
  return {crypto::blake2b_256(input), 40 + 8 * words(input.size())};
}

// Input is a 32-byte key, a 64-byte signature and the message, which may be empty. A signature
// that does not verify is a normal result, word 0 at the same gas; only input under 96 bytes
// throws.
PrecompileOutput precompile_ecverify(utils::ByteView input) {
  if (input.size() < 96)
    throw PrecompileError("ECVERIFY: input too short (" + std::to_string(input.size()) +
                          " bytes, need >= 96)");
  bool ok = crypto::KeyPair::verify(input.subspan(0, 32), input.subspan(32, 64), input.subspan(96));
  return {word_output(Word(ok ? 1 : 0)), 3000};
}

// Input is a 32-byte type word and then data. The score from 0 to 10000 is computed from these
// bytes alone, so every run gives the same result. Types 0, 1 and 2 score 0 when their data is too
// short; other types keep the starting 5000.
PrecompileOutput precompile_ai_query(utils::ByteView input) {
  if (input.size() < 32)
    throw PrecompileError("AI_QUERY: input too short (" + std::to_string(input.size()) +
                          " bytes, need >= 32)");
  // The type word is not charged: 96 bytes of input leave two words, 5000 + 20 = 5020. The length
  // check above keeps the subtraction from wrapping.
  std::int64_t gas = 5000 + 10 * words(input.size() - 32);
  Word type = read_word(input, 0);
  utils::ByteView data = input.subspan(32);
  std::int64_t score = 5000;
  if (type == Word(0)) {
    score = 0;
    if (data.size() >= 64) {
      utils::Bytes h = crypto::sha256(data.subspan(0, 64));
      // Two hash bytes make 0 to 65535, and the remainder lies in 0 to 10000: FF FF gives 65535 %
      // 10001 = 5529.
      score = ((h[0] << 8) | h[1]) % 10001;
    }
  } else if (type == Word(1)) {
    score = 0;
    if (data.size() >= 20) {
      utils::Bytes h = crypto::sha256(data.subspan(0, 20));
      // Remainders from 2000 to 2999 all become 2000: FF FF gives 2535 and so scores 2000.
      score = std::min<std::int64_t>(((h[0] << 8) | h[1]) % 3000, 2000);
    }
  } else if (type == Word(2)) {
    score = 0;
    if (!data.empty()) {
      // Two points per byte, full at 1500 bytes. Ten bytes with one 0xFF and two 0xF1 score 20 +
      // 500 + 200 = 720. Bytes are counted wherever they stand in the data.
      std::int64_t size = std::min<std::int64_t>(2 * static_cast<std::int64_t>(data.size()), 3000);
      std::int64_t danger = 0;
      for (std::uint8_t b : data) {
        if (b == 0xFF) danger += 500;
        else if (b == 0xF1) danger += 100;
        else if (b == 0xF4) danger += 200;
      }
      danger = std::min<std::int64_t>(danger, 5000);
      // The two parts are capped at 3000 and 5000, so the sum stays at or below 8000.
      score = std::min<std::int64_t>(size + danger, 10000);
    }
  }
  score = std::clamp<std::int64_t>(score, 0, 10000);
  return {word_output(Word(static_cast<std::uint64_t>(score))), gas};
}

// The first byte picks the mode and is not charged, so a lone mode byte costs 30 and gives empty
// output. The emptiness test comes first because size() - 1 would wrap. Both modes cost the same
// for the same input length.
PrecompileOutput precompile_base64(utils::ByteView input) {
  if (input.empty()) throw PrecompileError("BASE64: empty input");
  std::int64_t gas = 30 + 5 * words(input.size() - 1);
  std::uint8_t mode = input[0];
  utils::ByteView data = input.subspan(1);
  if (mode == 0) {
    std::string enc = base64_encode(data);
    return {utils::Bytes(enc.begin(), enc.end()), gas};
  }
  if (mode == 1) {
    utils::Bytes out;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!base64_decode(text, out, error)) throw PrecompileError("BASE64: decode error: " + error);
    return {std::move(out), gas};
  }
  throw PrecompileError("BASE64: unknown mode " + std::to_string(mode) + " (0=encode, 1=decode)");
}

// Input is a 32-byte name length, the name, then the JSON text to its end. The whole text is
// validated even after the field is found, so a mistake behind it still fails. Gas covers the
// entire input, prefix included.
PrecompileOutput precompile_json_parse(utils::ByteView input) {
  if (input.size() < 32) throw PrecompileError("JSON_PARSE: input too short (need >= 32 bytes)");
  std::int64_t gas = 100 + 10 * words(input.size());
  Word n = read_word(input, 0);
  // fits64 must come first, as w[0] alone would ignore the higher limbs. The bound of 256 also
  // keeps 32 + name_len from overflowing.
  if (!n.fits64() || n.w[0] > 256)
    throw PrecompileError("JSON_PARSE: field name too long (" + n.to_decimal() + ")");
  std::size_t name_len = n.w[0];
  if (input.size() < 32 + name_len)
    throw PrecompileError("JSON_PARSE: input too short for field name");
  // Name and text go through the same replacement, so the name is compared with keys in the same
  // form.
  std::string name = utils::utf8_replace_invalid(input.subspan(32, name_len));
  std::string text = utils::utf8_replace_invalid(input.subspan(32 + name_len));

  JsonReader reader(text);
  reader.ws();
  bool is_object = reader.peek() == '{';
  bool found = false;
  JsonScalar field;
  if (is_object) {
    // Walk the top-level members; nested values are validated and skipped.
    reader.match("{");
    reader.ws();
    if (reader.peek() == '}') {
      reader.match("}");
    } else {
      std::string key;
      bool lone = false;
      while (true) {
        reader.ws();
        if (reader.peek() != '"') reader.fail("expected a property name");
        reader.match("\"");
        reader.string(key, lone);
        reader.ws();
        if (!reader.match(":")) reader.fail("expected ':'");
        JsonScalar v;
        reader.value(v);
        // A later duplicate replaces an earlier one: {"a":1,"a":2} gives 2. v is new for each
        // member, so no field of an older value survives.
        if (key == name) {
          field = std::move(v);
          found = true;
        }
        reader.ws();
        // The next round demands a quote, so a comma before the closing brace fails.
        if (reader.match(",")) continue;
        if (reader.match("}")) break;
        reader.fail("expected ',' or '}'");
      }
    }
  } else {
    // Text that is not an object is still read to its end first, so broken JSON is reported as
    // such before the complaint about the top-level type.
    JsonScalar v;
    reader.value(v);
  }
  reader.ws();
  if (!reader.at_end()) reader.fail("extra data");
  if (!is_object) throw PrecompileError("JSON_PARSE: top-level value must be an object");
  if (!found) throw PrecompileError("JSON_PARSE: field '" + name + "' not found");

  Word out;
  switch (field.kind) {
    case JsonScalar::Bool:
      out = Word(field.b ? 1 : 0);
      break;
    case JsonScalar::Int:
      out = int_literal_word(field);
      break;
    case JsonScalar::Double:
      out = double_word(field.d);
      break;
    case JsonScalar::String: {
      // Checked only for the requested field; other members may hold lone surrogates.
      if (field.lone_surrogate)
        throw std::invalid_argument("string holds a lone surrogate and cannot be encoded");
      std::uint8_t buf[32] = {0};
      // Strings are left-aligned and cut at 32 bytes, which can split a multi-byte character:
      // "abc" gives 61 62 63 and 29 zero bytes.
      std::memcpy(buf, field.str.data(), std::min<std::size_t>(32, field.str.size()));
      out = Word::from_be32(buf);
      break;
    }
    // These kinds leave out as built by default, without an error.
    case JsonScalar::Null:
    case JsonScalar::Container:
      break;
  }
  return {word_output(out), gas};
}

// Input is a count word and then that many records of key (32 bytes), signature (64), message
// length (32) and message. One record with a 5-byte message makes 32 + 133 = 165 bytes in all. The
// result is word 1 if every signature verifies; bytes behind the last record are not read.
PrecompileOutput precompile_batch_verify(utils::ByteView input) {
  if (input.size() < 32) throw PrecompileError("BATCH_VERIFY: input too short (need count)");
  Word count_w = read_word(input, 0);
  // An empty batch counts as verified and costs 100.
  if (count_w.is_zero()) return {word_output(Word(1)), 100};
  if (!count_w.fits64() || count_w.w[0] > 256)
    throw PrecompileError("BATCH_VERIFY: too many signatures (" + count_w.to_decimal() +
                          ", max 256)");
  std::uint64_t count = count_w.w[0];
  // Charged for the stated count, even when a bad signature ends the loop early.
  std::int64_t gas = 2000 * static_cast<std::int64_t>(count);
  std::size_t off = 32;
  auto truncated = [](std::uint64_t i, const char* part) {
    return PrecompileError("BATCH_VERIFY: truncated at sig " + std::to_string(i) + " (" + part +
                           ")");
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    if (input.size() < off + 32) throw truncated(i, "pubkey");
    utils::ByteView pk = input.subspan(off, 32);
    off += 32;
    if (input.size() < off + 64) throw truncated(i, "signature");
    utils::ByteView sig = input.subspan(off, 64);
    off += 64;
    if (input.size() < off + 32) throw truncated(i, "msg_len");
    Word len_w = read_word(input, off);
    off += 32;
    // off is within the input after the checks above, so the subtraction cannot wrap, whereas
    // adding a length near 2^64 to off could.
    if (!len_w.fits64() || input.size() - off < len_w.w[0]) throw truncated(i, "message");
    utils::ByteView msg = input.subspan(off, len_w.w[0]);
    off += len_w.w[0];
    // The first bad signature settles the result. Later records are not read, so a truncated one
    // behind it does not throw.
    if (!crypto::KeyPair::verify(pk, sig, msg)) return {word_output(Word(0)), gas};
  }
  return {word_output(Word(1)), gas};
}

// The size test comes first, since the later ones index up to byte 19.
bool is_precompile(utils::ByteView a) {
  if (a.size() != 20 || a[19] < 1 || a[19] > 7) return false;
  for (int i = 0; i < 19; ++i)
    if (a[static_cast<std::size_t>(i)] != 0) return false;
  return true;
}

PrecompileFn get_precompile(utils::ByteView address) {
  // Ordered by address: the last byte less 1 is the index, so 3 picks precompile_ecverify. A new
  // entry also needs the array size, is_precompile's upper bound and precompile_gas changed.
  static constexpr PrecompileFn kFns[7] = {precompile_sha512,      precompile_blake2b,
                                           precompile_ecverify,    precompile_ai_query,
                                           precompile_base64,      precompile_json_parse,
                                           precompile_batch_verify};
  if (!is_precompile(address)) throw std::out_of_range("not a precompiled contract address");
  return kFns[address[19] - 1];
}

std::vector<std::pair<std::string, utils::Bytes>> list_precompiles() {
  return {{"SHA512", PRECOMPILE_SHA512},         {"BLAKE2B", PRECOMPILE_BLAKE2B},
          {"ECVERIFY", PRECOMPILE_ECVERIFY},     {"AI_QUERY", PRECOMPILE_AI_QUERY},
          {"BASE64", PRECOMPILE_BASE64},         {"JSON_PARSE", PRECOMPILE_JSON_PARSE},
          {"BATCH_VERIFY", PRECOMPILE_BATCH_VERIFY}};
}

// Gives the gas without doing the work. No value means the address is not a precompile or a batch
// count cannot be priced. Other inputs are priced even if the function would refuse them.
std::optional<std::int64_t> precompile_gas(utils::ByteView address, utils::ByteView input) {
  if (!is_precompile(address)) return std::nullopt;
  std::size_t n = input.size();
  switch (address[19]) {
    case 1:
      return 60 + 12 * words(n);
    case 2:
      return 40 + 8 * words(n);
    case 3:
      return 3000;
    case 4:
      // Short input is priced at the base 5000 here, without letting the subtraction wrap,
      // although precompile_ai_query throws on it.
      return 5000 + 10 * words(n > 32 ? n - 32 : 0);
    case 5:
      return 30 + 5 * words(n > 1 ? n - 1 : 0);
    case 6:
      return 100 + 10 * words(n);
    case 7: {
      // The same bounds as in precompile_batch_verify, answered with no value where that function
      // throws. A count of 3 costs 6000.
      if (n < 32) return std::nullopt;
      Word c = read_word(input, 0);
      if (c.is_zero()) return 100;
      if (!c.fits64() || c.w[0] > 256) return std::nullopt;
      return 2000 * static_cast<std::int64_t>(c.w[0]);
    }
  }
  return std::nullopt;
}

}  // namespace tessaron::vm
