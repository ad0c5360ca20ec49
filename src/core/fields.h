#pragma once

// Readers for object forms arriving from outside (peers, RPC, the database):
// the shared record reader in this module's words. Every refusal is a
// std::invalid_argument naming the record and the member; none of them
// crashes on a value of the wrong kind.

#include <string_view>

#include "core/timestamp.h"
#include "utils/record.h"

namespace tessaron::core::fields {

// Hex of object forms carries no prefix; digits of either case.
class Reader : public utils::record::Reader {
 public:
  // Refuses anything but a JSON object. The record name must outlive the reader.
  Reader(const utils::json::Value& v, std::string_view record);

  // Integer or double, kind kept.
  Timestamp timestamp_or(std::string_view key, Timestamp fallback) const;

  // "<record>: field \"<key>\" <what>".
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;
};

}  // namespace tessaron::core::fields
