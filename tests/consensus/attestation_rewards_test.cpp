/*
 * Checks that AttestationTracker keeps one stake per block and validator, splits a block's reward
 * in proportion to those stakes, and survives a trip through its JSON form. Each test builds its
 * own tracker, so no counters carry over between tests. Records have to come before a payout,
 * because the split is worked out from what the block holds at that moment. Paying leaves the
 * records in place; only clearing the block removes them.
 */
#include "consensus/attestation_rewards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using testing::coins;
using utils::BigInt;
using utils::Bytes;

// Only the low eight bits of i survive the cast, so addresses are distinct for i from 0 to 255.
Bytes addr(int i) { return Bytes(20, static_cast<std::uint8_t>(i)); }
const Bytes kBlock(64, 0x01);
const Bytes kBlock2(64, 0x02);

std::vector<BigInt> amounts(const AttestationTracker::Payout& p) {
  std::vector<BigInt> out;
  for (const auto& [a, amount] : p) out.push_back(amount);
  return out;
}

TEST(AttestationRewards, RecordsEachValidatorOncePerBlock) {
  AttestationTracker t;
  EXPECT_TRUE(t.record_attestation(kBlock, addr(1), coins(5)));
  // The repeat is refused and its stake dropped: the block total below is 5 + 7 = 12 coins, not 9
  // + 7.
  EXPECT_FALSE(t.record_attestation(kBlock, addr(1), coins(9)));
  EXPECT_TRUE(t.record_attestation(kBlock2, addr(1), coins(9)));
  EXPECT_TRUE(t.record_attestation(kBlock, addr(2), coins(7)));
  EXPECT_EQ(t.total_recorded(), 3);
  EXPECT_EQ(t.get_attestations(kBlock),
            (std::vector<rewards::Attestation>{{addr(1), coins(5)}, {addr(2), coins(7)}}));
  EXPECT_EQ(t.get_total_attesting_stake(kBlock), coins(12));
  EXPECT_EQ(t.get_attester_count(kBlock), 2u);
  EXPECT_TRUE(t.get_attestations(Bytes(64, 9)).empty());
  EXPECT_EQ(t.get_total_attesting_stake(Bytes(64, 9)), 0);
}

// All shares but the last are computed in double and truncated; the last attester takes the
// remainder, so the payout always sums to the reward. With stakes 1 and 2 and reward 100, the
// first gets 33 and the last 100 - 33 = 67. Near 3.3e17 doubles lie 64 apart, which is why a third
// of e18 appears as ...312 and the last share as ...376.
TEST(AttestationRewards, SplitsByTruncatedNearestDouble) {
  struct Case {
    std::vector<BigInt> stakes;
    BigInt reward;
    std::vector<BigInt> expected;
  };
  const BigInt e18("1000000000000000000");
  const Case cases[] = {
      {{1, 1, 1},
       e18,
       {BigInt("333333333333333312"), BigInt("333333333333333312"), BigInt("333333333333333376")}},
      {{1, 2}, 100, {33, 67}},
      {{coins(7)}, 12345, {12345}},  // a sole attester takes everything
      {{coins(5), 0, coins(3)}, 0, {0, 0, 0}},
      {{coins(5), coins(7), coins(11)},
       e18,
       {BigInt("217391304347826080"), BigInt("304347826086956544"), BigInt("478260869565217376")}},
  };
  for (const Case& c : cases) {
    AttestationTracker t;
    for (std::size_t i = 0; i < c.stakes.size(); ++i) {
      t.record_attestation(kBlock, addr(static_cast<int>(i)), c.stakes[i]);
    }
    auto payout = t.distribute_attestation_rewards(kBlock, c.reward);
    EXPECT_EQ(amounts(payout), c.expected);
    // Payout order must follow recording order, since that decides who receives the remainder.
    for (std::size_t i = 0; i < payout.size(); ++i) EXPECT_EQ(payout[i].first, addr(int(i)));
    EXPECT_EQ(t.total_distributed(), c.reward);
    EXPECT_EQ(t.blocks_processed(), 1);
  }
}

TEST(AttestationRewards, ZeroStakeOrNoPairsPaysNothing) {
  AttestationTracker t;
  EXPECT_TRUE(t.distribute_attestation_rewards(kBlock, 100).empty());
  t.record_attestation(kBlock, addr(1), 0);
  t.record_attestation(kBlock, addr(2), 0);
  EXPECT_TRUE(t.distribute_attestation_rewards(kBlock, 100).empty());
  // A payout with no stake behind it is not counted as a processed block, whereas a zero reward
  // over real stakes is, as the table above shows.
  EXPECT_EQ(t.blocks_processed(), 0);
  EXPECT_EQ(t.total_distributed(), 0);
}

TEST(AttestationRewards, StatsClearAndRepeatPayment) {
  AttestationTracker t;
  t.record_attestation(kBlock, addr(1), 1);
  t.record_attestation(kBlock, addr(2), 3);
  t.record_attestation(kBlock2, addr(1), 1);
  t.distribute_attestation_rewards(kBlock, 8);
  t.distribute_attestation_rewards(kBlock, 8);  // pays again until cleared
  // Stakes 1 and 3 share 8 as 2 and 6, and two payments bring total_distributed to 16.
  EXPECT_EQ(utils::json::to_json(t.get_stats()),
            "{\"blocks_processed\": 2, \"total_attestations\": 3, \"total_distributed\": 16, "
            "\"total_recorded\": 3, \"tracked_blocks\": 2}");
  t.clear_block(kBlock);
  t.clear_block(Bytes(64, 7));
  // Clearing lowers the live figures, total_attestations from 3 to 1 and tracked_blocks from 2 to
  // 1, while the running totals stay. The unknown block is ignored.
  EXPECT_EQ(utils::json::to_json(t.get_stats()),
            "{\"blocks_processed\": 2, \"total_attestations\": 1, \"total_distributed\": 16, "
            "\"total_recorded\": 3, \"tracked_blocks\": 1}");
  EXPECT_TRUE(t.distribute_attestation_rewards(kBlock, 8).empty());
}

TEST(AttestationRewards, DictionaryRoundTrip) {
  AttestationTracker t;
  // This stake does not fit in 64 bits, so the round trip also shows that large integers keep
  // every digit.
  t.record_attestation(kBlock2, addr(3), BigInt("123456789012345678901234567"));
  t.record_attestation(kBlock, addr(1), 5);
  t.record_attestation(kBlock2, addr(4), 6);
  t.distribute_attestation_rewards(kBlock2, coins(2));
  utils::json::Value d = t.to_dict();
  // Blocks in the order of their first record.
  const auto& atts = d.as_object().find("attestations")->as_object();
  EXPECT_EQ(atts.begin()->first, utils::to_hex(kBlock2));
  AttestationTracker back = AttestationTracker::from_dict(d);
  EXPECT_EQ(utils::json::to_json(back.to_dict()), utils::json::to_json(d));
  EXPECT_EQ(back.get_attestations(kBlock2), t.get_attestations(kBlock2));
  EXPECT_EQ(back.total_recorded(), 3);
  EXPECT_EQ(back.blocks_processed(), 1);
  EXPECT_EQ(back.total_distributed(), coins(2));

  // A repeated pair is recorded once; absent stats are zero.
  auto dup = utils::json::from_json(
      "{\"attestations\": {\"0101\": [{\"validator\": \"aa\", \"stake\": 1},"
      " {\"validator\": \"aa\", \"stake\": 2}]}}");
  AttestationTracker d2 = AttestationTracker::from_dict(dup);
  EXPECT_EQ(d2.get_attester_count(Bytes{1, 1}), 1u);
  // Restoring takes the totals from the dictionary and does not count the pairs it loads, hence 0
  // beside one attester.
  EXPECT_EQ(d2.total_recorded(), 0);
}

}  // namespace
}  // namespace tessaron::consensus
