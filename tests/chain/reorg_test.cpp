// Reorganisations of the chain object: nodes that share a genesis produce
// competing branches, and a node that imported one branch switches to the
// other. A switch must leave exactly what importing the winning branch
// directly leaves: state, rows, receipts and undo records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "chain/blockchain.h"
#include "chain_fixture.h"
#include "crypto/address.h"
#include "nodes.h"
#include "protocol/amounts.h"
#include "protocol/genesis.h"
#include "sql_seams.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "support/log_capture.h"
#include "support/readers.h"
#include "utils/clock.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;
using core::Block;
using core::Transaction;
using test_support::block_time;
using utils::BigInt;

constexpr double kReorgT0 = protocol::GENESIS_TIMESTAMP;
const BigInt kReorgCoin = protocol::BASE_UNIT;

ChainOptions node_options(const utils::Clock& clock) {
  ChainOptions o;
  o.env = &plain_env();
  o.clock = &clock;
  o.network_time = [] { return test_support::kFarFuture; };
  return o;
}

// Branch A's blocks sit 1 s into their slot (block_time(h, 1)), branch B's
// 2 s: same slots, other hashes.
struct ReorgFixture : ::testing::Test {
  // Other tests of this binary may quiet the chain's logger; these read it.
  utils::Logger& chain_log = utils::get_logger("chain");
  utils::LogLevel saved_level = chain_log.level();
  void SetUp() override { chain_log.set_level(utils::LogLevel::INFO); }
  void TearDown() override { chain_log.set_level(saved_level); }

  crypto::KeyPair founder = founder_key();
  crypto::KeyPair alice = founder_key('a');
  crypto::KeyPair bob = founder_key('b');
  Bytes new1 = Bytes(20, 0xA1), new2 = Bytes(20, 0xA2), new3 = Bytes(20, 0xB3),
        new4 = Bytes(20, 0xB4);

  // Heights 1 and 2 fund alice and bob.
  std::vector<Block> trunk(Node& producer) {
    producer.fund(alice, 50 * kReorgCoin);
    producer.fund(bob, 50 * kReorgCoin);
    return producer.extend(2);
  }

  // The trunk (imported by q too), then branch a of p (heights 3 to a_top,
  // alice pays new1) and branch b of q (3 to b_top, bob pays new3) over it.
  struct Branches {
    std::vector<Block> base, a, b;
  };
  Branches branches_over_the_trunk(Node& p, Node& q, std::int64_t a_top, std::int64_t b_top) {
    Branches out{trunk(p), {}, {}};
    q.import(out.base);
    for (std::int64_t h = 3; h <= a_top; ++h) {
      out.a.push_back(
          p.produce({p.transfer(alice, new1, kReorgCoin, block_time(h, 1))}, block_time(h, 1)));
    }
    for (std::int64_t h = 3; h <= b_top; ++h) {
      out.b.push_back(
          q.produce({q.transfer(bob, new3, kReorgCoin, block_time(h, 2))}, block_time(h, 2)));
    }
    return out;
  }

  static void import_all_into(Blockchain& chain, const std::vector<Block>& blocks) {
    for (const Block& b : blocks) ASSERT_TRUE(chain.add_block(b)) << b.height();
  }

  // Everything a node keeps of its chain, compared with another node's.
  static void expect_same_chain(Node& got, Node& want) {
    Blockchain& g = *got.chain;
    Blockchain& w = *want.chain;
    ASSERT_EQ(g.height(), w.height());
    EXPECT_EQ(g.head()->hash(), w.head()->hash());
    EXPECT_EQ(g.state().compute_state_root(), w.state().compute_state_root());
    EXPECT_EQ(g.state().accounts(), w.state().accounts());
    EXPECT_EQ(g.state().contract_code(), w.state().contract_code());
    EXPECT_EQ(g.state().contract_storage(), w.state().contract_storage());
    EXPECT_EQ(g.db().get_tx_count(), w.db().get_tx_count());
    EXPECT_EQ(g.db().get_block_count(), w.db().get_block_count());
    EXPECT_EQ(g.db().get_account_count(), w.db().get_account_count());
    for (std::int64_t h = 0; h <= w.height(); ++h) {
      std::optional<Block> gb = g.get_block(h);
      std::optional<Block> wb = w.get_block(h);
      ASSERT_TRUE(gb && wb) << h;
      EXPECT_EQ(gb->hash(), wb->hash()) << h;
      for (const Transaction& tx : wb->transactions) {
        std::optional<Transaction> row = g.get_transaction(tx.tx_hash());
        ASSERT_TRUE(row) << h;
        EXPECT_EQ(row->to_dict(), tx.to_dict());
        std::optional<core::TransactionReceipt> gr = g.get_receipt(tx.tx_hash());
        std::optional<core::TransactionReceipt> wr = w.get_receipt(tx.tx_hash());
        ASSERT_EQ(gr.has_value(), wr.has_value()) << h;
        if (gr) {
          EXPECT_EQ(gr->to_dict(), wr->to_dict()) << h;
        }
      }
      if (h > 0 && h > w.height() - 64) {
        EXPECT_EQ(g.undo_store().get(h, wb->hash()), w.undo_store().get(h, wb->hash())) << h;
      }
    }
    for (const auto& [address, account] : w.state().accounts()) {
      EXPECT_EQ(g.state_db().get_account(address), account);
    }
    // What the file holds loads to the same state.
    std::unique_ptr<Blockchain> reopened = got.open();
    ASSERT_NO_THROW(reopened->load_chain());
    EXPECT_EQ(reopened->state().accounts(), w.state().accounts());
    EXPECT_EQ(reopened->state().compute_state_root(), w.state().compute_state_root());
  }
};

TEST_F(ReorgFixture, SwitchingToALongerBranchEqualsImportingItDirectly) {
  Node p(founder), q(founder), z(founder);
  const std::vector<Block> base = trunk(p);
  q.import(base);
  z.import(base);

  // A: 3-5 on p. new2 exists only on this branch.
  std::vector<Block> a;
  a.push_back(p.produce({p.transfer(alice, new1, kReorgCoin, block_time(3, 1))}, block_time(3, 1)));
  a.push_back(
      p.produce({p.transfer(bob, new2, 2 * kReorgCoin, block_time(4, 1))}, block_time(4, 1)));
  a.push_back(p.produce({p.transfer(alice, new1, kReorgCoin, block_time(5, 1))}, block_time(5, 1)));
  // B: 3'-6' on q.
  std::vector<Block> b;
  b.push_back(
      q.produce({q.transfer(bob, new3, 3 * kReorgCoin, block_time(3, 2))}, block_time(3, 2)));
  b.push_back(
      q.produce({q.transfer(alice, new4, 4 * kReorgCoin, block_time(4, 2))}, block_time(4, 2)));
  b.push_back(q.produce({}, block_time(5, 2)));
  b.push_back(q.produce({q.transfer(alice, new1, kReorgCoin, block_time(6, 2))}, block_time(6, 2)));

  z.import(a);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(z.chain->add_block(b[i])) << "competing block " << i;
    EXPECT_FALSE(z.chain->add_block(b[i])) << "offered again " << i;
    EXPECT_EQ(z.chain->height(), 5);
    EXPECT_EQ(z.chain->head()->hash(), a.back().hash());
  }
  EXPECT_EQ(z.chain->fork_manager().size(), 3u);
  EXPECT_FALSE(z.chain->add_block(a[1]));  // its own block is no competitor
  EXPECT_EQ(z.chain->fork_manager().size(), 3u);

  // Receipts of the branch about to be replaced, so their absence below
  // means they were dropped.
  for (const Block& old : a) {
    for (const Transaction& tx : old.transactions) {
      ASSERT_TRUE(z.chain->get_receipt(tx.tx_hash())) << old.height();
    }
  }

  test_support::LogCapture log;
  ASSERT_TRUE(z.chain->add_block(b[3]));
  EXPECT_TRUE(log.contains(
      "Reorg successful: switched to fork chain heights 3-6 (orphaned 6 txs, returned 3 to "
      "mempool)"));
  expect_same_chain(z, q);
  EXPECT_EQ(z.chain->get_balance(new2), 0);
  EXPECT_FALSE(z.chain->state_db().get_account(new2));
  for (const Block& old : a) {
    for (const Transaction& tx : old.transactions) {
      if (tx.tx_type() == core::TxType::REWARD) continue;
      EXPECT_FALSE(z.chain->get_transaction(tx.tx_hash()));
      EXPECT_FALSE(z.chain->get_receipt(tx.tx_hash()));
    }
  }

  // The old branch stays a candidate and wins back once it is longer.
  EXPECT_EQ(z.chain->fork_manager().get_fork_blocks(3).at(0).hash(), a[0].hash());
  a.push_back(p.produce({}, block_time(6, 1)));
  a.push_back(p.produce({p.transfer(bob, new2, kReorgCoin, block_time(7, 1))}, block_time(7, 1)));
  EXPECT_FALSE(z.chain->add_block(a[3]));  // as long as the head: no switch
  ASSERT_TRUE(z.chain->add_block(a[4]));
  expect_same_chain(z, p);
}

TEST_F(ReorgFixture, ABadForkBlockChangesNothing) {
  Node p(founder), q(founder), z(founder);
  auto [base, a, b] = branches_over_the_trunk(p, q, 5, 6);
  z.import(base);
  z.import(a);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(z.chain->add_block(b[i]));

  struct Case {
    std::string name;
    Block block;
    std::string logged;
  };
  std::vector<Case> cases;
  {
    Block bad = b[3];
    bad.finalize(founder, Bytes(64, 0x44));
    cases.push_back({"state root", bad, "State root mismatch at height 6"});
  }
  {
    Block bad = b[3];
    Transaction replay = b[0].transactions.back();  // bob's nonce 0 again
    bad.transactions.push_back(replay);
    bad.finalize(founder, b[3].header.state_root());
    cases.push_back({"rule", bad, "Reorg failed: block at height 6: Invalid TX"});
  }
  const Bytes root = z.chain->state().compute_state_root();
  const core::AccountMap accounts = z.chain->state().accounts();
  const std::int64_t txs = z.chain->db().get_tx_count();
  const std::int64_t undos = z.chain->undo_store().count();
  const std::size_t receipts = z.chain->receipts().size();
  for (const Case& c : cases) {
    test_support::LogCapture log;
    EXPECT_FALSE(z.chain->add_block(c.block)) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
    EXPECT_EQ(z.chain->height(), 5) << c.name;
    EXPECT_EQ(z.chain->head()->hash(), a.back().hash()) << c.name;
    EXPECT_EQ(z.chain->state().compute_state_root(), root) << c.name;
    EXPECT_EQ(z.chain->state().accounts(), accounts) << c.name;
    EXPECT_EQ(z.chain->db().get_tx_count(), txs) << c.name;
    EXPECT_EQ(z.chain->undo_store().count(), undos) << c.name;
    EXPECT_EQ(z.chain->receipts().size(), receipts) << c.name;
    EXPECT_EQ(z.chain->get_block(5)->hash(), a.back().hash()) << c.name;
    EXPECT_FALSE(z.chain->db().in_transaction()) << c.name;
  }
  std::unique_ptr<Blockchain> reopened = z.open();
  ASSERT_EQ(reopened->load_chain()->hash(), a.back().hash());
  EXPECT_EQ(reopened->state().accounts(), accounts);

  // The good tip still switches.
  ASSERT_TRUE(z.chain->add_block(b[3]));
  expect_same_chain(z, q);
}

// Readers on other threads while the head switches branches, back and
// forth: each read sees one committed head with exactly its balances.
TEST_F(ReorgFixture, ReadersDuringASwitchSeeTheOldHeadOrTheNewNeverAMix) {
  Node p(founder), q(founder), z(founder);
  auto [base, a, b] = branches_over_the_trunk(p, q, 5, 6);
  z.import(base);
  const std::vector<Bytes> watched = {alice.address().to_bytes(), bob.address().to_bytes(), new1,
                                      new3};
  // Every head a reader may meet, with the balances committed with it.
  std::map<std::int64_t, std::vector<BigInt>> expected;
  auto note = [&](Node& n) {
    std::vector<BigInt>& v = expected[n.chain->height()];
    for (const Bytes& w : watched) v.push_back(n.chain->get_balance(w));
  };
  note(p);  // height 5: branch A
  note(q);  // height 6: branch B
  a.push_back(p.produce({}, block_time(6, 1)));
  a.push_back(p.produce({p.transfer(alice, new1, kReorgCoin, block_time(7, 1))}, block_time(7, 1)));
  note(p);  // height 7: branch A again
  z.import(std::vector<Block>(a.begin(), a.begin() + 3));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Blockchain::CommittedBalances v = z.chain->committed_balances(watched);
        const auto it = expected.find(v.height);
        const std::shared_ptr<const Block> head = z.chain->head();
        if (it == expected.end() || v.balances != it->second || !head ||
            !expected.contains(head->height())) {
          ++mixed;
          return;
        }
        ++reads;
      }
    });
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(z.chain->add_block(b[i]));
  EXPECT_TRUE(z.chain->add_block(b[3]));  // A -> B
  EXPECT_EQ(z.chain->head()->hash(), b[3].hash());
  EXPECT_FALSE(z.chain->add_block(a[3]));
  EXPECT_TRUE(z.chain->add_block(a[4]));  // B -> A
  EXPECT_EQ(z.chain->head()->hash(), a[4].hash());
  while (reads.load() < 30 && mixed.load() == 0) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Readers on other threads while blocks moving coins from alice to bob are
// imported: each sees a committed height with exactly the balances the
// producer had there, the pair's sum short only of the fees paid.
TEST_F(ReorgFixture, ReadersDuringImportsSeeACommittedHeightWithExactlyItsBalances) {
  Node p(founder), z(founder);
  const std::vector<Block> base = trunk(p);
  z.import(base);
  const std::vector<Bytes> pair = {alice.address().to_bytes(), bob.address().to_bytes()};
  const BigInt fee = BigInt(21000) * protocol::MIN_GAS_PRICE;
  std::map<std::int64_t, std::vector<BigInt>> balances_at;
  std::map<std::int64_t, Bytes> hash_at;
  auto note = [&] {
    const std::int64_t h = p.chain->height();
    hash_at[h] = p.chain->head()->hash();
    for (const Bytes& w : pair) balances_at[h].push_back(p.chain->get_balance(w));
  };
  note();
  std::vector<Block> blocks;
  for (std::int64_t h = 3; h <= 42; ++h) {
    const BigInt value = BigInt(h) * 1000;
    blocks.push_back(
        p.produce({p.transfer(alice, pair[1], value, block_time(h, 1))}, block_time(h, 1)));
    note();
  }
  const BigInt sum = balances_at[2][0] + balances_at[2][1];
  ASSERT_EQ(balances_at[42][0] + balances_at[42][1], sum - fee * 40);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, faults{0};
  std::mutex seen_mu;
  std::set<std::int64_t> seen;  // heights the readers met
  auto fault = [&](const std::string& what) {
    if (faults++ == 0) ADD_FAILURE() << what;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load() && faults.load() == 0) {
        const Blockchain::CommittedBalances v = z.chain->committed_balances(pair);
        const auto it = balances_at.find(v.height);
        if (it == balances_at.end() || v.balances != it->second) {
          return fault("balances not those of height " + std::to_string(v.height));
        }
        if (v.balances[0] + v.balances[1] + fee * (v.height - 2) != sum) {
          return fault("the pair's sum moved at height " + std::to_string(v.height));
        }
        // One read at a time: between a COMMIT and its publish the file is
        // one block past the head.
        const std::int64_t h1 = z.chain->height();
        const std::shared_ptr<const Block> head = z.chain->head();
        const BigInt bob_balance = z.chain->get_balance(pair[1]);
        const std::int64_t h2 = z.chain->height();
        if (!head || head->height() < h1 || head->height() > h2 ||
            head->hash() != hash_at.at(head->height())) {
          return fault("a head that was never published");
        }
        // Each read through this thread's kept snapshot shows a commit there.
        const std::int64_t k1 = z.chain->height();
        const std::vector<BigInt> kept = {z.chain->kept_snapshot_balance(pair[0]),
                                          z.chain->kept_snapshot_balance(pair[1])};
        const std::int64_t k2 = z.chain->height();
        bool committed = false;
        for (std::int64_t h = h1; h <= std::min<std::int64_t>(h2 + 1, 42); ++h) {
          committed = committed || balances_at.at(h)[1] == bob_balance;
        }
        if (!committed) return fault("bob's balance of no height in " + std::to_string(h1) + "..");
        for (std::size_t w = 0; w < kept.size(); ++w) {
          bool found = false;
          for (std::int64_t h = k1; h <= std::min<std::int64_t>(k2 + 1, 42); ++h) {
            found = found || balances_at.at(h)[w] == kept[w];
          }
          if (!found) return fault("a kept balance of no height in " + std::to_string(k1) + "..");
        }
        {
          std::lock_guard lock(seen_mu);
          seen.insert(v.height);
        }
        ++reads;
      }
    });
  }
  for (const Block& blk : blocks) {
    ASSERT_TRUE(z.chain->add_block(blk)) << blk.height();
    // Let the readers meet this head before the next import.
    for (const int start = reads.load(); reads.load() < start + 3 && faults.load() == 0;) {
      std::this_thread::yield();
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GE(seen.size(), 30u) << "the readers met too few heights";
  EXPECT_EQ(z.chain->state().compute_state_root(), blocks.back().header.state_root());
}

// committed_balance on other threads while blocks moving coins from alice
// to bob are imported and, between imports, dry runs pay bob an amount no
// block ever commits: each answer is bob's balance at a height committed
// around the read, never the dry run's nor one in the middle of a block.
TEST_F(ReorgFixture, BalanceReadersDuringImportsAndDryRunsSeeOnlyCommittedBalances) {
  Node p(founder), z(founder);
  const std::vector<Block> base = trunk(p);
  z.import(base);
  const Bytes to = bob.address().to_bytes();
  std::map<std::int64_t, BigInt> bob_at;
  bob_at[p.chain->height()] = p.chain->get_balance(to);
  std::vector<Block> blocks;
  for (std::int64_t h = 3; h <= 32; ++h) {
    blocks.push_back(
        p.produce({p.transfer(alice, to, BigInt(h) * 1000, block_time(h, 1))}, block_time(h, 1)));
    bob_at[h] = p.chain->get_balance(to);
  }
  const BigInt dry_pay = 7 * kReorgCoin;  // more than all the blocks pay bob together

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load() && faults.load() == 0) {
        // Between a COMMIT and its publish the state is one block past the head.
        const std::int64_t h1 = z.chain->height();
        const BigInt got = z.chain->committed_balance(to);
        const std::int64_t h2 = std::min<std::int64_t>(z.chain->height() + 1, 32);
        bool committed = false;
        for (std::int64_t h = h1; h <= h2; ++h) committed = committed || bob_at.at(h) == got;
        if (!committed) {
          if (faults++ == 0) {
            ADD_FAILURE() << "bob's balance " << utils::to_string(got) << " at no height in " << h1
                          << ".." << h2;
          }
          return;
        }
        ++reads;
      }
    });
  }
  const tessaron::testing::JoinReaders join{done, readers};
  const auto let_readers_in = [&] { tessaron::testing::let_readers_in(reads, faults); };
  for (const Block& blk : blocks) {
    let_readers_in();  // on the state as committed
    z.clock.set_wall(block_time(blk.height(), 1));
    std::vector<Transaction> dry = {z.transfer(alice, to, dry_pay)};
    const Block made = z.chain->create_block(dry, z.founder());
    ASSERT_TRUE(std::any_of(made.transactions.begin(), made.transactions.end(),
                            [&](const Transaction& tx) { return tx.value() == dry_pay; }))
        << "the dry run left out the payment";
    let_readers_in();  // after the dry run
    ASSERT_TRUE(z.chain->add_block(blk)) << blk.height();
  }
  let_readers_in();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(z.chain->committed_balance(to), bob_at.at(32));
}

// The chain keeps at most its receipt cap, the oldest dropped first; a
// switch drops the replaced blocks' receipts and keeps the cap.
TEST_F(ReorgFixture, ReceiptsStayWithinTheirCapOldestFirst) {
  Node p(founder), q(founder);
  TempDir dir;
  utils::ManualClock clock{kReorgT0};
  ChainOptions o = node_options(clock);
  o.max_receipts = 5;
  Blockchain capped(dir.file("tessaron.db"), std::nullopt, o);
  capped.initialize(&founder);

  const std::vector<Block> base = trunk(p);
  q.import(base);
  import_all_into(capped, base);
  // Two blocks of two transactions each (reward and treasury movement).
  ASSERT_EQ(capped.receipts().size(), 4u);
  std::vector<Block> a;
  a.push_back(p.produce({p.transfer(alice, new1, kReorgCoin, block_time(3, 1))}, block_time(3, 1)));
  a.push_back(p.produce({p.transfer(bob, new2, kReorgCoin, block_time(4, 1))}, block_time(4, 1)));
  import_all_into(capped, a);
  EXPECT_EQ(capped.receipts().size(), 5u);
  // Eight receipts made, five kept: block 1's two and block 2's first went.
  EXPECT_FALSE(capped.get_receipt(base[0].transactions[0].tx_hash()));
  EXPECT_FALSE(capped.get_receipt(base[0].transactions[1].tx_hash()));
  EXPECT_FALSE(capped.get_receipt(base[1].transactions[0].tx_hash()));
  EXPECT_TRUE(capped.get_receipt(base[1].transactions[1].tx_hash()));
  for (const Block& blk : a) {
    for (const Transaction& tx : blk.transactions) EXPECT_TRUE(capped.get_receipt(tx.tx_hash()));
  }

  std::vector<Block> b;
  b.push_back(q.produce({q.transfer(bob, new3, kReorgCoin, block_time(3, 2))}, block_time(3, 2)));
  b.push_back(q.produce({}, block_time(4, 2)));
  b.push_back(q.produce({q.transfer(alice, new4, kReorgCoin, block_time(5, 2))}, block_time(5, 2)));
  for (std::size_t i = 0; i < 2; ++i) ASSERT_FALSE(capped.add_block(b[i]));
  ASSERT_TRUE(capped.add_block(b[2]));
  ASSERT_EQ(capped.head()->hash(), b[2].hash());
  for (const Block& old : a) {
    for (const Transaction& tx : old.transactions) {
      EXPECT_FALSE(capped.get_receipt(tx.tx_hash())) << old.height();
    }
  }
  EXPECT_LE(capped.receipts().size(), 5u);
  // The five kept are the switch's own blocks' (the trunk's last went).
  EXPECT_FALSE(capped.get_receipt(base[1].transactions[1].tx_hash()));
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (const Transaction& tx : b[i].transactions) {
      std::optional<core::TransactionReceipt> r = capped.get_receipt(tx.tx_hash());
      ASSERT_TRUE(r) << b[i].height();
      EXPECT_EQ(r->block_hash, b[i].hash());
    }
  }
}

TEST_F(ReorgFixture, AForkReplacingSixtyFourBlocksIsTakenSixtyFiveIsNot) {
  Node p(founder), q(founder);
  const std::vector<Block> a = p.extend(65, 1), b = q.extend(66, 2);

  Node deep64(founder), deep65(founder);
  deep64.import(std::vector<Block>(a.begin(), a.begin() + 64));
  for (std::size_t i = 0; i < 64; ++i) ASSERT_FALSE(deep64.chain->add_block(b[i]));
  ASSERT_TRUE(deep64.chain->add_block(b[64]));
  EXPECT_EQ(deep64.chain->head()->hash(), b[64].hash());
  EXPECT_EQ(deep64.chain->state().compute_state_root(), b[64].header.state_root());

  deep65.import(a);
  for (std::size_t i = 0; i < 65; ++i) ASSERT_FALSE(deep65.chain->add_block(b[i]));
  test_support::LogCapture log;
  EXPECT_FALSE(deep65.chain->add_block(b[65]));
  EXPECT_TRUE(log.contains("Fork too deep (65 > 64), rejecting"));
  EXPECT_EQ(deep65.chain->head()->hash(), a.back().hash());
  EXPECT_EQ(deep65.chain->undo_store().count(), 64);  // older records were dropped
}

TEST_F(ReorgFixture, AFullHeightRefusesMoreCandidates) {
  Node p(founder), z(founder);
  const std::vector<Block> base = trunk(p);
  z.import(base);
  // Signed siblings of block 2: the fork store keeps its cap.
  for (int i = 0; i < 40; ++i) {
    Block sibling = base[1];
    sibling.header.set_timestamp(block_time(2, 1) + 0.01 * (i + 1));
    sibling.finalize(founder, sibling.header.state_root());
    EXPECT_FALSE(z.chain->add_block(sibling));
  }
  EXPECT_EQ(z.chain->fork_manager().size(), ForkManager::kDefaultMaxPerHeight);
  // A block failing the header rules is never stored.
  Block unsigned_block = base[1];
  unsigned_block.header.set_timestamp(block_time(2, 1) + 0.5);
  EXPECT_FALSE(z.chain->add_block(unsigned_block));
  EXPECT_EQ(z.chain->fork_manager().size(), ForkManager::kDefaultMaxPerHeight);
}

TEST_F(ReorgFixture, ACandidateFromAnotherProposerThanTheElectedIsRefused) {
  struct OnlyFounder : FakeEngine {
    Bytes founder_key;
    bool validate_block_proposer(std::int64_t, utils::ByteView key) const override {
      return Bytes(key.begin(), key.end()) == founder_key;
    }
  };
  TempDir dir;
  utils::ManualClock clock{kReorgT0};
  ChainOptions o = node_options(clock);
  o.consensus_factory = [this](double, std::span<const GenesisValidator>) {
    auto e = std::make_unique<OnlyFounder>();
    e->founder_key = founder.public_key_bytes();
    e->elections[0] = Bytes(64, 0);
    return std::unique_ptr<ConsensusEngine>(std::move(e));
  };
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, std::move(o));
  chain.initialize(&founder);
  clock.set_wall(block_time(1, 1));
  std::vector<Transaction> none;
  const Block own = chain.create_block(none, founder);
  ASSERT_TRUE(chain.add_block(own));

  const crypto::KeyPair mallory = founder_key('m');
  Block other = own;
  other.header.set_timestamp(block_time(1, 2));
  other.finalize(mallory, own.header.state_root());
  test_support::LogCapture log;
  EXPECT_FALSE(chain.add_block(other));
  EXPECT_TRUE(log.contains("is not assigned for slot 1"));
  EXPECT_EQ(chain.fork_manager().size(), 0u);
  Block sibling = own;
  sibling.header.set_timestamp(block_time(1, 2));
  sibling.finalize(founder, own.header.state_root());
  EXPECT_FALSE(chain.add_block(sibling));
  EXPECT_EQ(chain.fork_manager().size(), 1u);
}

}  // namespace
}  // namespace tessaron::chain

namespace tessaron::chain {
namespace {

// A child reorganises 5 blocks deep and is killed with SIGKILL at a sweep of
// moments over its whole run, the commit included; every reopen must load
// the old head or the new one, with the state of that head.
TEST_F(ReorgFixture, EveryKillDuringASwitchLeavesTheOldHeadOrTheNew) {
  Node p(founder), q(founder);
  // Named references, not a structured binding: the lambdas below capture them.
  const Branches branches = branches_over_the_trunk(p, q, 7, 8);
  const std::vector<Block>& base = branches.base;
  const std::vector<Block>& a = branches.a;
  const std::vector<Block>& b = branches.b;
  TempDir work;
  const std::filesystem::path prepared = work.path() / "prepared";
  std::filesystem::create_directories(prepared);
  {
    utils::ManualClock clock{kReorgT0};
    Blockchain z((prepared / "tessaron.db").string(), std::nullopt, node_options(clock));
    z.initialize(&founder);
    import_all_into(z, base);
    import_all_into(z, a);
  }

  auto run_child = [&](const std::filesystem::path& folder) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 3;
    try {
      utils::ManualClock clock{kReorgT0};
      Blockchain z((folder / "tessaron.db").string(), std::nullopt, node_options(clock));
      z.load_chain();
      bool switched = false;
      for (const Block& blk : b) switched = z.add_block(blk);
      code = switched ? 0 : 4;
    } catch (...) {
    }
    ::_exit(code);
  };
  auto fresh_copy = [&](int round) {
    const std::filesystem::path folder = work.path() / ("round" + std::to_string(round));
    std::filesystem::remove_all(folder);
    std::filesystem::copy(prepared, folder);
    return folder;
  };

  // One run to its end gives the length of the sweep.
  const auto start = std::chrono::steady_clock::now();
  const pid_t full = run_child(fresh_copy(0));
  ASSERT_GT(full, 0);
  int status = 0;
  ::waitpid(full, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const double run_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();

  int old_heads = 0, new_heads = 0;
  constexpr int kRounds = 24;
  for (int round = 1; round <= kRounds; ++round) {
    const std::filesystem::path folder = fresh_copy(round);
    const pid_t pid = run_child(folder);
    ASSERT_GT(pid, 0);
    const auto delay = std::chrono::microseconds(
        static_cast<std::int64_t>(run_us * (0.3 + 0.75 * round / kRounds)));
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);

    utils::ManualClock clock{kReorgT0};
    Blockchain reopened((folder / "tessaron.db").string(), std::nullopt, node_options(clock));
    std::optional<Block> head;
    ASSERT_NO_THROW(head = reopened.load_chain()) << "round " << round;  // root checked
    ASSERT_TRUE(head);
    const bool is_old = head->hash() == a.back().hash();
    const bool is_new = head->hash() == b.back().hash();
    ASSERT_TRUE(is_old || is_new) << "round " << round << " height " << head->height();
    const std::vector<Block>& branch = is_old ? a : b;
    for (const Block& blk : branch) {
      EXPECT_EQ(reopened.get_block(blk.height())->hash(), blk.hash()) << round;
    }
    EXPECT_EQ(reopened.state().compute_state_root(), head->header.state_root());
    (is_old ? old_heads : new_heads)++;
  }
  std::cout << "kills: " << old_heads << " old heads, " << new_heads << " new heads over "
            << run_us / 1000.0 << " ms runs\n";
}

}  // namespace
}  // namespace tessaron::chain

namespace tessaron::chain {
namespace {

// A child writes the genesis, imports a branch block by block, then a longer
// branch whose last block replaces five of them, and is killed with SIGKILL
// at a sweep of its statements: every COMMIT as it starts and as it returns,
// and a stride of the others. Each reopen must load the head committed last
// (none before the genesis), with its state, and then finish the imports.
TEST_F(ReorgFixture, EveryKillAtAStatementOfImportsAndASwitchLeavesTheLastCommittedHead) {
  Node p(founder), q(founder);
  // Named references, not a structured binding: the lambdas below capture them.
  const Branches branches = branches_over_the_trunk(p, q, 7, 8);
  const std::vector<Block>& base = branches.base;
  const std::vector<Block>& a = branches.a;
  const std::vector<Block>& b = branches.b;
  const Block genesis = *p.chain->get_block(0);
  // The child's steps in order (the genesis first), each with the head it
  // leaves.
  std::vector<const Block*> imports, heads_after = {&genesis};
  auto step = [&](const Block& blk, const Block& head) {
    imports.push_back(&blk);
    heads_after.push_back(&head);
  };
  for (const Block& blk : base) step(blk, blk);
  for (const Block& blk : a) step(blk, blk);
  for (const Block& blk : b) step(blk, &blk == &b.back() ? blk : a.back());

  TempDir work;
  auto folder_of = [&](int round) {
    const std::filesystem::path folder = work.path() / ("round" + std::to_string(round));
    std::filesystem::create_directories(folder);
    return folder;
  };
  // At seam number `kill_at` the child writes 'K' and waits for the kill; a
  // dry run (kill_at < 0) writes every seam, and 'P' after each step.
  auto run_child = [&](const std::filesystem::path& folder, int kill_at, int fd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 3;
    try {
      utils::ManualClock clock{kReorgT0};
      Blockchain z((folder / "tessaron.db").string(), std::nullopt, node_options(clock));
      int seen = 0;
      SqlSeams seams(z.db(), [&](SqlSeam s) {
        if (kill_at < 0) {
          const char c = static_cast<char>(s);
          if (::write(fd, &c, 1) != 1) ::_exit(5);
        } else if (seen++ == kill_at) {
          if (::write(fd, "K", 1) != 1) ::_exit(5);
          for (;;) ::pause();
        }
      });
      auto step_done = [&] {
        if (kill_at < 0 && ::write(fd, "P", 1) != 1) ::_exit(5);
      };
      z.initialize(&founder);
      step_done();
      for (const Block* blk : imports) {
        z.add_block(*blk);
        step_done();
      }
      code = z.head()->hash() == b.back().hash() ? 0 : 4;
    } catch (...) {
    }
    ::_exit(code);
  };

  // The dry run names the seams and the head a kill at each must leave: the
  // step's old head until its first COMMIT returned, then its new one.
  std::vector<const Block*> expected;
  std::vector<char> kinds;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = run_child(folder_of(0), -1, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    std::size_t step = 0;
    bool committed = false;
    const Block* before = nullptr;
    for (char c = 0; ::read(fds[0], &c, 1) == 1;) {
      if (c == 'P') {
        ASSERT_LT(step, heads_after.size());
        before = heads_after[step++];
        committed = false;
        continue;
      }
      ASSERT_LT(step, heads_after.size());
      committed = committed || c == static_cast<char>(SqlSeam::kCommitted);
      expected.push_back(committed ? heads_after[step] : before);
      kinds.push_back(c);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(step, heads_after.size());
  }
  // Every seam of a COMMIT, and about as many others spread over the run.
  std::vector<int> points;
  const int commits = static_cast<int>(std::count(kinds.begin(), kinds.end(), 'C'));
  const int stride = std::max<int>(1, static_cast<int>(kinds.size()) / std::max(commits * 2, 1));
  for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
    if (kinds[static_cast<std::size_t>(i)] != 'S' || i % stride == 0) points.push_back(i);
  }
  ASSERT_GE(commits, 9) << "the genesis, each import of the trunk and of a, and the switch commit";

  const auto block_of = [&](const Block* head, std::int64_t h) -> const Block& {
    if (h == 0) return genesis;
    if (h <= 2) return base[static_cast<std::size_t>(h - 1)];
    return (head == &b.back() ? b : a)[static_cast<std::size_t>(h - 3)];
  };
  std::map<char, int> kills;
  for (std::size_t n = 0; n < points.size(); ++n) {
    const int at = points[n];
    const Block* want = expected[static_cast<std::size_t>(at)];
    const char kind = kinds[static_cast<std::size_t>(at)];
    SCOPED_TRACE(::testing::Message() << "seam " << at << " (" << kind << ")");
    const std::filesystem::path folder = folder_of(static_cast<int>(n) + 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = run_child(folder, at, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    char marker = 0;
    const bool reached = ::read(fds[0], &marker, 1) == 1 && marker == 'K';
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the child ended before the seam: " << status;
    ++kills[kind];

    utils::ManualClock clock{kReorgT0};
    Blockchain reopened((folder / "tessaron.db").string(), std::nullopt, node_options(clock));
    std::optional<Block> head;
    ASSERT_NO_THROW(head = reopened.load_chain());  // the root is checked there
    if (want == nullptr) {
      ASSERT_FALSE(head) << "a chain before the genesis committed";
      EXPECT_EQ(reopened.height(), -1);
      ASSERT_EQ(reopened.initialize(&founder)->hash(), genesis.hash());
    } else {
      ASSERT_TRUE(head);
      ASSERT_EQ(head->hash(), want->hash()) << "height " << head->height();
      EXPECT_EQ(reopened.state().compute_state_root(), head->header.state_root());
      for (std::int64_t h = 0; h <= head->height(); ++h) {
        EXPECT_EQ(reopened.get_block(h)->hash(), block_of(want, h).hash()) << h;
      }
    }
    // The node goes on: the rest of the imports end on the longer branch.
    for (const Block* blk : imports) reopened.add_block(*blk);
    EXPECT_EQ(reopened.head()->hash(), b.back().hash());
    EXPECT_EQ(reopened.state().compute_state_root(), b.back().header.state_root());
    std::filesystem::remove_all(folder);
  }
  EXPECT_EQ(kills['C'], commits);
  EXPECT_EQ(kills['c'], commits);
  std::cout << "kills: " << kills['C'] << " before and " << kills['c'] << " after a COMMIT, "
            << kills['S'] << " at other statements of " << kinds.size() << "\n";
}

}  // namespace
}  // namespace tessaron::chain
