#pragma once

// The world state a read-only contract call runs on: the chain database's
// committed rows, read on first touch, with every write kept in memory and
// dropped with the object. Calls on it never touch the chain's own state, so
// they may run on any thread while the node's loop imports blocks.
//
// Reads go through the calling thread's database connection; hold a
// ReadSnapshot around the call so that every read sees one committed head.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/account.h"
#include "core/state.h"
#include "utils/bytes.h"
#include "vm/world_state.h"

namespace tessaron::storage {
class Database;
class StateDB;
}  // namespace tessaron::storage

namespace tessaron::rpc_methods {

// One read transaction on this thread's connection for its lifetime, unless
// one is open already (which it then leaves alone).
class ReadSnapshot {
 public:
  explicit ReadSnapshot(storage::Database& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  storage::Database& db_;
  bool began_ = false;
};

class CallState final : public vm::WorldState {
 public:
  // The store must outlive the state.
  explicit CallState(storage::StateDB& store) : store_(store) {}

  bool account_exists(utils::ByteView address) override;
  vm::BigInt get_balance(utils::ByteView address) override;
  void add_balance(utils::ByteView address, const vm::BigInt& amount) override;
  bool sub_balance(utils::ByteView address, const vm::BigInt& amount) override;
  bool transfer(utils::ByteView sender, utils::ByteView recipient,
                const vm::BigInt& amount) override;
  std::uint64_t get_nonce(utils::ByteView address) override;
  void increment_nonce(utils::ByteView address) override;
  utils::Bytes get_code(utils::ByteView address) override;
  void deploy_contract(utils::ByteView address, utils::ByteView code) override;
  vm::Bytes32 get_storage(utils::ByteView address, const vm::Bytes32& key) override;
  void set_storage(utils::ByteView address, const vm::Bytes32& key,
                   const vm::Bytes32& value) override;
  std::int64_t snapshot() override;
  void revert(std::int64_t snapshot_id) override;

  // Addresses and slots read or written so far.
  std::size_t touched() const { return accounts_.size() + slots_.size(); }

 private:
  using SlotKey = std::pair<utils::Bytes, vm::Bytes32>;
  struct AccountUndo {
    utils::Bytes address;
    std::optional<core::Account> before;
  };
  struct SlotUndo {
    SlotKey key;
    vm::Bytes32 before;
  };

  const std::optional<core::Account>& account(utils::ByteView address);
  core::Account& write_account(utils::ByteView address);
  vm::Bytes32& slot(utils::ByteView address, const vm::Bytes32& key);

  storage::StateDB& store_;
  // Every entry is the committed row until written; a write journals the
  // value before it while a snapshot is open.
  std::map<utils::Bytes, std::optional<core::Account>, core::BytesLess> accounts_;
  std::map<SlotKey, vm::Bytes32> slots_;
  // Content-addressed, so a revert never needs to drop one.
  std::map<utils::Bytes, utils::Bytes, core::BytesLess> code_;
  std::vector<std::variant<AccountUndo, SlotUndo>> journal_;
  std::vector<std::size_t> marks_;  // journal length at each open snapshot
};

}  // namespace tessaron::rpc_methods
