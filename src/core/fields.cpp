#include "core/fields.h"

#include <stdexcept>
#include <string>

namespace tessaron::core::fields {

namespace json = utils::json;
namespace record = utils::record;

namespace {

[[noreturn]] void fail_member(std::string_view record, std::string_view key,
                              std::string_view what) {
  throw std::invalid_argument(std::string(record) + ": field \"" + std::string(key) + "\" " +
                              std::string(what));
}

const char* kind_words(json::Kind wanted) {
  switch (wanted) {
    case json::Kind::Int:
      return "must be an integer";
    case json::Kind::Double:
      return "must be a number";
    case json::Kind::Bool:
      return "must be a boolean";
    case json::Kind::Bytes:
      return "must be hex text";
    case json::Kind::String:
      return "must be text";
    case json::Kind::Array:
      return "must be a list";
    default:
      return "must be an object";
  }
}

class CoreStyle final : public record::Style {
 public:
  [[noreturn]] void refuse(const record::Refusal& r) const override {
    switch (r.fault) {
      case record::Fault::kNotObject:
        throw std::invalid_argument(std::string(r.record) + ": expected a JSON object");
      case record::Fault::kMissing:
        fail_member(r.record, r.key, "is missing");
      case record::Fault::kKind:
        fail_member(r.record, r.key, kind_words(r.wanted));
      case record::Fault::kRange:
        fail_member(r.record, r.key, "is out of range");
      case record::Fault::kHex:
        fail_member(r.record, r.key, "is not valid hex");
    }
    fail_member(r.record, r.key, "is not valid");
  }
};

constexpr CoreStyle kStyle;

}  // namespace

Reader::Reader(const json::Value& v, std::string_view record)
    : utils::record::Reader(v, record, kStyle) {}

void Reader::fail(std::string_view key, std::string_view what) const {
  fail_member(name(), key, what);
}

Timestamp Reader::timestamp_or(std::string_view key, Timestamp fallback) const {
  const json::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (v->is_int()) return Timestamp::from_integer(int64(key));
  if (v->is_double()) return Timestamp(v->as_double());
  fail(key, "must be a number");
}

}  // namespace tessaron::core::fields
