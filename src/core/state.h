#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/account.h"
#include "core/address_map.h"
#include "core/trie.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/fixed_bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::core {

struct StorageWordTag;
// A key or value of contract storage: a word of the contract machine.
using StorageWord = utils::FixedBytes<32, StorageWordTag>;

using AccountMap = AddressMap<Account>;
using CodeMap = std::map<crypto::Hash, utils::Bytes, BytesLess>;
using SlotMap = std::map<StorageWord, StorageWord, BytesLess>;
using StorageMap = std::map<crypto::Address, SlotMap, BytesLess>;

// Where the world state persists (implemented by storage over the chain
// database). Loaders hand every stored record to the callback; writers only
// stage rows, in the caller's transaction, until it commits.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual void load_accounts(const std::function<void(Account account)>& fn) = 0;
  virtual void load_contract_code(
      const std::function<void(const crypto::Hash& code_hash, utils::Bytes code)>& fn) = 0;
  virtual void load_contract_storage(
      const std::function<void(const crypto::Address& address, const StorageWord& key,
                               const StorageWord& value)>& fn) = 0;
  virtual void put_account(const Account& account) = 0;
  virtual void put_contract_code(const crypto::Hash& code_hash, utils::ByteView code) = 0;
  virtual void put_storage(const crypto::Address& address, const StorageWord& key,
                           const StorageWord& value) = 0;
  // Rows of records the state no longer holds (a restored undo removed them).
  // An account's address may have any length a reader accepts.
  virtual void erase_account(utils::ByteView address) = 0;
  virtual void erase_contract_code(const crypto::Hash& code_hash) = 0;
  virtual void erase_storage(const crypto::Address& address, const StorageWord& key) = 0;
  // Makes the staged rows durable (save_to_db's own commit).
  virtual void commit() = 0;
};

// What changes since a snapshot replaced: each changed account, code entry
// and storage slot once, with its value before (absent: it did not exist).
// Kept per block, it takes the state back to before that block.
struct StateUndo {
  struct Slot {
    crypto::Address address;
    StorageWord key;
    std::optional<StorageWord> value;
    bool operator==(const Slot&) const = default;
  };
  std::vector<std::pair<utils::Bytes, std::optional<Account>>> accounts;
  std::vector<std::pair<crypto::Hash, std::optional<utils::Bytes>>> code;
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
// The trie follows every change of an account at once but keeps only its
// key and its record's handle: accounts are found through it, and a root
// rehashes the changed leaves, writing each account's canonical bytes
// straight from its record.
//
// Contract storage holds the machine's words under 20-byte contract
// addresses; a slot of another shape is refused (std::invalid_argument).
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
  // sub_balance then increment_nonce in one walk of the trie: the nonce is
  // raised even when the amount is refused (the answer).
  bool charge(utils::ByteView address, const utils::BigInt& amount);
  bool stake(utils::ByteView address, const utils::BigInt& amount);
  bool unstake(utils::ByteView address, const utils::BigInt& amount);

  utils::Bytes deploy_contract(utils::ByteView address, utils::ByteView code);
  utils::Bytes get_code(utils::ByteView address) const;
  utils::Bytes get_code_by_hash(utils::ByteView code_hash) const;
  // A zero word where nothing is stored (and for a key of another shape).
  utils::Bytes get_storage(utils::ByteView address, utils::ByteView key) const;
  StorageWord get_storage(const crypto::Address& address, const StorageWord& key) const;
  // std::invalid_argument unless the address has 20 bytes and key and value 32.
  void set_storage(utils::ByteView address, utils::ByteView key, utils::ByteView value);
  void set_storage(const crypto::Address& address, const StorageWord& key,
                   const StorageWord& value);

  std::int64_t snapshot();
  // A snapshot its taker means to revert (a dry run): from it on the trie
  // notes the hashes changes give up and roots make, so the revert puts the
  // hashes back with the accounts instead of leaving every changed path for
  // the next root to hash again (but those of accounts made meanwhile). An
  // account erased meanwhile, or rows loaded, end that: the revert is then
  // an ordinary one.
  std::int64_t snapshot_to_revert();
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
  // Hashes the changed part of the trie under the address's path below
  // `depth` nibbles, ahead of the next root (which then hashes only the rest,
  // the same root); for a writer that would otherwise wait. The accounts
  // there must not be written meanwhile.
  void hash_ahead(utils::ByteView address, std::size_t depth);
  // hash_ahead from other threads while the writer goes on, each with a
  // Beside of its own joined once all have met; only while the writer makes
  // and erases no account, for subtrees it no longer changes.
  MerklePatriciaTrie::Beside hashing_beside() const { return trie_.beside(); }
  void hash_ahead_beside(utils::ByteView address, std::size_t depth,
                         MerklePatriciaTrie::Beside& beside) const;
  void join_hashing(MerklePatriciaTrie::Beside beside) { trie_.join(std::move(beside)); }
  // Where compute_state_root hashes a large change's subtrees at once; empty
  // (the default): on the calling thread. The root is the same either way.
  void set_hash_runner(TrieTaskRunner runner) { hash_runner_ = std::move(runner); }
  const TrieTaskRunner& hash_runner() const { return hash_runner_; }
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
  // Every account is as `store` last loaded or saved it: no snapshot open,
  // no account changed since, none staged and not yet saved. The store's
  // last commit then holds exactly these accounts.
  bool accounts_saved_to(const StateStore& store) const {
    return last_store_ == &store && snapshots_.empty() && unsaved_accounts_.empty() &&
           written_accounts_.empty();
  }

  // Kept current with every change, so neither passes over the accounts: a
  // call costs the accounts changed since the last snapshot, revert, root or
  // save, whatever the state's size.
  utils::BigInt get_total_supply() const;
  utils::json::Value get_stats() const;

  const AccountMap& accounts() const { return accounts_; }
  const CodeMap& contract_code() const { return code_; }
  const StorageMap& contract_storage() const { return storage_; }
  std::size_t snapshot_count() const { return snapshots_.size(); }
  // The account trie, in step with the accounts (its leaves hold keys only).
  const MerklePatriciaTrie& trie() const { return trie_; }

 private:
  // Journal entries: what a change replaced (nullopt: nothing).
  struct AccountUndo {
    utils::Bytes address;
    std::optional<Account> before;
    Account* record;  // the one changed, while no account is erased
  };
  struct CodeUndo {
    crypto::Hash hash;
    std::optional<utils::Bytes> before;
  };
  struct SlotUndo {
    crypto::Address address;
    StorageWord key;
    std::optional<StorageWord> before;
  };
  using Undo = std::variant<AccountUndo, CodeUndo, SlotUndo>;
  using SlotId = std::pair<crypto::Address, StorageWord>;

  // An account changed since the supply was last settled: the balance the
  // supply counts for it, and its record now (nullptr: none), kept current
  // wherever a record is made or erased so settling searches no accounts.
  struct Noted {
    utils::BigInt counted = 0;
    const Account* record = nullptr;
  };
  // Noted accounts by address: searched on every write, so hashed; only
  // ever summed, so their order reaches nothing.
  class NotedMap {
   public:
    Noted* find(utils::ByteView a) {
      if (is_fixed_address(a)) {
        auto it = fixed_.find(fixed_address(a));
        return it == fixed_.end() ? nullptr : &it->second;
      }
      auto it = other_.find(a);
      return it == other_.end() ? nullptr : &it->second;
    }
    // The entry under a; true when made.
    std::pair<Noted*, bool> try_emplace(utils::ByteView a) {
      if (is_fixed_address(a)) {
        auto [it, made] = fixed_.try_emplace(fixed_address(a));
        return {&it->second, made};
      }
      auto it = other_.find(a);
      if (it != other_.end()) return {&it->second, false};
      return {&other_.emplace(utils::Bytes(a.begin(), a.end()), Noted{}).first->second, true};
    }
    template <typename F>
    void for_each(F&& f) const {
      for (const auto& entry : fixed_) f(entry.second);
      for (const auto& entry : other_) f(entry.second);
    }
    // Entry by entry: clear() would also wipe every bucket, and the table
    // keeps the buckets of its largest fill while most clears (a snapshot
    // per transaction) find a few entries.
    void clear() {
      for (auto it = fixed_.begin(); it != fixed_.end();) it = fixed_.erase(it);
      other_.clear();
    }

   private:
    // Keyed like AddressSet: transactions choose the addresses.
    std::unordered_map<crypto::Address, Noted, crypto::KeyedAddressHash> fixed_;
    std::map<utils::Bytes, Noted, BytesLess> other_;
  };
  // Records the balance the supply counts for an account about to change.
  Noted* note_balance(utils::ByteView address);
  Noted* note_balance(utils::ByteView address, const Account* before);
  // Folds the noted accounts' current balances into the supply; only where
  // no pointer from find_account may still be written through.
  void settle_supply();
  void journal_account(utils::ByteView address);
  void journal_account(utils::ByteView address, const Account* before);
  Account* find_record(utils::ByteView address);
  void account_changed(utils::ByteView address, const Account& stored);
  void account_removed(utils::ByteView address);
  // How a write keeps the supply: the account is noted (any change), or its
  // balance is unchanged or changed through change_balance.
  enum class Supply : std::uint8_t { Noted, Unchanged };
  Account& reach_record(utils::ByteView address, Account*& before);
  Account& write_account(utils::ByteView address, Supply supply);
  // A write whose supply change the caller counts unless *noted (the
  // account's note, when it has one) settles it.
  Account& write_unnoted(utils::ByteView address, Noted*& noted);
  void change_balance(utils::ByteView address, const utils::BigInt& delta);
  // Takes the journal back to `mark` entries, putting back what each replaced
  // (the supply is the caller's).
  // With hashes_back, the trie's hashes are already back as they were at
  // `mark`, and a record changed in place needs no walk of the trie.
  void undo_to(std::size_t mark, bool hashes_back = false);
  // The supply as the sum of every balance, nothing noted.
  void recount_supply();
  void put_code(const crypto::Hash& hash, std::optional<utils::Bytes> code);
  void put_slot(const crypto::Address& address, const StorageWord& key,
                std::optional<StorageWord> value);

  AccountMap accounts_;
  CodeMap code_;
  StorageMap storage_;
  MerklePatriciaTrie trie_;
  TrieTaskRunner hash_runner_;

  std::int64_t snapshot_counter_ = 0;
  // Taken with the supply settled, so a revert puts the supply back as it
  // puts the accounts back, with no note per account; unless rows were
  // loaded meanwhile (changes no revert takes back), when a revert counts
  // the supply again.
  struct Snapshot {
    std::size_t journal_length;
    utils::BigInt supply;
    bool supply_kept = true;
    std::optional<std::size_t> hash_mark{};  // in the trie's hash log
  };
  std::map<std::int64_t, Snapshot> snapshots_;
  // The snapshot_to_revert whose hash log the trie keeps (0: none); the
  // log goes with it.
  std::int64_t hash_log_owner_ = 0;
  void drop_hash_log();
  std::vector<Undo> journal_;
  AddressSet journaled_since_snapshot_;

  AddressSet unsaved_accounts_;
  std::set<crypto::Hash, BytesLess> unsaved_code_;
  std::set<SlotId> unsaved_slots_;
  // Written by write_changes, forgotten by changes_saved.
  AddressSet written_accounts_;
  std::set<crypto::Hash, BytesLess> written_code_;
  std::set<SlotId> written_slots_;
  const StateStore* last_store_ = nullptr;

  // The sum of balances: each account counted at its balance when last
  // settled; accounts changed since sit in unsettled_ with that balance.
  utils::BigInt total_supply_ = 0;
  NotedMap unsettled_;
};

}  // namespace tessaron::core
