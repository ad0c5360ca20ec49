/*
 * Checks that a compact block can be rebuilt from pooled transactions looked up by hex hash, and
 * that malformed hash text finds nothing.
 */
#include "mempool/compact_view.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "mempool_fixture.h"

namespace tessaron::mempool {
namespace {

using core::Transaction;
using core::TxType;

TEST(CompactViewTest, RebuildsABlockFromThePoolByHashText) {
  Mempool pool;
  const Transaction a = testing::make_tx({.sender = 1});
  const Transaction b = testing::make_tx({.sender = 2});
  ASSERT_TRUE(pool.add(a));
  ASSERT_TRUE(pool.add(b));
  // Left out of the pool on purpose: reconstruction must still succeed, so the compact block has
  // to carry this one itself.
  const Transaction reward = testing::make_tx({.sender = 3, .type = TxType::REWARD});
  core::Block block(core::BlockHeader{}, {reward, a, b});

  MempoolCompactView view(pool);
  chain::CompactBlockHandler handler(&view);
  const chain::CompactBlock cb = chain::CompactBlock::from_block(block);
  EXPECT_TRUE(handler.can_reconstruct(cb).first);
  const utils::json::Array txs = handler.reconstruct_txs(cb);
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(Transaction::from_dict(txs[1]).tx_hash(), a.tx_hash());
  EXPECT_EQ(Transaction::from_dict(txs[2]).tx_hash(), b.tx_hash());

  const std::string hex = utils::to_hex(a.tx_hash());
  EXPECT_TRUE(view.has_transaction(hex));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(view.has_transaction(upper)) << "digits of either case";
  // In turn: two digits short, prefixed, two digits too long, letters outside hex, and empty. Each
  // must count as not found and must not throw.
  for (const std::string& bad :
       {hex.substr(2), "0x" + hex, hex + "00", std::string(128, 'g'), std::string()}) {
    EXPECT_FALSE(view.has_transaction(bad)) << bad;
    EXPECT_FALSE(view.get_transaction(bad).has_value()) << bad;
  }
  // The view was built before this removal, so it must read the live pool and not a copy taken at
  // construction.
  pool.remove(b.tx_hash());
  EXPECT_FALSE(handler.can_reconstruct(cb).first);
}

}  // namespace
}  // namespace tessaron::mempool
