/*
 * Gives contract calls a writable view of the stored state. Accounts, slots and code are read from
 * the store on first use and kept in maps, and changes stay in those maps. While a snapshot is
 * open, each change to an account or slot first puts the old value in a journal, which revert
 * plays backwards. ReadSnapshot keeps a database transaction open around the reads.
 */
#include "rpc_methods/call_state.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "storage/database.h"
#include "storage/state_db.h"

namespace tessaron::rpc_methods {

using utils::Bytes;
using utils::ByteView;

namespace {

Bytes key_of(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

// Joins a transaction that is already open and leaves its end to whoever began it; began_ keeps
// the two cases apart for the destructor.
ReadSnapshot::ReadSnapshot(storage::Database& db) : db_(db) {
  if (!db_.in_transaction()) {
    db_.begin();
    began_ = true;
  }
}

ReadSnapshot::~ReadSnapshot() {
  if (!began_) return;
  try {
    db_.rollback();
  } catch (...) {
    // Nothing was written; the connection ends the transaction when closed.
  }
}

// A missing account is remembered as an empty optional, so the store is not asked for it again.
const std::optional<core::Account>& CallState::account(ByteView address) {
  auto it = accounts_.find(address);
  if (it == accounts_.end())
    it = accounts_.emplace(key_of(address), store_.get_account(address)).first;
  return it->second;
}

core::Account& CallState::write_account(ByteView address) {
  (void)account(address);
  auto it = accounts_.find(address);
  // Saved before a missing account is created on the next line, so a revert brings back its
  // absence too.
  if (!marks_.empty()) journal_.emplace_back(AccountUndo{it->first, it->second});
  if (!it->second) it->second.emplace(key_of(address));
  return *it->second;
}

vm::Bytes32& CallState::slot(ByteView address, const vm::Bytes32& key) {
  SlotKey k{key_of(address), key};
  auto it = slots_.find(k);
  if (it == slots_.end()) {
    vm::Bytes32 value{};
    // Values of another length are big-endian numbers, as the chain's own
    // port reads them.
    if (std::optional<Bytes> v = store_.get_storage(address, ByteView(key.data(), key.size()))) {
      // Aligns to the right: a 2-byte value fills bytes 30 and 31, and a 40-byte value keeps its
      // last 32.
      const std::size_t n = std::min(v->size(), value.size());
      if (n > 0) std::memcpy(value.data() + value.size() - n, v->data() + v->size() - n, n);
    }
    it = slots_.emplace(std::move(k), value).first;
  }
  return it->second;
}

bool CallState::account_exists(ByteView address) {
  const auto& a = account(address);
  return a && !a->is_empty();
}

vm::BigInt CallState::get_balance(ByteView address) {
  const auto& a = account(address);
  return a ? a->balance : vm::BigInt(0);
}

void CallState::add_balance(ByteView address, const vm::BigInt& amount) {
  if (amount < 0) return;
  write_account(address).balance += amount;
}

bool CallState::sub_balance(ByteView address, const vm::BigInt& amount) {
  if (amount < 0) return false;
  const auto& a = account(address);
  // The limit is effective_balance, as in transfer, though the amount is taken from balance.
  if ((a ? a->effective_balance() : vm::BigInt(0)) < amount) return false;
  write_account(address).balance -= amount;
  return true;
}

bool CallState::transfer(ByteView sender, ByteView recipient, const vm::BigInt& amount) {
  if (amount < 0) return false;
  // Succeeds before any lookup, so a zero transfer needs no sender and creates no recipient.
  if (amount == 0) return true;
  const auto& s = account(sender);
  if (!s || s->effective_balance() < amount) return false;
  write_account(sender).balance -= amount;
  write_account(recipient).balance += amount;
  return true;
}

std::uint64_t CallState::get_nonce(ByteView address) {
  const auto& a = account(address);
  // A negative nonce reads as 0; the cast alone would make it huge.
  return a ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, a->nonce)) : 0;
}

void CallState::increment_nonce(ByteView address) { write_account(address).nonce += 1; }

Bytes CallState::get_code(ByteView address) {
  const auto& a = account(address);
  if (!a || a->code_hash.empty()) return {};
  auto it = code_.find(a->code_hash);
  if (it == code_.end()) {
    it =
        code_.emplace(a->code_hash, store_.get_contract_code(a->code_hash).value_or(Bytes{})).first;
  }
  return it->second;
}

void CallState::deploy_contract(ByteView address, ByteView code) {
  Bytes hash = crypto::sha512(code);
  // Not journaled: a revert restores the account's old hash, and code is found only through that
  // hash.
  code_[hash] = key_of(code);
  write_account(address).code_hash = std::move(hash);
}

vm::Bytes32 CallState::get_storage(ByteView address, const vm::Bytes32& key) {
  return slot(address, key);
}

void CallState::set_storage(ByteView address, const vm::Bytes32& key, const vm::Bytes32& value) {
  vm::Bytes32& s = slot(address, key);
  if (!marks_.empty()) journal_.emplace_back(SlotUndo{SlotKey{key_of(address), key}, s});
  s = value;
}

std::int64_t CallState::snapshot() {
  // The id is an index into marks_, and the mark is the journal length at this moment.
  marks_.push_back(journal_.size());
  return static_cast<std::int64_t>(marks_.size() - 1);
}

void CallState::revert(std::int64_t snapshot_id) {
  if (snapshot_id < 0 || static_cast<std::size_t>(snapshot_id) >= marks_.size()) return;
  const std::size_t mark = marks_[static_cast<std::size_t>(snapshot_id)];
  // Newest first, so a slot changed from 1 to 2 to 3 goes back to 2 and then to 1.
  while (journal_.size() > mark) {
    std::visit(
        [this](auto& u) {
          using U = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<U, AccountUndo>) {
            accounts_[u.address] = std::move(u.before);
          } else {
            slots_[u.key] = u.before;
          }
        },
        journal_.back());
    journal_.pop_back();
  }
  // Ends this snapshot and all later ones: reverting to id 1 of three leaves only id 0.
  marks_.resize(static_cast<std::size_t>(snapshot_id));
}

}  // namespace tessaron::rpc_methods
