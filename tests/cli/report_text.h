// The report layout the tool prints: a titled block between rules of '='
// and "key value" lines with the key padded to 26 columns.
#pragma once

#include <string>

namespace tessaron::cli::testing {

inline const std::string kEq(60, '=');
inline const std::string kDash(60, '-');

inline std::string head(const std::string& title) {
  return kEq + "\n  " + title + "\n" + kEq + "\n";
}

inline std::string kv_line(const std::string& key, const std::string& value) {
  std::string k = key;
  if (k.size() < 26) k += std::string(26 - k.size(), ' ');
  return "  " + k + " " + value + "\n";
}

}  // namespace tessaron::cli::testing
