#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/account.h"
#include "core/state.h"
#include "storage/database.h"

namespace tessaron::storage {

// Accounts, contract code and contract storage in the chain database; the
// store the world state loads from and saves to. Writers stage rows in this
// thread's transaction (one opens when none is) and never end it: the caller
// commits (commit(), or its WriteTransaction for a whole block).
class StateDB : public core::StateStore {
 public:
  explicit StateDB(Database& db) : db_(db) {}

  Database& db() { return db_; }

  // core::StateStore
  // A row whose code hash, contract address or slot is not of the size the
  // state keeps stops the load (std::invalid_argument naming the column).
  void load_accounts(const std::function<void(core::Account)>& fn) override;
  void load_contract_code(
      const std::function<void(const crypto::Hash&, utils::Bytes)>& fn) override;
  void load_contract_storage(
      const std::function<void(const crypto::Address&, const core::StorageWord&,
                               const core::StorageWord&)>& fn) override;
  void put_account(const core::Account& account) override;
  void put_contract_code(const crypto::Hash& code_hash, utils::ByteView code) override;
  void put_storage(const crypto::Address& address, const core::StorageWord& key,
                   const core::StorageWord& value) override;
  void erase_account(utils::ByteView address) override;
  void erase_contract_code(const crypto::Hash& code_hash) override;
  void erase_storage(const crypto::Address& address, const core::StorageWord& key) override;
  void commit() override;

  std::optional<core::Account> get_account(utils::ByteView address);
  utils::BigInt get_balance(utils::ByteView address);
  // As of the last commit, through the thread's kept snapshot.
  utils::BigInt get_committed_balance(utils::ByteView address);
  std::int64_t get_nonce(utils::ByteView address);
  std::vector<core::Account> get_all_validators();
  std::vector<core::Account> get_all_nvns();
  // Ordered by the amount, largest first.
  std::vector<core::Account> get_richest_accounts(std::int64_t limit = 100);
  std::optional<utils::Bytes> get_contract_code(utils::ByteView code_hash);
  std::optional<utils::Bytes> get_storage(utils::ByteView address, utils::ByteView key);
  std::map<utils::Bytes, utils::Bytes> get_all_storage(utils::ByteView address);
  // Writes the accounts and commits them (std::logic_error inside a
  // WriteTransaction: its owner commits).
  void put_accounts_batch(const std::vector<core::Account>& accounts);

 private:
  std::vector<core::Account> accounts_of(Rows rows);

  Database& db_;
};

}  // namespace tessaron::storage
