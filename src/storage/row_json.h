#pragma once

#include <string>

#include "utils/json.h"

namespace tessaron::storage {

// JSON text of a record's object form as the database columns hold it: keys
// in the object form's own order, separators ", " and ": ", every character
// outside printable ASCII escaped, numbers written as in the canonical bytes.
std::string row_json(const utils::json::Value& v);

}  // namespace tessaron::storage
