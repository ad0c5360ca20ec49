// In-memory world state for the machine's tests.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/hash.h"
#include "vm/world_state.h"

namespace tessaron::vm::testing {

// Keeps the world in ordered maps inside one Data value, so that a snapshot is a plain copy and
// two worlds can be compared with ==. Lookups by address do not create accounts; writes do.
class FakeState : public WorldState {
 public:
  struct Account {
    std::uint64_t nonce = 0;
    BigInt balance = 0;
    BigInt staked = 0;
    // Empty means the account has no code; otherwise it is the key into Data::code.
    utils::Bytes code_hash;
    bool operator==(const Account&) const = default;
  };
  struct Data {
    std::map<utils::Bytes, Account> accounts;
    std::map<utils::Bytes, utils::Bytes> code;
    // Keyed by address and slot. A slot set to zero stays as an entry, which differs under == from
    // one that was never written.
    std::map<std::pair<utils::Bytes, Bytes32>, Bytes32> storage;
    bool operator==(const Data&) const = default;
  };

  static utils::Bytes key(utils::ByteView a) { return utils::Bytes(a.begin(), a.end()); }

  bool account_exists(utils::ByteView a) override {
    auto it = d_.accounts.find(key(a));
    if (it == d_.accounts.end()) return false;
    const Account& acc = it->second;
    // An entry alone does not make an account exist: adding a balance of 0 creates one, yet this
    // still returns false until a field is non-zero.
    return acc.nonce != 0 || acc.balance != 0 || !acc.code_hash.empty() || acc.staked != 0;
  }
  BigInt get_balance(utils::ByteView a) override {
    auto it = d_.accounts.find(key(a));
    return it == d_.accounts.end() ? BigInt(0) : it->second.balance;
  }
  void add_balance(utils::ByteView a, const BigInt& amount) override {
    d_.accounts[key(a)].balance += amount;
  }
  bool sub_balance(utils::ByteView a, const BigInt& amount) override {
    auto it = d_.accounts.find(key(a));
    // Staked coins cannot be spent: with balance 40 and stake 10, debits up to 30 succeed.
    BigInt eff = it == d_.accounts.end() ? BigInt(0) : it->second.balance - it->second.staked;
    if (eff < amount) return false;
    d_.accounts[key(a)].balance -= amount;
    return true;
  }
  bool transfer(utils::ByteView from, utils::ByteView to, const BigInt& amount) override {
    // A negative amount would pass the check in sub_balance and move coins the wrong way.
    if (amount < 0) return false;
    // Zero succeeds before any account is touched, so no entries appear.
    if (amount == 0) return true;
    if (!sub_balance(from, amount)) return false;
    add_balance(to, amount);
    return true;
  }
  std::uint64_t get_nonce(utils::ByteView a) override {
    auto it = d_.accounts.find(key(a));
    return it == d_.accounts.end() ? 0 : it->second.nonce;
  }
  void increment_nonce(utils::ByteView a) override { ++d_.accounts[key(a)].nonce; }
  utils::Bytes get_code(utils::ByteView a) override {
    auto it = d_.accounts.find(key(a));
    if (it == d_.accounts.end() || it->second.code_hash.empty()) return {};
    auto c = d_.code.find(it->second.code_hash);
    return c == d_.code.end() ? utils::Bytes() : c->second;
  }
  void deploy_contract(utils::ByteView a, utils::ByteView code) override {
    // Code is stored under its hash, so addresses with equal code share one entry.
    utils::Bytes h = crypto::sha512(code);
    d_.code[h] = utils::Bytes(code.begin(), code.end());
    d_.accounts[key(a)].code_hash = h;
  }
  Bytes32 get_storage(utils::ByteView a, const Bytes32& k) override {
    // Counts lookups that find nothing, too.
    ++storage_reads;
    auto it = d_.storage.find({key(a), k});
    return it == d_.storage.end() ? Bytes32{} : it->second;
  }
  void set_storage(utils::ByteView a, const Bytes32& k, const Bytes32& v) override {
    d_.storage[{key(a), k}] = v;
  }
  std::int64_t snapshot() override {
    // Ids start at 1 and are not reused, because revert leaves the counter alone.
    snaps_[++counter_] = d_;
    return counter_;
  }
  void revert(std::int64_t id) override {
    auto it = snaps_.find(id);
    if (it == snaps_.end()) throw std::runtime_error("Snapshot " + std::to_string(id) + " not found");
    d_ = it->second;
    // Drops this snapshot and the later ones, so an id can be reverted to once. The state is
    // copied out first because erasing destroys it.
    snaps_.erase(it, snaps_.end());
  }

  // Test helpers.
  const Data& data() const { return d_; }
  void set_code(utils::ByteView a, utils::ByteView code) { deploy_contract(a, code); }
  void set_balance(utils::ByteView a, const BigInt& b) { d_.accounts[key(a)].balance = b; }
  void set_stake(utils::ByteView a, const BigInt& s) { d_.accounts[key(a)].staked = s; }
  // Reads a slot without raising storage_reads, so that inspecting the world does not disturb a
  // test's count.
  Word slot(utils::ByteView a, const Word& k) const {
    auto it = d_.storage.find({key(a), k.to_bytes32()});
    return it == d_.storage.end() ? Word() : Word::from_be32(it->second.data());
  }
  void set_slot(utils::ByteView a, const Word& k, const Word& v) {
    d_.storage[{key(a), k.to_bytes32()}] = v.to_bytes32();
  }
  int storage_reads = 0;

 private:
  Data d_;
  std::map<std::int64_t, Data> snaps_;
  std::int64_t counter_ = 0;
};

// Spaces may be used for grouping. Bad digits throw, so a typing error in a test does not pass as
// other code.
inline utils::Bytes hex(std::string_view h) {
  std::string s;
  for (char c : h)
    if (c != ' ') s += c;
  utils::Bytes out;
  if (!utils::try_from_hex(s, out)) throw std::invalid_argument("bad hex in test");
  return out;
}

// Twenty bytes, 0xAA except for the last, so different arguments give different addresses.
inline utils::Bytes addr(std::uint8_t last) {
  utils::Bytes a(20, 0xAA);
  a[19] = last;
  return a;
}

}  // namespace tessaron::vm::testing
