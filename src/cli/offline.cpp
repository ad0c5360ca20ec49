#include "cli/offline.h"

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
  // The chain database's indexed query reads only, so this open serves it.
  for (auto& [h, tx] : chain_db_.transactions_touching(hex, from, to, newest)) {
    out.push_back(Placed{std::move(tx), h});
  }
  return out;
}

}  // namespace tessaron::cli
