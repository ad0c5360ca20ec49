#include "consensus/dict_util.h"

#include <charconv>

#include "utils/numeric.h"

namespace tessaron::consensus::detail {

std::int64_t parse_int_key(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last) {
    throw std::invalid_argument("invalid integer key: " + std::string(text.substr(0, 40)));
  }
  return value;
}

std::string double_repr(double x) { return utils::double_text(x); }

}  // namespace tessaron::consensus::detail
