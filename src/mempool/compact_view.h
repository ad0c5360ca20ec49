#pragma once

// The mempool as compact blocks ask it: by hash text, over the pool's raw
// 64-byte keys. Text that is not 128 hex digits is never held.

#include <optional>
#include <string_view>

#include "chain/compact_block.h"
#include "mempool/mempool.h"
#include "utils/json.h"

namespace tessaron::mempool {

class MempoolCompactView final : public chain::MempoolView {
 public:
  // The pool must outlive the view.
  explicit MempoolCompactView(const Mempool& pool) : pool_(pool) {}

  bool has_transaction(std::string_view tx_hash) const override;
  std::optional<utils::json::Value> get_transaction(std::string_view tx_hash) const override;

 private:
  const core::Transaction* find(std::string_view tx_hash) const;

  const Mempool& pool_;
};

}  // namespace tessaron::mempool
