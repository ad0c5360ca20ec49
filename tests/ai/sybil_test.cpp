/*
 * Drives the detector with small scripted transfers and peer connections and checks which
 * clusters, flags, bans and summaries come out. Transfers build account records and funding edges;
 * analyze() turns these into candidates from funding trees, shared activity times and equal gas
 * prices, merges those that share accounts and stores the result in a bounded history. The scripts
 * choose values, gas prices and times so that only the intended detectors fire. Cluster ids run on
 * across the candidates and analyses of one detector, so an extra call shifts the expected
 * numbers.
 */
#include "ai/sybil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_test_util.h"

namespace tessaron::ai {
namespace {

using testing::address;

constexpr double T0 = 1750000000.0;

struct SybilFixture {
  // Declared before d, which is built from it: members are constructed in declaration order.
  ChainTime time;
  SybilDetector d{time};
  SybilFixture() { time.set(T0); }
  // A funder sending value to `n` fresh accounts numbered from `first`.
  void fund(std::uint32_t funder, std::uint32_t first, std::uint32_t n, double at = 0.0) {
    // The default time of 0 makes the detector stamp each transfer with the fixture's current
    // time.
    for (std::uint32_t i = 0; i < n; ++i)
      d.on_transaction(address(funder), address(first + i), 1, 1, at);
  }
};

TEST(SybilDetector, FundingTreeOfThreeFreshAccounts) {
  SybilFixture fx;
  fx.fund(1, 100, 3);
  std::vector<SybilCluster> out = fx.d.analyze();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cluster_id, 1);
  // Three funded accounts give 3 / 10. The funder joins the account list but not that count, and a
  // lone candidate keeps the id it was given.
  EXPECT_EQ(out[0].confidence, 0.3);
  EXPECT_EQ(out[0].detection_reason, "Funding tree: 3 accounts funded by same source");
  EXPECT_EQ(out[0].accounts,
            (std::vector<crypto::Address>{address(1), address(100), address(101), address(102)}));
  EXPECT_EQ(out[0].funding_source, address(1));
  EXPECT_EQ(out[0].detected_at, T0);
  for (std::uint32_t a : {1u, 100u, 101u, 102u}) EXPECT_TRUE(fx.d.is_flagged(address(a)));
  EXPECT_FALSE(fx.d.is_flagged(address(103)));
  // A second analysis finds, numbers and stores the cluster again.
  EXPECT_EQ(fx.d.analyze()[0].cluster_id, 2);
  EXPECT_EQ(fx.d.cluster_history().size(), 2u);
}

TEST(SybilDetector, ConfidenceCaps) {
  // Quiet funded accounts: similar / 10, at most 0.95.
  struct {
    std::uint32_t accounts;
    double confidence;
  } cases[] = {{9, 0.9}, {10, 0.95}, {12, 0.95}};
  for (const auto& c : cases) {
    SybilFixture fx;
    fx.fund(1, 100, c.accounts);
    std::vector<SybilCluster> out = fx.d.analyze();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].confidence, c.confidence) << c.accounts;
  }
  // New accounts active in one minute, with no funder in common: temporal cluster only.
  for (std::uint32_t n : {3u, 19u, 20u, 25u}) {
    SybilFixture fx;
    // Value 0 makes no funding edge and each sender has its own gas price, so the other two
    // detectors stay silent; the recipients have sent nothing and are not counted in n.
    for (std::uint32_t i = 0; i < n; ++i) {
      fx.d.on_transaction(address(100 + i), address(5000 + i), 0, static_cast<std::int64_t>(i),
                          T0 - 30);
    }
    std::vector<SybilCluster> out = fx.d.analyze();
    ASSERT_EQ(out.size(), 1u) << n;
    // 3 gives 0.15, while 19 / 20 = 0.95 is already cut to the 0.85 cap.
    EXPECT_EQ(out[0].confidence, std::min(n / 20.0, 0.85)) << n;
    EXPECT_EQ(out[0].detection_reason,
              "Temporal correlation: " + std::to_string(n) + " new accounts active in 60s window");
    EXPECT_FALSE(out[0].funding_source);
  }
}

TEST(SybilDetector, FundingAndGasSimilarityMerge) {
  SybilFixture fx;
  // The transfers lie about 10,000 s before this time, far outside the 60 s window, so no temporal
  // cluster joins in.
  fx.time.set(1000000.0);
  for (std::uint32_t a : {0x90u, 0x30u, 0x70u})
    fx.d.on_transaction(address(0x50), address(a), 1, 5, 990000.0);
  // The funder used gas price 5 and these three use 1, so they alone form the gas cluster; the
  // shared accounts tie it to the funding tree.
  for (std::uint32_t a : {0x90u, 0x30u, 0x70u})
    fx.d.on_transaction(address(a), address(0x50), 0, 1, 990100.0);
  std::vector<SybilCluster> out = fx.d.analyze();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cluster_id, 3);  // candidates 1 and 2 merged into a fresh id
  EXPECT_EQ(out[0].confidence, 0.9);
  EXPECT_EQ(out[0].detection_reason,
            "Funding tree: 3 accounts funded by same source + Behavioral similarity: 3 accounts "
            "with identical gas prices");
  EXPECT_EQ(out[0].accounts.size(), 4u);
  EXPECT_EQ(out[0].funding_source, address(0x50));
}

TEST(SybilDetector, MergeNumbering) {
  // Three candidates that share accounts: one funding tree, one temporal, one gas cluster.
  SybilFixture fx;
  for (std::uint32_t a = 100; a < 103; ++a)
    fx.d.on_transaction(address(1), address(a), 1, 1, T0 - 10);
  // Now the funded accounts send as well, at one gas price and in the same minute. With the funder
  // that makes four active accounts; address(9) only receives and does not count.
  for (std::uint32_t a = 100; a < 103; ++a)
    fx.d.on_transaction(address(a), address(9), 0, 7, T0 - 10);
  std::vector<SybilCluster> out = fx.d.analyze();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cluster_id, 4);
  EXPECT_EQ(out[0].detection_reason,
            "Funding tree: 3 accounts funded by same source + Temporal correlation: 4 new "
            "accounts active in 60s window + Behavioral similarity: 3 accounts with identical "
            "gas prices");
  EXPECT_EQ(out[0].confidence, 0.9);
  EXPECT_EQ(out[0].accounts.size(), 4u);

  // Two disjoint candidates keep apart; each takes a fresh id.
  SybilFixture two;
  two.fund(1, 100, 3);
  two.fund(2, 200, 3);
  out = two.d.analyze();
  ASSERT_EQ(out.size(), 2u);
  // The two candidates took ids 1 and 2. Once there is more than one candidate, the resulting
  // clusters are renumbered, merged or not.
  EXPECT_EQ(out[0].cluster_id, 3);
  EXPECT_EQ(out[1].cluster_id, 4);
}

TEST(SybilDetector, ZeroValueAndZeroTimestamp) {
  SybilFixture fx;
  fx.d.on_transaction(address(1), address(2), 0, 3);
  const AccountBehavior* s = fx.d.record(address(1));
  const AccountBehavior* r = fx.d.record(address(2));
  ASSERT_TRUE(s && r);
  EXPECT_EQ(s->tx_count, 1);
  EXPECT_EQ(s->tx_timestamps.front(), T0);  // stamped now
  EXPECT_EQ(r->first_seen, T0);
  EXPECT_FALSE(r->funding_source);
  EXPECT_EQ(fx.d.get_stats().find("funding_edges")->as_int64(), 0);
  // The first positive sender stays the funding source.
  fx.d.on_transaction(address(3), address(2), 5, 3, 7.0);
  fx.d.on_transaction(address(1), address(2), 5, 3);
  EXPECT_EQ(fx.d.record(address(2))->funding_source, address(3));
  EXPECT_EQ(fx.d.record(address(3))->first_seen, 7.0);
  // Both positive transfers to address(2) add an edge, though only the first set its funding
  // source; the one of value 0 added none.
  EXPECT_EQ(fx.d.get_stats().find("funding_edges")->as_int64(), 2);
}

TEST(SybilDetector, PeerConnectionsPerIp) {
  SybilFixture fx;
  const std::string ip = "10.1.2.3";
  std::vector<std::optional<std::string>> got;
  // Three connections pass, the fourth and fifth are reported, the sixth bans the address, and the
  // seventh gets just the short refusal.
  for (int i = 1; i <= 7; ++i) got.push_back(fx.d.on_peer_connection("p" + std::to_string(i), ip));
  EXPECT_FALSE(got[0] || got[1] || got[2]);
  EXPECT_EQ(got[3], "Suspicious: 4 peers from IP 10.1.2.3");
  EXPECT_EQ(got[4], "Suspicious: 5 peers from IP 10.1.2.3");
  EXPECT_EQ(got[5], "IP 10.1.2.3 banned: 6 peer connections (Sybil pattern)");
  EXPECT_EQ(got[6], "Banned IP: 10.1.2.3");
  EXPECT_TRUE(fx.d.is_ip_banned(ip));
  EXPECT_EQ(fx.d.get_stats().find("banned_ips")->as_int64(), 1);
}

TEST(SybilDetector, PruningTakesHalfOfTheOldQuietRecords) {
  for (std::uint32_t qualifying : {0u, 3u, 8u}) {
    SybilFixture fx;
    // Old quiet records: one transfer to itself each, two days ago.
    for (std::uint32_t i = 0; i < qualifying; ++i) {
      fx.d.on_transaction(address(i), address(i), 0, 1, T0 - 200000);
    }
    std::uint32_t n = static_cast<std::uint32_t>(fx.d.tracked_accounts());
    // Recent records up to 10,000 exactly, then one more.
    for (std::uint32_t i = 0; n < SybilDetector::MAX_ACCOUNTS_TRACKED; ++i) {
      fx.d.on_transaction(address(100000 + i), address(100000 + i), 0, 1);
      n = static_cast<std::uint32_t>(fx.d.tracked_accounts());
    }
    fx.d.on_transaction(address(900000), address(900000), 0, 1);
    // The insert past 10,000 starts the pruning, and half is rounded down: 0, 3 and 8 old records
    // lose 0, 1 and 4, leaving 10001, 10000 and 9997.
    EXPECT_EQ(fx.d.tracked_accounts(), 10001u - qualifying / 2) << qualifying;
  }
}

TEST(SybilDetector, Bounds) {
  SybilFixture fx;
  for (int i = 0; i < 1001; ++i) fx.d.on_transaction(address(1), address(2), 1, i, T0 + i);
  const AccountBehavior* r = fx.d.record(address(1));
  // The counter keeps the full number while the lists hold the latest 1000; the first stamp, T0,
  // is the one dropped.
  EXPECT_EQ(r->tx_count, 1001);
  EXPECT_EQ(r->tx_timestamps.size(), SYBIL_MAX_LIST);
  EXPECT_EQ(r->tx_timestamps.front(), T0 + 1);
  EXPECT_EQ(r->gas_prices.size(), SYBIL_MAX_LIST);
  EXPECT_EQ(r->values.size(), SYBIL_MAX_LIST);

  for (std::uint32_t i = 0; i < 1005; ++i)
    fx.d.on_transaction(address(3), address(10000 + i), 1, 1);
  EXPECT_EQ(fx.d.record(address(3))->funded_accounts.size(), SYBIL_MAX_LIST);
  EXPECT_EQ(fx.d.record(address(3))->recipients.size(), SYBIL_MAX_LIST);
  EXPECT_EQ(fx.d.record(address(3))->funded_accounts.items().front(), address(10005));
  // The 1001 transfers from address(1) to address(2) are a single edge; the edges of address(3)
  // are capped like its funded list, at 1000.
  EXPECT_EQ(fx.d.get_stats().find("funding_edges")->as_int64(), 1 + 1000);

  SybilFixture ips;
  for (std::uint32_t i = 0; i < SybilDetector::MAX_IPS + 10; ++i) {
    // Six connections of the same peer are enough for a ban: connections are counted, not distinct
    // peers.
    for (int k = 0; k < 6; ++k) ips.d.on_peer_connection("p", "ip" + std::to_string(i));
  }
  EXPECT_EQ(ips.d.get_stats().find("banned_ips")->as_int64(),
            static_cast<long long>(SybilDetector::MAX_IPS));
  // Ten more addresses than the limit push out the ten oldest bans, ip0 to ip9.
  EXPECT_FALSE(ips.d.is_ip_banned("ip0"));
  EXPECT_TRUE(ips.d.is_ip_banned("ip10"));

  SybilFixture clusters;
  clusters.fund(1, 100, 3);
  for (std::size_t i = 0; i < SybilDetector::MAX_CLUSTERS + 3; ++i) clusters.d.analyze();
  EXPECT_EQ(clusters.d.cluster_history().size(), SybilDetector::MAX_CLUSTERS);
  // Each analysis finds the tree again under a new id; three runs beyond the limit drop ids 1 to
  // 3.
  EXPECT_EQ(clusters.d.cluster_history().front().cluster_id, 4);
}

TEST(SybilDetector, RecordsStayBoundedWhenNothingCanBePruned) {
  SybilFixture fx;
  for (std::uint32_t i = 0; i < SybilDetector::MAX_RECORDS + 50; ++i) {
    fx.d.on_transaction(address(i), address(i), 0, 1);  // all recent: pruning removes nothing
  }
  EXPECT_EQ(fx.d.tracked_accounts(), SybilDetector::MAX_RECORDS);
  // At this hard limit the oldest record gives way to a new one, even when it is recent.
  EXPECT_FALSE(fx.d.record(address(0)));
  EXPECT_TRUE(fx.d.record(address(SybilDetector::MAX_RECORDS + 49)));
}

TEST(SybilDetector, ClusterSummaries) {
  SybilFixture fx;
  fx.fund(1, 100, 3);  // 0.3
  fx.fund(2, 200, 7);  // 0.7
  fx.d.analyze();
  utils::json::Array all = fx.d.get_clusters(0.0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(fx.d.get_clusters().size(), 1u);  // default 0.5
  const utils::json::Array above = fx.d.get_clusters();
  const utils::json::Value& c = above[0];
  EXPECT_EQ(c.find("confidence")->as_double(), 0.7);
  EXPECT_EQ(c.find("accounts")->as_int64(), 8);
  EXPECT_EQ(c.find("reason")->as_string(), "Funding tree: 7 accounts funded by same source");
  EXPECT_EQ(c.find("detected_at")->as_double(), T0);
  utils::json::Object s = fx.d.get_stats();
  EXPECT_EQ(s.find("tracked_accounts")->as_int64(), 12);
  // Flags come from both clusters, also the one at 0.3 that the default limit hides: 4 + 8
  // accounts.
  EXPECT_EQ(s.find("flagged_addresses")->as_int64(), 12);
  EXPECT_EQ(s.find("detected_clusters")->as_int64(), 2);
  EXPECT_EQ(s.find("funding_edges")->as_int64(), 10);
}

}  // namespace
}  // namespace tessaron::ai
