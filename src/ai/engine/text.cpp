/*
 * Formats numbers, shapes and digit-grouped counts as text.
 */
#include "ai/engine/text.h"

#include "utils/numeric.h"

namespace tessaron::ai::engine {

std::string number_text(double v) { return utils::double_text(v); }

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // The trailing comma tells a one-axis shape from a number in parentheses.
  if (shape.size() == 1) s += ",";
  s += ")";
  return s;
}

std::string grouped(std::uint64_t n) {
  std::string d = std::to_string(n);
  std::string out;
  int count = 0;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    // Digits arrive last first: 1234 builds "432,1", which is reversed on return. Testing count
    // avoids a leading separator.
    if (count && count % 3 == 0) out += ',';
    out += *it;
    ++count;
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace tessaron::ai::engine
