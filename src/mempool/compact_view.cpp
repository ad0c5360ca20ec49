/*
 * Answers questions by hash text: the text is parsed to raw bytes and looked up in the pool, and
 * both public calls share that path, so malformed text and an unknown hash give the same answer.
 */
#include "mempool/compact_view.h"

#include "crypto/types.h"
#include "utils/bytes.h"

namespace tessaron::mempool {

const core::Transaction* MempoolCompactView::find(std::string_view tx_hash) const {
  utils::Bytes raw;
  if (!utils::parse_hex(tx_hash, raw, {.bytes = crypto::Hash::size()})) return nullptr;
  return pool_.get(raw);
}

bool MempoolCompactView::has_transaction(std::string_view tx_hash) const {
  return find(tx_hash) != nullptr;
}

std::optional<utils::json::Value> MempoolCompactView::get_transaction(
    std::string_view tx_hash) const {
  const core::Transaction* tx = find(tx_hash);
  if (tx == nullptr) return std::nullopt;
  return tx->to_dict();
}

}  // namespace tessaron::mempool
