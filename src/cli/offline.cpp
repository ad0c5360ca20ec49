#include "cli/offline.h"

#include <algorithm>

#include "utils/json.h"
#include "utils/logging.h"

namespace tessaron::cli {

OfflineChain::OfflineChain(const std::filesystem::path& db_file)
    : db_(db_file.string(), utils::system_clock(), storage::Database::Access::kReadOnly),
      chain_db_(db_),
      state_db_(db_) {
  // The snapshot starts with the first read and holds until the end.
  db_.begin();
  height_ = db_.get_chain_height();
  has_sender_address_ = !db_.execute(
                                "SELECT 1 FROM pragma_table_info('transactions') "
                                "WHERE name = 'sender_address'")
                             .empty();
}

OfflineChain::~OfflineChain() {
  try {
    db_.rollback();
    db_.close();
  } catch (const std::exception& e) {
    utils::get_logger("tessaron.cli.offline").debug(e.what());
  }
}

std::optional<core::Block> OfflineChain::block(std::int64_t height) {
  if (height < 0 || height > height_) return std::nullopt;
  return chain_db_.get_block_by_height(height);
}

std::optional<core::Account> OfflineChain::account(utils::ByteView address) {
  return state_db_.get_account(address);
}

std::vector<OfflineChain::Placed> OfflineChain::transactions_touching(utils::ByteView address,
                                                                      std::int64_t from,
                                                                      std::int64_t to,
                                                                      std::int64_t newest) {
  std::vector<Placed> out;
  if (newest <= 0) return out;
  const std::string hex = utils::to_hex(address);
  if (!has_sender_address_) {
    // A file from before the sender's address had a column: every block,
    // every match (more than the newest).
    for (std::int64_t h = from; h <= to; ++h) {
      std::optional<core::Block> b = block(h);
      if (!b) continue;
      for (core::Transaction& tx : b->transactions) {
        const bool touches =
            utils::to_hex(tx.recipient()) == hex ||
            (!tx.sender().empty() && utils::to_hex(tx.sender_address().view()) == hex);
        if (touches) out.push_back(Placed{std::move(tx), h});
      }
    }
    return out;
  }
  // Each side by its own index; a transaction to oneself comes once. Only
  // rows of the block stored at their height count.
  storage::Rows rows = db_.execute(
      "SELECT t.tx_json AS tx_json, t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.hash = t.block_hash AND b.height = t.block_height "
      "WHERE t.recipient = ? AND t.block_height BETWEEN ? AND ? "
      "UNION "
      "SELECT t.tx_json AS tx_json, t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.hash = t.block_hash AND b.height = t.block_height "
      "WHERE t.sender_address = ? AND t.block_height BETWEEN ? AND ? "
      "ORDER BY h DESC, i ASC LIMIT ?",
      {hex, from, to, hex, from, to, newest});
  out.reserve(rows.size());
  for (const storage::Row& r : rows) {
    out.push_back(Placed{core::Transaction::from_dict(utils::json::from_json(r.text("tx_json"))),
                         r.integer("h")});
  }
  // Newest height first came back; answer oldest first, block order kept.
  std::stable_sort(out.begin(), out.end(),
                   [](const Placed& x, const Placed& y) { return x.height < y.height; });
  return out;
}

}  // namespace tessaron::cli
