/*
 * Maps accounts, contract code and contract storage to three tables and back. An account row holds
 * its data twice: as separate columns, which serve filters, sorting and single-value reads, and as
 * account_json, from which whole accounts are rebuilt. put_account writes both from the same
 * Account, which keeps them in step. Hashes, addresses and slots are hex text, so lookups encode
 * their arguments the same way before comparing.
 */
#include "storage/state_db.h"

#include <stdexcept>

#include "storage/row_json.h"
#include "utils/json.h"

namespace tessaron::storage {

namespace json = utils::json;
using utils::Bytes;

namespace {

// Decodes a hex text column, throwing with the column's name instead of handing on bytes from a
// bad row.
Bytes hex_column(const Row& r, std::string_view name) {
  Bytes out;
  if (!utils::try_from_hex(r.text(name), out)) {
    throw std::invalid_argument("column " + std::string(name) + " holds no hex");
  }
  return out;
}

// A column holding hex of exactly T's size.
template <typename T>
T fixed_column(const Row& r, std::string_view name) {
  // Two checks run in turn: hex_column rejects text that is not hex, then from_bytes rejects a
  // wrong length. For a 32-byte type, 62 hex digits decode to 31 bytes and throw.
  std::optional<T> v = T::from_bytes(hex_column(r, name));
  if (!v) {
    throw std::invalid_argument("column " + std::string(name) + " holds no " +
                                std::to_string(T::size()) + "-byte value");
  }
  return *v;
}

// The reverse of row_json for an account. The row's other columns are not consulted, so a change
// to the JSON form must still read the rows already stored.
core::Account account_from_text(const std::string& text) {
  return core::Account::from_dict(json::from_json(text));
}

}  // namespace

// Without an ORDER BY the accounts arrive in no promised order, so fn must not depend on one. If a
// row fails to parse, the accounts before it have already been handed over.
void StateDB::load_accounts(const std::function<void(core::Account)>& fn) {
  for (const Row& r : db_.execute("SELECT account_json FROM accounts")) {
    fn(account_from_text(r.text("account_json")));
  }
}

void StateDB::load_contract_code(const std::function<void(const crypto::Hash&, Bytes)>& fn) {
  for (const Row& r : db_.execute("SELECT code_hash, bytecode FROM contract_code")) {
    fn(fixed_column<crypto::Hash>(r, "code_hash"), r.blob("bytecode"));
  }
}

void StateDB::load_contract_storage(
    const std::function<void(const crypto::Address&, const core::StorageWord&,
                             const core::StorageWord&)>& fn) {
  for (const Row& r :
       db_.execute("SELECT contract_address, storage_key, storage_value FROM contract_storage")) {
    // All three columns are decoded before fn is entered, so a bad row throws without fn seeing
    // part of it.
    fn(fixed_column<crypto::Address>(r, "contract_address"),
       fixed_column<core::StorageWord>(r, "storage_key"),
       fixed_column<core::StorageWord>(r, "storage_value"));
  }
}

// Inserts or updates by address. A new column has to be added in four places: the column list, the
// placeholders, the SET clause and the parameters, whose order must match the list. Amounts are
// bound as decimal text because a BigInt can exceed SQLite's 64-bit integers. The trust score and
// level have no column and live only in account_json.
void StateDB::put_account(const core::Account& a) {
  db_.execute(
      // An update in place: a replace would also rewrite the row's address index.
      "INSERT INTO accounts (address, nonce, balance, code_hash, storage_root, "
      "staked_amount, delegated_to, is_validator, is_nvn, ai_reputation, quarantine_count, "
      "account_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(address) DO UPDATE "
      "SET nonce = excluded.nonce, balance = excluded.balance, code_hash = excluded.code_hash, "
      "storage_root = excluded.storage_root, staked_amount = excluded.staked_amount, "
      "delegated_to = excluded.delegated_to, is_validator = excluded.is_validator, "
      "is_nvn = excluded.is_nvn, ai_reputation = excluded.ai_reputation, "
      "quarantine_count = excluded.quarantine_count, account_json = excluded.account_json",
      {utils::to_hex(a.address), a.nonce, utils::to_string(a.balance), utils::to_hex(a.code_hash),
       utils::to_hex(a.storage_root), utils::to_string(a.staked_amount),
       utils::to_hex(a.delegated_to), std::int64_t{a.is_validator ? 1 : 0},
       std::int64_t{a.is_nvn ? 1 : 0}, a.ai_reputation, a.quarantine_count, row_json(a)});
}

// Code is keyed by its hash, not by an account, so contracts with equal code share one row and
// erase_contract_code removes it for all of them.
void StateDB::put_contract_code(const crypto::Hash& code_hash, utils::ByteView code) {
  db_.execute("INSERT OR REPLACE INTO contract_code (code_hash, bytecode) VALUES (?, ?)",
              {code_hash.to_hex(), Bytes(code.begin(), code.end())});
}

// A zero value is stored like any other; removing a slot takes a call to erase_storage.
void StateDB::put_storage(const crypto::Address& address, const core::StorageWord& key,
                          const core::StorageWord& value) {
  db_.execute(
      "INSERT OR REPLACE INTO contract_storage (contract_address, storage_key, storage_value) "
      "VALUES (?, ?, ?)",
      {address.to_hex(), key.to_hex(), value.to_hex()});
}

// Deletes from the accounts table only; code and storage slots have their own erase methods. An
// address without a row is no error.
void StateDB::erase_account(utils::ByteView address) {
  db_.execute("DELETE FROM accounts WHERE address = ?", {utils::to_hex(address)});
}

void StateDB::erase_contract_code(const crypto::Hash& code_hash) {
  db_.execute("DELETE FROM contract_code WHERE code_hash = ?", {code_hash.to_hex()});
}

void StateDB::erase_storage(const crypto::Address& address, const core::StorageWord& key) {
  db_.execute("DELETE FROM contract_storage WHERE contract_address = ? AND storage_key = ?",
              {address.to_hex(), key.to_hex()});
}

void StateDB::commit() { db_.commit(); }

std::optional<core::Account> StateDB::get_account(utils::ByteView address) {
  Rows rows =
      db_.execute("SELECT account_json FROM accounts WHERE address = ?", {utils::to_hex(address)});
  if (rows.empty()) return std::nullopt;
  return account_from_text(rows[0].text("account_json"));
}

namespace {

// Shared by both balance reads, so they differ only in which state of the database they see.
constexpr std::string_view kBalanceOf = "SELECT balance FROM accounts WHERE address = ?";

// An address without a row has a balance of zero, not an error.
utils::BigInt balance_of(const Rows& rows) {
  return rows.empty() ? utils::BigInt(0) : utils::parse_bigint(rows[0].text("balance"));
}

}  // namespace

// Runs through execute like the writers, so it sees a balance this thread has staged but not
// committed; get_committed_balance does not.
utils::BigInt StateDB::get_balance(utils::ByteView address) {
  return balance_of(db_.execute(kBalanceOf, {utils::to_hex(address)}));
}

utils::BigInt StateDB::get_committed_balance(utils::ByteView address) {
  return balance_of(db_.read_committed(kBalanceOf, {utils::to_hex(address)}));
}

std::int64_t StateDB::get_nonce(utils::ByteView address) {
  Rows rows = db_.execute("SELECT nonce FROM accounts WHERE address = ?", {utils::to_hex(address)});
  // Zero also stands for an account that does not exist; get_account tells the two apart.
  if (rows.empty()) return 0;
  return rows[0].integer("nonce");
}

// Keeps the order of the rows, which get_richest_accounts relies on.
std::vector<core::Account> StateDB::accounts_of(Rows rows) {
  std::vector<core::Account> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(account_from_text(r.text("account_json")));
  return out;
}

std::vector<core::Account> StateDB::get_all_validators() {
  return accounts_of(db_.execute("SELECT account_json FROM accounts WHERE is_validator = 1"));
}

std::vector<core::Account> StateDB::get_all_nvns() {
  return accounts_of(db_.execute("SELECT account_json FROM accounts WHERE is_nvn = 1"));
}

// With balances 999, 1000 and 250 the length puts 1000 first, then the text order puts 999 before
// 250; text order alone would put 1000 last. SQLite reads a negative limit as no limit.
std::vector<core::Account> StateDB::get_richest_accounts(std::int64_t limit) {
  // Decimal text without leading zeros: longer is larger, equal lengths compare as text.
  return accounts_of(db_.execute(
      "SELECT account_json FROM accounts ORDER BY length(balance) DESC, balance DESC LIMIT ?",
      {limit}));
}

std::optional<Bytes> StateDB::get_contract_code(utils::ByteView code_hash) {
  Rows rows = db_.execute("SELECT bytecode FROM contract_code WHERE code_hash = ?",
                          {utils::to_hex(code_hash)});
  if (rows.empty()) return std::nullopt;
  return rows[0].blob("bytecode");
}

// A slot without a row gives nullopt, not a zero word. The stored value is checked to be hex, but
// not for its length as load_contract_storage does.
std::optional<Bytes> StateDB::get_storage(utils::ByteView address, utils::ByteView key) {
  Rows rows = db_.execute(
      "SELECT storage_value FROM contract_storage WHERE contract_address = ? AND storage_key = ?",
      {utils::to_hex(address), utils::to_hex(key)});
  if (rows.empty()) return std::nullopt;
  return hex_column(rows[0], "storage_value");
}

// The map orders the slots by their decoded key bytes, whatever order the rows come in; an address
// without slots gives an empty map.
std::map<Bytes, Bytes> StateDB::get_all_storage(utils::ByteView address) {
  std::map<Bytes, Bytes> out;
  for (const Row& r : db_.execute("SELECT storage_key, storage_value FROM contract_storage WHERE "
                                  "contract_address = ?",
                                  {utils::to_hex(address)})) {
    out[hex_column(r, "storage_key")] = hex_column(r, "storage_value");
  }
  return out;
}

// One commit for the whole batch saves a transaction for each account. It also commits what this
// thread had staged before the call, and is not reached if a put throws.
void StateDB::put_accounts_batch(const std::vector<core::Account>& accounts) {
  for (const auto& a : accounts) put_account(a);
  commit();
}

}  // namespace tessaron::storage
