/*
 * Pins block rewards, the transactions that pay them and the division of fees to fixed numbers in
 * base units. The RewardCalculator cases go from the reward at a height to the sum emitted, then
 * to the transactions and JSON reports built on such amounts. The FeeShares cases cover the
 * rounding underneath: a share is the amount as a double times a rate, cut to an integer. The
 * tests share no mutable state, so they can run in any order.
 */
#include "chain/rewards.h"

#include <gtest/gtest.h>

#include <random>

#include "chain/fees.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"

namespace tessaron::chain {
namespace {

using core::Transaction;
using core::TxType;
using utils::BigInt;

const BigInt kRewardsCoin = protocol::BASE_UNIT;

TEST(RewardCalculator, ScheduleByHeight) {
  struct Case {
    std::int64_t height;
    BigInt reward;
  };
  // The halving count is height / 2628000, so rows sit on both sides of a boundary. After 62
  // halvings 24e18 / 2^62 is 5.2, cut to 5; after 63 it is 2.6, cut to 2. After 64 the quotient
  // would still be 1.3, so the 0 there is an explicit end of the schedule, not truncation.
  const Case cases[] = {
      {1, 24 * kRewardsCoin},
      {2627999, 24 * kRewardsCoin},
      {2628000, 12 * kRewardsCoin},
      {5255999, 12 * kRewardsCoin},
      {165563999, 5},  // 62 halvings
      {165564000, 2},  // 63 halvings
      {168191999, 2},
      {168192000, 0},  // 64 halvings
      {std::int64_t{1} << 40, 0},
  };
  RewardCalculator calc;
  for (const Case& c : cases) {
    EXPECT_EQ(calc.get_block_reward(c.height), c.reward) << c.height;
  }
  // Past the end of the schedule the result is empty, not a transaction of value 0.
  EXPECT_FALSE(calc.create_reward_transaction(168192000, utils::Bytes(20, 1), 1750000000.0));
}

TEST(RewardCalculator, TotalEmitted) {
  RewardCalculator calc;
  EXPECT_EQ(calc.get_total_emitted(0), 0);
  EXPECT_EQ(calc.get_total_emitted(10), 240 * kRewardsCoin);
  // The argument counts heights from 0: 2628001 covers heights 0 to 2627999 at 24 coins and height
  // 2628000 at 12.
  EXPECT_EQ(calc.get_total_emitted(2628001), 24 * kRewardsCoin * 2628000 + 12 * kRewardsCoin);
  // Unrounded endless halving would approach 126144000 coins. Rounding down and the end of the
  // schedule leave 52560000 base units less, 20 for each of the 2628000 heights in an era.
  EXPECT_EQ(calc.get_total_emitted(1000000000000), BigInt("126143999999999999947440000"));
  // The cap is never reached, so it never shortens a reward.
  EXPECT_LT(calc.get_total_emitted(1000000000000), protocol::MINING_SUPPLY_CAP);
}

TEST(RewardCalculator, RewardTransaction) {
  RewardCalculator calc;
  const utils::Bytes proposer(20, 0x42);
  auto a = calc.create_reward_transaction(7, proposer, 1750000084.25);
  auto b = calc.create_reward_transaction(7, proposer, 1750000084.5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tx_type(), TxType::REWARD);
  EXPECT_EQ(a->nonce(), 0);
  EXPECT_EQ(a->sender(), utils::Bytes(32, 0));
  EXPECT_EQ(a->recipient(), proposer);
  EXPECT_EQ(a->value(), 24 * kRewardsCoin);
  EXPECT_EQ(a->gas_price(), 0);
  EXPECT_EQ(a->gas_limit(), 0);
  EXPECT_TRUE(a->data().empty());
  EXPECT_TRUE(a->signature().empty());
  EXPECT_EQ(a->chain_id(), protocol::CHAIN_ID);
  EXPECT_EQ(a->ai_score(), 0.0);
  // The two differ only by a quarter of a second, so the fraction of the timestamp has to reach
  // the hash.
  EXPECT_NE(a->tx_hash(), b->tx_hash());
}

TEST(RewardCalculator, BurnAndTreasuryTransactions) {
  RewardCalculator calc;
  auto burn = calc.create_burn_transaction(21000, 1750000000.0);
  auto treasury = calc.create_treasury_transaction(5, 21000, 1750000000.0);
  ASSERT_TRUE(burn && treasury);
  EXPECT_EQ(burn->tx_type(), TxType::AI_TREASURY);
  EXPECT_EQ(burn->recipient(), crypto::BURN_ADDRESS);
  EXPECT_EQ(burn->value(), 4200);
  EXPECT_EQ(treasury->recipient(), crypto::TREASURY_ADDRESS);
  EXPECT_EQ(treasury->value(), 2100);
  EXPECT_FALSE(calc.create_burn_transaction(0, 1750000000.0));
  EXPECT_FALSE(calc.create_burn_transaction(4, 1750000000.0));  // 0.8 truncates to 0
  // A tenth of 9 is 0.9, which truncates to 0, so no transaction is made.
  EXPECT_FALSE(calc.create_treasury_transaction(1, 9, 1750000000.0));
}

TEST(RewardCalculator, TotalFeesSkipRewardAndTreasury) {
  RewardCalculator calc;
  auto make = [](TxType type, std::int64_t price, std::int64_t limit) {
    return Transaction(type, 0, utils::Bytes(32, 1), utils::Bytes(20, 2), 0, price, limit, {}, {},
                       1750000000.0);
  };
  std::vector<Transaction> txs = {make(TxType::TRANSFER, 2, 21000), make(TxType::REWARD, 5, 100),
                                  make(TxType::AI_TREASURY, 5, 100),
                                  make(TxType::GAME_REWARD, 3, 1000),
                                  make(TxType::TRANSFER, std::int64_t{1} << 62, 30000000)};
  // A fee is price times gas limit. The last transfer's product does not fit in 64 bits, so the
  // multiplication has to be done in BigInt. Counting the two skipped types would add 500 each.
  EXPECT_EQ(calc.calculate_total_fees(txs),
            BigInt(42000) + 3000 + BigInt(std::int64_t{1} << 62) * 30000000);
}

TEST(RewardCalculator, Reports) {
  RewardCalculator calc;
  utils::json::Value split = calc.get_reward_split(10);
  EXPECT_EQ(split.find("producer")->as_bigint(), 5);
  EXPECT_EQ(split.find("attesters")->as_bigint(), 3);
  EXPECT_EQ(split.find("nodes")->as_bigint(), 2);

  utils::json::Value fees = calc.get_fee_distribution(21000);
  EXPECT_EQ(fees.find("producer")->as_bigint(), 5250);
  EXPECT_EQ(fees.find("attesters")->as_bigint(), 5250);
  EXPECT_EQ(fees.find("nodes")->as_bigint(), 4200);
  EXPECT_EQ(fees.find("treasury")->as_bigint(), 2100);
  EXPECT_EQ(fees.find("burn")->as_bigint(), 4200);

  utils::json::Value schedule = calc.get_emission_schedule(3);
  ASSERT_EQ(schedule.as_array().size(), 3u);
  EXPECT_EQ(schedule.as_array()[2].find("block")->as_int64(), 2);
  EXPECT_EQ(schedule.as_array()[2].find("reward_zvo")->as_double(), 24.0);

  utils::json::Value progress = calc.get_mining_progress(10);
  EXPECT_EQ(progress.find("mined_zvo")->as_double(), 240.0);
  EXPECT_EQ(progress.find("cap_zvo")->as_double(), 500000000.0);
  // The double nearest the exact 240 / 5e8 x 100, not the product of two roundings.
  EXPECT_EQ(progress.find("progress_pct")->as_double(), 4.8e-05);
  EXPECT_EQ(progress.find("remaining_zvo")->as_double(), 499999760.0);
  EXPECT_EQ(progress.find("current_reward_zvo")->as_double(), 24.0);
  // 5 base units as coins: the double nearest 5e-18, not 5 * 1e-18.
  EXPECT_EQ(calc.get_mining_progress(165563999).find("current_reward_zvo")->as_double(), 5e-18);
}

TEST(FeeShares, NearestDoubleTimesRate) {
  // 2^53 + 3 is nearest to 2^53 + 4 as a double: a quarter of that is exact.
  EXPECT_EQ(share_of(BigInt("9007199254740995"), 0.25), BigInt("2251799813685249"));
  // Doubles near 1e18 are 128 apart, so the 7 is lost before the multiplication; integer division
  // would give 250000000000000001.
  EXPECT_EQ(share_of(BigInt("1000000000000000007"), 0.25), BigInt("250000000000000000"));
  EXPECT_EQ(share_of(1, 0.25), 0);
  EXPECT_EQ(share_of(0, 0.1), 0);
  FeeShares s = nominal_fee_shares(BigInt("123456789012345678901"));
  EXPECT_EQ(s.producer, BigInt("30864197253086420992"));
  EXPECT_EQ(s.node, BigInt("24691357802469138432"));
  // Shares drift from the exact fractions (the producer's exact quarter ends in 419725, not
  // 420992), yet together they must equal the fee, so no unit appears or vanishes.
  EXPECT_EQ(s.producer + s.attester + s.treasury + s.node + s.burn,
            BigInt("123456789012345678901"));
}

TEST(FeeShares, FastPathMatchesGeneralConversion) {
  std::mt19937_64 rng(7);
  const double rates[] = {0.25, 0.1, 0.2, 0.5, 0.3};
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 63 bits spreads the values over many magnitudes, small ones
    // included, and the fixed seed makes a failure repeatable.
    BigInt v = BigInt(rng() >> (rng() % 64));
    if (i % 3 == 0) v = v * BigInt(rng()) + rng();  // past 64 bits: the general path
    for (double r : rates) {
      ASSERT_EQ(share_of(v, r), utils::truncate_to_bigint(utils::to_double(v) * r)) << v;
    }
  }
}

}  // namespace
}  // namespace tessaron::chain
