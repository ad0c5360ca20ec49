#pragma once

// The reply form of an address's history entry (tessaron_getAddressHistory).

#include "utils/json.h"

namespace tessaron::wallet {
struct TxHistoryEntry;
}  // namespace tessaron::wallet

namespace tessaron::rpc_methods {

// {"tx_hash", "type", "direction", "counterparty", "value", "block_height",
// "status"} in this order.
utils::json::Value history_entry_reply(const wallet::TxHistoryEntry& entry);

}  // namespace tessaron::rpc_methods
