#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account.h"
#include "core/trie.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

using utils::BytesLess;

using AccountMap = std::map<utils::Bytes, Account, BytesLess>;
using CodeMap = std::map<utils::Bytes, utils::Bytes, BytesLess>;
using SlotMap = std::map<utils::Bytes, utils::Bytes, BytesLess>;
using StorageMap = std::map<utils::Bytes, SlotMap, BytesLess>;

// Where the world state persists (implemented by storage over the chain
// database). Loaders hand every stored record to the callback; writers only
// stage rows, in the caller's transaction, until it commits.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual void load_accounts(const std::function<void(Account account)>& fn) = 0;
  virtual void load_contract_code(
      const std::function<void(utils::Bytes code_hash, utils::Bytes code)>& fn) = 0;
  virtual void load_contract_storage(
      const std::function<void(utils::Bytes address, utils::Bytes key, utils::Bytes value)>&
          fn) = 0;
  virtual void put_account(const Account& account) = 0;
  virtual void put_contract_code(utils::ByteView code_hash, utils::ByteView code) = 0;
  virtual void put_storage(utils::ByteView address, utils::ByteView key, utils::ByteView value) = 0;
  // Rows of records the state no longer holds (a restored undo removed them).
  virtual void erase_account(utils::ByteView address) = 0;
  virtual void erase_contract_code(utils::ByteView code_hash) = 0;
  virtual void erase_storage(utils::ByteView address, utils::ByteView key) = 0;
  // Makes the staged rows durable (save_to_db's own commit).
  virtual void commit() = 0;
};

// What changes since a snapshot replaced: each changed account, code entry
// and storage slot once, with its value before (absent: it did not exist).
// Kept per block, it takes the state back to before that block.
struct StateUndo {
  struct Slot {
    utils::Bytes address;
    utils::Bytes key;
    std::optional<utils::Bytes> value;
    bool operator==(const Slot&) const = default;
  };
  std::vector<std::pair<utils::Bytes, std::optional<Account>>> accounts;
  std::vector<std::pair<utils::Bytes, std::optional<utils::Bytes>>> code;
  std::vector<Slot> slots;

  bool operator==(const StateUndo&) const = default;
};

// The world state in memory: accounts, contract code and contract storage,
// with an account trie whose root is the state root.
//
// Reads never store an account. Changes go through the writing operations,
// set_account, or a record reached with find_account; a pointer from
// find_account may be changed in place until the next snapshot, revert,
// compute_state_root or save_to_db, after which it must be fetched again.
//
// Snapshots are a change journal: snapshot() is O(1), revert is O(changes).
// The trie is updated incrementally for the accounts that changed.
class StateManager {
 public:
  StateManager();

  // A copy of the stored record, or a default account (not stored).
  Account get_account(utils::ByteView address) const;
  // The stored record, changeable in place; nullptr when none is stored.
  Account* find_account(utils::ByteView address);
  const Account* find_account(utils::ByteView address) const;
  void set_account(utils::ByteView address, Account account);
  bool account_exists(utils::ByteView address) const;

  utils::BigInt get_balance(utils::ByteView address) const;
  std::int64_t get_nonce(utils::ByteView address) const;
  void increment_nonce(utils::ByteView address);
  // Negative amounts are refused (false, no change): they would mint or burn
  // coins past the rules.
  bool add_balance(utils::ByteView address, const utils::BigInt& amount);
  bool sub_balance(utils::ByteView address, const utils::BigInt& amount);
  bool transfer(utils::ByteView sender, utils::ByteView recipient, const utils::BigInt& amount);
  bool stake(utils::ByteView address, const utils::BigInt& amount);
  bool unstake(utils::ByteView address, const utils::BigInt& amount);

  utils::Bytes deploy_contract(utils::ByteView address, utils::ByteView code);
  utils::Bytes get_code(utils::ByteView address) const;
  utils::Bytes get_code_by_hash(utils::ByteView code_hash) const;
  utils::Bytes get_storage(utils::ByteView address, utils::ByteView key) const;
  void set_storage(utils::ByteView address, utils::ByteView key, utils::ByteView value);

  std::int64_t snapshot();
  // Throws std::invalid_argument "Snapshot <n> not found".
  void revert(std::int64_t snapshot_id);
  void commit_snapshot(std::int64_t snapshot_id);
  // The values everything changed since the (still open) snapshot had when
  // it was taken. Throws std::invalid_argument like revert.
  StateUndo changes_since(std::int64_t snapshot_id) const;
  // Puts an undo's values back, erasing what did not exist: a change like
  // any other (journaled under an open snapshot, rehashed, and saved by the
  // next save, which erases the removed rows).
  void restore(const StateUndo& undo);

  utils::Bytes compute_state_root();
  std::optional<StateProof> get_state_proof(utils::ByteView address);
  static bool verify_state_proof(utils::ByteView root_hash, utils::ByteView address,
                                 const StateProof& proof);

  // Merges every stored row into the maps and brings the trie up to date.
  void load_from_db(StateStore& store);
  // Writes what changed since the last save to the same store (everything
  // when the store differs), then commits. On an error nothing is forgotten:
  // the next save writes it again.
  void save_to_db(StateStore& store);
  // The same in two steps, for a caller whose one transaction holds a whole
  // block's rows and state: write_changes stages the changes in the store,
  // and once the caller's transaction committed, changes_saved forgets them.
  // Without changes_saved (the transaction rolled back) the next save writes
  // them again; changes made between the two steps stay unsaved.
  void write_changes(StateStore& store);
  void changes_saved(StateStore& store);

  utils::BigInt get_total_supply() const;
  utils::json::Value get_stats() const;

  const AccountMap& accounts() const { return accounts_; }
  const CodeMap& contract_code() const { return code_; }
  const StorageMap& contract_storage() const { return storage_; }
  std::size_t snapshot_count() const { return snapshots_.size(); }

 private:
  // One journal entry: what a change replaced ("existed" false: nothing).
  struct Undo {
    enum class Kind : std::uint8_t { Account, Code, Slot } kind;
    utils::Bytes first;   // address or code hash
    utils::Bytes second;  // slot key
    bool existed = false;
    Account account;     // old account
    utils::Bytes bytes;  // old code or slot value
  };

  void journal_account(utils::ByteView address);
  void mark_account(utils::ByteView address);
  Account& write_account(utils::ByteView address);
  void sync_trie();

  AccountMap accounts_;
  CodeMap code_;
  StorageMap storage_;
  MerklePatriciaTrie trie_;

  std::int64_t snapshot_counter_ = 0;
  std::map<std::int64_t, std::size_t> snapshots_;  // id -> journal length when taken
  std::vector<Undo> journal_;
  std::set<utils::Bytes, BytesLess> journaled_since_snapshot_;

  std::set<utils::Bytes, BytesLess> trie_dirty_;
  std::set<utils::Bytes, BytesLess> unsaved_accounts_;
  std::set<utils::Bytes, BytesLess> unsaved_code_;
  std::set<std::pair<utils::Bytes, utils::Bytes>> unsaved_slots_;
  // Written by write_changes, forgotten by changes_saved.
  std::set<utils::Bytes, BytesLess> written_accounts_;
  std::set<utils::Bytes, BytesLess> written_code_;
  std::set<std::pair<utils::Bytes, utils::Bytes>> written_slots_;
  const StateStore* last_store_ = nullptr;
};

}  // namespace tessaron::core
