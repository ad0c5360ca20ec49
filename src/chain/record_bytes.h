#pragma once

// The length-prefixed byte layout the chain's own stored records share (block
// undo, registry changes): big-endian 32-bit counts and lengths, each read
// checked against what is left so a damaged row is refused, never overread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "utils/bytes.h"

namespace tessaron::chain::record_bytes {

inline void put_u32(utils::Bytes& out, std::size_t n) {
  if (n > 0xffffffffu) throw std::length_error("stored record field too long");
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// Writes n over the four bytes at `at`, a length put before its field was.
inline void patch_u32(utils::Bytes& out, std::size_t at, std::size_t n) {
  if (n > 0xffffffffu) throw std::length_error("stored record field too long");
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
}

inline void put_field(utils::Bytes& out, utils::ByteView field) {
  put_u32(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

// Every failure throws std::runtime_error with the record's own text.
class Reader {
 public:
  Reader(utils::ByteView b, const char* damaged_text) : b_(b), damaged_(damaged_text) {}
  std::uint8_t byte() {
    need(1);
    return b_[pos_++];
  }
  std::size_t u32() {
    need(4);
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | b_[pos_++];
    return n;
  }
  utils::ByteView take(std::size_t n) {
    need(n);
    utils::ByteView v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  utils::Bytes field() {
    const utils::ByteView v = take(u32());
    return utils::Bytes(v.begin(), v.end());
  }
  std::optional<utils::Bytes> optional_field() {
    if (!flag()) return std::nullopt;
    return field();
  }
  // A field of exactly T's size (a code hash, a contract address, a word).
  template <typename T>
  T fixed() {
    std::optional<T> v = T::from_bytes(field());
    if (!v) fail();
    return *v;
  }
  template <typename T>
  std::optional<T> optional_fixed() {
    if (!flag()) return std::nullopt;
    return fixed<T>();
  }
  // A count of entries of at least `min_entry` bytes each.
  std::size_t count(std::size_t min_entry) {
    const std::size_t n = u32();
    if (n > remaining() / min_entry) fail();
    return n;
  }
  std::size_t remaining() const { return b_.size() - pos_; }
  bool done() const { return pos_ == b_.size(); }
  [[noreturn]] void fail() const { throw std::runtime_error(damaged_); }

 private:
  bool flag() {
    const std::uint8_t f = byte();
    if (f > 1) fail();
    return f == 1;
  }
  void need(std::size_t n) const {
    if (n > remaining()) fail();
  }
  utils::ByteView b_;
  const char* damaged_;
  std::size_t pos_ = 0;
};

}  // namespace tessaron::chain::record_bytes
