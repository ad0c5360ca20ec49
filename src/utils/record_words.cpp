/*
 * Turns a record refusal into a std::invalid_argument that tells which record and member were
 * refused and why. refuse chooses the complaint by fault, asking kind_words when the kind is
 * wrong, and passes it to fail, which builds the text and throws.
 */
#include "utils/record_words.h"

#include <stdexcept>
#include <string>

namespace tessaron::utils::record {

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

void ArgumentStyle::fail(std::string_view record, std::string_view key,
                         std::string_view what) const {
  throw std::invalid_argument(std::string(record) + ": " + std::string(noun_) + " \"" +
                              std::string(key) + "\" " + std::string(what));
}

// No case needs a break, since fail never returns. A kRange refusal of "fee" in record "tx" with
// the noun "field" reads: tx: field "fee" is out of range.
void ArgumentStyle::refuse(const Refusal& r) const {
  switch (r.fault) {
    case Fault::kNotObject:
      throw std::invalid_argument(std::string(r.record) + ": expected a JSON object");
    case Fault::kMissing:
      fail(r.record, r.key, "is missing");
    case Fault::kKind:
      fail(r.record, r.key, kind_words(r.wanted));
    case Fault::kRange:
      fail(r.record, r.key, "is out of range");
    case Fault::kHex:
      fail(r.record, r.key, "is not valid hex");
  }
  // Catches a fault value outside the cases; falling off the end of a [[noreturn]] function would
  // be undefined.
  fail(r.record, r.key, "is not valid");
}

}  // namespace tessaron::utils::record
