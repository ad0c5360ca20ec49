#pragma once

// A byte string of one fixed length as a value: no heap, ordering and hashing
// by content, hex in and out. Tag makes types of equal length distinct (a
// hash is no signature).

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/bytes.h"

namespace tessaron::utils {

template <std::size_t N, typename Tag>
class FixedBytes {
 public:
  static constexpr std::size_t kSize = N;
  using Array = std::array<std::uint8_t, N>;

  // All zero.
  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const Array& bytes) : bytes_(bytes) {}

  // Exactly N bytes, else nullopt.
  static std::optional<FixedBytes> from_bytes(ByteView b) {
    if (b.size() != N) return std::nullopt;
    FixedBytes out;
    std::memcpy(out.bytes_.data(), b.data(), N);
    return out;
  }
  // Exactly 2N hex digits of either case after the prefix `prefix` allows
  // (by default one optional lower-case "0x"); the rules of parse_hex,
  // without building a byte string.
  static std::optional<FixedBytes> from_hex(std::string_view text,
                                            HexPrefix prefix = HexPrefix::kOptional) {
    const std::string_view digits = hex_digits(text, prefix);
    if (digits.size() != 2 * N) return std::nullopt;
    FixedBytes out;
    if (!decode_hex_pairs(digits, out.bytes_.data())) return std::nullopt;
    return out;
  }

  // Lower-case hex, no prefix.
  std::string to_hex() const { return utils::to_hex(view()); }
  Bytes to_bytes() const { return Bytes(bytes_.begin(), bytes_.end()); }

  constexpr const std::uint8_t* data() const { return bytes_.data(); }
  constexpr std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  constexpr const Array& array() const { return bytes_; }
  constexpr auto begin() const { return bytes_.begin(); }
  constexpr auto end() const { return bytes_.end(); }
  constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  constexpr std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  constexpr ByteView view() const { return ByteView(bytes_.data(), N); }
  constexpr operator ByteView() const { return view(); }  // NOLINT: implicit by design

  constexpr bool is_zero() const {
    for (std::uint8_t b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }

  friend constexpr bool operator==(const FixedBytes& a, const FixedBytes& b) {
    if (std::is_constant_evaluated()) return a.bytes_ == b.bytes_;
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }
  friend constexpr std::strong_ordering operator<=>(const FixedBytes& a, const FixedBytes& b) {
    if (std::is_constant_evaluated()) return a.bytes_ <=> b.bytes_;
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), N) <=> 0;
  }
  // Against bytes of any length (a value read from outside, a key of a
  // byte-keyed map): equal only with the same N bytes.
  friend bool operator==(const FixedBytes& a, ByteView b) {
    return b.size() == N && std::memcmp(a.bytes_.data(), b.data(), N) == 0;
  }

  friend std::ostream& operator<<(std::ostream& os, const FixedBytes& v) {
    return os << v.to_hex();
  }

 private:
  Array bytes_{};
};

// For hash maps: the first and last 8 bytes, mixed, so values that differ
// only at one end (system addresses, counters in tests) spread too. Cheap and
// unkeyed: fine for digests and values derived from them; a hash map fed with
// keys an outsider chooses freely needs a keyed hash instead.
template <std::size_t N, typename Tag>
struct FixedBytesHash {
  static_assert(N >= 8);
  std::size_t operator()(const FixedBytes<N, Tag>& v) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, v.data(), 8);
    std::memcpy(&b, v.data() + N - 8, 8);
    std::uint64_t h = (a ^ std::rotl(b, 29)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

}  // namespace tessaron::utils

template <std::size_t N, typename Tag>
struct std::hash<tessaron::utils::FixedBytes<N, Tag>> : tessaron::utils::FixedBytesHash<N, Tag> {};
