#pragma once

// JSON text of a flat record written member by member through a raw cursor
// into room made ahead (one resize per record), with the canonical writer's
// forms for hex strings, integers, doubles and booleans. Records written hot
// (state leaves, stored rows) skip building their object form; each such
// writer has a test holding it to the object form's text.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::utils {

// Buffer is std::string or Bytes.
template <class Buffer>
class JsonCursor {
 public:
  JsonCursor(Buffer& out, std::size_t room) : out_(out), base_(out.size()) {
    out_.resize(base_ + room);
    w_ = reinterpret_cast<char*>(out_.data()) + base_;
  }
  ~JsonCursor() {
    out_.resize(static_cast<std::size_t>(w_ - reinterpret_cast<char*>(out_.data())));
  }
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // Room for each kind of member, beside the keys and separators.
  static std::size_t hex_room(ByteView b) { return 2 * b.size() + 2; }
  static std::size_t amount_room(const BigInt& v) {
    // At most 20 decimal digits per 64-bit limb, and a sign.
    return 20 * v.backend().size() + 1;
  }
  static constexpr std::size_t kNumberRoom = kMaxDoubleText;
  static constexpr std::size_t kIntegerRoom = 24;

  void text(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }
  void hex(ByteView b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    *w_++ = '"';
    for (std::uint8_t x : b) {
      *w_++ = kDigits[x >> 4];
      *w_++ = kDigits[x & 0x0f];
    }
    *w_++ = '"';
  }
  void integer(std::int64_t v) { w_ = std::to_chars(w_, w_ + kIntegerRoom, v).ptr; }
  void amount(const BigInt& v) {
    if (v >= std::numeric_limits<std::int64_t>::min() &&
        v <= std::numeric_limits<std::int64_t>::max()) {
      integer(v.convert_to<std::int64_t>());
    } else {
      text(to_string(v));
    }
  }
  void number(double d) {
    if (std::isnan(d)) {
      text("NaN");
    } else if (std::isinf(d)) {
      text(d > 0 ? "Infinity" : "-Infinity");
    } else {
      w_ = write_double_text(d, w_);
    }
  }
  void boolean(bool b) { text(b ? "true" : "false"); }

 private:
  Buffer& out_;
  std::size_t base_;
  char* w_;
};

}  // namespace tessaron::utils
