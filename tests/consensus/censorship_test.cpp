/*
 * Drives a CensorshipDetector through whole epochs and checks whom it flags and for what reason.
 * Blocks report included and available counts, closing an epoch turns that epoch's blocks into one
 * rate, and a flag follows either from the mean of the newest three rates falling below 0.7 or
 * from more than five high-fee exclusions. Blocks have to be reported before the epoch they belong
 * to is closed. Means are compared as exact doubles, because rounding decides the cases that sit
 * at 0.7.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "consensus/censorship.h"
#include "crypto/types.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;

// Sets just the last of the 20 bytes and relies on the rest starting as zero, which the address
// text expected in RecordFormAndStats depends on.
crypto::Address censor_addr(std::uint8_t n) {
  crypto::Address a;
  a[19] = n;
  return a;
}

// One epoch per rate: `blocks` blocks whose included counts add up to the
// rate's numerator over an available total of 10 per block.
void close_epochs(CensorshipDetector& d, const crypto::Address& who,
                  const std::vector<std::int64_t>& included_per_10, std::int64_t& epoch) {
  // The counter is raised before use and shared by reference, so the first close is epoch 1 and a
  // later call on the same detector goes on where this one stopped.
  for (std::int64_t inc : included_per_10) {
    d.on_block_produced(who, inc, 10);
    d.on_epoch_end(++epoch);
  }
}

TEST(Censorship, ThreeRatesOfExactlyPointSevenFlag) {
  CensorshipDetector d;
  std::int64_t epoch = 0;
  close_epochs(d, censor_addr(1), {7, 7}, epoch);
  EXPECT_FALSE(d.record(censor_addr(1))->flagged);  // two closed epochs never flag by rate
  // The third epoch is closed by hand because close_epochs drops the list that on_epoch_end
  // returns.
  d.on_block_produced(censor_addr(1), 7, 10);
  std::vector<crypto::Address> flagged = d.on_epoch_end(++epoch);
  // (0.7 + 0.7 + 0.7) / 3 is 0.6999999999999998.
  EXPECT_EQ((0.7 + 0.7 + 0.7) / 3, 0.6999999999999998);
  ASSERT_EQ(flagged, std::vector<crypto::Address>{censor_addr(1)});
  EXPECT_TRUE(d.record(censor_addr(1))->flagged);
  EXPECT_EQ(d.record(censor_addr(1))->flag_count, 1);
}

TEST(Censorship, CompensatedMeanOfPointSixSevenEightDoesNotFlag) {
  CensorshipDetector d;
  std::int64_t epoch = 0;
  close_epochs(d, censor_addr(1), {6, 7, 8}, epoch);
  // A plain running sum would give 0.6999999999999998 and flag.
  EXPECT_EQ((0.6 + 0.7 + 0.8) / 3, 0.6999999999999998);
  EXPECT_FALSE(d.record(censor_addr(1))->flagged);
  EXPECT_TRUE(d.on_epoch_end(++epoch).empty());  // judged again on the same three rates
}

TEST(Censorship, WindowRateIsTheCompensatedMeanOfTheNewestThree) {
  struct Case {
    std::vector<std::int64_t> included_per_10;
    double mean;
    bool flagged;
  };
  const Case cases[] = {
      {{7, 7, 7}, 0.6999999999999998, true},
      // A plain sum gives 0.6999999999999998 in this order, 0.7000000000000001 in the other.
      {{6, 7, 8}, 0.7000000000000001, false},
      {{8, 7, 6}, 0.7000000000000001, false},
      {{7, 7, 7, 10}, 0.7999999999999999, false},  // the oldest left the window
  };
  for (const Case& c : cases) {
    CensorshipDetector d;
    std::int64_t epoch = 0;
    // The first two rates go in alone so that the missing window can be seen. The last case then
    // adds both 7 and 10, which leaves 0.7, 0.7 and 1.0 in the window.
    close_epochs(d, censor_addr(1), {c.included_per_10.begin(), c.included_per_10.begin() + 2},
                 epoch);
    EXPECT_FALSE(d.window_rate(censor_addr(1)).has_value());  // two closed epochs are no window
    close_epochs(d, censor_addr(1), {c.included_per_10.begin() + 2, c.included_per_10.end()},
                 epoch);
    ASSERT_TRUE(d.window_rate(censor_addr(1)).has_value());
    // A tolerance would hide the difference between 0.6999999999999998 and 0.7000000000000001,
    // which fall on opposite sides of the limit.
    EXPECT_EQ(*d.window_rate(censor_addr(1)), c.mean) << c.included_per_10.size();
    EXPECT_EQ(d.record(censor_addr(1))->flagged, c.flagged) << c.mean;
  }
  EXPECT_FALSE(CensorshipDetector().window_rate(censor_addr(1)).has_value());
}

TEST(Censorship, HighFeeExclusionsFlagAboveFive) {
  struct Case {
    std::int64_t exclusions;
    bool flagged;
  };
  for (const Case c : {Case{5, false}, Case{6, true}}) {
    CensorshipDetector d;
    // All 10 of 10 are included and a single epoch closes, so the rate cannot flag and the
    // exclusions alone decide.
    d.on_block_produced(censor_addr(2), 10, 10, c.exclusions);
    std::vector<crypto::Address> out = d.on_epoch_end(1);
    EXPECT_EQ(out.size(), c.flagged ? 1u : 0u) << c.exclusions;
    EXPECT_EQ(d.record(censor_addr(2))->flagged, c.flagged);
  }
}

TEST(Censorship, HighFeeProposerWithGoodRatesIsFlaggedAnewEveryEpoch) {
  CensorshipDetector d;
  std::int64_t epoch = 0;
  d.on_block_produced(censor_addr(3), 10, 10, 6);
  d.on_epoch_end(++epoch);
  // These blocks report no exclusions, yet the 6 from epoch 1 keep counting. Flags are set at
  // epochs 1, 3 and 4, which makes 3.
  close_epochs(d, censor_addr(3), {10, 10, 10}, epoch);
  // Epoch 2 keeps the flag (two rates); from epoch 3 on the rate check
  // clears it and the high-fee check sets it again.
  EXPECT_EQ(d.record(censor_addr(3))->flag_count, 3);
  EXPECT_EQ(d.total_flagged(), 3);
  // The total counts flag events, while this figure counts validators, so one validator gives 3
  // there and 1 here.
  EXPECT_EQ(d.get_stats().find("currently_flagged")->as_int64(), 1);
}

TEST(Censorship, RecoveryUnflagsAndResetNeedsThreeNewEpochs) {
  CensorshipDetector d;
  std::int64_t epoch = 0;
  close_epochs(d, censor_addr(4), {0, 0, 0}, epoch);
  EXPECT_TRUE(d.record(censor_addr(4))->flagged);
  // The window mean climbs through 1/3 and 2/3, both still under 0.7, and reaches 1.0 at the sixth
  // epoch. Staying flagged on the way is not counted again.
  close_epochs(d, censor_addr(4), {10, 10, 10}, epoch);
  EXPECT_FALSE(d.record(censor_addr(4))->flagged);
  EXPECT_EQ(d.record(censor_addr(4))->flag_count, 1);
  EXPECT_EQ(d.record(censor_addr(4))->epoch_rates.size(), 6u);  // never more than twice the window

  d.reset_validator(censor_addr(4));
  // With the old rates still present, the first of these epochs would give (1 + 1 + 0) / 3 = 2/3
  // and flag at once.
  close_epochs(d, censor_addr(4), {0, 0}, epoch);
  EXPECT_FALSE(d.record(censor_addr(4))->flagged);
  close_epochs(d, censor_addr(4), {0}, epoch);
  EXPECT_TRUE(d.record(censor_addr(4))->flagged);
  EXPECT_EQ(d.record(censor_addr(4))->flag_count, 2);
  EXPECT_EQ(d.record(censor_addr(4))->total_blocks_proposed, 9);  // lifetime totals survive reset
}

TEST(Censorship, ZeroAvailableCountsAsOneAndNegativeCountsPassUnchanged) {
  CensorshipDetector d;
  d.on_block_produced(censor_addr(5), 3, 0);
  d.on_epoch_end(1);
  EXPECT_EQ(d.record(censor_addr(5))->epoch_rates.back(), 3.0);
  d.on_block_produced(censor_addr(5), -2, 4);
  d.on_epoch_end(2);
  EXPECT_EQ(d.record(censor_addr(5))->epoch_rates.back(), -0.5);
  // Rates are not clamped to the range 0 to 1, and the negative count lowers the total: 3 - 2 = 1.
  EXPECT_EQ(d.record(censor_addr(5))->total_txs_included, 1);
}

TEST(Censorship, HugeCountsSaturateAndRateStaysExact) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  CensorshipDetector d;
  d.on_block_produced(censor_addr(6), kMax, kMax);
  // Both running sums would now pass the int64 maximum, so each stops there and the rate becomes
  // kMax / kMax = 1.0.
  d.on_block_produced(censor_addr(6), kMax, 3);
  EXPECT_EQ(d.record(censor_addr(6))->total_txs_included, kMax);
  d.on_epoch_end(1);
  EXPECT_EQ(d.record(censor_addr(6))->epoch_rates.back(), 1.0);
  // 2^53 + 1 over 1: the nearest double of the exact quotient.
  d.on_block_produced(censor_addr(7), (std::int64_t{1} << 53) + 1, 1);
  d.on_epoch_end(2);
  // The exact value lies halfway between 2^53 and 2^53 + 2, and the tie goes to the even
  // neighbour, 2^53.
  EXPECT_EQ(d.record(censor_addr(7))->epoch_rates.back(), 9007199254740992.0);
}

TEST(Censorship, RecordFormAndStats) {
  CensorshipDetector d;
  EXPECT_FALSE(d.get_validator_record(censor_addr(8)).has_value());
  std::int64_t epoch = 0;
  close_epochs(d, censor_addr(8), {1, 2, 3, 4}, epoch);
  json::Value r = *d.get_validator_record(censor_addr(8));
  // The rates shown are the newest three, while inclusion_rate covers all four blocks: 10 of 40 is
  // 0.25. The flag set at epoch 3 still holds at epoch 4, so it counts once.
  EXPECT_EQ(json::to_json(r),
            "{\"address\": \"0000000000000000000000000000000000000008\", \"epoch_rates\": [0.2, "
            "0.3, 0.4], \"flag_count\": 1, \"flagged\": true, \"high_fee_exclusions\": 0, "
            "\"inclusion_rate\": 0.25, \"total_blocks\": 4}");
  json::Value s = d.get_stats();
  EXPECT_EQ(json::to_json(s),
            "{\"current_epoch\": 4, \"currently_flagged\": 1, \"total_blocks_analyzed\": 4, "
            "\"total_flags_ever\": 1, \"total_validators_tracked\": 1}");
}

TEST(Censorship, FlaggedListFollowsFirstReportOrder) {
  CensorshipDetector d;
  // Address 9 reports before address 1, so a list sorted by address would come out the other way
  // round.
  d.on_block_produced(censor_addr(9), 0, 10, 6);
  d.on_block_produced(censor_addr(1), 0, 10, 6);
  d.on_block_produced(censor_addr(9), 0, 10);
  EXPECT_EQ(d.on_epoch_end(1), (std::vector<crypto::Address>{censor_addr(9), censor_addr(1)}));
  // An epoch without blocks still judges every record.
  EXPECT_EQ(d.on_epoch_end(2).size(), 2u);
}

}  // namespace
}  // namespace tessaron::consensus
