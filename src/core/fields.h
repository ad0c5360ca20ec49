#pragma once

// Readers for object forms arriving from outside (peers, RPC, the database).
// Every refusal is a std::invalid_argument naming the record and the member;
// none of them crashes on a value of the wrong kind.

#include <cstdint>
#include <string_view>

#include "core/timestamp.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core::fields {

class Reader {
 public:
  // Refuses anything but a JSON object.
  Reader(const utils::json::Value& v, std::string_view record);

  bool has(std::string_view key) const;
  // Refuses an absent member.
  const utils::json::Value& require(std::string_view key) const;
  const utils::json::Value* find(std::string_view key) const;

  // Integer kind only (a double is refused), within int64.
  std::int64_t int64(std::string_view key) const;
  std::int64_t int64_or(std::string_view key, std::int64_t fallback) const;
  // Integer kind only, any size, negative allowed.
  utils::BigInt bigint(std::string_view key) const;
  utils::BigInt bigint_or(std::string_view key, const utils::BigInt& fallback) const;
  // Integer or double; an integer is taken as the nearest double.
  double number_or(std::string_view key, double fallback) const;
  bool boolean_or(std::string_view key, bool fallback) const;
  // Hex text without prefix, digits of either case.
  utils::Bytes hex(std::string_view key) const;
  utils::Bytes hex_or_empty(std::string_view key) const;
  utils::Bytes hex_or(std::string_view key, const utils::Bytes& fallback) const;
  // Integer or double, kind kept.
  Timestamp timestamp_or(std::string_view key, Timestamp fallback) const;

  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

 private:
  std::int64_t to_int64(std::string_view key, const utils::json::Value& v) const;
  utils::Bytes to_hex_bytes(std::string_view key, const utils::json::Value& v) const;

  const utils::json::Object* obj_;
  std::string_view record_;
};

}  // namespace tessaron::core::fields
