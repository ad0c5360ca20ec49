/*
 * Checks how nodes earn and lose ranks from service time, validated blocks and uptime. Heartbeats
 * and missed blocks add seconds to a node's profile, and an evaluation of all nodes then moves
 * each by at most one rank. The manager holds the profiles, so each evaluation builds on the ranks
 * left by the one before. Times are mostly passed in explicitly as offsets from a fixed start, and
 * the manual clock fills in when none is given.
 */
#include "consensus/node_ranks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

constexpr double kT0 = 1750000000.0;
constexpr double kDay = 86400.0;

// The index goes into the last two bytes, high byte first, so index 7 ends in 0007. The first
// eight bytes are the same for all indices, and with them the default node id.
crypto::Address ranks_addr(int i) {
  crypto::Address a;
  a[0] = 0xA0;
  a[18] = static_cast<std::uint8_t>(i >> 8);
  a[19] = static_cast<std::uint8_t>(i);
  return a;
}

std::string hexof(const crypto::Address& a) { return a.to_hex(); }

class RanksTest : public ::testing::Test {
 protected:
  // A node with the given service, registered at kT0.
  const NodeProfile& node(int i, double up, double missed, std::int64_t blocks) {
    // Uptime comes out as up / (up + missed): 90 and 10 give 90 %. Registering comes first because
    // the record calls ignore unknown addresses.
    rm.register_node(ranks_addr(i), "", kT0);
    if (up > 0) rm.record_heartbeat(ranks_addr(i), up, kT0);
    if (missed > 0) rm.record_missed_block(ranks_addr(i), missed);
    for (std::int64_t b = 0; b < blocks; ++b) rm.record_block_validated(ranks_addr(i));
    return *rm.get_node(ranks_addr(i));
  }
  // This is not a plain query: it runs an evaluation, so each call can move the node, and all
  // others in the manager, by one rank.
  std::string rank_after(int i, double now) {
    const auto r = rm.evaluate_all(1, now);
    return r.at(hexof(ranks_addr(i))).as_object().at("new_rank").as_string();
  }

  utils::ManualClock clock{kT0};
  NodeRankingManager rm{clock};
};

TEST(RankTable, NamesMultipliersAndDemotionLines) {
  const char* display[] = {"Probe",  "Sentinel", "Circuit",  "Relay",
                           "Cortex", "Nexus",    "Tessaron", "Star Tessaron"};
  const double multiplier[] = {1.0, 1.3, 1.6, 2.0, 2.5, 3.0, 4.0, 5.0};
  for (int r = 1; r <= 8; ++r) {
    const NodeRank rank = *node_rank_from_int(r);
    EXPECT_EQ(rank_name(rank), display[r - 1]);
    EXPECT_EQ(node_reward_multiplier(rank), multiplier[r - 1]);
  }
  EXPECT_EQ(rank_member_name(NodeRank::STAR_TESSARON), "STAR_TESSARON");
  // The line for falling out of a rank is 0.85 times its uptime requirement. The double product
  // lands just under 84.15, and the demotion test uses that same value as its edge.
  EXPECT_EQ(node_rank_requirements(NodeRank::STAR_TESSARON).min_uptime_pct * 0.85,
            84.14999999999999);
  // Numbers outside 1 to 8 give an empty value, so callers must check before dereferencing.
  EXPECT_FALSE(node_rank_from_int(0));
  EXPECT_FALSE(node_rank_from_int(9));
}

TEST_F(RanksTest, UnregisteredAddressesChangeNothing) {
  rm.record_heartbeat(ranks_addr(1), 12.0);
  rm.record_block_validated(ranks_addr(1));
  rm.record_block_proposed(ranks_addr(1));
  rm.record_missed_block(ranks_addr(1));
  EXPECT_EQ(rm.total_nodes(), 0u);
  EXPECT_EQ(rm.get_node(ranks_addr(1)), nullptr);
}

TEST_F(RanksTest, UptimeFromHeartbeatsAndMisses) {
  rm.register_node(ranks_addr(1));
  rm.record_heartbeat(ranks_addr(1));
  rm.record_heartbeat(ranks_addr(1));
  EXPECT_EQ(rm.get_node(ranks_addr(1))->uptime_percentage(), 100.0);
  rm.record_missed_block(ranks_addr(1));
  // Without an amount, a heartbeat and a miss weigh the same: two of three equal parts give 66.667
  // %.
  EXPECT_NEAR(rm.get_node(ranks_addr(1))->uptime_percentage(), 66.667, 0.001);
  EXPECT_EQ(rm.get_node(ranks_addr(1))->penalties, 1);

  // One 12 s heartbeat and 124 misses of 3 s: 3.125 %, shown as 3.12.
  node(2, 12.0, 0, 0);
  // 124 * 3 = 372 missed seconds against 12 served give 12 / 384 = 3.125 %. That number is exact
  // in binary, and the two-digit form rounds the tie to the even digit, 3.12 and not 3.13. The
  // profile itself keeps the unrounded value.
  for (int i = 0; i < 124; ++i) rm.record_missed_block(ranks_addr(2));
  EXPECT_EQ(rm.get_node(ranks_addr(2))->uptime_percentage(), 3.125);
  EXPECT_EQ(rm.get_node(ranks_addr(2))->to_dict(kT0).at("uptime_percentage").as_double(), 3.12);
}

TEST_F(RanksTest, ProfileObjectForm) {
  rm.register_node(ranks_addr(7), "", kT0);
  rm.record_heartbeat(ranks_addr(7), 12.0, kT0 + 12);
  rm.record_block_proposed(ranks_addr(7));
  const NodeProfile& p = *rm.get_node(ranks_addr(7));
  EXPECT_EQ(p.node_id, hexof(ranks_addr(7)).substr(0, 16));
  EXPECT_EQ(p.last_seen, kT0 + 12);
  EXPECT_EQ(p.blocks_proposed, 1);
  // Three days and five seconds count as 3 full days. The proposed block recorded above does not
  // show up in blocks_validated, and the object has no member for it.
  EXPECT_EQ(utils::json::to_json_compact(p.to_dict(kT0 + 3 * kDay + 5)),
            R"({"address":"a000000000000000000000000000000000000007","node_id":"a000000000000000",)"
            R"("rank":1,"rank_name":"Probe","uptime_percentage":100.0,"blocks_validated":0,)"
            R"("days_active":3,"reward_multiplier":1.0,"penalties":0,)"
            R"("consecutive_evaluations_passed":0})");
  rm.register_node(ranks_addr(8), "node-eight");
  EXPECT_EQ(rm.get_node(ranks_addr(8))->node_id, "node-eight");
  EXPECT_EQ(rm.get_node(ranks_addr(8))->joined_at, kT0);  // the clock, when no time is passed
}

TEST_F(RanksTest, PromotionNeedsEveryRequirementOfTheNextRank) {
  struct Case {
    double days;
    std::int64_t blocks;
    double up, missed;
    // Seven days, 100 blocks and 50 % uptime are each just enough. Every PROBE row falls short in
    // exactly one of them, so no requirement can be dropped without a row failing.
    const char* want;
  } cases[] = {
      {7, 100, 3, 0, "SENTINEL"}, {6.99, 100, 3, 0, "PROBE"},
      {7, 99, 3, 0, "PROBE"},     {7, 100, 50, 50, "SENTINEL"},  // exactly 50.0 %
      {7, 100, 49, 51, "PROBE"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A separate manager per row keeps the evaluation to a single node.
    NodeRankingManager m(clock);
    m.register_node(ranks_addr(i), "", kT0);
    m.record_heartbeat(ranks_addr(i), c.up, kT0);
    if (c.missed > 0) m.record_missed_block(ranks_addr(i), c.missed);
    for (std::int64_t b = 0; b < c.blocks; ++b) m.record_block_validated(ranks_addr(i));
    const auto r = m.evaluate_all(EVALUATION_INTERVAL_BLOCKS, kT0 + c.days * kDay);
    const auto& res = r.at(hexof(ranks_addr(i))).as_object();
    EXPECT_EQ(res.at("new_rank").as_string(), c.want);
    EXPECT_EQ(res.at("promoted").as_bool(), std::string(c.want) == "SENTINEL");
    EXPECT_EQ(m.get_node(ranks_addr(i))->last_evaluation_block, EVALUATION_INTERVAL_BLOCKS);
    ++i;
  }
}

TEST_F(RanksTest, ClimbsOneRankPerEvaluationToTheTop) {
  // The values meet the requirements of every rank from the start, so only the limit of one step
  // per evaluation slows the climb.
  node(1, 100, 0, 1000000);
  const double now = kT0 + 800 * kDay;
  const char* ladder[] = {"SENTINEL", "CIRCUIT",  "RELAY",         "CORTEX",
                          "NEXUS",    "TESSARON", "STAR_TESSARON", "STAR_TESSARON"};
  for (const char* want : ladder) EXPECT_EQ(rank_after(1, now), want);
  const NodeProfile& p = *rm.get_node(ranks_addr(1));
  // Seven promotions lead from rank 1 to rank 8. The eighth evaluation has nowhere to go and does
  // not raise the counter.
  EXPECT_EQ(p.consecutive_evaluations_passed, 7);
  EXPECT_EQ(p.reward_multiplier(), 5.0);
}

TEST_F(RanksTest, DemotionLines) {
  struct Case {
    NodeRank rank;
    double up, missed;
    const char* want;
  } cases[] = {
      {NodeRank::RELAY, 204, 96, "RELAY"},     // 68.0 %: stays
      {NodeRank::RELAY, 679, 321, "CIRCUIT"},  // 67.9 %: falls
      // The line is the double product 84.14999999999999.
      {NodeRank::STAR_TESSARON, 84.14999999999999, 15.850000000000009, "STAR_TESSARON"},
      {NodeRank::STAR_TESSARON, std::nextafter(84.14999999999999, 0.0),
       100 - std::nextafter(84.14999999999999, 0.0), "TESSARON"},
      {NodeRank::SENTINEL, 1, 9, "PROBE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    NodeRankingManager m(clock);
    m.register_node(ranks_addr(1), "", kT0);
    // The order matters: misses recorded before the climb would lower the uptime and could keep
    // the node from reaching the rank under test.
    m.record_heartbeat(ranks_addr(1), c.up, kT0);  // 100 % while climbing
    for (int b = 0; b < 1000000; ++b) m.record_block_validated(ranks_addr(1));
    while (m.get_node(ranks_addr(1))->rank < c.rank) m.evaluate_all(1, kT0 + 800 * kDay);
    // Guards against a climb that overshoots, which would make the demotion check start from the
    // wrong rank.
    ASSERT_EQ(m.get_node(ranks_addr(1))->rank, c.rank);
    m.record_missed_block(ranks_addr(1), c.missed);
    const auto r = m.evaluate_all(2, kT0 + 800 * kDay).at(hexof(ranks_addr(1))).as_object();
    EXPECT_EQ(r.at("new_rank").as_string(), c.want);
    const bool fell = std::string(c.want) != rank_member_name(c.rank);
    EXPECT_EQ(r.at("demoted").as_bool(), fell);
    // Staying in a rank leaves the counter at the number of promotions, 4 - 1 = 3 for RELAY, while
    // a fall sets it to 0.
    EXPECT_EQ(m.get_node(ranks_addr(1))->consecutive_evaluations_passed,
              fell ? 0 : static_cast<int>(c.rank) - 1);
  }
}

TEST_F(RanksTest, ProbeIsNeverDemoted) {
  // With 1 % uptime any higher rank would be lost, but PROBE is the lowest and has nothing below
  // it.
  node(1, 1, 99, 0);
  EXPECT_EQ(rank_after(1, kT0), "PROBE");
}

TEST_F(RanksTest, EvaluationResultForm) {
  node(1, 12, 124 * 3, 0);
  // The evaluation reports uptime rounded like the profile: 3.125 becomes 3.12.
  const auto r = rm.evaluate_all(648000, kT0);
  EXPECT_EQ(utils::json::to_json_compact(r),
            R"({"a000000000000000000000000000000000000001":{"address":)"
            R"("a000000000000000000000000000000000000001","old_rank":"PROBE",)"
            R"("new_rank":"PROBE","promoted":false,"demoted":false,"uptime":3.12}})");
}

TEST_F(RanksTest, ReRegisteringResetsTheProfileInPlace) {
  node(1, 100, 0, 100);
  node(2, 100, 0, 0);
  // Only node 1 has the 100 blocks, so it alone is promoted and node 2 stays PROBE.
  rm.evaluate_all(1, kT0 + 8 * kDay);
  ASSERT_EQ(rm.get_node(ranks_addr(1))->rank, NodeRank::SENTINEL);
  // Registering a known address starts it over: rank, blocks, uptime and joining time are all
  // reset, so earned service is lost.
  rm.register_node(ranks_addr(1), "again", kT0 + 9 * kDay);
  const NodeProfile& p = *rm.get_node(ranks_addr(1));
  EXPECT_EQ(p.rank, NodeRank::PROBE);
  EXPECT_EQ(p.blocks_validated, 0);
  EXPECT_EQ(p.total_possible_seconds, 0.0);
  EXPECT_EQ(p.joined_at, kT0 + 9 * kDay);
  // The profile keeps its place at the front instead of moving behind node 2. The total of two
  // PROBE nodes below shows that no second entry was added.
  EXPECT_EQ(rm.profiles().front().node_id, "again");
  EXPECT_EQ(rm.get_stats().at("rank_distribution").as_object().at("SENTINEL").as_int64(), 0);
  EXPECT_EQ(rm.get_stats().at("rank_distribution").as_object().at("PROBE").as_int64(), 2);
}

TEST_F(RanksTest, StatsCountEveryRank) {
  // Ranks without nodes are listed with 0, so readers of the statistics can rely on all eight
  // members being present.
  EXPECT_EQ(utils::json::to_json_compact(rm.get_stats()),
            R"({"total_nodes":0,"rank_distribution":{"PROBE":0,"SENTINEL":0,"CIRCUIT":0,)"
            R"("RELAY":0,"CORTEX":0,"NEXUS":0,"TESSARON":0,"STAR_TESSARON":0},)"
            R"("evaluation_interval_blocks":648000})");
  node(1, 100, 0, 100);
  node(2, 1, 0, 0);
  rm.evaluate_all(1, kT0 + 7 * kDay);
  const auto d = rm.get_stats().at("rank_distribution").as_object();
  EXPECT_EQ(d.at("SENTINEL").as_int64(), 1);
  EXPECT_EQ(d.at("PROBE").as_int64(), 1);
  EXPECT_EQ(rm.get_by_rank(NodeRank::SENTINEL).size(), 1u);
  EXPECT_EQ(rm.get_stats().at("total_nodes").as_int64(), 2);
}

TEST_F(RanksTest, LeaderboardOrder) {
  node(1, 50, 50, 0);    // PROBE 50 %
  node(2, 100, 0, 100);  // SENTINEL after evaluation
  node(3, 90, 10, 0);    // PROBE 90 %
  // Ties node 1 in rank and uptime, so only the order of registration can separate them.
  node(4, 50, 50, 0);    // PROBE 50 %, registered after 1
  rm.evaluate_all(1, kT0 + 7 * kDay);
  // Reduces the leaderboard to its addresses. The fixed time kT0 keeps the entries independent of
  // the clock.
  const auto ids = [&](std::int64_t limit) {
    std::vector<std::string> out;
    for (const auto& v : rm.get_leaderboard(limit, kT0))
      out.push_back(v.as_object().at("address").as_string());
    return out;
  };
  // Higher rank comes first, then higher uptime, then earlier registration.
  const std::vector<std::string> all{hexof(ranks_addr(2)), hexof(ranks_addr(3)),
                                     hexof(ranks_addr(1)), hexof(ranks_addr(4))};
  EXPECT_EQ(ids(50), all);
  EXPECT_EQ(ids(2), (std::vector<std::string>(all.begin(), all.begin() + 2)));
  // A negative limit drops that many entries from the end, so -1 leaves three of four and -4
  // leaves none.
  EXPECT_EQ(ids(-1), (std::vector<std::string>(all.begin(), all.begin() + 3)));
  EXPECT_TRUE(ids(0).empty());
  EXPECT_TRUE(ids(-4).empty());
  // The smallest 64-bit value has no positive counterpart, so code that negated the limit would
  // overflow. It is written as a subtraction because 9223372036854775808 does not fit in a signed
  // literal.
  EXPECT_TRUE(ids(-9223372036854775807LL - 1).empty());
}

}  // namespace
}  // namespace tessaron::consensus
