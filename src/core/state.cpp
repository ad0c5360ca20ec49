/*
 * Keeps accounts, contract code and contract slots in memory, and beside them an account trie, a
 * running supply, an undo journal and sets of keys still to be saved. An account write first finds
 * or makes its record, then notes or finds its place in the supply, copies the old record into the
 * journal when a snapshot is open, and only then lets the new value in. Revert walks that journal
 * backwards, and changes_since reads it forwards to build an undo that restore can apply later.
 * Taking a snapshot, committing one, computing a root and saving all settle the supply first.
 * Saving has two stages, so keys staged in a store stay owed until the caller reports the commit.
 */
#include "core/state.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/hash.h"
#include "utils/json.h"

namespace tessaron::core {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

const Bytes& zero_word() {
  static const Bytes kZero(32, 0);
  return kZero;
}

// The trie's leaf values: each account's canonical bytes, from the record
// the leaf was touched with (map entries stay put until erased, and an
// erased account leaves the trie with it). A pure read of the record, so a
// root's tasks may ask at once.
class AccountValues final : public TrieValueSource {
 public:
  void append_value(ByteView, const void* ref, Bytes& out) const override {
    static_cast<const Account*>(ref)->append_canonical(out);
  }
};

template <typename T>
std::optional<T> fixed_of(ByteView b) {
  return T::from_bytes(b);
}

}  // namespace

StateManager::StateManager() = default;

Account StateManager::get_account(ByteView address) const {
  if (const Account* a = find_account(address)) return *a;
  return Account(Bytes(address.begin(), address.end()));
}

// Found through the trie: its leaves hold every record's handle, and its
// walk is a few nodes where the ordered map's is some twenty.
const Account* StateManager::find_account(ByteView address) const {
  return static_cast<const Account*>(trie_.find_ref(address));
}

// The trie's handles are the records in accounts_, which are not const.
Account* StateManager::find_record(ByteView address) {
  return const_cast<Account*>(std::as_const(*this).find_account(address));
}

// Handing out a changeable pointer counts as a change, even if the caller writes nothing: the
// balance is noted, the old record journaled, the leaf and the row marked. All of it must come
// before the return, since later writes through the pointer go unseen. Code here that only reads
// uses the const overload through std::as_const.
Account* StateManager::find_account(ByteView address) {
  Account* a = find_record(address);
  if (a == nullptr) return nullptr;
  note_balance(address, a)->record = a;
  journal_account(address, a);
  account_changed(address, *a);
  return a;
}

StateManager::Noted* StateManager::note_balance(ByteView address) {
  return note_balance(address, find_record(address));
}

// Only the first note since the last settling fixes the counted balance; later calls return the
// same entry. An account without a record is noted at 0, so settling adds its whole balance.
StateManager::Noted* StateManager::note_balance(ByteView address, const Account* before) {
  auto [noted, fresh] = unsettled_.try_emplace(address);
  if (fresh && before != nullptr) {
    noted->counted = before->balance;
    noted->record = before;
  }
  return noted;
}

// Adds each noted account's balance now and takes off the one counted before. Noted at 100, then
// changed to 70 and to 90, an account moves the supply by 90 - 100 = -10. Once the notes are
// cleared, a write through an older find_account pointer would be missed.
void StateManager::settle_supply() {
  unsettled_.for_each([&](const Noted& noted) {
    if (noted.record != nullptr) total_supply_ += noted.record->balance;
    total_supply_ -= noted.counted;
  });
  unsettled_.clear();
}

// The early return spares the trie walk of find_record when no snapshot needs the entry.
void StateManager::journal_account(ByteView address) {
  if (snapshots_.empty()) return;
  journal_account(address, find_record(address));
}

// Copies the record as it stands, so it must run before the write. Only an account's first change
// after the latest snapshot adds an entry; a null record is journaled as nullopt, which makes the
// undo erase the account.
void StateManager::journal_account(ByteView address, const Account* before) {
  if (snapshots_.empty()) return;
  if (!journaled_since_snapshot_.insert(address)) return;
  journal_.emplace_back(
      AccountUndo{Bytes(address.begin(), address.end()),
                  before == nullptr ? std::nullopt : std::optional<Account>(*before),
                  const_cast<Account*>(before)});
}

void StateManager::account_changed(ByteView address, const Account& stored) {
  trie_.touch(address, &stored);
  unsaved_accounts_.insert(address);
}

void StateManager::account_removed(ByteView address) {
  trie_.remove(address);
  unsaved_accounts_.insert(address);
}

// One walk of the trie per write, which marks the account changed and finds
// its record; the accounts are searched only to make a new one.
Account& StateManager::reach_record(ByteView address, Account*& before) {
  // touch_slot gives a reference to the handle inside the leaf, null when the address had no leaf
  // until now. It has to be filled with the new record below, as later lookups go through the
  // trie.
  const void*& held = trie_.touch_slot(address);
  before = const_cast<Account*>(static_cast<const Account*>(held));
  if (before != nullptr) return *before;
  Account* made = nullptr;
  try {
    made = accounts_.try_emplace(address, Bytes(address.begin(), address.end())).first;
  } catch (...) {
    trie_.remove(address);  // no leaf without its record
    throw;
  }
  held = made;
  return *made;
}

// No record before stands for "none before" to the supply and the journal.
Account& StateManager::write_account(ByteView address, Supply supply) {
  Account* before = nullptr;
  Account& a = reach_record(address, before);
  // A noted write may change the balance in any way, so the old one is recorded here. Otherwise
  // only an existing note is updated: an account noted while it had no record may just have been
  // given one, and settling reads the balance through that pointer.
  if (supply == Supply::Noted) {
    note_balance(address, before)->record = &a;
  } else if (Noted* noted = unsettled_.find(address)) {
    noted->record = &a;
  }
  // The caller assigns through the returned reference only after this, so the journal still copies
  // the old value.
  journal_account(address, before);
  unsaved_accounts_.insert(address);
  return a;
}

// Leaves noted null when the account has no note; the caller must then move total_supply_ itself
// by the change it makes.
Account& StateManager::write_unnoted(ByteView address, Noted*& noted) {
  Account* before = nullptr;
  Account& a = reach_record(address, before);
  noted = unsettled_.find(address);
  if (noted != nullptr) noted->record = &a;
  journal_account(address, before);
  unsaved_accounts_.insert(address);
  return a;
}

// The supply moves by the change itself unless the account is noted, whose
// settling counts it: no note to make and settle per credit.
void StateManager::change_balance(ByteView address, const BigInt& delta) {
  // A zero credit to an account that exists leaves its leaf as it was: no
  // rehash, no row to write (a block's 10,000 NVNs are often owed nothing).
  if (delta.is_zero() && std::as_const(*this).find_account(address) != nullptr) return;
  // With a supply of 1000 and an account of 50 without a note, a delta of -20 gives a balance of
  // 30 and a supply of 980 at once. If the account was noted at 50, settling later adds 30 - 50 =
  // -20, so moving the supply here as well would count the change twice.
  Noted* noted = nullptr;
  Account& a = write_unnoted(address, noted);
  a.balance += delta;
  if (noted == nullptr) total_supply_ += delta;
}

// The assignment runs after write_account has noted the old balance and journaled the old record,
// so the new account may differ in any field.
void StateManager::set_account(ByteView address, Account account) {
  write_account(address, Supply::Noted) = std::move(account);
}

// A stored record that is empty counts as not existing, so this can be false where find_account
// gives a pointer.
bool StateManager::account_exists(ByteView address) const {
  const Account* a = find_account(address);
  return a != nullptr && !a->is_empty();
}

// The whole balance, staked part included; sub_balance, transfer and stake test the effective
// balance instead.
BigInt StateManager::get_balance(ByteView address) const {
  const Account* a = find_account(address);
  return a == nullptr ? BigInt(0) : a->balance;
}

std::int64_t StateManager::get_nonce(ByteView address) const {
  const Account* a = find_account(address);
  return a == nullptr ? 0 : a->nonce;
}

void StateManager::increment_nonce(ByteView address) {
  write_account(address, Supply::Unchanged).nonce += 1;
}

// A zero amount still makes a record for an address that has none, since change_balance skips zero
// only for stored accounts.
bool StateManager::add_balance(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  change_balance(address, amount);
  return true;
}

// The test reads through the const lookup, so a refused amount leaves no record, note or journal
// entry behind.
bool StateManager::sub_balance(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt effective = a == nullptr ? BigInt(0) : a->effective_balance();
  if (effective < amount) return false;
  change_balance(address, -amount);
  return true;
}

// A zero amount succeeds without looking at either account and makes none. The sender's funds are
// tested before the first change, so a refusal moves nothing. With sender and recipient the same,
// the two changes cancel out.
bool StateManager::transfer(ByteView sender, ByteView recipient, const BigInt& amount) {
  if (amount < 0) return false;
  if (amount == 0) return true;
  const Account* s = std::as_const(*this).find_account(sender);
  if (s == nullptr || s->effective_balance() < amount) return false;
  change_balance(sender, -amount);
  change_balance(recipient, amount);
  return true;
}

// The write comes before the test because the nonce must rise either way, which also makes a
// record for an unknown address. With a balance of 100 and 40 staked, 60 can be charged and leaves
// 40, while 61 is refused and leaves 100; the nonce goes up by one in both cases.
bool StateManager::charge(ByteView address, const BigInt& amount) {
  Noted* noted = nullptr;
  Account& a = write_unnoted(address, noted);
  a.nonce += 1;
  if (amount < 0 || a.balance - a.staked_amount < amount) return false;
  a.balance -= amount;
  // As in change_balance, a noted account is left to settling.
  if (noted == nullptr) total_supply_ -= amount;
  return true;
}

// Staked coins stay in the balance and only staked_amount grows, so the supply does not move and
// no note is needed.
bool StateManager::stake(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt effective = a == nullptr ? BigInt(0) : a->effective_balance();
  if (effective < amount) return false;
  write_account(address, Supply::Unchanged).staked_amount += amount;
  return true;
}

// Bounded by the staked amount alone; the balance is untouched, and the coins become spendable
// again as staked_amount falls.
bool StateManager::unstake(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt staked = a == nullptr ? BigInt(0) : a->staked_amount;
  if (staked < amount) return false;
  write_account(address, Supply::Unchanged).staked_amount -= amount;
  return true;
}

// Journals the entry it replaces; nullopt removes it.
void StateManager::put_code(const crypto::Hash& hash, std::optional<Bytes> code) {
  auto it = code_.find(hash);
  // Unlike accounts, code is journaled on every call while a snapshot is open. Repeated entries
  // for a hash do no harm: the undo runs newest first and ends on the oldest value, and
  // changes_since keeps only the first.
  if (!snapshots_.empty()) {
    journal_.emplace_back(
        CodeUndo{hash, it == code_.end() ? std::nullopt : std::optional<Bytes>(it->second)});
  }
  if (code) {
    if (it == code_.end()) {
      code_.emplace(hash, std::move(*code));
    } else {
      it->second = std::move(*code);
    }
  } else if (it != code_.end()) {
    code_.erase(it);
  }
  // Marked after a removal too: write_changes looks the hash up again and erases the row when the
  // entry is gone.
  unsaved_code_.insert(hash);
}

// Code is stored under its SHA-512, so contracts with the same code share one entry, and the
// account keeps only the hash. Returns that hash as bytes.
Bytes StateManager::deploy_contract(ByteView address, ByteView code) {
  crypto::Hash hash;
  crypto::sha512_into(code, std::span<std::uint8_t, crypto::kSha512Size>(hash.data(), hash.size()));
  put_code(hash, Bytes(code.begin(), code.end()));
  Bytes out = hash.to_bytes();
  write_account(address, Supply::Unchanged).code_hash = out;
  return out;
}

// Empty both for an account without code and for a hash that has no entry.
Bytes StateManager::get_code(ByteView address) const {
  const Account* a = find_account(address);
  if (a == nullptr || a->code_hash.empty()) return {};
  return get_code_by_hash(a->code_hash);
}

Bytes StateManager::get_code_by_hash(ByteView code_hash) const {
  auto it = code_.find(code_hash);
  return it == code_.end() ? Bytes{} : it->second;
}

StorageWord StateManager::get_storage(const crypto::Address& address,
                                      const StorageWord& key) const {
  auto c = storage_.find(address);
  if (c == storage_.end()) return StorageWord{};
  auto s = c->second.find(key);
  return s == c->second.end() ? StorageWord{} : s->second;
}

Bytes StateManager::get_storage(ByteView address, ByteView key) const {
  auto c = storage_.find(address);
  if (c == storage_.end()) return zero_word();
  auto s = c->second.find(key);
  return s == c->second.end() ? zero_word() : s->second.to_bytes();
}

// Journals the slot it replaces; nullopt removes it.
void StateManager::put_slot(const crypto::Address& address, const StorageWord& key,
                            std::optional<StorageWord> value) {
  // Removing a slot that is not there returns before anything is journaled or marked. A zero value
  // is stored as a slot like any other; only nullopt removes one.
  auto c = storage_.find(address);
  if (c == storage_.end() && !value) return;
  if (c == storage_.end()) c = storage_.emplace(address, SlotMap{}).first;
  auto s = c->second.find(key);
  if (!value && s == c->second.end()) return;
  if (!snapshots_.empty()) {
    journal_.emplace_back(SlotUndo{
        address, key, s == c->second.end() ? std::nullopt : std::optional<StorageWord>(s->second)});
  }
  if (!value) {
    c->second.erase(s);
    // A contract's map goes with its last slot, so storage_ holds no empty maps.
    if (c->second.empty()) storage_.erase(c);
  } else if (s == c->second.end()) {
    c->second.emplace(key, *value);
  } else {
    s->second = *value;
  }
  unsaved_slots_.emplace(address, key);
}

void StateManager::set_storage(const crypto::Address& address, const StorageWord& key,
                               const StorageWord& value) {
  put_slot(address, key, value);
}

// All three shapes are tested before the write, so a refused call changes nothing.
void StateManager::set_storage(ByteView address, ByteView key, ByteView value) {
  auto a = fixed_of<crypto::Address>(address);
  auto k = fixed_of<StorageWord>(key);
  auto v = fixed_of<StorageWord>(value);
  if (!a || !k || !v) {
    throw std::invalid_argument(
        "Contract storage takes a 20-byte address and 32-byte keys and values");
  }
  put_slot(*a, *k, *v);
}

// Settling first lets the snapshot keep an exact supply. Ids start at 1, which leaves 0 free to
// mean that no snapshot owns the hash log.
std::int64_t StateManager::snapshot() {
  settle_supply();
  ++snapshot_counter_;
  Snapshot& s = snapshots_[snapshot_counter_] = Snapshot{journal_.size(), total_supply_};
  if (trie_.keeps_hash_log()) s.hash_mark = trie_.keep_hash_log();
  // Lets every account be journaled afresh under the new snapshot. If A was journaled at 100, fell
  // to 80 and changes again after this, a second entry holds 80: reverting this snapshot gives 80,
  // reverting the earlier one 100.
  journaled_since_snapshot_.clear();
  return snapshot_counter_;
}

std::int64_t StateManager::snapshot_to_revert() {
  const std::int64_t id = snapshot();
  // When an outer snapshot already has the log running, snapshot() has set this one's mark in it,
  // and the outer one stays the owner.
  if (!trie_.keeps_hash_log()) {
    snapshots_[id].hash_mark = trie_.keep_hash_log();
    hash_log_owner_ = id;
  }
  return id;
}

// Marks are positions in the log, so every snapshot's mark must go when the log does; their
// reverts are then ordinary ones.
void StateManager::drop_hash_log() {
  trie_.drop_hash_log();
  hash_log_owner_ = 0;
  for (auto& [id, snap] : snapshots_) snap.hash_mark.reset();
}

void StateManager::revert(std::int64_t snapshot_id) {
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end()) {
    throw std::invalid_argument("Snapshot " + std::to_string(snapshot_id) + " not found");
  }
  const std::size_t mark = found->second.journal_length;
  // The hashes go back before the records, because undo_to picks its path by whether they did.
  // Without a mark, or when the trie cannot restore them, the changed leaves are marked for
  // rehashing instead.
  const bool hashes_back =
      found->second.hash_mark && trie_.restore_hashes(*found->second.hash_mark);
  try {
    undo_to(mark, hashes_back);
  } catch (...) {
    // Some accounts are back and some not, whatever their hashes say.
    if (hashes_back) trie_.forget_hashes();
    recount_supply();
    if (hash_log_owner_ >= snapshot_id) drop_hash_log();
    throw;
  }
  // The kept supply does not hold once load_from_db has run under the snapshot, as the loaded rows
  // stay; the balances are then summed again.
  if (found->second.supply_kept) {
    // Every account is back as it was when the supply was taken.
    total_supply_ = std::move(found->second.supply);
    unsettled_.clear();
  } else {
    recount_supply();
  }
  // Ids grow with time, so this drops the snapshot and every later one, whose journal marks lie at
  // or past the end now.
  snapshots_.erase(found, snapshots_.end());
  // The accounts named here may just have lost their entries. Kept in the set, their next change
  // under an older snapshot would go unjournaled and could not be undone.
  journaled_since_snapshot_.clear();
  if (snapshots_.empty()) journal_.clear();
  // An owner at or after this id was erased above, so its log goes too.
  if (hash_log_owner_ >= snapshot_id) drop_hash_log();
}

// Passes over every account, so it serves only where the running supply cannot be trusted to match
// the records.
void StateManager::recount_supply() {
  total_supply_ = 0;
  for (const auto& [address, account] : accounts_) total_supply_ += account.balance;
  unsettled_.clear();
}

void StateManager::undo_to(std::size_t mark, bool hashes_back) {
  // Newest first, so the oldest entry for a key has the last word: entries holding 100 and then 80
  // put back 80, then 100.
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    if (auto* a = std::get_if<AccountUndo>(&u)) {
      // The quick path: the hashes already fit the old value, so the record is overwritten through
      // its pointer without touching the leaf, which would mark it for rehashing. The row is still
      // marked, as a save may have staged the undone value.
      if (hashes_back && a->before && a->record != nullptr) {
        *a->record = std::move(*a->before);
        unsaved_accounts_.insert(a->address);
      } else if (a->before) {
        // One walk of the trie: it marks the account changed and holds its
        // record.
        const void*& held = trie_.touch_slot(a->address);
        // A null handle means the account was erased after this entry was made, so both the record
        // and its leaf are made again.
        if (held != nullptr) {
          *const_cast<Account*>(static_cast<const Account*>(held)) = std::move(*a->before);
        } else {
          try {
            held = &accounts_.insert_or_assign(a->address, std::move(*a->before));
          } catch (...) {
            trie_.remove(a->address);  // no leaf without its record
            throw;
          }
        }
        unsaved_accounts_.insert(a->address);
      } else if (hashes_back) {
        // Made since the hashes put back: its nodes too, and the undo
        // takes them out newest first.
        accounts_.erase(a->address);
        trie_.remove_added(a->address);
        unsaved_accounts_.insert(a->address);
      } else {
        accounts_.erase(a->address);
        account_removed(a->address);
      }
    } else if (auto* c = std::get_if<CodeUndo>(&u)) {
      if (c->before) {
        code_.insert_or_assign(c->hash, std::move(*c->before));
      } else {
        code_.erase(c->hash);
      }
      unsaved_code_.insert(c->hash);
    } else {
      auto& s = std::get<SlotUndo>(u);
      auto contract = storage_.find(s.address);
      // The contract's map may have gone with its last slot, so it is made again when needed.
      if (s.before) {
        if (contract == storage_.end()) contract = storage_.emplace(s.address, SlotMap{}).first;
        contract->second.insert_or_assign(s.key, *s.before);
      } else if (contract != storage_.end()) {
        contract->second.erase(s.key);
        if (contract->second.empty()) storage_.erase(contract);
      }
      unsaved_slots_.emplace(s.address, s.key);
    }
    journal_.pop_back();
  }
}

// Keeps the changes. While other snapshots are open the journal stays whole, because an older one
// still needs these entries to revert. An unknown id is ignored, where revert throws.
void StateManager::commit_snapshot(std::int64_t snapshot_id) {
  settle_supply();
  snapshots_.erase(snapshot_id);
  if (snapshot_id == hash_log_owner_) drop_hash_log();
  if (snapshots_.empty()) {
    journal_.clear();
    journaled_since_snapshot_.clear();
  }
}

StateUndo StateManager::changes_since(std::int64_t snapshot_id) const {
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end()) {
    throw std::invalid_argument("Snapshot " + std::to_string(snapshot_id) + " not found");
  }
  // The journal holds every change in order; the first entry of a key after
  // the mark is its value at the snapshot.
  StateUndo undo;
  AddressSet accounts;
  std::set<crypto::Hash, BytesLess> code;
  std::set<SlotId> slots;
  // Starts at the snapshot's mark. If A has entries holding 100 and then 80 after it, the first
  // insert into the set succeeds and keeps 100, and the second entry is passed over.
  for (std::size_t i = found->second.journal_length; i < journal_.size(); ++i) {
    const Undo& u = journal_[i];
    if (const auto* a = std::get_if<AccountUndo>(&u)) {
      if (accounts.insert(a->address)) undo.accounts.emplace_back(a->address, a->before);
    } else if (const auto* c = std::get_if<CodeUndo>(&u)) {
      if (code.insert(c->hash).second) undo.code.emplace_back(c->hash, c->before);
    } else {
      const auto& s = std::get<SlotUndo>(u);
      if (slots.emplace(s.address, s.key).second) {
        undo.slots.push_back({s.address, s.key, s.before});
      }
    }
  }
  return undo;
}

void StateManager::restore(const StateUndo& undo) {
  for (const auto& [address, account] : undo.accounts) {
    // The note and the journal entry must both be taken before the record is replaced or erased
    // below.
    Noted* noted = note_balance(address);
    journal_account(address);
    if (account) {
      noted->record = &accounts_.insert_or_assign(address, *account);
      account_changed(address, *noted->record);
    } else if (accounts_.erase(address)) {
      // The erased record must not be read at settling. With a null pointer, an account noted at
      // 40 simply takes 40 off the supply.
      noted->record = nullptr;
      account_removed(address);
    } else {
      // Nothing is stored and nothing is wanted, but the store may hold a row from an earlier
      // save; marking the address makes the next save erase it.
      unsaved_accounts_.insert(address);
    }
  }
  for (const auto& [hash, bytes] : undo.code) put_code(hash, bytes);
  for (const StateUndo::Slot& slot : undo.slots) put_slot(slot.address, slot.key, slot.value);
}

Bytes StateManager::compute_state_root() {
  // Pointers from find_account expire at a root, so their balances can be folded into the supply
  // here.
  settle_supply();
  if (accounts_.empty()) return MerklePatriciaTrie::EMPTY_ROOT();
  const AccountValues values;
  return trie_.root_hash(&values, &hash_runner_);
}

void StateManager::hash_ahead(ByteView address, std::size_t depth) {
  const AccountValues values;
  trie_.hash_below(address, depth, &values);
}

void StateManager::hash_ahead_beside(ByteView address, std::size_t depth,
                                     MerklePatriciaTrie::Beside& beside) const {
  const AccountValues values;
  trie_.hash_below_beside(address, depth, &values, beside);
}

std::optional<StateProof> StateManager::get_state_proof(ByteView address) {
  const AccountValues values;
  return trie_.get_proof(address, &values);
}

// Tells only whether the proof yields a value for the address under this root; the account bytes
// it proves are dropped.
bool StateManager::verify_state_proof(ByteView root_hash, ByteView address,
                                      const StateProof& proof) {
  return MerklePatriciaTrie::verify_proof(root_hash, address, proof).has_value();
}

void StateManager::load_from_db(StateStore& store) {
  // Its changes are no revert's to take back, nor are their hashes.
  drop_hash_log();
  // Snapshots still open keep their journal marks but can no longer put their supply back, so a
  // revert to them counts it again.
  for (auto& [id, snap] : snapshots_) snap.supply_kept = false;
  store.load_accounts([&](Account a) {
    Bytes address = a.address;
    // A noted account is settled from its record later; the others now.
    Noted* noted = unsettled_.find(address);
    // Swaps the replaced balance for the loaded one: 30 in memory and 50 in the row moves the
    // supply by +20.
    if (noted == nullptr) {
      const Account* before = find_record(address);
      if (before != nullptr) total_supply_ -= before->balance;
      total_supply_ += a.balance;
    }
    // The record now equals its row, so neither an unsaved change nor a staged one is owed for it.
    unsaved_accounts_.erase(address);
    written_accounts_.erase(address);
    const Account& stored = accounts_.insert_or_assign(address, std::move(a));
    if (noted != nullptr) noted->record = &stored;
    trie_.touch(address, &stored);
  });
  store.load_contract_code([&](const crypto::Hash& hash, Bytes code) {
    unsaved_code_.erase(hash);
    written_code_.erase(hash);
    code_.insert_or_assign(hash, std::move(code));
  });
  store.load_contract_storage(
      [&](const crypto::Address& address, const StorageWord& key, const StorageWord& value) {
        unsaved_slots_.erase({address, key});
        written_slots_.erase({address, key});
        storage_[address].insert_or_assign(key, value);
      });
  last_store_ = &store;
}

void StateManager::write_changes(StateStore& store) {
  settle_supply();
  // What an earlier write staged stays owed until changes_saved.
  written_accounts_.merge(unsaved_accounts_);
  written_code_.merge(unsaved_code_);
  written_slots_.merge(unsaved_slots_);
  // std::set::merge leaves behind the keys the target already holds, so the sources are cleared by
  // hand.
  unsaved_code_.clear();
  unsaved_slots_.clear();
  // A store other than the last one loaded or saved gets every record, whatever the sets name.
  // This is also the path of a first save, when last_store_ is null.
  if (last_store_ != &store) {
    for (const auto& [address, account] : accounts_) store.put_account(account);
    for (const auto& [hash, code] : code_) store.put_contract_code(hash, code);
    for (const auto& [address, slots] : storage_) {
      for (const auto& [key, value] : slots) store.put_storage(address, key, value);
    }
    return;
  }
  // A record changed and then removed (a restored undo) loses its row.
  written_accounts_.for_each([&](ByteView address) {
    if (const Account* a = find_record(address)) {
      store.put_account(*a);
    } else {
      store.erase_account(address);
    }
  });
  // The set holds hashes only, and what is staged is the entry as it stands now. Code stored and
  // then undone between two saves therefore ends as an erased row.
  for (const crypto::Hash& hash : written_code_) {
    auto it = code_.find(hash);
    if (it != code_.end()) {
      store.put_contract_code(hash, it->second);
    } else {
      store.erase_contract_code(hash);
    }
  }
  for (const auto& [address, key] : written_slots_) {
    auto c = storage_.find(address);
    // A contract without slots has no map to search; the default iterator is never compared, since
    // the test below checks the contract first.
    auto s = c == storage_.end() ? SlotMap::iterator{} : c->second.find(key);
    if (c != storage_.end() && s != c->second.end()) {
      store.put_storage(address, key, s->second);
    } else {
      store.erase_storage(address, key);
    }
  }
}

// The store is remembered here and not in write_changes, so a first write to a new store that was
// rolled back is a full write again next time.
void StateManager::changes_saved(StateStore& store) {
  written_accounts_.clear();
  written_code_.clear();
  written_slots_.clear();
  last_store_ = &store;
}

void StateManager::save_to_db(StateStore& store) {
  write_changes(store);
  store.commit();
  changes_saved(store);
}

// The same sum as settle_supply without folding it in, so the notes stay and pointers from
// find_account remain usable.
BigInt StateManager::get_total_supply() const {
  BigInt total = total_supply_;
  unsettled_.for_each([&](const Noted& noted) {
    if (noted.record != nullptr) total += noted.record->balance;
    total -= noted.counted;
  });
  return total;
}

json::Value StateManager::get_stats() const {
  json::Object o;
  o.set("account_count", static_cast<unsigned long long>(accounts_.size()));
  // Counts code entries, so contracts sharing the same code count once.
  o.set("contract_count", static_cast<unsigned long long>(code_.size()));
  o.set("total_supply", get_total_supply());
  o.set("snapshots", static_cast<unsigned long long>(snapshots_.size()));
  return json::Value(std::move(o));
}

}  // namespace tessaron::core
