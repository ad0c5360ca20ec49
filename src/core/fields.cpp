/*
 * Gives the shared record reader this module's wording: one ArgumentStyle serves both the base
 * class and fail().
 */
#include "core/fields.h"

#include <stdexcept>
#include <string>

#include "utils/record_words.h"

namespace tessaron::core::fields {

namespace json = utils::json;
namespace record = utils::record;

namespace {

constexpr record::ArgumentStyle kStyle("field");

}  // namespace

Reader::Reader(const json::Value& v, std::string_view record)
    : utils::record::Reader(v, record, kStyle) {}

void Reader::fail(std::string_view key, std::string_view what) const {
  kStyle.fail(name(), key, what);
}

Timestamp Reader::timestamp_or(std::string_view key, Timestamp fallback) const {
  const json::Value* v = find(key);
  // The fallback covers only a member find() does not return; a present one of another kind is
  // refused below, not replaced.
  if (v == nullptr) return fallback;
  if (v->is_int()) return Timestamp::from_integer(int64(key));
  if (v->is_double()) return Timestamp(v->as_double());
  fail(key, "must be a number");
}

}  // namespace tessaron::core::fields
