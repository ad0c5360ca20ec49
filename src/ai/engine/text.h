#pragma once
// Text forms shared by the engine's messages: shortest round-trip numbers and shape text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaron::ai::engine {

using Shape = std::vector<std::size_t>;

// Shortest text that reads back to the same double, always with a point or an exponent:
// 0.5, -1.0, 1e-05, 1e+16, inf, nan.
std::string number_text(double v);
inline std::string number_text(std::int64_t v) { return std::to_string(v); }
inline std::string number_text(int v) { return std::to_string(v); }
inline std::string number_text(std::size_t v) { return std::to_string(v); }

// "(2, 3)", "(4,)", "()".
std::string shape_text(const Shape& shape);

// "True" / "False".
inline const char* bool_text(bool b) { return b ? "True" : "False"; }

// Decimal with a comma every three digits: 1,234.
std::string grouped(std::uint64_t n);

}  // namespace tessaron::ai::engine
