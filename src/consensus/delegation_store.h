#pragma once

// The optional delegation store: one SQLite file with the tables
// `delegations` and `unbonding_entries`, amounts held exactly as decimal
// text. It is a local file, but its rows are read as outside input: a bad row
// is refused by name and nothing of the file is taken.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/staking.h"
#include "utils/sqlite.h"

namespace tessaron::consensus {

// A row the reader refuses; what() names the table, the row and the column.
class StoreRowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The row readers, free of I/O. The rows are those of
//   SELECT rowid, delegator, validator, amount, created_at, last_reward_epoch
//     FROM delegations
//   SELECT id, delegator, validator, amount, completion_time, created_at
//     FROM unbonding_entries
// in this column order. Addresses are 20-byte blobs; an amount is decimal
// text, or an integer or integral real value, never negative; times are
// numbers (NULL takes the column's default where it has one).
Delegation delegation_from_row(const utils::sqlite::Row& row);
UnbondingEntry unbonding_from_row(const utils::sqlite::Row& row);

class DelegationStore {
 public:
  struct Contents {
    std::vector<Delegation> delegations;    // in the order the rows were written
    std::vector<UnbondingEntry> unbonding;  // in id order
  };

  // Opens or creates the file (write-ahead journal) and the tables. One
  // connection for the store's life, usable from any thread. Throws
  // utils::sqlite::Error.
  explicit DelegationStore(const std::string& path);

  const std::string& path() const { return path_; }

  // Replaces every row in one transaction: delegations in the manager's
  // order, then unbonding entries delegator by delegator. On any error the
  // transaction rolls back and the old rows stay.
  void save(const StakingManager& manager);
  // Every row, or StoreRowError for the first bad one (nothing returned).
  Contents load();

 private:
  std::string path_;
  std::mutex mu_;  // the connection and its statement cache
  utils::sqlite::Connection conn_;
};

}  // namespace tessaron::consensus
