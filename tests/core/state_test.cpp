/*
 * Checks the chain state by running it beside independent references: a trie rebuilt from scratch,
 * ordered standard containers, copies taken earlier, or a second manager driven another way.
 * Writes go into a StateManager, which is snapshotted, reverted, committed or undone, and then its
 * accounts, storage, code and root are compared with the reference. Persistence runs through an
 * in-memory store that stages puts and erases until commit, so a test can fail or roll back a save
 * and count the writes. The random tests use fixed seeds, so a failing step can be replayed. The
 * address set and map get the same treatment against std::set and std::map.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "crypto/hash.h"
#include "utils/json.h"

namespace tessaron::core {
namespace {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;

// Repeats one byte 20 times, so different arguments give different addresses and their byte order
// follows the argument: addr(1) sorts before addr(2).
Bytes addr(std::uint8_t b) { return Bytes(20, b); }

// A storage word holding a small number.
Bytes word(std::uint8_t v) {
  Bytes w(32, 0);
  // The number sits in the last byte, as in a big-endian word: word(7) is 31 zero bytes followed
  // by 7.
  w[31] = v;
  return w;
}

// Root of a trie built afresh from every stored account.
Bytes fresh_root(const StateManager& s) {
  // A state without accounts has a root of 64 zero bytes by convention, so the trie is not asked
  // for one here.
  if (s.accounts().empty()) return Bytes(64, 0);
  MerklePatriciaTrie t;
  // Each leaf is the JSON of to_dict, so a field that to_dict writes out affects this root.
  // Nothing is taken from the manager's own trie, which is what makes the result a fair check on
  // its incremental updates.
  for (const auto& [a, acc] : s.accounts()) t.put(a, json::to_json_bytes(acc.to_dict()));
  return t.root_hash();
}

// Rows as a database would hold them: insert or replace, never delete.
class MemoryStore : public StateStore {
 public:
  void load_accounts(const std::function<void(Account)>& fn) override {
    // Goes through the JSON text and from_dict rather than keeping Account objects, so a load also
    // proves that the stored text carries the whole account.
    for (const auto& [a, text] : accounts) fn(Account::from_dict(json::from_json(text)));
  }
  void load_contract_code(const std::function<void(const crypto::Hash&, Bytes)>& fn) override {
    // The result is dereferenced unchecked. That holds because keys reach this map through
    // put_contract_code, which takes them from a Hash.
    for (const auto& [h, c] : code) fn(*crypto::Hash::from_bytes(h), c);
  }
  void load_contract_storage(const std::function<void(const crypto::Address&, const StorageWord&,
                                                      const StorageWord&)>& fn) override {
    for (const auto& [k, v] : slots) {
      // Keys and values were written from typed addresses and words in put_storage, so converting
      // the bytes back yields a value for each of the three.
      fn(*crypto::Address::from_bytes(k.first), *StorageWord::from_bytes(k.second),
         *StorageWord::from_bytes(v));
    }
  }
  // Lands in the staging map; load_accounts does not see it until commit. Staging the same address
  // twice keeps the later text but adds two to writes.
  void put_account(const Account& a) override {
    staged_accounts[a.address] = json::to_json_compact(a.to_dict());
    ++writes;
  }
  void put_contract_code(const crypto::Hash& h, utils::ByteView c) override {
    staged_code[h.to_bytes()] = Bytes(c.begin(), c.end());
    ++writes;
  }
  void put_storage(const crypto::Address& a, const StorageWord& k, const StorageWord& v) override {
    staged_slots[{a.to_bytes(), k.to_bytes()}] = v.to_bytes();
    ++writes;
  }
  // Erases are staged like puts and count as writes too, so a test that expects zero writes also
  // rules out needless deletions.
  void erase_account(utils::ByteView a) override {
    erased_accounts.insert(Bytes(a.begin(), a.end()));
    ++writes;
  }
  void erase_contract_code(const crypto::Hash& h) override {
    erased_code.insert(h.to_bytes());
    ++writes;
  }
  void erase_storage(const crypto::Address& a, const StorageWord& k) override {
    erased_slots.insert({a.to_bytes(), k.to_bytes()});
    ++writes;
  }
  void commit() override {
    // Throws before any row is touched and leaves the staged changes in place, so after a failure
    // the committed rows are still the old ones and the test has to call rollback itself.
    if (fail_commit) throw std::runtime_error("disk full");
    // Erases are applied before puts. A key that is both erased and put in one batch therefore
    // ends up present with its new value; the other order would lose it.
    for (const auto& k : erased_accounts) accounts.erase(k);
    for (const auto& k : erased_code) code.erase(k);
    for (const auto& k : erased_slots) slots.erase(k);
    for (auto& [k, v] : staged_accounts) accounts[k] = v;
    for (auto& [k, v] : staged_code) code[k] = v;
    for (auto& [k, v] : staged_slots) slots[k] = v;
    // The staged changes are now in the committed maps, so the staging area is emptied for the
    // next batch.
    rollback();
  }
  // Drops staged changes only. The committed rows, the writes counter and fail_commit stay as they
  // were.
  void rollback() {
    staged_accounts.clear();
    staged_code.clear();
    staged_slots.clear();
    erased_accounts.clear();
    erased_code.clear();
    erased_slots.clear();
  }
  // Compares committed rows and ignores staging, the writes counter and the failure switch.
  bool same_rows(const MemoryStore& o) const {
    return accounts == o.accounts && code == o.code && slots == o.slots;
  }

  std::map<Bytes, std::string> accounts, staged_accounts;
  std::map<Bytes, Bytes> code, staged_code;
  std::map<std::pair<Bytes, Bytes>, Bytes> slots, staged_slots;
  std::set<Bytes> erased_accounts, erased_code;
  std::set<std::pair<Bytes, Bytes>> erased_slots;
  // Counts put and erase calls, not committed rows. Tests set it to zero before a save to measure
  // that save alone.
  int writes = 0;
  bool fail_commit = false;
};

TEST(State, ReadsStoreNothing) {
  StateManager s;
  s.add_balance(addr(1), 50);
  const Bytes root = s.compute_state_root();
  EXPECT_EQ(s.get_balance(addr(9)), 0);
  EXPECT_EQ(s.get_nonce(addr(9)), 0);
  EXPECT_TRUE(s.get_code(addr(9)).empty());
  // For an absent address this yields a default account carrying that address, returned by value.
  Account a = s.get_account(addr(9));
  EXPECT_EQ(a, Account(addr(9)));
  a.balance = 1000;  // a copy: not kept
  EXPECT_FALSE(s.account_exists(addr(9)));
  EXPECT_EQ(s.find_account(addr(9)), nullptr);
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.compute_state_root(), root);
  auto snap = s.snapshot();
  (void)s.get_account(addr(8));
  // The read made under the snapshot must leave nothing for the revert to undo and nothing for the
  // root to pick up.
  s.revert(snap);
  EXPECT_EQ(s.compute_state_root(), root);

  StateManager other;  // same writes, no reads
  other.add_balance(addr(1), 50);
  EXPECT_EQ(other.compute_state_root(), root);
  // Pins the convention for the empty state that fresh_root relies on.
  EXPECT_EQ(StateManager().compute_state_root(), Bytes(64, 0));

  // An address too long for the trie is read as absent and refused as a
  // write before anything is stored.
  const Bytes huge(40000, 1);
  EXPECT_EQ(s.get_balance(huge), 0);
  EXPECT_EQ(s.find_account(huge), nullptr);
  // Throwing alone is not enough: the account count and root checked next show that no half-made
  // entry stayed behind.
  EXPECT_THROW(s.add_balance(huge, 1), std::invalid_argument);
  EXPECT_EQ(s.accounts().size(), 1u);
  EXPECT_EQ(s.compute_state_root(), root);
}

TEST(State, InPlaceChangeReachesRoot) {
  StateManager s;
  s.add_balance(addr(1), 5);
  const Bytes root = s.compute_state_root();
  // The change goes through the returned pointer and not through a setter, so the manager has to
  // treat an account handed out this way as possibly changed. The root computed just before makes
  // a stale cached hash visible.
  s.find_account(addr(1))->is_validator = true;
  const Bytes changed = s.compute_state_root();
  EXPECT_NE(changed, root);
  EXPECT_EQ(changed, fresh_root(s));
}

// A zero credit makes a missing account (an empty one, which the root counts)
// and leaves one that exists as it was: nothing rehashed, no row written.
TEST(State, ZeroCredits) {
  StateManager s;
  s.add_balance(addr(1), 5);
  ASSERT_TRUE(s.add_balance(addr(2), 0));
  // as_const selects the const lookup, which cannot be used to modify the account, so the row
  // expected in the store below comes from the zero credit itself.
  ASSERT_NE(std::as_const(s).find_account(addr(2)), nullptr);
  const Bytes root = s.compute_state_root();
  EXPECT_EQ(root, fresh_root(s));
  MemoryStore store;
  s.save_to_db(store);
  ASSERT_EQ(store.accounts.count(addr(2)), 1u);

  store.writes = 0;
  // A copy of the counters, taken once the root is up to date, so a later difference means extra
  // hashing.
  const TrieHashWork before = s.trie().hash_work();
  const auto snap = s.snapshot();
  // Covers both kinds of existing account: address 1 holds 5, and address 2 exists only through
  // its zero credit.
  for (std::uint8_t i : {1, 2}) {
    EXPECT_TRUE(s.add_balance(addr(i), 0));
    EXPECT_TRUE(s.sub_balance(addr(i), 0));
  }
  EXPECT_EQ(s.compute_state_root(), root);
  // An equal root could also come from hashing the same data again. The unchanged node count shows
  // that no hashing took place.
  EXPECT_EQ(s.trie().hash_work().nodes, before.nodes);
  s.revert(snap);
  EXPECT_EQ(s.compute_state_root(), root);
  s.save_to_db(store);
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(s.get_balance(addr(1)), 5);
}

TEST(State, BalanceAndStakeRules) {
  StateManager s;
  // Moving nothing between two absent accounts succeeds but creates neither, unlike a zero
  // add_balance, which does create its account.
  EXPECT_TRUE(s.transfer(addr(1), addr(2), 0));
  EXPECT_TRUE(s.accounts().empty());
  EXPECT_FALSE(s.transfer(addr(1), addr(2), -1));
  EXPECT_FALSE(s.transfer(addr(1), addr(2), 1));
  EXPECT_TRUE(s.accounts().empty());

  s.add_balance(addr(1), 100);
  // Staking locks coins without taking them out of the balance. With 100 held and 60 staked, 40
  // can be spent, so taking 50 or staking 50 more is refused while taking 40 passes and leaves 60.
  EXPECT_TRUE(s.stake(addr(1), 60));
  EXPECT_EQ(s.get_balance(addr(1)), 100);
  EXPECT_FALSE(s.sub_balance(addr(1), 50));
  EXPECT_FALSE(s.stake(addr(1), 50));
  EXPECT_TRUE(s.sub_balance(addr(1), 40));
  EXPECT_EQ(s.get_balance(addr(1)), 60);
  // The whole remaining balance is staked at this point, so 61 exceeds the stake by one and 60
  // releases all of it.
  EXPECT_FALSE(s.unstake(addr(1), 61));
  EXPECT_TRUE(s.unstake(addr(1), 60));
  EXPECT_TRUE(s.transfer(addr(1), addr(1), 60));  // to itself
  EXPECT_EQ(s.get_balance(addr(1)), 60);
  // A transfer to oneself changes no balance, yet the amount must still be covered: 61 against 60
  // is refused.
  EXPECT_FALSE(s.transfer(addr(1), addr(1), 61));

  // Negative amounts would mint or burn coins: every operation refuses them.
  const Bytes root = s.compute_state_root();
  EXPECT_FALSE(s.add_balance(addr(1), -10));
  EXPECT_FALSE(s.sub_balance(addr(1), -10));
  EXPECT_FALSE(s.stake(addr(1), -10));
  EXPECT_FALSE(s.unstake(addr(1), -10));
  EXPECT_FALSE(s.add_balance(addr(3), -10));
  EXPECT_EQ(s.get_balance(addr(1)), 60);
  // A refused credit must not leave an empty account behind, since the root would count it.
  EXPECT_EQ(s.find_account(addr(3)), nullptr);
  EXPECT_EQ(s.compute_state_root(), root);

  // Raising the nonce creates a missing account, here with nonce 1 and no balance.
  s.increment_nonce(addr(4));
  EXPECT_EQ(s.get_nonce(addr(4)), 1);
  EXPECT_FALSE(s.account_exists(addr(5)));
  EXPECT_TRUE(s.account_exists(addr(4)));
}

TEST(State, CodeAndStorage) {
  StateManager s;
  const Bytes code = {0x60, 0x01};
  // Code is stored under the SHA-512 of its bytes. Two addresses with the same code share one
  // entry, which is why the stats below show one contract but two accounts.
  Bytes h1 = s.deploy_contract(addr(1), code);
  Bytes h2 = s.deploy_contract(addr(2), code);
  EXPECT_EQ(h1, crypto::sha512(code));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(s.get_code(addr(2)), code);
  EXPECT_EQ(s.get_code_by_hash(h1), code);
  EXPECT_TRUE(s.get_code_by_hash(Bytes(64, 1)).empty());
  json::Value stats = s.get_stats();
  EXPECT_EQ(stats.find("contract_count")->as_int64(), 1);
  EXPECT_EQ(stats.find("account_count")->as_int64(), 2);

  // A slot that was not written reads as a full 32-byte zero word, not as empty bytes.
  EXPECT_EQ(s.get_storage(addr(1), word(1)), Bytes(32, 0));
  const Bytes root = s.compute_state_root();
  s.set_storage(addr(1), word(1), word(7));
  EXPECT_EQ(s.get_storage(addr(1), word(1)), word(7));
  // The account root does not cover storage slots, so writing one leaves it unchanged. A check on
  // storage has to compare the storage map itself.
  EXPECT_EQ(s.compute_state_root(), root);
}

TEST(State, SnapshotNumbersAndRevertRules) {
  StateManager s;
  s.add_balance(addr(1), 10);
  auto s1 = s.snapshot();
  s.add_balance(addr(1), 5);
  auto s2 = s.snapshot();
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, 2);
  // Reverting to the first snapshot also discards the second, which was taken later. The balance
  // goes from 15 back to 10.
  s.revert(s1);
  EXPECT_EQ(s.get_balance(addr(1)), 10);
  try {
    s.revert(s2);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Snapshot 2 not found");
  }
  EXPECT_EQ(s.snapshot(), 3);  // numbers are never reused

  StateManager t;
  t.add_balance(addr(1), 10);
  auto a = t.snapshot();
  t.add_balance(addr(1), 5);
  auto b = t.snapshot();
  t.add_balance(addr(1), 7);
  // Commits the older snapshot while the newer one is still open. The newer one must keep working
  // on its own: reverting to it undoes the 7 and leaves 10 + 5 = 15.
  t.commit_snapshot(a);
  t.commit_snapshot(99);  // not held: no error
  t.revert(b);
  EXPECT_EQ(t.get_balance(addr(1)), 15);
  // One snapshot was committed and the other used up by the revert, so none is held.
  EXPECT_EQ(t.snapshot_count(), 0u);
}

TEST(State, RevertRestoresEverything) {
  StateManager s;
  Account seed(addr(1));
  seed.balance = 100;
  seed.trust_score = 40;
  seed.trust_level = 2;
  s.set_account(addr(1), seed);
  s.set_storage(addr(1), word(1), word(1));
  const Bytes root = s.compute_state_root();
  // Kept as text, so the later comparison covers every statistic at once, including the number of
  // snapshots.
  const auto stats = json::to_json(s.get_stats());

  auto snap = s.snapshot();
  // The pointer is fetched after the snapshot, and the edits through it bypass the setters. The
  // revert must still bring back the earlier field values.
  Account* a = s.find_account(addr(1));
  a->trust_score = 99;
  a->trust_level = 5;
  s.add_balance(addr(2), 7);  // a new account
  s.deploy_contract(addr(3), Bytes{1, 2, 3});
  s.set_storage(addr(1), word(1), word(2));
  s.set_storage(addr(4), word(5), word(6));
  EXPECT_NE(s.compute_state_root(), root);
  s.revert(snap);

  EXPECT_EQ(s.get_account(addr(1)), seed);
  EXPECT_EQ(s.find_account(addr(2)), nullptr);
  EXPECT_EQ(s.contract_code().size(), 0u);
  EXPECT_EQ(s.get_storage(addr(1), word(1)), word(1));
  // The contract's whole entry has to go, not just its slot: an empty inner map left behind would
  // make the storage differ from what it was before.
  EXPECT_EQ(s.contract_storage().count(addr(4)), 0u);
  EXPECT_EQ(s.compute_state_root(), root);
  EXPECT_EQ(json::to_json(s.get_stats()), stats);
}

TEST(StateProperty, IncrementalRootEqualsFreshRoot) {
  std::mt19937_64 rng(11);
  StateManager s;
  std::vector<std::int64_t> held;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 addresses are in play, so operations keep hitting the same accounts, including ones
    // changed under several open snapshots.
    Bytes a = addr(static_cast<std::uint8_t>(rng() % 40));
    Bytes b = addr(static_cast<std::uint8_t>(rng() % 40));
    switch (rng() % 10) {
      case 0:
        s.add_balance(a, BigInt(rng() % 1000));
        break;
      case 1:
        // The result is ignored on purpose: a refused withdrawal is a valid step too and must
        // leave the root in agreement.
        s.sub_balance(a, BigInt(rng() % 500));
        break;
      case 2:
        s.transfer(a, b, BigInt(rng() % 300));
        break;
      case 3:
        s.stake(a, BigInt(rng() % 200));
        break;
      case 4:
        s.increment_nonce(a);
        break;
      case 5:
        // Changes an account through the pointer in the middle of the run, so the incremental root
        // must follow edits it was not told about by a setter.
        if (auto* acc = s.find_account(a)) acc->quarantine_count += 1;
        break;
      case 6:
        held.push_back(s.snapshot());
        break;
      case 7:
        if (!held.empty()) {
          std::size_t i = rng() % held.size();
          s.revert(held[i]);
          // Reverting also discards the later snapshots, so their numbers are dropped here. With
          // held {3, 5, 8} and i = 1, the revert goes to 5 and leaves {3}; using 8 afterwards
          // would throw.
          held.resize(i);
        }
        break;
      case 8:
        if (!held.empty()) {
          std::size_t i = rng() % held.size();
          s.commit_snapshot(held[i]);
          // A commit releases only this snapshot. Earlier and later ones stay usable, so a single
          // entry is removed, possibly from the middle.
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:
        // Taken for draws 8 and 9, about one step in five, so several changes usually pile up
        // between two root computations.
        ASSERT_EQ(s.compute_state_root(), fresh_root(s)) << "step " << step;
    }
  }
  EXPECT_EQ(s.compute_state_root(), fresh_root(s));
}

TEST(StateProperty, RevertEqualsTheSnapshotCopy) {
  std::mt19937_64 rng(5);
  StateManager s;
  for (int round = 0; round < 100; ++round) {
    // Full copies serve as the reference: slow, but independent of the records the manager keeps
    // for reverting.
    const AccountMap accounts_before = s.accounts();
    const StorageMap storage_before = s.contract_storage();
    const CodeMap code_before = s.contract_code();
    auto snap = s.snapshot();
    for (int i = 0; i < 20; ++i) {
      Bytes a = addr(static_cast<std::uint8_t>(rng() % 30));
      switch (rng() % 5) {
        case 0:
          s.add_balance(a, BigInt(rng() % 100));
          break;
        case 1:
          s.set_storage(a, word(static_cast<std::uint8_t>(rng() % 4)), word(1));
          break;
        case 2:
          s.deploy_contract(a, Bytes{static_cast<std::uint8_t>(rng() % 3)});
          break;
        case 3:
          if (auto* acc = s.find_account(a)) acc->trust_score += 1;
          break;
        default:
          (void)s.snapshot();
          break;  // nested, dropped by the revert
      }
    }
    // Half the rounds revert, which must also drop the nested snapshots. The others commit from
    // snap upwards, which works because numbers are handed out in sequence: with two nested
    // snapshots they are snap, snap + 1 and snap + 2.
    if (rng() % 2 == 0) {
      s.revert(snap);
      ASSERT_EQ(s.accounts(), accounts_before);
      ASSERT_EQ(s.contract_storage(), storage_before);
      ASSERT_EQ(s.contract_code(), code_before);
      ASSERT_EQ(s.snapshot_count(), 0u);
    } else {
      while (s.snapshot_count() > 0) s.commit_snapshot(snap++);
    }
  }
}

// Undo records taken per "block" and restored newest first take the state,
// its root and its saved rows back to any earlier block, also across nested
// snapshots, reverted inner ones and saves in between.
TEST(StateProperty, RestoredUndoEqualsTheEarlierState) {
  std::mt19937_64 rng(11);
  StateManager s;
  s.add_balance(addr(1), 100);
  MemoryStore store;
  s.save_to_db(store);
  // What one block started from. It includes the saved rows, so undoing can be checked in the
  // store as well as in memory.
  struct Seen {
    AccountMap accounts;
    StorageMap storage;
    CodeMap code;
    Bytes root;
    MemoryStore rows;
  };
  std::vector<Seen> before;
  std::vector<StateUndo> undos;
  for (int block = 0; block < 12; ++block) {
    // Recorded before the block's snapshot. The store was saved at the end of the previous block,
    // so its rows match the state recorded beside them.
    before.push_back(
        {s.accounts(), s.contract_storage(), s.contract_code(), s.compute_state_root(), store});
    const auto snap = s.snapshot();
    for (int i = 0; i < 15; ++i) {
      const Bytes a = addr(static_cast<std::uint8_t>(rng() % 12));
      // Each operation gets its own inner snapshot, reverted about one time in four. A committed
      // one must hand its changes to the outer snapshot, or the undo record taken below would miss
      // them.
      const auto inner = s.snapshot();
      switch (rng() % 4) {
        case 0:
          s.add_balance(a, BigInt(rng() % 50 + 1));
          break;
        case 1:
          s.set_storage(a, word(static_cast<std::uint8_t>(rng() % 3)),
                        word(static_cast<std::uint8_t>(rng() % 200)));
          break;
        case 2:
          s.deploy_contract(a, Bytes{static_cast<std::uint8_t>(rng() % 5)});
          break;
        default:
          s.increment_nonce(a);
          break;
      }
      if (rng() % 4 == 0) {
        s.revert(inner);
      } else {
        s.commit_snapshot(inner);
      }
    }
    // The undo record has to be taken while the snapshot is still held, because changes_since
    // throws for a number it does not hold.
    undos.push_back(s.changes_since(snap));
    s.commit_snapshot(snap);
    s.save_to_db(store);
  }
  EXPECT_THROW((void)s.changes_since(999), std::invalid_argument);
  // Counts down from the newest block: with 12 records, back runs from 11 to 6. Each record is
  // relative to the state its block left behind, so the order matters.
  for (std::size_t back = undos.size(); back-- > 6;) {
    s.restore(undos[back]);
    s.save_to_db(store);
    // undos[back] reverses block number back, so the expected state is the one recorded before
    // that block ran.
    const Seen& want = before[back];
    ASSERT_EQ(s.accounts(), want.accounts) << back;
    ASSERT_EQ(s.contract_storage(), want.storage) << back;
    ASSERT_EQ(s.contract_code(), want.code) << back;
    ASSERT_EQ(s.compute_state_root(), want.root) << back;
    ASSERT_TRUE(store.same_rows(want.rows)) << back;  // removed records lose their rows
  }
  // A restore under a snapshot reverts like any change.
  const Bytes root = s.compute_state_root();
  const auto snap = s.snapshot();
  // Applies the remaining records, 5 down to 0, without saving or committing in between, and
  // arrives at the state before the first block.
  for (std::size_t back = 6; back-- > 0;) s.restore(undos[back]);
  EXPECT_EQ(s.compute_state_root(), before[0].root);
  s.revert(snap);
  EXPECT_EQ(s.compute_state_root(), root);
}

TEST(State, SaveLoadAndIncrementalRows) {
  StateManager s;
  // Ten to the power of 30 does not fit in 64 bits, so the round trip shows that balances are not
  // narrowed on the way through JSON.
  s.add_balance(addr(1), BigInt("1000000000000000000000000000000"));
  s.deploy_contract(addr(2), Bytes{1, 2});
  s.set_storage(addr(2), Bytes(32, 1), Bytes(32, 2));
  MemoryStore store;
  s.save_to_db(store);

  StateManager loaded;
  loaded.load_from_db(store);
  EXPECT_EQ(loaded.compute_state_root(), s.compute_state_root());
  EXPECT_EQ(loaded.accounts(), s.accounts());
  EXPECT_EQ(loaded.contract_code(), s.contract_code());
  EXPECT_EQ(loaded.contract_storage(), s.contract_storage());
  // A whole-valued fraction must keep its decimal point in the stored text: 1.0, not 1.
  EXPECT_NE(store.accounts[addr(1)].find("\"ai_reputation\":1.0"), std::string::npos);

  // Later saves write only what changed, yet leave the rows a full rewrite gives.
  for (int block = 0; block < 5; ++block) {
    auto snap = s.snapshot();
    s.add_balance(addr(static_cast<std::uint8_t>(10 + block)), 1);
    s.set_storage(addr(2), Bytes(32, 1), Bytes(32, static_cast<std::uint8_t>(block)));
    // One block is reverted before the save, so its changes must not reach the rows.
    if (block == 3) {
      s.revert(snap);
    } else {
      s.commit_snapshot(snap);
    }
    store.writes = 0;
    s.save_to_db(store);
    // A block touches one new account and one storage slot, so at most two rows are due however
    // much state there already is.
    EXPECT_LE(store.writes, 2);
    MemoryStore full;
    StateManager copy;
    copy.load_from_db(store);
    copy.save_to_db(full);  // a different store: full rewrite
    // Lays the full rewrite over a duplicate of the rows. If a row's text differed in any way, the
    // overlay would change it and same_rows would fail.
    MemoryStore rewritten = store;
    for (auto& [k, v] : full.accounts) rewritten.accounts[k] = v;
    for (auto& [k, v] : full.slots) rewritten.slots[k] = v;
    for (auto& [k, v] : full.code) rewritten.code[k] = v;
    EXPECT_TRUE(rewritten.same_rows(store)) << block;
    EXPECT_EQ(copy.compute_state_root(), s.compute_state_root());
  }

  // A failed commit forgets nothing: the next save writes the change again.
  s.add_balance(addr(1), 1);
  store.fail_commit = true;
  EXPECT_THROW(s.save_to_db(store), std::runtime_error);
  // Clears what the failed save had staged. The change can now reach the rows only if the next
  // save writes it again.
  store.rollback();
  store.fail_commit = false;
  s.save_to_db(store);
  StateManager again;
  again.load_from_db(store);
  EXPECT_EQ(again.compute_state_root(), s.compute_state_root());
}

TEST(State, ChangesStayOwedUntilTheCallersCommit) {
  StateManager s;
  s.add_balance(addr(1), 5);
  MemoryStore store;
  s.save_to_db(store);

  // The caller's transaction rolls back: the staged change is owed again.
  s.add_balance(addr(1), 1);
  // Saving in two steps: write_changes stages the rows, and changes_saved is called once the
  // commit has succeeded. Without that second call the changes remain owed.
  s.write_changes(store);
  store.rollback();
  // A change between the two steps is not forgotten by them.
  s.write_changes(store);
  // This account changes after the rows were staged, so it is not part of the commit.
  // changes_saved must clear what was staged and keep this one owed.
  s.add_balance(addr(2), 7);
  store.commit();
  s.changes_saved(store);
  StateManager loaded;
  loaded.load_from_db(store);
  // 5 was saved first and the credit of 1 reached the store on the second attempt, giving 6.
  EXPECT_EQ(loaded.get_balance(addr(1)), 6);
  EXPECT_FALSE(loaded.account_exists(addr(2)));

  store.writes = 0;
  s.save_to_db(store);
  EXPECT_EQ(store.writes, 1);  // only the account changed in between
  loaded.load_from_db(store);
  EXPECT_EQ(loaded.compute_state_root(), s.compute_state_root());
}

// Readers accept addresses of any length (an empty system sender, a
// recipient of another length), and the state keeps them beside the 20-byte
// ones: stored, hashed (also as prefixes of other keys), walked in byte
// order, reverted, saved, loaded and removed like any other.
TEST(State, AddressesOfOtherLengthsAreKept) {
  // Chosen around the 20-byte accounts added below. The empty address and the single 0x01 are
  // prefixes of addr(1), five 0x30 bytes are a prefix of addr(0x30), and addr(1) is itself a
  // prefix of the 21-byte one.
  const std::vector<Bytes> odd = {Bytes{}, Bytes{0x01}, Bytes(5, 0x30), Bytes(21, 0x01),
                                  Bytes(32, 0x10)};
  StateManager s;
  s.add_balance(addr(1), 10);
  s.add_balance(addr(0x30), 11);
  // Each address gets its own balance, 100 to 104, so mixing up two that share a prefix shows in
  // the value read back.
  for (std::size_t i = 0; i < odd.size(); ++i) s.add_balance(odd[i], 100 + i);
  ASSERT_EQ(s.accounts().size(), 2 + odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) {
    EXPECT_EQ(s.get_balance(odd[i]), 100 + i);
    ASSERT_NE(s.find_account(odd[i]), nullptr);
    EXPECT_EQ(s.find_account(odd[i])->address, odd[i]);
  }
  std::vector<Bytes> walked;
  for (const auto& [a, account] : s.accounts()) {
    walked.emplace_back(a.begin(), a.end());
    EXPECT_EQ(account.address, walked.back());
  }
  // Bytes compare lexicographically with a prefix first, so both lengths must interleave in one
  // walk: the empty address, then 0x01, then addr(1), then its 21-byte extension.
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  EXPECT_EQ(walked.size(), s.accounts().size());
  const Bytes root = s.compute_state_root();
  EXPECT_EQ(root, fresh_root(s));
  for (const Bytes& a : odd) {
    auto proof = s.get_state_proof(a);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(StateManager::verify_state_proof(root, a, *proof));
  }

  const AccountMap before = s.accounts();
  auto snap = s.snapshot();
  // odd[4] holds 104, enough for 50, and the seven-byte recipient is new, so the revert has to
  // remove an account as well as restore one.
  EXPECT_TRUE(s.transfer(odd[4], Bytes(7, 9), 50));
  s.add_balance(odd[0], 1);
  EXPECT_NE(s.compute_state_root(), root);
  s.revert(snap);
  EXPECT_EQ(s.accounts(), before);
  EXPECT_EQ(s.compute_state_root(), root);

  MemoryStore store;
  s.save_to_db(store);
  StateManager loaded;
  loaded.load_from_db(store);
  EXPECT_EQ(loaded.accounts(), s.accounts());
  EXPECT_EQ(loaded.compute_state_root(), root);

  // An undo that removes an account of another length removes its row too.
  auto id = s.snapshot();
  s.add_balance(Bytes(3, 7), 5);
  // Taken before the snapshot is committed, while its number is still held.
  StateUndo undo = s.changes_since(id);
  s.commit_snapshot(id);
  s.save_to_db(store);
  EXPECT_EQ(store.accounts.count(Bytes(3, 7)), 1u);
  s.restore(undo);
  // The restore changes memory only. It is this save that erases the row.
  s.save_to_db(store);
  EXPECT_EQ(store.accounts.count(Bytes(3, 7)), 0u);
  EXPECT_EQ(s.compute_state_root(), root);
}

// Contract storage holds the machine's words: other shapes are refused
// before anything changes, and reads of them find nothing.
TEST(State, StorageTakesMachineWords) {
  StateManager s;
  // Three separate refusals follow: a key of 1 byte, a value of 33 bytes, and a contract address
  // of 5 bytes, although plain accounts may have addresses of that length.
  EXPECT_THROW(s.set_storage(addr(1), Bytes{1}, word(1)), std::invalid_argument);
  EXPECT_THROW(s.set_storage(addr(1), word(1), Bytes(33, 1)), std::invalid_argument);
  EXPECT_THROW(s.set_storage(Bytes(5, 1), word(1), word(1)), std::invalid_argument);
  EXPECT_TRUE(s.contract_storage().empty());
  EXPECT_EQ(s.get_storage(Bytes(5, 1), word(1)), Bytes(32, 0));
  EXPECT_EQ(s.get_storage(addr(1), Bytes{1}), Bytes(32, 0));

  // The typed overloads and the byte overloads must reach the same slots, so a value written
  // through one is read back through both.
  const auto contract = *crypto::Address::from_bytes(addr(2));
  s.set_storage(contract, *StorageWord::from_bytes(word(3)), *StorageWord::from_bytes(word(4)));
  EXPECT_EQ(s.get_storage(addr(2), word(3)), word(4));
  EXPECT_EQ(s.get_storage(contract, *StorageWord::from_bytes(word(3))).to_bytes(), word(4));
  EXPECT_EQ(s.get_storage(contract, StorageWord{}), StorageWord{});
}

// The address set against an ordered reference: inserts, erases (which
// shift later entries of a probe run back), merges and clears, 20-byte and
// other lengths, walked in byte order.
TEST(AddressSetProperty, MatchesAnOrderedSet) {
  std::mt19937_64 rng(17);
  AddressSet set;
  std::set<Bytes> ref;
  auto random_address = [&] {
    // About one address in eight draws a length from 0 to 24; the others have 20 bytes.
    Bytes a(rng() % 8 == 0 ? rng() % 25 : 20);
    for (auto& b : a) b = static_cast<std::uint8_t>(rng() % 4);  // few values: long runs
    // Spreads the first byte of 20-byte addresses over 64 values. The size test also keeps a[0]
    // from being read on an empty address.
    if (a.size() == 20) a[0] = static_cast<std::uint8_t>(rng() % 64);
    return a;
  };
  for (int step = 0; step < 20000; ++step) {
    const Bytes a = random_address();
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        // Both sides report whether the address was new, so inserting a duplicate is checked as
        // well.
        ASSERT_EQ(set.insert(a), ref.insert(a).second) << step;
        break;
      case 3:
      case 4:
        set.erase(a);
        ref.erase(a);
        break;
      default: {
        ASSERT_EQ(set.contains(a), ref.count(a) != 0) << step;
        break;
      }
    }
    ASSERT_EQ(set.size(), ref.size()) << step;
    if (step % 2000 == 1999) {
      std::vector<Bytes> walked;
      // The set is walked 20-byte addresses first and other lengths after them, each group in byte
      // order. This differs from the address map, which merges both lengths into one order, so the
      // reference is split in two below.
      set.for_each([&](utils::ByteView v) { walked.emplace_back(v.begin(), v.end()); });
      std::vector<Bytes> fixed_first;
      for (const Bytes& r : ref) {
        if (r.size() == 20) fixed_first.push_back(r);
      }
      for (const Bytes& r : ref) {
        if (r.size() != 20) fixed_first.push_back(r);
      }
      ASSERT_EQ(walked, fixed_first) << step;
      for (const Bytes& r : ref) ASSERT_TRUE(set.contains(r)) << step;
    }
  }
  AddressSet other;
  other.insert(addr(200));
  other.insert(Bytes(3, 1));
  // A merge moves the entries over and leaves the source empty. It is tried with a filled target
  // here and with an empty one next.
  set.merge(other);
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(set.contains(addr(200)));
  EXPECT_TRUE(set.contains(Bytes(3, 1)));
  AddressSet empty;
  empty.merge(set);
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(empty.contains(addr(200)));
  empty.clear();
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.contains(addr(200)));
}

// The address map against an ordered reference: its slots must find every
// value the ordered map holds, through inserts, erases (shifting probe runs
// back), copies (which point at the copy's own values) and moves; walks are
// in byte order over both lengths.
TEST(AddressMapProperty, MatchesAnOrderedMap) {
  std::mt19937_64 rng(23);
  AddressMap<int> map;
  std::map<Bytes, int> ref;
  // A pool small enough that erases hit held keys and probe runs form.
  std::vector<Bytes> pool;
  for (int i = 0; i < 600; ++i) {
    Bytes a(rng() % 8 == 0 ? rng() % 25 : 20);
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    pool.push_back(a);
  }
  auto random_address = [&] { return pool[rng() % pool.size()]; };
  // Checks the walk and then each lookup, because the two can disagree: a broken probe run may
  // hide a key that the walk still visits. The ASSERT macros return from the enclosing function,
  // so this lambda must return void.
  auto same = [&](const AddressMap<int>& m, int step) {
    ASSERT_EQ(m.size(), ref.size()) << step;
    std::vector<std::pair<Bytes, int>> walked;
    for (const auto& [k, v] : m) walked.emplace_back(Bytes(k.begin(), k.end()), v);
    ASSERT_EQ(walked, (std::vector<std::pair<Bytes, int>>(ref.begin(), ref.end()))) << step;
    for (const auto& [k, v] : ref) {
      const int* found = m.find(k);
      ASSERT_NE(found, nullptr) << step;
      ASSERT_EQ(*found, v) << step;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const Bytes a = random_address();
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const int v = static_cast<int>(rng() % 1000);
        // An existing key keeps its old value. at points to the value held by the map, so it is
        // compared with the reference's value and not with v.
        auto [at, made] = map.try_emplace(a, v);
        auto [it, ref_made] = ref.try_emplace(a, v);
        ASSERT_EQ(made, ref_made) << step;
        ASSERT_EQ(*at, it->second) << step;
        if (rng() % 4 == 0) {
          // Unlike try_emplace, this overwrites, and the reference is updated by hand to match.
          map.insert_or_assign(a, v + 1);
          it->second = v + 1;
        }
        break;
      }
      case 3:
      case 4:
        ASSERT_EQ(map.erase(a), ref.erase(a) != 0) << step;
        break;
      default: {
        const int* found = map.find(a);
        auto it = ref.find(a);
        ASSERT_EQ(found == nullptr, it == ref.end()) << step;
        if (found != nullptr) {
          ASSERT_EQ(*found, it->second) << step;
        }
      }
    }
    if (step % 2000 == 1999) {
      same(map, step);
      AddressMap<int> copy = map;
      ASSERT_EQ(copy, map);
      // If the copy's slots still pointed at the original's values, these writes would show up in
      // map, and the check that follows would fail.
      for (const auto& [k, v] : ref) *copy.find(k) = v + 7;  // its own values, not map's
      same(map, step);
      AddressMap<int> moved = std::move(map);
      same(moved, step);
      // Moves the contents back, so the remaining steps also exercise a map that was moved from
      // and then assigned to.
      map = std::move(moved);
      same(map, step);
    }
  }
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(addr(1)), nullptr);
  // A cleared map must accept new keys again.
  EXPECT_TRUE(map.try_emplace(addr(1), 5).second);
  EXPECT_EQ(*map.find(addr(1)), 5);
}

TEST(State, ProofsAndStats) {
  StateManager s;
  s.add_balance(addr(1), 5);
  s.add_balance(addr(2), 6);
  const Bytes root = s.compute_state_root();
  auto proof = s.get_state_proof(addr(2));
  ASSERT_TRUE(proof);
  EXPECT_TRUE(StateManager::verify_state_proof(root, addr(2), *proof));
  // A proof is tied to its key: the one made for address 2 does not verify for address 1 under the
  // same root.
  EXPECT_FALSE(StateManager::verify_state_proof(root, addr(1), *proof));
  EXPECT_FALSE(s.get_state_proof(addr(3)).has_value());
  // Taken just so that the stats report one open snapshot. The supply of 11 is 5 + 6.
  s.snapshot();
  EXPECT_EQ(
      json::to_json(s.get_stats()),
      "{\"account_count\": 2, \"contract_count\": 0, \"snapshots\": 1, \"total_supply\": 11}");
}

}  // namespace
}  // namespace tessaron::core

namespace tessaron::core {
namespace {

// charge is sub_balance then increment_nonce in one walk: same answer, same
// state, root, supply, undo and unsaved rows, under a snapshot and without,
// for accounts absent, staked, exactly covered, short and amounts refused.
TEST(StateCharge, EqualsSubBalanceThenIncrementNonce) {
  struct Case {
    const char* name;
    bool exists;
    std::int64_t balance, staked, amount;
  };
  // With 100 held and 70 staked, 30 can be spent, so 40 is short and 30 is exactly covered. The
  // cases without stake probe the same edge with 100 and 101.
  const Case cases[] = {
      {"absent, zero", false, 0, 0, 0},
      {"absent, some", false, 0, 0, 5},
      {"covered", true, 100, 0, 40},
      {"exactly", true, 100, 0, 100},
      {"short", true, 100, 0, 101},
      {"staked short", true, 100, 70, 40},
      {"staked covered", true, 100, 70, 30},
      {"negative", true, 100, 0, -1},
      {"zero", true, 100, 0, 0},
  };
  for (bool snapshot : {false, true}) {
    for (const Case& c : cases) {
      StateManager a, b;
      for (StateManager* s : {&a, &b}) {
        // A second account gives the root and the supply something that the charge must leave
        // alone.
        s->add_balance(addr(9), 7);
        if (c.exists) {
          s->add_balance(addr(1), c.balance);
          if (c.staked > 0) {
            ASSERT_TRUE(s->stake(addr(1), c.staked));
          }
        }
        (void)s->compute_state_root();
      }
      // Zero is just a filler when no snapshot is taken; sa and sb are read only under the same
      // flag.
      const std::int64_t sa = snapshot ? a.snapshot() : 0;
      const std::int64_t sb = snapshot ? b.snapshot() : 0;
      const bool two_steps = a.sub_balance(addr(1), c.amount);
      // Runs whether or not the withdrawal succeeded, so charge has to raise the nonce on a
      // refusal as well. This is also why address 1 must exist afterwards in the cases where it
      // started out absent.
      a.increment_nonce(addr(1));
      EXPECT_EQ(b.charge(addr(1), c.amount), two_steps) << c.name;
      // The const lookup hands out no modifiable account, so looking cannot disturb the undo
      // records and saved rows compared below.
      const Account* x = std::as_const(a).find_account(addr(1));
      const Account* y = std::as_const(b).find_account(addr(1));
      ASSERT_NE(x, nullptr) << c.name;
      ASSERT_NE(y, nullptr) << c.name;
      EXPECT_EQ(x->to_dict(), y->to_dict()) << c.name;
      EXPECT_EQ(a.get_total_supply(), b.get_total_supply()) << c.name;
      if (snapshot) {
        EXPECT_EQ(a.changes_since(sa), b.changes_since(sb)) << c.name;
      }
      EXPECT_EQ(a.compute_state_root(), b.compute_state_root()) << c.name;
      MemoryStore ra, rb;
      a.save_to_db(ra);
      b.save_to_db(rb);
      EXPECT_EQ(ra.accounts, rb.accounts) << c.name;
      if (snapshot) {
        // Reverted after the save, so this also checks that having written the rows does not stop
        // the two managers from returning to equal states.
        a.revert(sa);
        b.revert(sb);
        EXPECT_EQ(a.compute_state_root(), b.compute_state_root()) << c.name;
        EXPECT_EQ(a.get_total_supply(), b.get_total_supply()) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace tessaron::core
