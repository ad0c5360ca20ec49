#pragma once

#include <string>

#include "core/account.h"
#include "core/transaction.h"
#include "utils/json.h"

namespace tessaron::storage {

// JSON text of a record's object form as the database columns hold it: keys
// in the object form's own order, separators ", " and ": ", every character
// outside printable ASCII escaped, numbers written as in the canonical bytes.
std::string row_json(const utils::json::Value& v);

// row_json(x.to_dict()) to the byte, written without building the object
// form: a block's commit writes thousands of these.
std::string row_json(const core::Account& a);
std::string row_json(const core::Transaction& tx);

}  // namespace tessaron::storage
