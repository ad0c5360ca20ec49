/*
 * Checks how FeatureExtractor turns transactions into numeric features, together with the exact
 * integer helpers behind its ratios. extract computes features from recorded history and then
 * advances a counter; update_stats records a transaction, stamped with the current counter. That
 * counter serves as the clock, so the order of the two calls decides ages, intervals and bursts.
 * Several tests compare the results with a plain recomputation or with the big-integer routines.
 * Histories are bounded, and the eviction tests pin which entry leaves first.
 */
#include "ai/features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ai/exact.h"
#include "ai_test_util.h"

namespace tessaron::ai {
namespace {

using testing::addr;
using testing::key;
using testing::make_tx;
using utils::BigInt;

TEST(ExactQuotient, MatchesBigIntegerRoutine) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The random right shift varies the bit length, so small and large operands are both covered.
    // The | 1 keeps the divisor from being zero.
    std::uint64_t a = rng() >> (rng() % 64);
    std::uint64_t b = (rng() >> (rng() % 64)) | 1;
    BigInt num(a), den(b);
    if (i % 3 == 0) num = -num;
    ASSERT_EQ(exact_quotient(num, den), utils::quotient_to_double(num, den)) << a << "/" << b;
    ASSERT_EQ(exact_to_double(num), utils::to_double(num));
  }
  // The second round shifts left to go past 64 bits, up to about 127 for a and 133 for b, so the
  // native integer path cannot serve these.
  for (int i = 0; i < 20000; ++i) {
    BigInt a = (BigInt(rng()) << (rng() % 64)) + rng();
    BigInt b = (BigInt(rng() >> (rng() % 64)) << (rng() % 70)) + 1;
    ASSERT_EQ(exact_quotient(a, b), utils::quotient_to_double(a, b)) << a << "/" << b;
    ASSERT_EQ(exact_to_double(a), utils::to_double(a)) << a;
  }
  BigInt big = BigInt(1) << 200;
  EXPECT_EQ(exact_quotient(big + 1, BigInt(3)), utils::quotient_to_double(big + 1, BigInt(3)));
  EXPECT_EQ(exact_quotient(std::int64_t{-7}, std::int64_t{2}), -3.5);
}

// A double ends just below 2^1024, so 2^1100 has to become infinity with the right sign. The
// features must accept such a value instead of throwing.
TEST(ExactQuotient, BeyondDoubleRangeIsInfinite) {
  BigInt huge = BigInt(1) << 1100;
  EXPECT_EQ(exact_to_double(huge), HUGE_VAL);
  EXPECT_EQ(exact_to_double(-huge), -HUGE_VAL);
  EXPECT_EQ(exact_quotient(huge, BigInt(-3)), -HUGE_VAL);
  FeatureExtractor fx;
  core::Account acct;
  acct.balance = 1;
  auto f = fx.extract(make_tx(key(1), addr(2), huge), &acct);
  EXPECT_EQ(f.sender_balance_ratio, HUGE_VAL);
  EXPECT_EQ(f.value_log, HUGE_VAL);
  fx.update_stats(make_tx(key(1), addr(2), huge));
  EXPECT_EQ(fx.extract(make_tx(key(1), addr(2), huge)).value_percentile, 1.0);
}

// The comparison must not round the integer or truncate the double. Cutting -150.5 to -150 would
// make -150 look equal instead of greater, and 30 has to compare below the very next double above
// it.
TEST(ExactCompare, IntegerAgainstDouble) {
  EXPECT_FALSE(int_greater(std::int64_t{150}, 150.0));
  EXPECT_TRUE(int_greater(std::int64_t{151}, 150.5));
  EXPECT_FALSE(int_greater(std::int64_t{150}, 150.5));
  EXPECT_TRUE(int_greater(std::int64_t{-150}, -150.5));
  EXPECT_TRUE(int_less(BigInt(30), 30.000000000000004));
  EXPECT_FALSE(int_less(BigInt(31), 30.5));
  EXPECT_TRUE(int_greater(BigInt(1) << 70, 1e20));
  // INT64_MAX is about 9.22e18, so it is below the limit, and the limit itself does not fit in an
  // int64.
  EXPECT_FALSE(int_greater(std::int64_t{INT64_MAX}, 9.3e18));
}

// Without an account the ratios fall back to 1.0, and features built on history start at 0. The
// network fields have their own defaults, such as 0.5 for block fullness.
TEST(Features, WithoutAccountAndFirstTransaction) {
  FeatureExtractor fx;
  auto f = fx.extract(make_tx(key(1), addr(2), 5));
  EXPECT_EQ(f.sender_balance_ratio, 1.0);
  EXPECT_EQ(f.total_cost_ratio, 1.0);
  EXPECT_EQ(f.sender_nonce, 0);
  EXPECT_EQ(f.sender_reputation, 1.0);
  EXPECT_EQ(f.time_since_last_tx, 0.0);
  EXPECT_EQ(f.sender_age, 0.0);
  EXPECT_EQ(f.sender_avg_value, 0.0);
  EXPECT_EQ(f.value_percentile, 0.0);
  EXPECT_EQ(f.gas_price_ratio, 1.0);
  EXPECT_EQ(f.gas_price_vs_median, 1.0);
  EXPECT_EQ(f.recent_block_fullness, 0.5);
  EXPECT_EQ(f.gas_efficiency, 1.0);
  EXPECT_EQ(fx.counter(), 1);
  EXPECT_EQ(f.to_vector().size(), 35u);
  // The vector and the name list must stay equally long and in the same order, since a position is
  // matched to its name only by index.
  EXPECT_EQ(TransactionFeatures::feature_names().size(), 35u);
  EXPECT_EQ(TransactionFeatures::feature_names()[34], "gas_efficiency");
}

TEST(Features, AccountRatiosAreExactQuotients) {
  FeatureExtractor fx;
  core::Account acct;
  acct.balance = BigInt(3);
  acct.nonce = 7;
  acct.ai_reputation = 0.4;
  // Value 1 over balance 3 gives one third. The nonce and reputation are taken from the account,
  // and 12 is passed in as the mempool size.
  auto f = fx.extract(make_tx(key(1), addr(2), 1, 2, core::TxType::TRANSFER, 1), &acct, 12);
  EXPECT_EQ(f.sender_balance_ratio, 1.0 / 3.0);
  EXPECT_EQ(f.total_cost_ratio, 1.0);  // (1 + 1*2) / 3
  EXPECT_EQ(f.sender_nonce, 7);
  EXPECT_EQ(f.sender_reputation, 0.4);
  EXPECT_EQ(f.mempool_size, 12);
}

TEST(Features, UpperMedianOfGasPrices) {
  FeatureExtractor fx;
  // Sorted, the prices are 1, 5, 9, 20. With an even count the upper middle, index 4 / 2 = 2, is
  // taken, so the median is 9 with no averaging. The mean is 35 / 4 = 8.75. The price 18 being
  // extracted is in neither figure, because extract does not record it.
  for (std::int64_t gp : {20, 1, 9, 5}) fx.update_stats(make_tx(key(1), addr(2), 1, gp));
  EXPECT_EQ(fx.median_gas_price(), 9);
  EXPECT_EQ(fx.avg_gas_price(), 8.75);
  auto f = fx.extract(make_tx(key(3), addr(2), 1, 18));
  EXPECT_EQ(f.gas_price_vs_median, 2.0);
  EXPECT_EQ(f.gas_price_ratio, 18.0 / 8.75);
}

// Keeps a simple copy of the window next to the extractor and compares both every 97 steps. 2500
// insertions go past the 1000-entry window, so removals are tested as well as insertions.
TEST(Features, SortedWindowsEqualPlainReading) {
  FeatureExtractor fx;
  std::mt19937_64 rng(3);
  std::deque<std::int64_t> gps;
  std::deque<BigInt> vals;
  for (int i = 0; i < 2500; ++i) {
    std::int64_t gp = static_cast<std::int64_t>(rng() % 50);
    BigInt v = BigInt(rng() % 40);
    // Values from 2^130 to 2^130 + 2 round to the same double, so ordering them needs exact
    // integers. The line below adds large negatives and wins when both conditions hold.
    if (i % 11 == 0) v = (BigInt(1) << 130) + rng() % 3;
    if (i % 13 == 0) v = -(BigInt(1) << 128);
    fx.update_stats(make_tx(key(i % 7), addr(i % 5), v, gp));
    gps.push_back(gp);
    vals.push_back(v);
    // Both copies drop their oldest entry together, which keeps them aligned with the extractor's
    // window.
    if (gps.size() > 1000) gps.pop_front(), vals.pop_front();
    if (i % 97 == 0) {
      std::vector<std::int64_t> s(gps.begin(), gps.end());
      std::sort(s.begin(), s.end());
      ASSERT_EQ(fx.median_gas_price(), s[s.size() / 2]);
      std::int64_t sum = 0;
      for (auto g : gps) sum += g;
      ASSERT_EQ(fx.avg_gas_price(), utils::quotient_to_double(sum, static_cast<long>(gps.size())));
      BigInt probe = BigInt(rng() % 40);
      // This probe falls between the huge values, so counting entries less than or equal to it
      // fails if they are compared as doubles.
      if (i % 2 == 0) probe = (BigInt(1) << 130) + 1;
      std::int64_t le = 0;
      for (const auto& x : vals) le += x <= probe;
      // Key 99 and address 99 are never recorded, so extracting here reads the windows without
      // adding to them.
      auto f = fx.extract(make_tx(key(99), addr(99), probe));
      ASSERT_EQ(f.value_percentile, utils::quotient_to_double(le, static_cast<long>(vals.size())));
    }
  }
}

TEST(Features, HourOfDay) {
  FeatureExtractor fx;
  // 1750000000 leaves 54400 seconds after whole days, which is hour 15 in UTC; minutes are
  // dropped, so the feature is 15 / 24 = 0.625.
  EXPECT_EQ(
      fx.extract(make_tx(key(1), addr(2), 1, 1, core::TxType::TRANSFER, 21000, {}, 1750000000.0))
          .hour_of_day,
      0.625);
  // Without a positive timestamp the counter stands in: counter 1 -> 1/24.
  EXPECT_EQ(fx.extract(make_tx(key(1), addr(2), 1, 1, core::TxType::TRANSFER, 21000, {}, -5.0))
                .hour_of_day,
            1.0 / 24.0);
}

TEST(Features, ValueFlagsAndGasEfficiency) {
  struct Case {
    BigInt value;
    std::int64_t gas_limit;
    bool round;
    double efficiency;
  };
  const BigInt coin = BigInt(1000000000000000000ULL);
  // A value counts as round when it is a nonzero whole multiple of 10^18, and the last row needs
  // that test beyond 64 bits. A gas limit of 0 yields efficiency 0 instead of a division by zero.
  for (const Case& c : std::vector<Case>{{2 * coin, 21000, true, 1.0},
                                         {0, 21000, false, 1.0},
                                         {coin + 1, 0, false, 0.0},
                                         {BigInt(1) << 100, 1, false, 1.0},
                                         {coin * (BigInt(1) << 80), 1, true, 1.0}}) {
    FeatureExtractor fx;
    auto f = fx.extract(make_tx(key(1), addr(2), c.value, 1, core::TxType::TRANSFER, c.gas_limit));
    EXPECT_EQ(f.value_is_round, c.round) << c.value;
    EXPECT_EQ(f.gas_efficiency, c.efficiency);
    // One is added before the logarithm, so a value of 0 gives 0 and not minus infinity.
    EXPECT_EQ(f.value_log, std::log10(utils::to_double(c.value + 1)));
  }
}

// extract reads the counter before raising it, so the final call on this sender sees 6 and leaves
// 7. The extractions for key 5 only move the clock forward between the sender's records.
TEST(Features, StampFeatures) {
  FeatureExtractor fx;
  const auto s = key(1);
  // One stamp: no frequency, but an age.
  fx.extract(make_tx(s, addr(2)));
  fx.update_stats(make_tx(s, addr(2)));  // stamp 1
  fx.extract(make_tx(key(5), addr(6)));
  auto f = fx.extract(make_tx(s, addr(2)));  // counter 2
  EXPECT_EQ(f.sender_tx_frequency, 0.0);
  EXPECT_EQ(f.sender_age, 1.0 / 3600.0);
  EXPECT_EQ(f.time_since_last_tx, 1.0);
  fx.update_stats(make_tx(s, addr(3)));  // stamp 3
  fx.extract(make_tx(key(5), addr(6)));
  fx.extract(make_tx(key(5), addr(6)));
  fx.update_stats(make_tx(s, addr(2)));  // stamp 5 -> intervals 2, 2
  fx.extract(make_tx(key(5), addr(6)));
  fx.update_stats(make_tx(s, addr(2)));  // stamp 6 -> intervals 2, 2, 1
  f = fx.extract(make_tx(s, addr(2)));   // counter 6
  // Four stamps over an age of 6 - 1 = 5 ticks, with 3600 ticks taken as an hour.
  EXPECT_EQ(f.sender_tx_frequency, 4.0 / (5.0 / 3600.0));
  EXPECT_EQ(f.sender_age, 5.0 / 3600.0);
  double mean = 5.0 / 3.0;
  // This is the population variance, divided by 3 and not by 2. Regularity is the standard
  // deviation over the mean, so evenly spaced transactions would give 0.
  double var = ((2 - mean) * (2 - mean) + (2 - mean) * (2 - mean) + (1 - mean) * (1 - mean)) / 3;
  EXPECT_NEAR(f.sender_tx_regularity, std::sqrt(var) / mean, 1e-15);
  EXPECT_EQ(f.sender_unique_recipients, 2);
  EXPECT_EQ(f.sender_recipient_tx_count, 3.0);
  // Two distinct recipients over four transactions give 0.5.
  EXPECT_EQ(f.sender_cluster_diversity, 0.5);
  EXPECT_EQ(f.recipient_popularity, 1.0);
  EXPECT_EQ(f.pending_from_sender, 4);
  // Four recent records are one short of a burst, as the next test shows.
  EXPECT_FALSE(f.is_burst);
}

TEST(Features, BurstOfFiveWithinTenExtractions) {
  FeatureExtractor fx;
  const auto s = key(1);
  // The loop leaves stamps 1 to 5, and the extraction that follows reads counter 5, so the five
  // fall within the last ten ticks.
  for (int i = 0; i < 5; ++i) {
    fx.extract(make_tx(s, addr(2)));
    fx.update_stats(make_tx(s, addr(2)));
  }
  auto f = fx.extract(make_tx(s, addr(2)));
  EXPECT_TRUE(f.is_burst);
  EXPECT_EQ(f.pending_from_sender, 5);
}

TEST(Features, ValueStatistics) {
  FeatureExtractor fx;
  const auto s = key(1);
  for (int v : {10, 30}) {
    fx.extract(make_tx(s, addr(2), v));
    fx.update_stats(make_tx(s, addr(2), v));
  }
  auto f = fx.extract(make_tx(s, addr(2), 60));
  EXPECT_EQ(f.sender_avg_value, 20.0);
  // The deviation is relative to the mean: (60 - 20) / 20 = 2.
  EXPECT_EQ(f.sender_value_deviation, 2.0);
  // The entropy uses each value's share of the total: 10 / 40 = 0.25 and 30 / 40 = 0.75.
  double e = -(0.25 * std::log2(0.25)) - (0.75 * std::log2(0.75));
  EXPECT_EQ(f.value_entropy, e);
  EXPECT_EQ(f.value_velocity, std::log10(21.0) / 1.0);
  EXPECT_EQ(f.value_percentile, 1.0);
}

TEST(Features, IncomingOutgoingUsesSenderAddress) {
  FeatureExtractor fx;
  auto s = key(1);
  auto tx = make_tx(key(2), addr(0), 90);
  // The recipient is set to the address derived from s's key, so incoming value is matched by
  // address while outgoing value is recorded under the sender. The ratio is 90 / 30 = 3, and the
  // transaction being extracted does not count.
  tx.set_recipient(make_tx(s, addr(0)).sender_address().to_bytes());
  fx.update_stats(tx);                       // 90 received by s's address
  fx.update_stats(make_tx(s, addr(3), 30));  // 30 sent by s
  auto f = fx.extract(make_tx(s, addr(3), 1));
  EXPECT_EQ(f.incoming_outgoing_ratio, 3.0);
}

TEST(Features, TenThousandFirstSenderEvictsTheFirst) {
  FeatureExtractor fx;
  // Fills the table exactly to its cap, so no sender has been dropped yet; the next new key pushes
  // out the one inserted first.
  for (std::uint32_t i = 0; i < 10000; ++i) fx.update_stats(make_tx(key(i), addr(i % 50)));
  EXPECT_TRUE(fx.tracks_sender(key(0)));
  EXPECT_EQ(fx.tracked_senders(), 10000u);
  fx.update_stats(make_tx(key(10000), addr(1)));
  EXPECT_FALSE(fx.tracks_sender(key(0)));
  EXPECT_TRUE(fx.tracks_sender(key(1)));
  EXPECT_EQ(fx.tracked_senders(), 10000u);
  // An evicted sender must look the same as one never seen, with no average, recipients or last
  // stamp left behind.
  auto f = fx.extract(make_tx(key(0), addr(0)));
  EXPECT_EQ(f.sender_avg_value, 0.0);
  EXPECT_EQ(f.sender_unique_recipients, 0);
  EXPECT_EQ(f.time_since_last_tx, 0.0);
  // A recorded sender keeps its place: re-recording sender 1 does not save it from eviction.
  fx.update_stats(make_tx(key(1), addr(1)));
  // Key 1 is now the oldest insertion, so this new sender removes it despite its recent record;
  // eviction is not by last use.
  fx.update_stats(make_tx(key(10001), addr(1)));
  EXPECT_FALSE(fx.tracks_sender(key(1)));
}

TEST(Features, RecipientsEvictedFirstInserted) {
  FeatureExtractor fx;
  // Inserts 10001 recipients, one over the cap, so only the first one leaves.
  for (std::uint32_t i = 0; i <= 10000; ++i) fx.update_stats(make_tx(key(7), addr(i)));
  EXPECT_FALSE(fx.tracks_recipient(addr(0)));
  EXPECT_TRUE(fx.tracks_recipient(addr(1)));
  EXPECT_EQ(fx.tracked_recipients(), 10000u);
}

TEST(Features, ExtendedVectorAndSequence) {
  TransactionFeatures f;
  f.total_cost_ratio = 0.7;
  f.sender_balance_ratio = 2.0;
  f.value_log = 3.0;
  auto v = f.to_extended_vector();
  ASSERT_EQ(v.size(), 39u);
  // The four values after the 35 base features are derived from them: position 35 is balance ratio
  // times value_log, 2 * 3 = 6. Position 38 is 0 while the nonce is 0 and equals the cost ratio
  // 0.7 at nonce 1.
  EXPECT_EQ(v[35], 6.0);
  EXPECT_EQ(v[38], 0.0);
  f.sender_nonce = 1;
  EXPECT_EQ(f.to_extended_vector()[38], 0.7);

  FeatureExtractor fx;
  // 60 extractions exceed the 50 that are kept. The last one has value 59, so its logarithm,
  // stored at index 8, is log10(60).
  for (int i = 0; i < 60; ++i) fx.extract(make_tx(key(1), addr(2), i));
  auto seq = fx.get_recent_sequence();
  ASSERT_EQ(seq.size(), 50u);
  EXPECT_EQ(seq.back()[8], std::log10(60.0));
  EXPECT_EQ(fx.get_recent_sequence(3).size(), 3u);
  // Sequences run from oldest to newest, so the last three begin at index 50 - 3 = 47.
  EXPECT_EQ(fx.get_recent_sequence(3)[0], seq[47]);
}

TEST(Features, NetworkStats) {
  FeatureExtractor fx;
  // These figures are set from outside and used by later extractions; they replace the defaults
  // and are not derived from transactions.
  fx.update_network_stats(12.5, 0.9);
  auto f = fx.extract(make_tx(key(1), addr(2)));
  EXPECT_EQ(f.network_tx_rate, 12.5);
  EXPECT_EQ(f.recent_block_fullness, 0.9);
}

}  // namespace
}  // namespace tessaron::ai
