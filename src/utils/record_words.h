#pragma once

// Plain wording of record refusals, thrown as std::invalid_argument:
// "<record>: <noun> \"<key>\" <what>". Families whose texts are this shape
// share it instead of keeping their own copy.

#include <string_view>

#include "utils/json.h"
#include "utils/record.h"

namespace tessaron::utils::record {

// "must be an integer", "must be hex text", ... for a refusal of kind.
const char* kind_words(json::Kind wanted);

class ArgumentStyle final : public Style {
 public:
  // `noun` names a member in the texts ("field", "key"); it must outlive the style.
  explicit constexpr ArgumentStyle(std::string_view noun) : noun_(noun) {}

  [[noreturn]] void refuse(const Refusal& r) const override;
  // The same shape for a caller's own check of a member.
  [[noreturn]] void fail(std::string_view record, std::string_view key,
                         std::string_view what) const;

 private:
  std::string_view noun_;
};

}  // namespace tessaron::utils::record
