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
  // Both sides by their (address, height, index) indexes, newest first and
  // only as far as needed: the lowest height among the newest rows, then
  // every row from that height up (a transaction to oneself comes once).
  storage::Rows bound = db_.execute(
      "SELECT MIN(h) AS lo FROM ("
      "SELECT block_height AS h, tx_index AS i FROM transactions "
      "WHERE recipient = ? AND block_height BETWEEN ? AND ? "
      "UNION "
      "SELECT block_height AS h, tx_index AS i FROM transactions "
      "WHERE sender_address = ? AND block_height BETWEEN ? AND ? "
      "ORDER BY h DESC, i DESC LIMIT ?)",
      {hex, from, to, hex, from, to, newest});
  if (bound.empty() || bound[0].is_null("lo")) return out;
  const std::int64_t lo = bound[0].integer("lo");
  storage::Rows rows = db_.execute(
      "SELECT tx_json, block_height AS h, tx_index AS i, block_hash FROM transactions "
      "WHERE recipient = ? AND block_height BETWEEN ? AND ? "
      "UNION "
      "SELECT tx_json, block_height AS h, tx_index AS i, block_hash FROM transactions "
      "WHERE sender_address = ? AND block_height BETWEEN ? AND ? "
      "ORDER BY h, i",
      {hex, lo, to, hex, lo, to});
  out.reserve(rows.size());
  std::int64_t checked = -1;
  for (const storage::Row& r : rows) {
    const std::int64_t h = r.integer("h");
    if (h != checked) {
      // Rows count only for the block stored at their height.
      storage::Rows stored = db_.execute("SELECT hash FROM blocks WHERE height = ?", {h});
      if (stored.empty() || stored[0].text("hash") != r.text("block_hash")) {
        throw std::runtime_error("transaction rows of a replaced block at height " +
                                 std::to_string(h));
      }
      checked = h;
    }
    out.push_back(
        Placed{core::Transaction::from_dict(utils::json::from_json(r.text("tx_json"))), h});
  }
  return out;
}

}  // namespace tessaron::cli
