/*
 * Keeps a staking manager's delegations and unbonding entries in SQLite and reads them back with a
 * strict check on each value's type. A save clears both tables and writes them anew inside one
 * transaction; a load runs two ordered selects and turns the rows into records through the free
 * row functions. Those wrap a RowReader, which either yields a typed value or throws. Values are
 * picked by position, so the select lists, the column count and the indexes in the row functions
 * must change together.
 */
#include "consensus/delegation_store.h"

#include <sqlite3.h>

#include <cmath>
#include <variant>

#include "utils/numeric.h"

namespace tessaron::consensus {

namespace sql = utils::sqlite;
using utils::BigInt;

namespace {

// 2^256 has 78 digits; no amount of coins comes near it.
constexpr std::size_t kMaxAmountDigits = 78;
// Both selects return this many columns with the row's id first. The fixed indexes 1 to 5 in the
// row functions rely on it.
constexpr std::size_t kColumns = 6;

// Amounts are TEXT because an integer past 64 bits would lose digits in a numeric column. The
// primary key allows one delegation per delegator and validator, so a second insert of a pair
// fails and ends the save.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS delegations ("
    " delegator BLOB NOT NULL,"
    " validator BLOB NOT NULL,"
    " amount TEXT NOT NULL,"
    " created_at REAL DEFAULT 0,"
    " last_reward_epoch INTEGER DEFAULT 0,"
    " PRIMARY KEY (delegator, validator));"
    "CREATE TABLE IF NOT EXISTS unbonding_entries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " delegator BLOB NOT NULL,"
    " validator BLOB NOT NULL,"
    " amount TEXT NOT NULL,"
    " completion_time REAL NOT NULL,"
    " created_at REAL DEFAULT 0);";

// The order is spelled out because SQLite promises none otherwise, and save's insert order is
// carried only by the rowid.
constexpr const char* kSelectDelegations =
    "SELECT rowid, delegator, validator, amount, created_at, last_reward_epoch FROM delegations "
    "ORDER BY rowid";
constexpr const char* kSelectUnbonding =
    "SELECT id, delegator, validator, amount, completion_time, created_at FROM unbonding_entries "
    "ORDER BY id";
constexpr const char* kInsertDelegation =
    "INSERT INTO delegations (delegator, validator, amount, created_at, last_reward_epoch) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertUnbonding =
    "INSERT INTO unbonding_entries (delegator, validator, amount, completion_time, created_at) "
    "VALUES (?, ?, ?, ?, ?)";

// Names the row in every refusal.
class RowReader {
 public:
  // The name is built before the width check so that even this refusal can point at the row: id 7
  // with five values gives "delegations row 7: has 5 columns, not 6". Once construction succeeds,
  // indexes 0 to 5 exist.
  RowReader(const sql::Row& row, const char* table) : row_(row) {
    if (const auto* id = row.size() > 0 ? std::get_if<std::int64_t>(&row[0]) : nullptr) {
      name_ = std::string(table) + " row " + std::to_string(*id);
    } else {
      name_ = std::string(table) + " row (no id)";
    }
    if (row.size() != kColumns) {
      refuse("has " + std::to_string(row.size()) + " columns, not " + std::to_string(kColumns));
    }
  }

  [[noreturn]] void refuse(const std::string& what) const {
    throw StoreRowError(name_ + ": " + what);
  }

  crypto::Address address(std::size_t i, const char* column) const {
    const auto* b = std::get_if<utils::Bytes>(&row_[i]);
    if (b != nullptr) {
      if (auto a = crypto::Address::from_bytes(*b)) return *a;
    }
    refuse(std::string(column) + " is not 20 bytes");
  }

  // Accepts three storage types, and a value that fails its own branch falls through to the one
  // refusal at the end. Text must be digits only, so "-5", "1.0" and "" are refused.
  BigInt amount(std::size_t i) const {
    const sql::Value& v = row_[i];
    if (const auto* text = std::get_if<std::string>(&v)) {
      // Checked before parsing, so the cost of a hostile or damaged text stays bounded.
      if (text->size() > kMaxAmountDigits) {
        refuse("amount has more than " + std::to_string(kMaxAmountDigits) + " digits");
      }
      bool digits = !text->empty();
      for (char c : *text) digits = digits && c >= '0' && c <= '9';
      if (digits) return utils::parse_bigint(*text);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      if (*n >= 0) return BigInt(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      // The finite test rules out NaN and infinity before conversion; 3.0 becomes 3, while 3.5 is
      // refused.
      if (std::isfinite(*d) && *d >= 0 && std::trunc(*d) == *d)
        return utils::truncate_to_bigint(*d);
    }
    refuse("amount is not a non-negative integer");
  }

  double time(std::size_t i, const char* column, bool has_default) const {
    const sql::Value& v = row_[i];
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    if (has_default && std::holds_alternative<std::monostate>(v)) return 0.0;
    refuse(std::string(column) + " is not a number");
  }

  // Unlike an amount, a real value is refused here even when it is integral.
  std::int64_t integer_or_zero(std::size_t i, const char* column) const {
    const sql::Value& v = row_[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (std::holds_alternative<std::monostate>(v)) return 0;
    refuse(std::string(column) + " is not an integer");
  }

 private:
  // Only a reference, so the row must outlive the reader.
  const sql::Row& row_;
  std::string name_;
};

}  // namespace

Delegation delegation_from_row(const sql::Row& row) {
  const RowReader r(row, "delegations");
  Delegation d;
  d.delegator = r.address(1, "delegator");
  d.validator_address = r.address(2, "validator");
  d.amount = r.amount(3);
  d.created_at = r.time(4, "created_at", true);
  d.last_reward_epoch = r.integer_or_zero(5, "last_reward_epoch");
  return d;
}

UnbondingEntry unbonding_from_row(const sql::Row& row) {
  const RowReader r(row, "unbonding_entries");
  UnbondingEntry e;
  e.delegator = r.address(1, "delegator");
  e.validator_address = r.address(2, "validator");
  e.amount = r.amount(3);
  e.completion_time = r.time(4, "completion_time", false);
  e.created_at = r.time(5, "created_at", true);
  return e;
}

DelegationStore::DelegationStore(const std::string& path)
    : path_(path), conn_(path, SQLITE_OPEN_FULLMUTEX) {
  conn_.exec("PRAGMA journal_mode=WAL");
  conn_.exec(kSchema);
}

// The lock is taken before the transaction and so released after it: a rollback on a throw still
// runs under the mutex.
void DelegationStore::save(const StakingManager& manager) {
  std::lock_guard lock(mu_);
  sql::WriteTransaction tx(conn_);
  conn_.run("DELETE FROM delegations");
  conn_.run("DELETE FROM unbonding_entries");
  manager.for_each_delegation([&](const Delegation& d) {
    conn_.run(kInsertDelegation, {d.delegator.to_bytes(), d.validator_address.to_bytes(),
                                  utils::to_string(d.amount), d.created_at, d.last_reward_epoch});
  });
  manager.for_each_unbonding([&](const UnbondingEntry& e) {
    conn_.run(kInsertUnbonding, {e.delegator.to_bytes(), e.validator_address.to_bytes(),
                                 utils::to_string(e.amount), e.completion_time, e.created_at});
  });
  tx.commit();
}

// One lock spans both selects, so no save through this object can fall between them and pair
// delegations with another save's unbonding entries.
DelegationStore::Contents DelegationStore::load() {
  std::lock_guard lock(mu_);
  Contents out;
  for (const sql::Row& row : conn_.run(kSelectDelegations)) {
    out.delegations.push_back(delegation_from_row(row));
  }
  for (const sql::Row& row : conn_.run(kSelectUnbonding)) {
    out.unbonding.push_back(unbonding_from_row(row));
  }
  return out;
}

}  // namespace tessaron::consensus
