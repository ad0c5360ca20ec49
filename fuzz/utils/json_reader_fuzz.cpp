// Any input must either parse or be refused with ParseError; what parses must
// write canonical bytes that read back to the same canonical bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace json = tessaron::utils::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  try {
    v = json::from_json(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  const std::string canonical = json::to_json(v);
  const json::Value again = json::from_json(canonical);
  check(json::to_json(again) == canonical);
  // The other layouts carry the same value.
  check(json::to_json(json::from_json(json::to_json_compact(v))) == canonical);
  check(json::to_json(json::from_json(json::to_json_pretty(v))) == canonical);
  for (char c : canonical) check(static_cast<unsigned char>(c) < 0x80);
  return 0;
}
