#pragma once

#include <bit>
#include <cstdint>

#include "utils/json.h"

namespace tessaron::core {

// Seconds since the Unix epoch that remember whether they were read as an
// integer: the canonical bytes write 1750000000 and 1750000000.0 differently,
// so a record rebuilt from its object form must hash as it was written.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr Timestamp(double seconds) : seconds_(seconds) {}  // NOLINT: implicit on purpose

  static constexpr Timestamp from_integer(std::int64_t seconds) {
    Timestamp t(static_cast<double>(seconds));
    t.integer_ = seconds;
    t.is_integer_ = true;
    return t;
  }

  constexpr double seconds() const { return seconds_; }
  constexpr operator double() const { return seconds_; }  // NOLINT
  constexpr bool is_integer() const { return is_integer_; }
  // Only meaningful when is_integer().
  constexpr std::int64_t integer() const { return integer_; }
  constexpr bool is_zero() const { return is_integer_ ? integer_ == 0 : seconds_ == 0.0; }
  // Same kind and same value (bitwise for doubles, so NaN equals NaN).
  bool same_as(const Timestamp& o) const {
    if (is_integer_ != o.is_integer_) return false;
    if (is_integer_) return integer_ == o.integer_;
    return std::bit_cast<std::uint64_t>(seconds_) == std::bit_cast<std::uint64_t>(o.seconds_);
  }

  utils::json::Value to_json() const {
    return is_integer_ ? utils::json::Value(static_cast<long long>(integer_))
                       : utils::json::Value(seconds_);
  }
  // The same number written straight into a canonical writer (a
  // utils::JsonCursor), as to_json's value would be.
  template <typename Cursor>
  void write_to(Cursor& w) const {
    if (is_integer_) {
      w.integer(integer_);
    } else {
      w.number(seconds_);
    }
  }

 private:
  double seconds_ = 0.0;
  std::int64_t integer_ = 0;
  bool is_integer_ = false;
};

}  // namespace tessaron::core
