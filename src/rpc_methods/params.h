#pragma once

// The one set of parameter readers every method family uses. Parameters are
// positional; a value that is not an array counts as no parameters when it is
// empty (null, "", {}), and any other makes the first positional read fail.
// Every reader throws std::invalid_argument on input it cannot read; the
// server answers that with -32603 "Internal error".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::rpc_methods {

class Params {
 public:
  // The value must outlive the reader.
  explicit Params(const utils::json::Value& raw) noexcept : raw_(raw) {}

  // The number of positions; throws for a value that cannot be read by
  // position.
  std::size_t size() const;
  bool has(std::size_t i) const { return i < size(); }
  // Absent when the position is missing.
  const utils::json::Value* get(std::size_t i) const;
  // Throws std::out_of_range when the position is missing.
  const utils::json::Value& at(std::size_t i) const;

  // Address or hash bytes of position i ("0x" optional, either case, any
  // length).
  utils::Bytes bytes(std::size_t i) const;
  utils::BigInt integer(std::size_t i) const;
  std::optional<utils::BigInt> integer_or(std::size_t i) const;
  // An integer read as int64; outside that range throws.
  std::int64_t int64(std::size_t i, std::int64_t fallback) const;
  // A text parameter; another kind throws.
  const std::string& text(std::size_t i) const;

 private:
  const utils::json::Value& raw_;
};

// Hex text of an address or hash, "0x" optional, either case, length not
// checked; anything else throws.
utils::Bytes read_hex_bytes(const utils::json::Value& v);
// JSON integers of any size, fractional numbers truncated toward zero, texts
// of a decimal integer (optional sign, digits only); NaN, infinities, "1e3",
// booleans and every other kind throw.
utils::BigInt read_integer(const utils::json::Value& v);
// Hex digits of either case after an optional "0x" ("0X" too), no sign; an
// empty digit string throws.
utils::BigInt read_hex_integer(std::string_view text);

// An Ethereum-style quantity: "0x" and lower-case hex without leading zeros,
// "0x0" for zero, "-0x1" for minus one.
std::string quantity(const utils::BigInt& v);
std::string quantity(std::int64_t v);
// "0x" followed by lower-case hex of the bytes ("0x" for none).
std::string hex_data(utils::ByteView b);

}  // namespace tessaron::rpc_methods
