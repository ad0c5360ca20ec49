// The pool against a plain reference: a list in admission order, eviction by
// a linear scan for the cheapest, selection by a full stable sort in lane
// order. Random admissions, removals and blocks at small bounds must leave
// both with the same transactions and the same selections.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "chain/lanes.h"
#include "mempool/mempool.h"
#include "mempool_fixture.h"

namespace tessaron::mempool {
namespace {

using core::Transaction;
using core::TxType;

// Keeps only the list, the limits and the blocked set. Byte totals, sender counts and victims are
// worked out afresh on each call, so there is no index that could drift from the list.
class ReferencePool {
 public:
  explicit ReferencePool(MempoolLimits limits) : limits_(limits) {}

  bool add(const Transaction& tx) {
    if (core::is_system_tx_type(tx.tx_type())) return false;
    for (const Transaction& t : txs_) {
      if (t.tx_hash() == tx.tx_hash()) return false;
    }
    // Victims: the cheapest (earliest among equals) by repeated linear scans,
    // each strictly cheaper than the newcomer.
    const std::size_t need = Mempool::footprint(tx);
    // Victims are only marked here; the list itself changes after the last check, so a refused
    // newcomer evicts nothing.
    std::vector<bool> gone(txs_.size(), false);
    std::size_t count = txs_.size(), held = bytes();
    if (need > limits_.max_bytes) return false;
    // Both bounds must hold with the newcomer included. If 27 units are held under a limit of 27,
    // a newcomer of two units needs two victims of one unit each.
    while (count >= limits_.max_size || held + need > limits_.max_bytes) {
      std::size_t best = txs_.size();
      for (std::size_t i = 0; i < txs_.size(); ++i) {
        if (gone[i]) continue;
        // The strict comparison keeps the earliest among equals: prices 2, 1, 1 choose index 1.
        if (best == txs_.size() || txs_[i].gas_price() < txs_[best].gas_price()) best = i;
      }
      // An equal price is not enough to displace anything, so a full pool whose cheapest price is
      // 3 refuses a newcomer at 3.
      if (best == txs_.size() || txs_[best].gas_price() >= tx.gas_price()) return false;
      gone[best] = true;
      --count;
      held -= Mempool::footprint(txs_[best]);
    }
    if (blocked_.contains(tx.sender_address())) return false;
    std::size_t same = 0;
    // Counts marked victims too: a sender already at its limit is refused even when one of its own
    // transactions was about to be evicted.
    for (const Transaction& t : txs_) same += t.sender_address() == tx.sender_address();
    if (same >= limits_.max_per_account) return false;
    std::vector<Transaction> kept;
    for (std::size_t i = 0; i < txs_.size(); ++i) {
      if (!gone[i]) kept.push_back(txs_[i]);
    }
    kept.push_back(tx);
    txs_ = std::move(kept);
    return true;
  }

  void remove_if(const std::function<bool(const Transaction&)>& pred) { std::erase_if(txs_, pred); }

  std::vector<utils::Bytes> select(std::size_t max_count, std::int64_t max_gas) const {
    // These are indices into txs_ in lane order, so the list must not change while they are in
    // use.
    const std::vector<std::size_t> order =
        chain::TxPriorityClassifier::lane_order(std::span<const Transaction>(txs_));
    std::vector<utils::Bytes> out;
    // Wider than the 64-bit gas limits, so adding a large one cannot overflow before the
    // comparison.
    __int128 gas = 0;
    for (std::size_t i : order) {
      if (out.size() >= max_count) break;
      // Skips a transaction that does not fit and goes on, since a later one may. With max_gas
      // 63000 and limits 42000, 600000, 21000, the first and third are taken.
      if (gas + txs_[i].gas_limit() > max_gas) continue;
      gas += txs_[i].gas_limit();
      out.push_back(txs_[i].tx_hash());
    }
    return out;
  }

  std::vector<utils::Bytes> hashes() const {
    std::vector<utils::Bytes> out;
    for (const Transaction& t : txs_) out.push_back(t.tx_hash());
    return out;
  }
  std::size_t bytes() const {
    std::size_t b = 0;
    for (const Transaction& t : txs_) b += Mempool::footprint(t);
    return b;
  }
  const std::vector<Transaction>& txs() const { return txs_; }
  // Changing this set only affects later calls to add; the caller must also remove what the
  // address already has in the list.
  std::set<crypto::Address>& blocked() { return blocked_; }

 private:
  MempoolLimits limits_;
  std::vector<Transaction> txs_;
  std::set<crypto::Address> blocked_;
};

std::vector<utils::Bytes> hashes_of(const std::vector<Transaction>& txs) {
  std::vector<utils::Bytes> out;
  for (const Transaction& t : txs) out.push_back(t.tx_hash());
  return out;
}

TEST(MempoolPropertyTest, MatchesThePlainReference) {
  const std::size_t unit = Mempool::footprint(testing::make_tx({}));
  // The byte bound equals 27 default transactions, so a pool of those fills up by bytes before it
  // reaches the count of 30.
  const MempoolLimits limits{.max_size = 30, .max_per_account = 4, .max_bytes = 27 * unit};
  // The fixed seed repeats the same run, so the round and step in a failure message are enough to
  // find it again.
  std::mt19937_64 rng(20260501);
  // Returns a copy, so a picked transaction stays valid after it is removed from the list. The
  // container must not be empty.
  auto pick = [&](auto const& v) { return v[rng() % v.size()]; };
  // TRANSFER is listed twice to double its share. REWARD is there to be refused, as a system type.
  const std::vector<TxType> types = {TxType::TRANSFER,      TxType::TRANSFER,
                                     TxType::CONTRACT_CALL, TxType::CONTRACT_CREATE,
                                     TxType::STAKE,         TxType::REWARD};
  // The gas budgets drawn below stay under 25000000, so two of the 20000000 entries cannot both be
  // selected and the skipping path gets used.
  const std::vector<std::int64_t> limits_gas = {21000, 42000, 42001, 600000, 20000000, 0};
  // The repeated 1.0 makes ties, while NaN, infinity and negative zero test the ordering; the pool
  // must put them exactly where the reference sort does.
  const std::vector<double> times = {5.0,
                                     1.0,
                                     -0.0,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     1.0,
                                     -3.5,
                                     std::numeric_limits<double>::infinity()};

  int admitted_at_a_bound = 0;  // the test must reach the bounds to mean anything
  for (int round = 0; round < 20; ++round) {
    Mempool pool(limits);
    ReferencePool ref(limits);
    std::map<crypto::Address, std::int64_t> committed;
    // Reads the map by reference, so nonces raised in the block branch reach the pool without
    // setting the callback again.
    pool.set_committed_nonce([&](const crypto::Address& a) -> std::optional<std::int64_t> {
      auto it = committed.find(a);
      if (it == committed.end()) return std::nullopt;
      return it->second;
    });
    // Goes up for each new transaction, so two built in one round do not share a hash by accident.
    std::int64_t value = 0;
    for (int step = 0; step < 400; ++step) {
      // Of 20 values, 14 admit, 2 remove, 2 add a block and 2 block or unblock an address. A
      // removal drawn on an empty pool falls through to the block branch.
      const int op = static_cast<int>(rng() % 20);
      if (op < 14) {
        const Transaction tx = testing::make_tx(
            {.sender = static_cast<std::uint32_t>(rng() % 16),
             .nonce = static_cast<std::int64_t>(rng() % 4),
             .gas_price = static_cast<std::int64_t>(rng() % 6),
             .gas_limit = pick(limits_gas),
             .timestamp = pick(times),
             .type = pick(types),
             .value = ++value,
             .data_size = rng() % 4 == 0 ? static_cast<std::size_t>(rng() % (2 * unit)) : 0});
        // Must be taken before ref.add changes the list. It is the reference's eviction condition,
        // so an admission counted below evicted at least one transaction.
        const bool at_bound = ref.txs().size() >= limits.max_size ||
                              ref.bytes() + Mempool::footprint(tx) > limits.max_bytes;
        const bool added = ref.add(tx);
        ASSERT_EQ(pool.add(tx), added) << "round " << round << " step " << step;
        admitted_at_a_bound += at_bound && added;
        if (rng() % 10 == 0) {
          // Holds whatever the first result was: an admitted transaction is now a duplicate, and a
          // refused one meets the same unchanged pool.
          ASSERT_FALSE(pool.add(tx)) << "duplicate";
        }
      } else if (op < 16 && !ref.txs().empty()) {
        const Transaction victim = pick(ref.txs());
        ASSERT_TRUE(pool.remove(victim.tx_hash()));
        ref.remove_if([&](const Transaction& t) { return t.tx_hash() == victim.tx_hash(); });
      } else if (op < 18) {
        // A block of a few pending ones and one stranger; its senders' nonces move past them.
        std::vector<Transaction> block;
        // Picks are made with replacement, so the block may contain the same transaction more than
        // once.
        for (int k = 0; k < 3 && !ref.txs().empty(); ++k) block.push_back(pick(ref.txs()));
        // Sender 50 lies outside the 0 to 15 used for admissions, so the pool has to cope with a
        // block transaction it does not hold.
        block.push_back(testing::make_tx({.sender = 50, .value = ++value}));
        for (const Transaction& t : block) {
          std::int64_t& n = committed[t.sender_address()];
          // The maximum keeps the nonce from going back: picks with nonce 3 and then 1 leave it at
          // 4.
          n = std::max(n, t.nonce() + 1);
        }
        // Called after committed is updated, because the pool may ask for the new nonces while it
        // handles the block.
        pool.on_block_added(block);
        std::set<crypto::Address> senders;
        for (const Transaction& t : block) senders.insert(t.sender_address());
        ref.remove_if([&](const Transaction& t) {
          for (const Transaction& b : block) {
            if (b.tx_hash() == t.tx_hash()) return true;
          }
          // Only senders in this block are swept. If one reaches committed nonce 2, its pending
          // nonces 0 and 1 go while 2 and 3 stay.
          return senders.contains(t.sender_address()) && t.nonce() < committed[t.sender_address()];
        });
      } else {
        const crypto::Address a = testing::sender_address(static_cast<std::uint32_t>(rng() % 9));
        if (rng() % 2 == 0) {
          pool.block_address(a);
          ref.blocked().insert(a);
          // Blocking also drops what the sender already has pending, while unblocking brings
          // nothing back.
          ref.remove_if([&](const Transaction& t) { return t.sender_address() == a; });
        } else {
          pool.unblock_address(a);
          ref.blocked().erase(a);
        }
      }
      std::vector<utils::Bytes> got;
      for (const Transaction* t : pool.get_all_pending()) got.push_back(t->tx_hash());
      // Compares order as well as content after every step, so a difference shows up at the
      // operation that caused it.
      ASSERT_EQ(got, ref.hashes()) << "round " << round << " step " << step;
      ASSERT_EQ(pool.bytes(), ref.bytes());
      // Ranges from 1 to 45, past the size bound of 30, so some selections are limited by gas or
      // by the pool running out.
      const std::size_t count = 1 + rng() % 45;
      const std::int64_t gas = static_cast<std::int64_t>(rng() % 25000000);
      ASSERT_EQ(hashes_of(pool.get_pending_transactions(count, gas)), ref.select(count, gas))
          << "round " << round << " step " << step;
    }
  }
  EXPECT_GT(admitted_at_a_bound, 100);
}

}  // namespace
}  // namespace tessaron::mempool
