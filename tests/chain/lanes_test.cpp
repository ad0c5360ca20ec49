/*
 * Checks how transactions are sorted into the SYSTEM, FAST, STANDARD and HEAVY lanes and how a
 * batch is ordered by them. classify picks the lane from type, gas limit and data; lane_order
 * returns input indices by lane, then falling price, then rising time; get_lane_ordering returns
 * the transactions in that order. Ties must keep input order, so the same batch has one single
 * result. The tests tag transactions with a price, gas limit or nonce to read the order back.
 */
#include "chain/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaron::chain {
namespace {

using core::Transaction;
using core::TxType;

// Nonce, sender, recipient and value are fixed, so only the arguments can change the lane or the
// order. The transactions are unsigned, which lane ordering does not mind.
Transaction lane_tx(TxType type, std::int64_t gas_limit, std::int64_t gas_price = 1,
                    core::Timestamp ts = 1750000000.5, utils::Bytes data = {}) {
  return Transaction(type, 0, utils::Bytes(32, 0x11), utils::Bytes(20, 0x22), 0, gas_price,
                     gas_limit, std::move(data), {}, ts);
}

TEST(LanesTest, ClassifiesByTheFirstMatchingLine) {
  struct Case {
    const char* name;
    Transaction t;
    TxLane lane;
  };
  // The cases sit on the edges: 42000 gas, twice 21000, is the last FAST transfer, and a single
  // data byte moves a 21000 transfer to STANDARD. Type can outrank gas: a reward stays SYSTEM at
  // 10^6 gas although a transfer is HEAVY at 500000, and a create is HEAVY at 60000 although a
  // call is STANDARD at 100000.
  const Case cases[] = {
      {"transfer 21000", lane_tx(TxType::TRANSFER, 21000), TxLane::FAST},
      {"transfer 42000", lane_tx(TxType::TRANSFER, 42000), TxLane::FAST},
      {"transfer 42001", lane_tx(TxType::TRANSFER, 42001), TxLane::STANDARD},
      {"transfer one data byte", lane_tx(TxType::TRANSFER, 21000, 1, 1.0, {0x01}),
       TxLane::STANDARD},
      {"transfer 500000", lane_tx(TxType::TRANSFER, 500000), TxLane::HEAVY},
      {"stake", lane_tx(TxType::STAKE, 21000), TxLane::FAST},
      {"unstake", lane_tx(TxType::UNSTAKE, 21000), TxLane::FAST},
      {"create 60000", lane_tx(TxType::CONTRACT_CREATE, 60000), TxLane::HEAVY},
      {"call 100000", lane_tx(TxType::CONTRACT_CALL, 100000), TxLane::STANDARD},
      {"evidence", lane_tx(TxType::EVIDENCE, 21000), TxLane::STANDARD},
      {"reward at 10^6 gas", lane_tx(TxType::REWARD, 1000000), TxLane::SYSTEM},
      {"treasury", lane_tx(TxType::AI_TREASURY, 0), TxLane::SYSTEM},
      {"game reward", lane_tx(TxType::GAME_REWARD, 0), TxLane::SYSTEM},
  };
  for (const Case& c : cases) EXPECT_EQ(TxPriorityClassifier::classify(c.t), c.lane) << c.name;
}

std::vector<std::int64_t> prices_in_order(const std::vector<Transaction>& in) {
  std::vector<std::int64_t> out;
  for (const Transaction& t : TxPriorityClassifier::get_lane_ordering(in)) {
    out.push_back(t.gas_price());
  }
  return out;
}

TEST(LanesTest, OrdersByLaneThenPriceThenTimeKeepingInputOrderOnTies) {
  // Prices tag the transactions so the order can be read back.
  std::vector<Transaction> in = {
      lane_tx(TxType::CONTRACT_CALL, 100000, 1000),  // STANDARD, pricey
      lane_tx(TxType::TRANSFER, 21000, 5),
      lane_tx(TxType::TRANSFER, 21000, 7),
      lane_tx(TxType::REWARD, 0, 0),
      lane_tx(TxType::CONTRACT_CREATE, 60000, 2000),
  };
  // Price counts only inside a lane: the reward at price 0 leads, and the create at 2000 comes
  // last because its lane does. Within FAST, 7 goes before 5.
  EXPECT_EQ(prices_in_order(in), (std::vector<std::int64_t>{0, 7, 5, 1000, 2000}));

  // Equal price: the earlier timestamp first; equal both: input order.
  std::vector<Transaction> ties = {lane_tx(TxType::TRANSFER, 21000, 3, 20.0),
                                   lane_tx(TxType::TRANSFER, 21001, 3, 10.0),
                                   lane_tx(TxType::TRANSFER, 21002, 3, 10.0)};
  // All three share a price, so the gas limit serves as the tag; 21000 to 21002 all stay in the
  // FAST lane.
  std::vector<std::int64_t> limits;
  for (const Transaction& t : TxPriorityClassifier::get_lane_ordering(ties)) {
    limits.push_back(t.gas_limit());
  }
  EXPECT_EQ(limits, (std::vector<std::int64_t>{21001, 21002, 21000}));
}

TEST(LanesTest, OrderingMovesEachTransactionToItsPositionInLaneOrder) {
  // Many cycles of every length: lanes, prices and times drawn from a fixed
  // sequence, the nonce tagging each transaction.
  const TxType types[] = {TxType::TRANSFER, TxType::CONTRACT_CALL, TxType::REWARD,
                          TxType::CONTRACT_CREATE, TxType::STAKE};
  std::vector<Transaction> in;
  std::uint64_t r = 12345;
  for (std::int64_t i = 0; i < 300; ++i) {
    // A linear congruential step; unsigned overflow wraps by definition, so the sequence is the
    // same on every platform. The draws below use the high bits because the low bits of such a
    // generator repeat after short periods.
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    // Five types, four prices and three times give at most 60 combinations for 300 transactions,
    // so ties are certain. Times start at 1.0 because the constructor replaces a zero time by the
    // clock's.
    in.emplace_back(types[(r >> 33) % 5], i, utils::Bytes(32, 0x11), utils::Bytes(20, 0x22), 0,
                    static_cast<std::int64_t>((r >> 40) % 4), 60000, utils::Bytes{}, utils::Bytes{},
                    core::Timestamp(1.0 + static_cast<double>((r >> 50) % 3)));
  }
  // order[k] is the input index of the transaction that belongs at position k. The loop below
  // checks that the moved transactions agree with this permutation, not that the permutation
  // itself is right.
  const std::vector<std::size_t> order =
      TxPriorityClassifier::lane_order(std::span<const Transaction>(in));
  const std::vector<Transaction> out = TxPriorityClassifier::get_lane_ordering(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // The nonce equals the input index, so it names the source directly; the hash then shows that
    // the rest of the transaction moved with it.
    EXPECT_EQ(out[k].nonce(), static_cast<std::int64_t>(order[k])) << k;
    EXPECT_EQ(out[k].tx_hash(), in[order[k]].tx_hash()) << k;
  }
}

TEST(LanesTest, TimestampsOrderTotallyWithNegativeZeroAndNaN) {
  // NaN compares false with everything, so a plain less-than on times would not be a valid
  // ordering for a sort. The order must place NaN explicitly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Transaction> in = {
      lane_tx(TxType::TRANSFER, 21000, 1, nan), lane_tx(TxType::TRANSFER, 21001, 1, 1.0),
      lane_tx(TxType::TRANSFER, 21002, 1, 1.0), lane_tx(TxType::TRANSFER, 21003, 1, inf),
      lane_tx(TxType::TRANSFER, 21004, 1, nan), lane_tx(TxType::TRANSFER, 21005, 1, -inf),
      lane_tx(TxType::TRANSFER, 21006, 1, 5.0),
  };
  // The constructor replaces a zero time by the clock's; set them afterwards.
  in[1].set_timestamp(0.0);
  // Negative zero equals zero in comparison but differs in its bits. An order taken from the bits
  // would put index 2 before index 1.
  in[2].set_timestamp(-0.0);
  std::vector<std::size_t> order =
      TxPriorityClassifier::lane_order(std::span<const Transaction>(in));
  // -inf, then 0.0 and -0.0 as one value in input order, 5, +inf, the NaNs in input order.
  EXPECT_EQ(order, (std::vector<std::size_t>{5, 1, 2, 6, 3, 0, 4}));

  // The extreme gas prices need no negation.
  std::vector<Transaction> prices = {
      lane_tx(TxType::TRANSFER, 21000, std::numeric_limits<std::int64_t>::min()),
      lane_tx(TxType::TRANSFER, 21000, std::numeric_limits<std::int64_t>::max()),
      lane_tx(TxType::TRANSFER, 21000, 0)};
  // Falling price gives max, 0, min. Sorting on the negated price would overflow, since the
  // negative of the smallest 64-bit value does not fit.
  EXPECT_EQ(TxPriorityClassifier::lane_order(std::span<const Transaction>(prices)),
            (std::vector<std::size_t>{1, 2, 0}));
}

TEST(LanesTest, StatsCountEveryLaneAndEmptyInputs) {
  utils::json::Value empty = TxPriorityClassifier::get_lane_stats(std::span<const Transaction>());
  for (const char* lane : {"SYSTEM", "FAST", "STANDARD", "HEAVY"}) {
    // A lane without transactions is still present with count 0, so readers need not treat a
    // missing key as zero.
    ASSERT_NE(empty.find(lane), nullptr) << lane;
    EXPECT_EQ(empty.find(lane)->as_int64(), 0);
  }
  EXPECT_TRUE(TxPriorityClassifier::get_lane_ordering({}).empty());

  std::vector<Transaction> in = {lane_tx(TxType::REWARD, 0), lane_tx(TxType::TRANSFER, 21000),
                                 lane_tx(TxType::TRANSFER, 21000),
                                 lane_tx(TxType::CONTRACT_CREATE, 60000)};
  // The counts 1, 2, 0 and 1 add up to the four inputs: each transaction falls in exactly one
  // lane.
  utils::json::Value s = TxPriorityClassifier::get_lane_stats(std::span<const Transaction>(in));
  EXPECT_EQ(s.find("SYSTEM")->as_int64(), 1);
  EXPECT_EQ(s.find("FAST")->as_int64(), 2);
  EXPECT_EQ(s.find("STANDARD")->as_int64(), 0);
  EXPECT_EQ(s.find("HEAVY")->as_int64(), 1);
}

}  // namespace
}  // namespace tessaron::chain
