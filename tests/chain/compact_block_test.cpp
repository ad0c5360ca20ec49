/*
 * Checks how a block is reduced to transaction hashes plus a few whole transactions, and how a
 * handler turns that form back into a transaction list. The path runs from a block through
 * from_block to a handler, which is asked first what it is missing and then for the list. Without
 * a mempool view the handler has just the prefilled transactions to draw on, so a reward comes
 * back and a transfer is reported missing. Counters live in each handler, so tests that check them
 * start with a new one.
 */
#include "chain/compact_block.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessaron::chain {
namespace {

using core::Transaction;
using core::TxType;
namespace json = utils::json;

// The transactions are unsigned and differ by type and nonce alone. Two calls with equal arguments
// describe the same transaction, so vary one of them when a block needs distinct hashes.
Transaction tx(TxType type, std::int64_t nonce = 0) {
  return Transaction(type, nonce, utils::Bytes(32, 0x11), utils::Bytes(20, 0x22), 5, 1, 21000, {},
                     {}, 1750000000.5);
}

core::Block block_of(std::vector<Transaction> txs) {
  core::BlockHeader h;
  h.set_height(42);
  return core::Block(h, std::move(txs));
}

// Skips from_block so that a test can choose the two counts freely, even 3 prefilled transactions
// for 2 hashes. The hashes are all equal and the prefilled objects empty, so the result suits
// counting and not rebuilding.
CompactBlock with_hashes(std::size_t hashes, std::size_t prefilled) {
  CompactBlock cb;
  cb.tx_hashes.assign(hashes, std::string(128, 'a'));
  for (std::size_t i = 0; i < prefilled; ++i) cb.prefilled_txs.push_back(json::Object{});
  return cb;
}

TEST(CompactBlockTest, RewardOnlyBlockRebuildsWithoutAMempool) {
  const core::Block block = block_of({tx(TxType::REWARD)});
  const CompactBlock cb = CompactBlock::from_block(block);
  EXPECT_EQ(cb.height(), 42);
  ASSERT_EQ(cb.tx_hashes.size(), 1u);
  EXPECT_EQ(cb.tx_hashes[0], utils::to_hex(block.transactions[0].tx_hash()));
  EXPECT_EQ(cb.prefilled_txs.size(), 1u);
  // One hash and one prefilled transaction: nothing was left out, so nothing is saved.
  EXPECT_EQ(cb.bandwidth_savings(), 0.0);

  CompactBlockHandler handler;
  EXPECT_EQ(handler.can_reconstruct(cb), std::make_pair(true, std::vector<std::string>{}));
  const json::Array txs = handler.reconstruct_txs(cb);
  ASSERT_EQ(txs.size(), 1u);
  // Comparing hashes after from_dict shows that the object form kept what the hash depends on.
  EXPECT_EQ(Transaction::from_dict(txs[0]).tx_hash(), block.transactions[0].tx_hash());
  EXPECT_EQ(handler.get_stats().at("blocks_reconstructed").as_int64(), 1);
}

TEST(CompactBlockTest, NoHashesRebuildsToAnEmptyListAndCounts) {
  CompactBlockHandler handler;
  const CompactBlock cb;
  EXPECT_EQ(handler.can_reconstruct(cb), std::make_pair(true, std::vector<std::string>{}));
  EXPECT_TRUE(handler.reconstruct_txs(cb).empty());
  // A failed rebuild also returns an empty list, so the counters are what tell success from
  // failure here.
  EXPECT_EQ(handler.get_stats().at("blocks_reconstructed").as_int64(), 1);
  EXPECT_EQ(handler.get_stats().at("reconstruction_failures").as_int64(), 0);
}

TEST(CompactBlockTest, OrdinaryTransactionWithoutAViewIsMissing) {
  const core::Block block = block_of({tx(TxType::REWARD), tx(TxType::TRANSFER)});
  const CompactBlock cb = CompactBlock::from_block(block);
  EXPECT_EQ(cb.prefilled_txs.size(), 1u);
  CompactBlockHandler handler;
  const auto [all, missing] = handler.can_reconstruct(cb);
  EXPECT_FALSE(all);
  // The reward at index 0 travels whole, which leaves the transfer at index 1 as the single
  // missing hash.
  EXPECT_EQ(missing, (std::vector<std::string>{cb.tx_hashes[1]}));
  // One missing transaction empties the whole result; the reward that was available is not
  // returned alone.
  EXPECT_TRUE(handler.reconstruct_txs(cb).empty());
  // The count is 1 after both calls because can_reconstruct only asks, while reconstruct_txs
  // records the outcome.
  EXPECT_EQ(handler.get_stats().at("reconstruction_failures").as_int64(), 1);
  EXPECT_EQ(handler.get_stats().at("blocks_reconstructed").as_int64(), 0);
}

TEST(CompactBlockTest, SavingsAndBytesSaved) {
  struct Case {
    std::size_t hashes, prefilled;
    double savings;
    std::int64_t bytes;
  };
  // The last case has more prefilled transactions than hashes and must give 0, not a negative
  // saving. The 0/0 case must give 0 as well.
  const Case cases[] = {{10, 1, 0.85, 4212}, {0, 0, 0.0, 0}, {1, 1, 0.0, 0}, {2, 3, 0.0, 0}};
  for (const Case& c : cases) {
    const CompactBlock cb = with_hashes(c.hashes, c.prefilled);
    EXPECT_DOUBLE_EQ(cb.bandwidth_savings(), c.savings) << c.hashes << "/" << c.prefilled;
    // A new handler for each case keeps the totals apart; a shared one would still hold the first
    // case's 4212 bytes when the next case is checked.
    CompactBlockHandler handler;
    handler.record_compaction(cb);
    EXPECT_EQ(handler.get_stats().at("total_bytes_saved").as_int64(), c.bytes);
    // The compaction is counted even when it saved no bytes.
    EXPECT_EQ(handler.get_stats().at("blocks_compacted").as_int64(), 1);
  }
}

TEST(CompactBlockTest, FreshHandlerStatsAreZero) {
  // Comparing the text fixes the names, the order and the number format of the statistics, so
  // adding or moving a field means changing this string.
  EXPECT_EQ(json::to_json_compact(json::Value(CompactBlockHandler().get_stats())),
            R"({"mempool_available":false,"blocks_compacted":0,"blocks_reconstructed":0,)"
            R"("reconstruction_failures":0,"total_bytes_saved":0})");
}

TEST(CompactBlockTest, ObjectFormReadsWhatIsPresentAndRefusesWrongKinds) {
  const CompactBlock cb =
      CompactBlock::from_block(block_of({tx(TxType::REWARD), tx(TxType::STAKE)}));
  const json::Value v(cb.to_dict());
  const CompactBlock back = CompactBlock::from_dict(v);
  EXPECT_EQ(json::Value(back.to_dict()), v);

  // Absent keys are accepted, and a missing height reads as 0.
  const CompactBlock empty = CompactBlock::from_dict(json::Value(json::Object{}));
  EXPECT_TRUE(empty.header.empty());
  EXPECT_TRUE(empty.tx_hashes.empty());
  EXPECT_EQ(empty.height(), 0);

  struct Case {
    const char* key;
    json::Value value;
  };
  // Each entry sets one key alone. As absent keys are fine, the exception must come from that
  // key's value. tx_hashes appears twice: once as no array at all, once as an array with an
  // element that is no string.
  const Case bad[] = {{"header", json::Array{}},
                      {"tx_hashes", "abc"},
                      {"tx_hashes", json::Array{1}},
                      {"prefilled_txs", json::Object{}}};
  for (const Case& c : bad) {
    json::Object o;
    o.set(c.key, c.value);
    EXPECT_THROW(CompactBlock::from_dict(json::Value(o)), std::invalid_argument) << c.key;
  }
  EXPECT_THROW(CompactBlock::from_dict(json::Value(5)), std::invalid_argument);
}

TEST(CompactBlockTest, PrefilledHashPrefersHashThenTxHash) {
  EXPECT_EQ(prefilled_hash(json::Object{{"hash", "aa"}, {"tx_hash", "bb"}}), "aa");
  // Raw bytes are returned as hex text, so the single byte 0xbb becomes "bb".
  EXPECT_EQ(prefilled_hash(json::Object{{"tx_hash", utils::Bytes{0xbb}}}), "bb");
  EXPECT_EQ(prefilled_hash(json::Object{{"nonce", 1}}), std::nullopt);
  EXPECT_EQ(prefilled_hash(json::Value(3)), std::nullopt);
}

// A view that fails every question: counted as not held, never thrown on.
struct FailingView final : MempoolView {
  bool has_transaction(std::string_view) const override { throw std::runtime_error("down"); }
  std::optional<json::Value> get_transaction(std::string_view) const override {
    throw std::runtime_error("down");
  }
};

TEST(CompactBlockTest, FailingViewCountsAsNotHeld) {
  FailingView view;
  CompactBlockHandler handler(&view);
  const CompactBlock cb = CompactBlock::from_block(block_of({tx(TxType::TRANSFER)}));
  // The view throws inside this call. An exception that got out would fail the test, so the
  // handler has to turn it into a missing transaction.
  EXPECT_FALSE(handler.can_reconstruct(cb).first);
  EXPECT_TRUE(handler.reconstruct_txs(cb).empty());
  EXPECT_EQ(handler.get_stats().at("reconstruction_failures").as_int64(), 1);
  // The flag says that a view was given, not that it answers.
  EXPECT_TRUE(handler.get_stats().at("mempool_available").as_bool());
}

}  // namespace
}  // namespace tessaron::chain
