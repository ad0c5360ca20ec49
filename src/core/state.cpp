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

Bytes to_key(ByteView v) { return Bytes(v.begin(), v.end()); }

const Bytes& zero_word() {
  static const Bytes kZero(32, 0);
  return kZero;
}

}  // namespace

StateManager::StateManager() = default;

Account StateManager::get_account(ByteView address) const {
  auto it = accounts_.find(address);
  if (it != accounts_.end()) return it->second;
  return Account(to_key(address));
}

const Account* StateManager::find_account(ByteView address) const {
  auto it = accounts_.find(address);
  return it == accounts_.end() ? nullptr : &it->second;
}

Account* StateManager::find_account(ByteView address) {
  auto it = accounts_.find(address);
  if (it == accounts_.end()) return nullptr;
  journal_account(address);
  mark_account(address);
  return &it->second;
}

void StateManager::journal_account(ByteView address) {
  if (snapshots_.empty()) return;
  if (journaled_since_snapshot_.count(address) != 0) return;
  journaled_since_snapshot_.insert(to_key(address));
  auto it = accounts_.find(address);
  Undo u{Undo::Kind::Account, to_key(address), {}, it != accounts_.end(), {}, {}};
  if (u.existed) u.account = it->second;
  journal_.push_back(std::move(u));
}

void StateManager::mark_account(ByteView address) {
  if (trie_dirty_.count(address) == 0) trie_dirty_.insert(to_key(address));
  if (unsaved_accounts_.count(address) == 0) unsaved_accounts_.insert(to_key(address));
}

Account& StateManager::write_account(ByteView address) {
  journal_account(address);
  mark_account(address);
  auto it = accounts_.find(address);
  if (it == accounts_.end())
    it = accounts_.emplace(to_key(address), Account(to_key(address))).first;
  return it->second;
}

void StateManager::set_account(ByteView address, Account account) {
  write_account(address) = std::move(account);
}

bool StateManager::account_exists(ByteView address) const {
  const Account* a = find_account(address);
  return a != nullptr && !a->is_empty();
}

BigInt StateManager::get_balance(ByteView address) const {
  const Account* a = find_account(address);
  return a == nullptr ? BigInt(0) : a->balance;
}

std::int64_t StateManager::get_nonce(ByteView address) const {
  const Account* a = find_account(address);
  return a == nullptr ? 0 : a->nonce;
}

void StateManager::increment_nonce(ByteView address) { write_account(address).nonce += 1; }

bool StateManager::add_balance(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  write_account(address).balance += amount;
  return true;
}

bool StateManager::sub_balance(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt effective = a == nullptr ? BigInt(0) : a->effective_balance();
  if (effective < amount) return false;
  write_account(address).balance -= amount;
  return true;
}

bool StateManager::transfer(ByteView sender, ByteView recipient, const BigInt& amount) {
  if (amount < 0) return false;
  if (amount == 0) return true;
  const Account* s = std::as_const(*this).find_account(sender);
  if (s == nullptr || s->effective_balance() < amount) return false;
  write_account(sender).balance -= amount;
  write_account(recipient).balance += amount;
  return true;
}

bool StateManager::stake(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt effective = a == nullptr ? BigInt(0) : a->effective_balance();
  if (effective < amount) return false;
  write_account(address).staked_amount += amount;
  return true;
}

bool StateManager::unstake(ByteView address, const BigInt& amount) {
  if (amount < 0) return false;
  const Account* a = std::as_const(*this).find_account(address);
  BigInt staked = a == nullptr ? BigInt(0) : a->staked_amount;
  if (staked < amount) return false;
  write_account(address).staked_amount -= amount;
  return true;
}

Bytes StateManager::deploy_contract(ByteView address, ByteView code) {
  Bytes hash = crypto::sha512(code);
  if (!snapshots_.empty()) {
    auto it = code_.find(hash);
    Undo u{Undo::Kind::Code, hash, {}, it != code_.end(), {}, {}};
    if (u.existed) u.bytes = it->second;
    journal_.push_back(std::move(u));
  }
  code_[hash] = to_key(code);
  unsaved_code_.insert(hash);
  write_account(address).code_hash = hash;
  return hash;
}

Bytes StateManager::get_code(ByteView address) const {
  const Account* a = find_account(address);
  if (a == nullptr || a->code_hash.empty()) return {};
  return get_code_by_hash(a->code_hash);
}

Bytes StateManager::get_code_by_hash(ByteView code_hash) const {
  auto it = code_.find(code_hash);
  return it == code_.end() ? Bytes{} : it->second;
}

Bytes StateManager::get_storage(ByteView address, ByteView key) const {
  auto c = storage_.find(address);
  if (c == storage_.end()) return zero_word();
  auto s = c->second.find(key);
  return s == c->second.end() ? zero_word() : s->second;
}

void StateManager::set_storage(ByteView address, ByteView key, ByteView value) {
  auto c = storage_.find(address);
  if (c == storage_.end()) c = storage_.emplace(to_key(address), SlotMap{}).first;
  auto s = c->second.find(key);
  if (!snapshots_.empty()) {
    Undo u{Undo::Kind::Slot, to_key(address), to_key(key), s != c->second.end(), {}, {}};
    if (u.existed) u.bytes = s->second;
    journal_.push_back(std::move(u));
  }
  if (s == c->second.end()) {
    c->second.emplace(to_key(key), to_key(value));
  } else {
    s->second = to_key(value);
  }
  unsaved_slots_.emplace(to_key(address), to_key(key));
}

std::int64_t StateManager::snapshot() {
  ++snapshot_counter_;
  snapshots_[snapshot_counter_] = journal_.size();
  journaled_since_snapshot_.clear();
  return snapshot_counter_;
}

void StateManager::revert(std::int64_t snapshot_id) {
  auto found = snapshots_.find(snapshot_id);
  if (found == snapshots_.end()) {
    throw std::invalid_argument("Snapshot " + std::to_string(snapshot_id) + " not found");
  }
  const std::size_t mark = found->second;
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    switch (u.kind) {
      case Undo::Kind::Account:
        if (u.existed) {
          accounts_.insert_or_assign(u.first, std::move(u.account));
        } else {
          accounts_.erase(u.first);
        }
        mark_account(u.first);
        break;
      case Undo::Kind::Code:
        if (u.existed) {
          code_.insert_or_assign(u.first, std::move(u.bytes));
        } else {
          code_.erase(u.first);
        }
        unsaved_code_.insert(u.first);
        break;
      case Undo::Kind::Slot: {
        auto contract = storage_.find(u.first);
        if (u.existed) {
          if (contract == storage_.end()) contract = storage_.emplace(u.first, SlotMap{}).first;
          contract->second.insert_or_assign(u.second, std::move(u.bytes));
        } else if (contract != storage_.end()) {
          contract->second.erase(u.second);
          if (contract->second.empty()) storage_.erase(contract);
        }
        unsaved_slots_.emplace(u.first, u.second);
        break;
      }
    }
    journal_.pop_back();
  }
  snapshots_.erase(found, snapshots_.end());
  journaled_since_snapshot_.clear();
  if (snapshots_.empty()) journal_.clear();
}

void StateManager::commit_snapshot(std::int64_t snapshot_id) {
  snapshots_.erase(snapshot_id);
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
  std::set<Bytes, BytesLess> accounts;
  std::set<Bytes, BytesLess> code;
  std::set<std::pair<Bytes, Bytes>> slots;
  for (std::size_t i = found->second; i < journal_.size(); ++i) {
    const Undo& u = journal_[i];
    switch (u.kind) {
      case Undo::Kind::Account:
        if (accounts.insert(u.first).second) {
          undo.accounts.emplace_back(u.first,
                                     u.existed ? std::optional<Account>(u.account) : std::nullopt);
        }
        break;
      case Undo::Kind::Code:
        if (code.insert(u.first).second) {
          undo.code.emplace_back(u.first, u.existed ? std::optional<Bytes>(u.bytes) : std::nullopt);
        }
        break;
      case Undo::Kind::Slot:
        if (slots.emplace(u.first, u.second).second) {
          undo.slots.push_back(
              {u.first, u.second, u.existed ? std::optional<Bytes>(u.bytes) : std::nullopt});
        }
        break;
    }
  }
  return undo;
}

void StateManager::restore(const StateUndo& undo) {
  for (const auto& [address, account] : undo.accounts) {
    journal_account(address);
    mark_account(address);
    if (account) {
      accounts_.insert_or_assign(address, *account);
    } else {
      accounts_.erase(address);
    }
  }
  for (const auto& [hash, bytes] : undo.code) {
    auto it = code_.find(hash);
    if (!snapshots_.empty()) {
      Undo u{Undo::Kind::Code, hash, {}, it != code_.end(), {}, {}};
      if (u.existed) u.bytes = it->second;
      journal_.push_back(std::move(u));
    }
    if (bytes) {
      code_.insert_or_assign(hash, *bytes);
    } else if (it != code_.end()) {
      code_.erase(it);
    }
    unsaved_code_.insert(hash);
  }
  for (const StateUndo::Slot& slot : undo.slots) {
    if (slot.value) {
      set_storage(slot.address, slot.key, *slot.value);
      continue;
    }
    auto c = storage_.find(slot.address);
    if (c == storage_.end()) continue;
    auto s = c->second.find(slot.key);
    if (s == c->second.end()) continue;
    if (!snapshots_.empty()) {
      journal_.push_back(Undo{Undo::Kind::Slot, slot.address, slot.key, true, {}, s->second});
    }
    c->second.erase(s);
    if (c->second.empty()) storage_.erase(c);
    unsaved_slots_.emplace(slot.address, slot.key);
  }
}

void StateManager::sync_trie() {
  for (const Bytes& address : trie_dirty_) {
    auto it = accounts_.find(address);
    if (it == accounts_.end()) {
      trie_.remove(address);
    } else {
      trie_.put(address, json::to_json_bytes(it->second.to_dict()));
    }
  }
  trie_dirty_.clear();
}

Bytes StateManager::compute_state_root() {
  sync_trie();
  if (accounts_.empty()) return MerklePatriciaTrie::EMPTY_ROOT();
  return trie_.root_hash();
}

std::optional<StateProof> StateManager::get_state_proof(ByteView address) {
  sync_trie();
  return trie_.get_proof(address);
}

bool StateManager::verify_state_proof(ByteView root_hash, ByteView address,
                                      const StateProof& proof) {
  return MerklePatriciaTrie::verify_proof(root_hash, address, proof).has_value();
}

void StateManager::load_from_db(StateStore& store) {
  store.load_accounts([&](Account a) {
    Bytes address = a.address;
    unsaved_accounts_.erase(address);
    written_accounts_.erase(address);
    trie_dirty_.insert(address);
    accounts_.insert_or_assign(std::move(address), std::move(a));
  });
  store.load_contract_code([&](Bytes hash, Bytes code) {
    unsaved_code_.erase(hash);
    written_code_.erase(hash);
    code_.insert_or_assign(std::move(hash), std::move(code));
  });
  store.load_contract_storage([&](Bytes address, Bytes key, Bytes value) {
    unsaved_slots_.erase({address, key});
    written_slots_.erase({address, key});
    storage_[std::move(address)].insert_or_assign(std::move(key), std::move(value));
  });
  sync_trie();
  last_store_ = &store;
}

void StateManager::write_changes(StateStore& store) {
  // What an earlier write staged stays owed until changes_saved.
  written_accounts_.merge(unsaved_accounts_);
  written_code_.merge(unsaved_code_);
  written_slots_.merge(unsaved_slots_);
  unsaved_accounts_.clear();
  unsaved_code_.clear();
  unsaved_slots_.clear();
  if (last_store_ != &store) {
    for (const auto& [address, account] : accounts_) store.put_account(account);
    for (const auto& [hash, code] : code_) store.put_contract_code(hash, code);
    for (const auto& [address, slots] : storage_) {
      for (const auto& [key, value] : slots) store.put_storage(address, key, value);
    }
    return;
  }
  // A record changed and then removed (a restored undo) loses its row.
  for (const Bytes& address : written_accounts_) {
    auto it = accounts_.find(address);
    if (it != accounts_.end()) {
      store.put_account(it->second);
    } else {
      store.erase_account(address);
    }
  }
  for (const Bytes& hash : written_code_) {
    auto it = code_.find(hash);
    if (it != code_.end()) {
      store.put_contract_code(hash, it->second);
    } else {
      store.erase_contract_code(hash);
    }
  }
  for (const auto& [address, key] : written_slots_) {
    auto c = storage_.find(address);
    auto s = c == storage_.end() ? SlotMap::iterator{} : c->second.find(key);
    if (c != storage_.end() && s != c->second.end()) {
      store.put_storage(address, key, s->second);
    } else {
      store.erase_storage(address, key);
    }
  }
}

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

BigInt StateManager::get_total_supply() const {
  BigInt total = 0;
  for (const auto& [address, account] : accounts_) total += account.balance;
  return total;
}

json::Value StateManager::get_stats() const {
  json::Object o;
  o.set("account_count", static_cast<unsigned long long>(accounts_.size()));
  o.set("contract_count", static_cast<unsigned long long>(code_.size()));
  o.set("total_supply", get_total_supply());
  o.set("snapshots", static_cast<unsigned long long>(snapshots_.size()));
  return json::Value(std::move(o));
}

}  // namespace tessaron::core
