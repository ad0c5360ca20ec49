#pragma once

// The one reader of object forms that arrive from outside (peers, RPC, the
// database, configuration files). It checks each member's kind and range;
// a refusal goes to the caller's Style, which words it and picks the
// exception, so every family of records keeps its own texts. A reader never
// crashes on a value of the wrong kind and throws nothing its Style does not.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::utils::record {

enum class Fault {
  kNotObject,  // the record itself is not an object
  kMissing,    // a required member is absent
  kKind,       // a member of another kind than asked
  kRange,      // a number outside the asked range, or an integer beyond a double
  kHex,        // text that is not hex of the asked form
};

struct Refusal {
  Fault fault;
  std::string_view record;  // the record's name (a key prefix for configuration)
  std::string_view key;     // the member; empty for kNotObject
  // The kind asked for: Double stands for any number, Bytes for hex text.
  json::Kind wanted;
  // What was found: the member (for a list, the offending item), the record
  // for kNotObject, null when missing.
  const json::Value* value;
  std::string_view expected;    // the caller's words for what it wants, if given
  std::string_view hex_digits;  // kHex: the digits examined, prefix removed
};

// How one family of records words its refusals.
class Style {
 public:
  // Throws; never returns.
  [[noreturn]] virtual void refuse(const Refusal& r) const = 0;

 protected:
  ~Style() = default;
};

class Reader {
 public:
  // Refuses (kNotObject) anything but an object. The name and the style
  // must outlive the reader.
  Reader(const json::Value& record, std::string_view name, const Style& style);
  // The members of an object, or none at all when `members` is null (an
  // absent section reads as defaults).
  Reader(const json::Object* members, std::string_view name, const Style& style);

  // The same reader, quoting `words` (e.g. "an integer from 0 to 65535") in
  // its refusals. The words must outlive the copy.
  Reader expecting(std::string_view words) const;

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const json::Value* find(std::string_view key) const;
  // Refuses an absent member.
  const json::Value& require(std::string_view key) const;

  // Integer kind only (a double is refused), within [lo, hi].
  std::int64_t int64(std::string_view key) const;
  std::int64_t int64_or(std::string_view key, std::int64_t fallback,
                        std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
                        std::int64_t hi = std::numeric_limits<std::int64_t>::max()) const;
  // Integer kind only, any size, negative allowed.
  BigInt bigint(std::string_view key) const;
  BigInt bigint_or(std::string_view key, const BigInt& fallback) const;
  // Integer or double; an integer is taken as the nearest double and one
  // beyond the double range is refused (kRange). NaN and infinities pass.
  double number(std::string_view key) const;
  double number_or(std::string_view key, double fallback) const;
  // The same within [lo, hi]; NaN is refused.
  double number_in_or(std::string_view key, double fallback, double lo, double hi) const;
  bool boolean_or(std::string_view key, bool fallback) const;
  const std::string& text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  // A list whose every item is text.
  std::vector<std::string> text_list_or(std::string_view key,
                                        std::vector<std::string> fallback) const;
  // Hex text in the given form; a value of the Bytes kind (built in code) is
  // taken as is.
  Bytes hex(std::string_view key, HexForm form = {}) const;
  Bytes hex_or(std::string_view key, const Bytes& fallback, HexForm form = {}) const;
  Bytes hex_or_empty(std::string_view key, HexForm form = {}) const;
  // A list whose every item is hex text in the given form.
  std::vector<Bytes> hex_list_or(std::string_view key, std::vector<Bytes> fallback,
                                 HexForm form = {}) const;

  // Refuses in this record's style, for checks of the caller's own.
  [[noreturn]] void refuse(Fault fault, std::string_view key, json::Kind wanted,
                           const json::Value* value, std::string_view hex_digits = {}) const;

  std::string_view name() const { return name_; }

 private:
  std::int64_t to_int64(std::string_view key, const json::Value& v, std::int64_t lo,
                        std::int64_t hi) const;
  double to_number(std::string_view key, const json::Value& v) const;
  Bytes to_hex(std::string_view key, const json::Value& v, HexForm form) const;

  const json::Object* obj_;
  std::string_view name_;
  const Style* style_;
  std::string_view expected_;
};

}  // namespace tessaron::utils::record
