// A pruned chain database still serves a node: it loads after a restart,
// serves every kept block, imports the next one, and takes a reorganisation
// of the maximum fork depth, whose join block and undo records the pruner
// must have kept.
#include "chain/pruning.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chain/blockchain.h"
#include "chain_fixture.h"
#include "nodes.h"
#include "protocol/amounts.h"
#include "protocol/genesis.h"
#include "storage/database.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;
using core::Block;
using core::Transaction;
using test_support::block_time;
using utils::BigInt;

constexpr std::int64_t kHead = 130;
constexpr std::int64_t kDepth = ForkManager::kDefaultMaxForkDepth;

struct PruningTest : ::testing::Test {
  crypto::KeyPair founder = founder_key();
  crypto::KeyPair alice = founder_key('a');
};

TEST_F(PruningTest, APrunedChainLoadsServesItsBlocksImportsAndReorganisesAtTheForkDepth) {
  // Branch 1: heights 1..kHead, alice funded at 1 and paying at 2..5.
  Node p(founder);
  p.fund(alice, 50 * protocol::BASE_UNIT);
  std::vector<Block> a;
  for (std::int64_t h = 1; h <= kHead; ++h) {
    std::vector<Transaction> txs;
    if (h >= 2 && h <= 5) {
      txs.push_back(p.transfer(alice, Bytes(20, 0xC0 + h), protocol::BASE_UNIT, block_time(h, 1)));
    }
    a.push_back(p.produce(txs, block_time(h, 1)));
  }
  ASSERT_EQ(a[2].transactions.size(), 2u);  // reward and the transfer

  // Branch 2 shares the blocks up to kHead - kDepth and replaces the kDepth
  // blocks above: the deepest fork the chain takes.
  const std::int64_t base = kHead - kDepth + 1;
  Node q(founder);
  for (std::int64_t h = 1; h < base; ++h) ASSERT_TRUE(q.chain->add_block(a[h - 1]));
  std::vector<Block> b;
  for (std::int64_t h = base; h <= kHead + 2; ++h) b.push_back(q.produce({}, block_time(h, 2)));

  Node z(founder);
  for (const Block& blk : a) ASSERT_TRUE(z.chain->add_block(blk));
  const std::int64_t undo_records = z.chain->undo_store().count();
  EXPECT_THROW(prune_chain(*z.chain, kDepth - 1), std::invalid_argument);
  EXPECT_EQ(z.chain->db().get_block_count(), kHead + 1);

  const storage::PruneStats s = prune_chain(*z.chain, kDepth);
  // Heights 1 .. kHead - kDepth - 1 go; the join block kHead - kDepth stays.
  EXPECT_EQ(s.blocks_pruned, kHead - kDepth - 1);
  EXPECT_EQ(z.chain->undo_store().count(), undo_records);

  z.restart();
  Blockchain& c = *z.chain;
  EXPECT_EQ(c.height(), kHead);
  EXPECT_EQ(c.head()->hash(), a.back().hash());
  ASSERT_TRUE(c.get_block(0));
  for (std::int64_t h = 1; h <= kHead; ++h) {
    std::optional<Block> got = c.get_block(h);
    if (h < kHead - kDepth) {
      EXPECT_FALSE(got) << h;
      continue;
    }
    ASSERT_TRUE(got) << h;
    EXPECT_EQ(got->hash(), a[h - 1].hash());
    for (const Transaction& tx : a[h - 1].transactions)
      EXPECT_TRUE(c.get_transaction(tx.tx_hash()));
  }
  EXPECT_FALSE(c.get_transaction(a[2].transactions.back().tx_hash()));
  EXPECT_EQ(c.get_balance(Bytes(20, 0xC3)), protocol::BASE_UNIT);  // the state is whole

  // The fork of the maximum depth, then one block more on it.
  for (std::size_t i = 0; i + 1 < b.size() - 1; ++i) EXPECT_FALSE(c.add_block(b[i])) << i;
  ASSERT_TRUE(c.add_block(b[b.size() - 2]));
  EXPECT_EQ(c.head()->hash(), b[b.size() - 2].hash());
  ASSERT_TRUE(c.add_block(b.back()));
  EXPECT_EQ(c.state().compute_state_root(), q.chain->state().compute_state_root());
  EXPECT_EQ(c.head()->hash(), q.chain->head()->hash());
  z.restart();
  EXPECT_EQ(z.chain->head()->hash(), b.back().hash());
}

}  // namespace
}  // namespace tessaron::chain
