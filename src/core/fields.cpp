#include "core/fields.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace tessaron::core::fields {

namespace json = utils::json;

Reader::Reader(const json::Value& v, std::string_view record) : record_(record) {
  if (!v.is_object()) {
    throw std::invalid_argument(std::string(record) + ": expected a JSON object");
  }
  obj_ = &v.as_object();
}

void Reader::fail(std::string_view key, std::string_view what) const {
  throw std::invalid_argument(std::string(record_) + ": field \"" + std::string(key) + "\" " +
                              std::string(what));
}

bool Reader::has(std::string_view key) const { return obj_->find(key) != nullptr; }

const json::Value* Reader::find(std::string_view key) const { return obj_->find(key); }

const json::Value& Reader::require(std::string_view key) const {
  const json::Value* v = obj_->find(key);
  if (v == nullptr) fail(key, "is missing");
  return *v;
}

std::int64_t Reader::to_int64(std::string_view key, const json::Value& v) const {
  if (!v.is_int()) fail(key, "must be an integer");
  static const utils::BigInt kMin = std::numeric_limits<std::int64_t>::min();
  static const utils::BigInt kMax = std::numeric_limits<std::int64_t>::max();
  utils::BigInt b = v.as_bigint();
  if (b < kMin || b > kMax) fail(key, "is out of range");
  return static_cast<std::int64_t>(b);
}

std::int64_t Reader::int64(std::string_view key) const { return to_int64(key, require(key)); }

std::int64_t Reader::int64_or(std::string_view key, std::int64_t fallback) const {
  const json::Value* v = find(key);
  return v == nullptr ? fallback : to_int64(key, *v);
}

utils::BigInt Reader::bigint(std::string_view key) const {
  const json::Value& v = require(key);
  if (!v.is_int()) fail(key, "must be an integer");
  return v.as_bigint();
}

utils::BigInt Reader::bigint_or(std::string_view key, const utils::BigInt& fallback) const {
  return has(key) ? bigint(key) : fallback;
}

double Reader::number_or(std::string_view key, double fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) fail(key, "must be a number");
  return v->as_number();
}

bool Reader::boolean_or(std::string_view key, bool fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) fail(key, "must be a boolean");
  return v->as_bool();
}

utils::Bytes Reader::to_hex_bytes(std::string_view key, const json::Value& v) const {
  if (v.is_bytes()) return v.as_bytes();
  if (!v.is_string()) fail(key, "must be hex text");
  utils::Bytes out;
  if (!utils::try_from_hex(v.as_string(), out)) fail(key, "is not valid hex");
  return out;
}

utils::Bytes Reader::hex(std::string_view key) const { return to_hex_bytes(key, require(key)); }

utils::Bytes Reader::hex_or_empty(std::string_view key) const {
  const json::Value* v = find(key);
  return v == nullptr ? utils::Bytes{} : to_hex_bytes(key, *v);
}

utils::Bytes Reader::hex_or(std::string_view key, const utils::Bytes& fallback) const {
  const json::Value* v = find(key);
  return v == nullptr ? fallback : to_hex_bytes(key, *v);
}

Timestamp Reader::timestamp_or(std::string_view key, Timestamp fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (v->is_int()) return Timestamp::from_integer(to_int64(key, *v));
  if (v->is_double()) return Timestamp(v->as_double());
  fail(key, "must be a number");
}

}  // namespace tessaron::core::fields
