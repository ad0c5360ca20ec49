// The state's kept totals (account count, total supply) against a full
// recount, after every step of random sequences of credits, debits, new
// accounts, snapshots and reverts, block-sized undo records restored newest
// first (a reorganisation), saves and loads.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/state.h"
#include "protocol/amounts.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::chain {
namespace {

using core::Account;
using core::StateManager;
using utils::BigInt;
using utils::Bytes;

struct Recount {
  BigInt supply = 0;
  std::size_t accounts = 0;
};

Recount recount(const StateManager& s) {
  Recount r;
  for (const auto& [address, account] : s.accounts()) {
    r.supply += account.balance;
    ++r.accounts;
  }
  return r;
}

::testing::AssertionResult totals_match(const StateManager& s) {
  const Recount r = recount(s);
  if (s.get_total_supply() != r.supply) {
    return ::testing::AssertionFailure() << "supply " << utils::to_string(s.get_total_supply())
                                         << " recounted " << utils::to_string(r.supply);
  }
  const utils::json::Value stats = s.get_stats();
  const utils::json::Object& o = stats.as_object();
  if (o.at("total_supply") != utils::json::Value(r.supply)) {
    return ::testing::AssertionFailure() << "stats supply differs from the recount";
  }
  if (o.at("account_count") != utils::json::Value(static_cast<unsigned long long>(r.accounts))) {
    return ::testing::AssertionFailure() << "account count differs from the recount";
  }
  if (o.at("contract_count") !=
      utils::json::Value(static_cast<unsigned long long>(s.contract_code().size()))) {
    return ::testing::AssertionFailure() << "contract count differs";
  }
  return ::testing::AssertionSuccess();
}

class Walk {
 public:
  explicit Walk(std::uint64_t seed) : rng_(seed) {
    for (std::uint8_t i = 0; i < 24; ++i)
      addresses_.push_back(Bytes(20, static_cast<std::uint8_t>(i + 1)));
    // Addresses of other lengths live in the state's side map.
    for (std::uint8_t i = 0; i < 4; ++i)
      addresses_.push_back(Bytes(33, static_cast<std::uint8_t>(0x80 + i)));
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  const Bytes& address() {
    return addresses_[static_cast<std::size_t>(pick(static_cast<int>(addresses_.size())))];
  }
  BigInt amount() {
    BigInt a(static_cast<long long>(std::uniform_int_distribution<long long>(0, 1000000)(rng_)));
    // Amounts far above 2^64 too, as real balances are.
    if (pick(4) == 0) a *= protocol::BASE_UNIT * BigInt(1000000);
    return a;
  }

  // One change of balances or accounts.
  void change(StateManager& s) {
    const Bytes& a = address();
    switch (pick(8)) {
      case 0: {
        Account fresh(a);
        fresh.balance = amount();
        fresh.nonce = pick(5);
        s.set_account(a, fresh);
        break;
      }
      case 1:
        s.add_balance(a, amount());
        break;
      case 2:
        s.sub_balance(a, s.get_balance(a) / BigInt(pick(3) + 1));
        break;
      case 3:
        s.sub_balance(a, amount());  // often refused
        break;
      case 4:
        s.transfer(a, address(), s.get_balance(a) / BigInt(2));
        break;
      case 5:
        if (Account* in_place = s.find_account(a)) {
          in_place->balance += amount();
          in_place->nonce += 1;
        }
        break;
      case 6:
        s.stake(a, s.get_balance(a) / BigInt(4));
        break;
      default:
        s.increment_nonce(a);
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<Bytes> addresses_;
};

TEST(StateTotalsProperty, KeptTotalsEqualAFullRecount) {
  test_support::TempDir dir;
  int restored_blocks = 0, reverts = 0, loads = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Walk w(seed);
    storage::Database db(dir.file("state-" + std::to_string(seed) + ".db"));
    storage::StateDB store(db);
    StateManager s;
    std::vector<std::int64_t> open;       // snapshots, oldest first
    std::vector<core::StateUndo> blocks;  // undo records, oldest first
    for (int step = 0; step < 400; ++step) {
      const int op = w.pick(20);
      if (op < 10) {
        w.change(s);
      } else if (op == 10) {
        open.push_back(s.snapshot());
      } else if (op == 11 && !open.empty()) {
        // Reverting an outer snapshot drops the inner ones with it.
        const std::size_t at = static_cast<std::size_t>(w.pick(static_cast<int>(open.size())));
        s.revert(open[at]);
        open.resize(at);
        ++reverts;
      } else if (op == 12 && !open.empty()) {
        s.commit_snapshot(open.back());
        open.pop_back();
      } else if (op == 13) {
        (void)s.compute_state_root();
      } else if (op == 14 || op == 15) {
        // A block: its own snapshot, its changes, its undo record kept.
        const std::int64_t snap = s.snapshot();
        for (int n = w.pick(6); n > 0; --n) w.change(s);
        blocks.push_back(s.changes_since(snap));
        s.commit_snapshot(snap);
      } else if (op == 16 && !blocks.empty()) {
        // A reorganisation: the newest blocks undone, newest first.
        for (int k = w.pick(static_cast<int>(blocks.size())) + 1; k > 0; --k) {
          s.restore(blocks.back());
          blocks.pop_back();
          ++restored_blocks;
        }
      } else if (op == 17 && open.empty()) {
        s.save_to_db(store);
        StateManager loaded;
        loaded.load_from_db(store);
        ASSERT_TRUE(totals_match(loaded)) << "seed " << seed << " step " << step;
        ASSERT_EQ(loaded.get_total_supply(), s.get_total_supply()) << "seed " << seed;
        ++loads;
      } else if (op == 18) {
        // Loading over a live state merges the stored rows into it.
        s.load_from_db(store);
      } else {
        w.change(s);
      }
      ASSERT_TRUE(totals_match(s)) << "seed " << seed << " step " << step << " op " << op;
    }
  }
  // The walks reach every path.
  EXPECT_GT(restored_blocks, 100);
  EXPECT_GT(reverts, 100);
  EXPECT_GT(loads, 50);
}

}  // namespace
}  // namespace tessaron::chain
