#pragma once

// Members of a fixed size (addresses, hashes, keys) read straight into their
// value type: the rules and refusals of Reader::hex with the type's length,
// without building a byte string on the way.

#include <string_view>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/record.h"

namespace tessaron::utils::record {

// Fixed is a utils::FixedBytes. Hex text of exactly Fixed::size() bytes after
// the prefix the rule allows, or a value of the Bytes kind (built in code) of
// that length; anything else is refused as Reader::hex refuses it.
template <typename Fixed>
Fixed fixed_member(const Reader& r, std::string_view key, HexPrefix prefix = HexPrefix::kNone) {
  const json::Value& v = r.require(key);
  if (v.is_string()) {
    if (auto out = Fixed::from_hex(v.as_string(), prefix)) return *out;
    r.hex(key, {prefix, Fixed::size()});  // refuses with the reader's words
  } else if (v.is_bytes()) {
    if (auto out = Fixed::from_bytes(v.as_bytes())) return *out;
    r.refuse(Fault::kHex, key, json::Kind::Bytes, &v);
  }
  r.refuse(Fault::kKind, key, json::Kind::Bytes, &v);
}

}  // namespace tessaron::utils::record
