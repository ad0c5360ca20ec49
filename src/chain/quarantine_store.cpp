/*
 * Mirrors quarantined transactions to SQL rows and reads them back. Each writer opens a
 * WriteTransaction, runs one bound statement and commits last, so a statement that throws leaves
 * before the commit. Loading runs without a transaction and turns every selected row into either a
 * filled row or an error text.
 */
#include "chain/quarantine_store.h"

#include <exception>

namespace tessaron::chain {

using storage::Row;
using storage::Rows;
using storage::WriteTransaction;

void DatabaseQuarantineStore::write_entry(const ai::QuarantineRow& row) {
  WriteTransaction txn(db_);
  db_.execute(
      "INSERT OR REPLACE INTO quarantine_pool (tx_hash, tx_json, ai_score, "
      "quarantined_at_block, review_count, status) VALUES (?, ?, ?, ?, ?, ?)",
      {row.tx_hash, row.tx_json, row.ai_score, row.quarantined_at_block, row.review_count,
       row.status});
  txn.commit();
}

void DatabaseQuarantineStore::update_entry(const std::string& tx_hash, std::int64_t review_count,
                                           const std::string& status, double ai_score) {
  WriteTransaction txn(db_);
  // A hash with no row matches nothing, so the update passes without an error.
  db_.execute("UPDATE quarantine_pool SET review_count=?, status=?, ai_score=? WHERE tx_hash=?",
              {review_count, status, ai_score, tx_hash});
  txn.commit();
}

void DatabaseQuarantineStore::delete_entry(const std::string& tx_hash) {
  WriteTransaction txn(db_);
  db_.execute("DELETE FROM quarantine_pool WHERE tx_hash=?", {tx_hash});
  txn.commit();
}

std::vector<ai::LoadedQuarantineRow> DatabaseQuarantineStore::load_quarantined() {
  // tx_hash is not selected, so loaded rows leave that field at its default, and no order is
  // promised.
  Rows rows = db_.execute(
      "SELECT tx_json, ai_score, quarantined_at_block, review_count, status "
      "FROM quarantine_pool WHERE status = 'quarantined'");
  std::vector<ai::LoadedQuarantineRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    ai::LoadedQuarantineRow lr;
    // Caught per row, so one unreadable row is reported through its error while the rest still
    // load.
    try {
      ai::QuarantineRow q;
      q.tx_json = r.text("tx_json");
      q.ai_score = r.real("ai_score");
      q.quarantined_at_block = r.integer("quarantined_at_block");
      q.review_count = r.is_null("review_count") ? 0 : r.integer("review_count");
      q.status = r.text("status");
      lr.row = std::move(q);
    } catch (const std::exception& e) {
      lr.error = e.what();
    }
    out.push_back(std::move(lr));
  }
  return out;
}

}  // namespace tessaron::chain
