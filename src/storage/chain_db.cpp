/*
 * Keeps blocks as one header row plus one row per transaction, and rebuilds both from their JSON
 * columns. A write stores the header row first and then the transactions with their position in
 * the block. Reading a block goes the other way: the block row supplies the hash, and the hash
 * selects the transactions, sorted by that position. No state is held beyond the database
 * reference, so each read queries the database again, and grouping several writes into one unit is
 * left to the transaction open on the thread.
 */
#include "storage/chain_db.h"

#include <string>

#include "storage/row_json.h"
#include "utils/json.h"

namespace tessaron::storage {

namespace json = utils::json;

// The two branches write the same rows and differ only in who ends the transaction. With commit
// set, an exception from write_block skips txn.commit().
void ChainDB::put_block(const core::Block& block, bool commit) {
  if (commit) {
    WriteTransaction txn(db_);
    write_block(block);
    txn.commit();
  } else {
    write_block(block);
  }
}

void ChainDB::write_block(const core::Block& block) {
  const std::string hash = utils::to_hex(block.hash());
  const std::int64_t height = block.height();
  // The hash stored at this height must be read before the INSERT OR REPLACE below overwrites it,
  // because it is the key to the replaced block's transaction rows. Storing the same block again
  // finds an equal hash and deletes nothing.
  Rows old = db_.execute("SELECT hash FROM blocks WHERE height = ?", {height});
  if (!old.empty() && old[0].text("hash") != hash) {
    db_.execute("DELETE FROM transactions WHERE block_hash = ?", {old[0].text("hash")});
  }
  // Reads rebuild the header from header_json alone. The height, hash and tx_count columns repeat
  // parts of the block so that SQL can select, sort and count without parsing JSON.
  db_.execute(
      "INSERT OR REPLACE INTO blocks (height, hash, header_json, timestamp, tx_count, gas_used) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {height, hash, row_json(block.header.to_dict()), block.header.timestamp().seconds(),
       static_cast<std::int64_t>(block.tx_count()), block.header.gas_used()});
  // The loop position becomes tx_index, which transactions_of sorts by, so a block of three
  // transactions is stored with 0, 1 and 2 and comes back in that order.
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    put_transaction(block.transactions[i], block.hash(), height, static_cast<std::int64_t>(i));
  }
}

void ChainDB::put_transaction(const core::Transaction& tx, utils::ByteView block_hash,
                              std::int64_t block_height, std::int64_t index) {
  // Reads rebuild the transaction from tx_json; sender, sender_address and recipient are hex
  // copies to search by. An empty sender is stored with an empty address instead of deriving one
  // from no key. The value is bound as text.
  db_.execute(
      "INSERT OR REPLACE INTO transactions (tx_hash, block_hash, block_height, tx_index, "
      "tx_json, sender, sender_address, recipient, value, tx_type, ai_score, status, timestamp) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {utils::to_hex(tx.tx_hash()), utils::to_hex(block_hash), block_height, index, row_json(tx),
       utils::to_hex(tx.sender()),
       tx.sender().empty() ? std::string() : utils::to_hex(tx.sender_address().view()),
       utils::to_hex(tx.recipient()), utils::to_string(tx.value()),
       static_cast<std::int64_t>(tx.tx_type()), tx.ai_score(),
       static_cast<std::int64_t>(tx.status()), tx.timestamp().seconds()});
}

std::vector<core::Transaction> ChainDB::transactions_of(const std::string& block_hash_hex) {
  // By the block_hash index; the height column has none.
  Rows rows =
      db_.execute("SELECT tx_json FROM transactions WHERE block_hash = ? ORDER BY tx_index ASC",
                  {block_hash_hex});
  // A hash with no transaction rows gives an empty vector, the same result as for a block without
  // transactions.
  std::vector<core::Transaction> txs;
  txs.reserve(rows.size());
  for (const Row& r : rows)
    txs.push_back(core::Transaction::from_dict(json::from_json(r.text("tx_json"))));
  return txs;
}

// The row must carry both hash and header_json. The hash only selects the transactions and is not
// put into the block. Each call runs one more query.
core::Block ChainDB::block_from_row(const Row& row) {
  core::Block b(core::BlockHeader::from_dict(json::from_json(row.text("header_json"))));
  b.transactions = transactions_of(row.text("hash"));
  return b;
}

std::optional<core::Block> ChainDB::get_block_by_height(std::int64_t height) {
  Rows rows = db_.execute("SELECT hash, header_json FROM blocks WHERE height = ?", {height});
  if (rows.empty()) return std::nullopt;
  return block_from_row(rows[0]);
}

std::optional<core::Block> ChainDB::get_block_by_hash(utils::ByteView block_hash) {
  Rows rows = db_.execute("SELECT hash, header_json FROM blocks WHERE hash = ?",
                          {utils::to_hex(block_hash)});
  if (rows.empty()) return std::nullopt;
  return block_from_row(rows[0]);
}

std::optional<core::Transaction> ChainDB::get_transaction(utils::ByteView tx_hash) {
  Rows rows =
      db_.execute("SELECT tx_json FROM transactions WHERE tx_hash = ?", {utils::to_hex(tx_hash)});
  if (rows.empty()) return std::nullopt;
  return core::Transaction::from_dict(json::from_json(rows[0].text("tx_json")));
}

std::vector<core::Transaction> ChainDB::get_transactions_by_block_height(std::int64_t height) {
  // Going through the blocks table picks the hash now stored at the height, so transaction rows
  // left under another hash are not returned.
  Rows rows = db_.execute("SELECT hash FROM blocks WHERE height = ?", {height});
  if (rows.empty()) return {};
  return transactions_of(rows[0].text("hash"));
}

std::vector<core::Transaction> ChainDB::get_transactions_by_sender(utils::ByteView sender,
                                                                   std::int64_t limit) {
  // Matches the hex of the key, not of the address derived from it. Transactions with equal
  // timestamps come in no fixed order, and SQLite takes a negative limit as no limit.
  Rows rows = db_.execute(
      "SELECT tx_json FROM transactions WHERE sender = ? ORDER BY timestamp DESC LIMIT ?",
      {utils::to_hex(sender), limit});
  std::vector<core::Transaction> txs;
  txs.reserve(rows.size());
  for (const Row& r : rows)
    txs.push_back(core::Transaction::from_dict(json::from_json(r.text("tx_json"))));
  return txs;
}

std::vector<core::Block> ChainDB::get_latest_blocks(std::int64_t count) {
  // Highest block first. Every block returned costs a further query for its transactions, and a
  // negative count reads the whole table.
  Rows rows =
      db_.execute("SELECT hash, header_json FROM blocks ORDER BY height DESC LIMIT ?", {count});
  std::vector<core::Block> blocks;
  blocks.reserve(rows.size());
  for (const Row& r : rows) blocks.push_back(block_from_row(r));
  return blocks;
}

bool ChainDB::block_exists(std::int64_t height) {
  return !db_.execute("SELECT 1 FROM blocks WHERE height = ?", {height}).empty();
}

// Both ends are included. A height without a stored block has no pair, so callers must go by the
// height in the pair and not by its position.
std::vector<std::pair<std::int64_t, std::int64_t>> ChainDB::get_tx_counts(std::int64_t from,
                                                                          std::int64_t to) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Row& r : db_.execute(
           "SELECT height, tx_count FROM blocks WHERE height BETWEEN ? AND ? ORDER BY height",
           {from, to})) {
    out.emplace_back(r.integer("height"), r.integer("tx_count"));
  }
  return out;
}

// Works in two passes: the first finds the lowest height among the newest matches, the second
// reads every match from there up. With matches at heights 5, 7, 7 and 9 and newest = 2, the first
// pass picks 9 and one of the two at 7, so lo is 7 and three transactions return, in the order 7,
// 7, 9. Whole heights are returned, so the result can exceed newest.
std::vector<std::pair<std::int64_t, core::Transaction>> ChainDB::transactions_touching(
    std::string_view address_hex, std::int64_t from, std::int64_t to, std::int64_t newest) {
  std::vector<std::pair<std::int64_t, core::Transaction>> out;
  // The test on newest matters because SQLite would read a negative LIMIT as unlimited.
  if (newest <= 0 || from > to) return out;
  const std::string a(address_hex);
  // Only rows of the block stored at their height count.
  Rows bound = db_.execute(
      "SELECT MIN(h) AS lo FROM ("
      "SELECT t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.height = t.block_height AND b.hash = t.block_hash "
      "WHERE t.recipient = ? AND t.block_height BETWEEN ? AND ? "
      "UNION "
      "SELECT t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.height = t.block_height AND b.hash = t.block_hash "
      "WHERE t.sender_address = ? AND t.block_height BETWEEN ? AND ? "
      "ORDER BY h DESC, i DESC LIMIT ?)",
      {a, from, to, a, from, to, newest});
  // MIN without GROUP BY yields one row even when nothing matched, with a null lo, so the null
  // test is what detects no match.
  if (bound.empty() || bound[0].is_null("lo")) return out;
  const std::int64_t lo = bound[0].integer("lo");
  // UNION, unlike UNION ALL, drops equal rows, so a transaction whose sender address and recipient
  // are both this address appears once here, and counts once towards the limit above.
  Rows rows = db_.execute(
      "SELECT t.tx_json AS tx_json, t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.height = t.block_height AND b.hash = t.block_hash "
      "WHERE t.recipient = ? AND t.block_height BETWEEN ? AND ? "
      "UNION "
      "SELECT t.tx_json AS tx_json, t.block_height AS h, t.tx_index AS i FROM transactions t "
      "JOIN blocks b ON b.height = t.block_height AND b.hash = t.block_hash "
      "WHERE t.sender_address = ? AND t.block_height BETWEEN ? AND ? "
      "ORDER BY h, i",
      {a, lo, to, a, lo, to});
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.emplace_back(r.integer("h"),
                     core::Transaction::from_dict(json::from_json(r.text("tx_json"))));
  }
  return out;
}

}  // namespace tessaron::storage
