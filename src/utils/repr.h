#pragma once

// Values as the node's log texts show them: {'name': 0.95, 'ok': True},
// ['a', 'b']. For people reading logs; nothing hashes or parses these.

#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace tessaron::utils {

// Text in single quotes (double quotes when it holds a ' and no "), with
// backslash escapes for the quote, the backslash and control characters.
std::string repr_str(std::string_view text);
// null as None, booleans as True/False, doubles in shortest form (nan, inf),
// objects in their own order, bytes as b'...' with \x escapes.
std::string repr(const json::Value& v);
std::string repr_list(const std::vector<std::string>& items);

}  // namespace tessaron::utils
