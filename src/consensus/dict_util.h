#pragma once

// Helpers shared by the dictionary forms of the consensus records.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::consensus::detail {

// The member or std::out_of_range naming it.
inline const utils::json::Value& require_member(const utils::json::Value& obj,
                                                std::string_view key) {
  const utils::json::Value* v = obj.as_object().find(key);
  if (v == nullptr) throw std::out_of_range("missing member: " + std::string(key));
  return *v;
}

inline const utils::json::Value* find_member(const utils::json::Value& obj, std::string_view key) {
  return obj.as_object().find(key);
}

// Hex text with an optional "0x"; throws std::invalid_argument when malformed.
inline utils::Bytes bytes_from_hex_text(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  utils::Bytes out;
  if (!utils::try_from_hex(text, out)) {
    throw std::invalid_argument("invalid hex: " + std::string(text.substr(0, 80)));
  }
  return out;
}

inline utils::Bytes hex_member(const utils::json::Value& v) {
  return bytes_from_hex_text(v.as_string());
}

inline std::string hex0x(utils::ByteView b) { return "0x" + utils::to_hex(b); }

// Decimal key text of a map keyed by integers, e.g. "12"; throws
// std::invalid_argument for anything else.
std::int64_t parse_int_key(std::string_view text);

// Python-style shortest repr of a double ("1.5", "2.0", "1e-05", "inf", "nan").
std::string double_repr(double x);

}  // namespace tessaron::consensus::detail
