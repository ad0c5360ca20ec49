/*
 * Reads typed members out of a JSON object and refuses those that do not fit. A getter looks its
 * member up with find or require, then checks and converts it, through to_int64, to_number or
 * to_hex where several getters share the rule. Failures all end in refuse, which hands the details
 * to the Style to throw. The getters with a fallback use it only for an absent member; a present
 * one of the wrong kind is still refused. The reader borrows the object, so the JSON must outlive
 * it.
 */
#include "utils/record.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace tessaron::utils::record {

using json::Kind;

// The name and style are set before the body runs because refuse needs them there.
Reader::Reader(const json::Value& record, std::string_view name, const Style& style)
    : obj_(nullptr), name_(name), style_(&style) {
  if (!record.is_object()) refuse(Fault::kNotObject, {}, Kind::Object, &record);
  obj_ = &record.as_object();
}

Reader::Reader(const json::Object* members, std::string_view name, const Style& style)
    : obj_(members), name_(name), style_(&style) {}

Reader Reader::expecting(std::string_view words) const {
  // The copy reads the same members, and the original keeps its own wording.
  Reader r = *this;
  r.expected_ = words;
  return r;
}

void Reader::refuse(Fault fault, std::string_view key, Kind wanted, const json::Value* value,
                    std::string_view hex_digits) const {
  // The Refusal is a temporary made of views and pointers, so text that an exception is to keep
  // has to be copied by the style.
  style_->refuse(Refusal{fault, name_, key, wanted, value, expected_, hex_digits});
  std::terminate();  // a style that returns breaks its contract
}

const json::Value* Reader::find(std::string_view key) const {
  // A null object behaves like an empty one: fallbacks apply, and require reports the member as
  // missing.
  return obj_ == nullptr ? nullptr : obj_->find(key);
}

const json::Value& Reader::require(std::string_view key) const {
  const json::Value* v = find(key);
  // The lookup does not know which kind the getter wants, so it passes Null.
  if (v == nullptr) refuse(Fault::kMissing, key, Kind::Null, nullptr);
  return *v;
}

std::int64_t Reader::to_int64(std::string_view key, const json::Value& v, std::int64_t lo,
                              std::int64_t hi) const {
  if (!v.is_int()) refuse(Fault::kKind, key, Kind::Int, &v);
  // An integer too big for int64 is a range fault, not a kind fault, and must be caught before
  // small_int is read.
  if (!v.is_small_int()) refuse(Fault::kRange, key, Kind::Int, &v);
  const std::int64_t n = v.small_int();
  if (n < lo || n > hi) refuse(Fault::kRange, key, Kind::Int, &v);
  return n;
}

std::int64_t Reader::int64(std::string_view key) const {
  return to_int64(key, require(key), std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max());
}

std::int64_t Reader::int64_or(std::string_view key, std::int64_t fallback, std::int64_t lo,
                              std::int64_t hi) const {
  const json::Value* v = find(key);
  // The fallback is returned without a check against lo and hi, so a caller can use a value
  // outside the range to mean absent.
  return v == nullptr ? fallback : to_int64(key, *v, lo, hi);
}

BigInt Reader::bigint(std::string_view key) const {
  const json::Value& v = require(key);
  if (!v.is_int()) refuse(Fault::kKind, key, Kind::Int, &v);
  return v.as_bigint();
}

BigInt Reader::bigint_or(std::string_view key, const BigInt& fallback) const {
  return has(key) ? bigint(key) : fallback;
}

double Reader::to_number(std::string_view key, const json::Value& v) const {
  if (v.is_double()) return v.as_double();
  if (!v.is_int()) refuse(Fault::kKind, key, Kind::Double, &v);
  // The JSON layer's own exception is turned into a refusal here, so callers meet only what their
  // style throws.
  try {
    return v.as_number();
  } catch (const json::TypeError&) {  // beyond the largest double
    refuse(Fault::kRange, key, Kind::Double, &v);
  }
}

double Reader::number(std::string_view key) const { return to_number(key, require(key)); }

double Reader::number_or(std::string_view key, double fallback) const {
  const json::Value* v = find(key);
  return v == nullptr ? fallback : to_number(key, *v);
}

double Reader::number_in_or(std::string_view key, double fallback, double lo, double hi) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  const double d = to_number(key, *v);
  // Written as a negated test because NaN fails both comparisons; d < lo || d > hi would let it
  // through.
  if (!(d >= lo && d <= hi)) refuse(Fault::kRange, key, Kind::Double, v);
  return d;
}

bool Reader::boolean_or(std::string_view key, bool fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) refuse(Fault::kKind, key, Kind::Bool, v);
  return v->as_bool();
}

// The reference points into the record, so it must not be used after the JSON is gone.
const std::string& Reader::text(std::string_view key) const {
  const json::Value& v = require(key);
  if (!v.is_string()) refuse(Fault::kKind, key, Kind::String, &v);
  return v.as_string();
}

std::string Reader::text_or(std::string_view key, std::string_view fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::string(fallback);
  if (!v->is_string()) refuse(Fault::kKind, key, Kind::String, v);
  return v->as_string();
}

std::vector<std::string> Reader::text_list_or(std::string_view key,
                                              std::vector<std::string> fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_array()) refuse(Fault::kKind, key, Kind::Array, v);
  // A list that is present but empty gives an empty result, not the fallback.
  std::vector<std::string> items;
  items.reserve(v->as_array().size());
  for (const json::Value& item : v->as_array()) {
    // The wanted kind stays Array while the value is the bad item, so a style sees a different
    // value than for a member that is no list.
    if (!item.is_string()) refuse(Fault::kKind, key, Kind::Array, &item);
    items.push_back(item.as_string());
  }
  return items;
}

Bytes Reader::to_hex(std::string_view key, const json::Value& v, HexForm form) const {
  // Bytes return before the form is looked at, so its rules apply to text only.
  if (v.is_bytes()) return v.as_bytes();
  if (!v.is_string()) refuse(Fault::kKind, key, Kind::Bytes, &v);
  Bytes out;
  if (!parse_hex(v.as_string(), out, form)) {
    refuse(Fault::kHex, key, Kind::Bytes, &v, hex_digits(v.as_string(), form.prefix));
  }
  return out;
}

Bytes Reader::hex(std::string_view key, HexForm form) const {
  return to_hex(key, require(key), form);
}

Bytes Reader::hex_or(std::string_view key, const Bytes& fallback, HexForm form) const {
  const json::Value* v = find(key);
  return v == nullptr ? fallback : to_hex(key, *v, form);
}

Bytes Reader::hex_or_empty(std::string_view key, HexForm form) const {
  const json::Value* v = find(key);
  return v == nullptr ? Bytes{} : to_hex(key, *v, form);
}

std::vector<Bytes> Reader::hex_list_or(std::string_view key, std::vector<Bytes> fallback,
                                       HexForm form) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_array()) refuse(Fault::kKind, key, Kind::Array, v);
  std::vector<Bytes> items;
  items.reserve(v->as_array().size());
  // One bad item refuses the whole list. The refusal comes from to_hex, so it names Bytes as the
  // wanted kind, where text_list_or names Array.
  for (const json::Value& item : v->as_array()) items.push_back(to_hex(key, item, form));
  return items;
}

}  // namespace tessaron::utils::record
