#pragma once

// Helpers shared by the dictionary forms of the consensus records.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/record.h"

namespace tessaron::consensus::detail {

// The shared record reader in the consensus records' words: a missing
// member is std::out_of_range "missing member: <key>", a record or member of
// the wrong kind a utils::json::TypeError as the value model words it.
const utils::record::Style& record_style();

inline utils::record::Reader reader(const utils::json::Value& obj) {
  return utils::record::Reader(obj, "", record_style());
}

inline const utils::json::Value& require_member(const utils::json::Value& obj,
                                                std::string_view key) {
  return reader(obj).require(key);
}

inline const utils::json::Value* find_member(const utils::json::Value& obj, std::string_view key) {
  return reader(obj).find(key);
}

// Hex text with an optional "0x" or "0X"; throws std::invalid_argument
// "invalid hex: <digits>" when malformed.
utils::Bytes bytes_from_hex_text(std::string_view text);

inline utils::Bytes hex_member(const utils::json::Value& v) {
  return bytes_from_hex_text(v.as_string());
}

inline std::string hex0x(utils::ByteView b) { return "0x" + utils::to_hex(b); }

// Hex text of exactly 20 bytes; throws std::invalid_argument "invalid hex:
// ..." or "address is not 20 bytes: <hex>" otherwise.
crypto::Address address_member(const utils::json::Value& v);

// Decimal key text of a map keyed by integers, e.g. "12"; throws
// std::invalid_argument for anything else.
std::int64_t parse_int_key(std::string_view text);

// Python-style shortest repr of a double ("1.5", "2.0", "1e-05", "inf", "nan").
std::string double_repr(double x);

}  // namespace tessaron::consensus::detail
