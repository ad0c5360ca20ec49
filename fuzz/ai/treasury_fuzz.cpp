// Treasury-spend parameters from outside (a proposal's map): the reader may refuse anything,
// never crash or throw, and what it accepts must lie in range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "ai/model_governance.h"
#include "utils/json.h"

namespace json = tessaron::utils::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value v;
  try {
    v = json::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // not JSON: the reader never sees it
  }
  if (!v.is_object()) return 0;
  const auto spend = tessaron::ai::read_treasury_spend(v.as_object());
  if (spend &&
      (spend->amount <= 0 || spend->amount > tessaron::ai::ModelGovernance::MAX_TREASURY_SPEND)) {
    std::abort();
  }
  return 0;
}
