/*
 * Drives the immune system with threat reports at chosen chain times and reads back its alert
 * level, blocks, appeals and logs. A report enters the threat log, the level is worked out again
 * from the recent entries, and the response follows that new level, storing a timed block from RED
 * upwards. Appeals act on timed blocks, while Sybil flags block an address separately. Chain time
 * moves only where a test sets it, so expiries can be checked to the second.
 */
#include "ai/immune_system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ai_test_util.h"
#include "protocol/registries.h"

namespace tessaron::ai {
namespace {

using testing::address;

constexpr double kImmuneT0 = 1750000000.0;

// The time member must stay declared before the immune system: members are initialised in
// declaration order, and the immune system is constructed from it. The constructor body then sets
// the clock before a test can report.
struct ImmuneFixture {
  ChainTime time;
  NeuralImmuneSystem immune{time};
  ImmuneFixture() { time.set(kImmuneT0); }
  ImmuneResponse report(double severity, std::uint32_t who = 1) {
    return immune.report_anomaly(address(who), severity, "test", 7);
  }
  // Raises the level to RED with ten severe reports of other addresses.
  void make_red() {
    // Ten distinct addresses, 1000 to 1009, give ten severe reports. Only the last one finds the
    // level at RED, so the caller starts with one block, on address 1009.
    for (int i = 0; i < 10; ++i) report(0.9, 1000 + i);
    ASSERT_EQ(immune.alert_level(), AlertLevel::RED);
  }
};

const utils::BigInt kDeposit = protocol::IMMUNE_APPEAL_DEPOSIT;

// Two counts decide the level, all recent reports and the severe ones of at least 0.8, and the
// higher result wins. Totals of 5, 10, 20 and 50 give YELLOW, ORANGE, RED and BLACK; severe counts
// of 3, 10 and 20 give ORANGE, RED and BLACK. Ten reports of 0.1 therefore stop at ORANGE, while
// ten of 0.8 reach RED. NaN fails the comparison with 0.8, and three reports are too few for
// YELLOW.
TEST(ImmuneSystem, AlertLevelFromRecentReports) {
  struct Case {
    const char* name;
    std::vector<double> severities;
    AlertLevel want;
  } cases[] = {
      {"none", {}, AlertLevel::GREEN},
      {"four low", std::vector<double>(4, 0.1), AlertLevel::GREEN},
      {"five low", std::vector<double>(5, 0.1), AlertLevel::YELLOW},
      {"three severe", {0.8, 0.8, 0.8}, AlertLevel::ORANGE},
      {"two severe and 0.79", {0.8, 0.8, 0.79}, AlertLevel::GREEN},
      {"ten low", std::vector<double>(10, 0.1), AlertLevel::ORANGE},
      {"twenty low", std::vector<double>(20, 0.1), AlertLevel::RED},
      {"ten severe", std::vector<double>(10, 0.8), AlertLevel::RED},
      {"fifty low", std::vector<double>(50, 0.1), AlertLevel::BLACK},
      {"twenty severe", std::vector<double>(20, 1.0), AlertLevel::BLACK},
      {"NaN is not severe", std::vector<double>(3, std::nan("")), AlertLevel::GREEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImmuneFixture fx;
    for (double s : c.severities) fx.report(s);
    EXPECT_EQ(fx.immune.alert_level(), c.want);
  }
}

TEST(ImmuneSystem, ResponsesFollowTheLevelJustEvaluated) {
  ImmuneFixture fx;
  EXPECT_EQ(fx.report(0.5).action_type, ImmuneAction::MONITOR);
  // Two reports, one of them severe, leave the level at GREEN, so the severity alone moves the
  // action from MONITOR to ALERT.
  EXPECT_EQ(fx.report(0.8).action_type, ImmuneAction::ALERT);
  fx.report(0.8);
  ImmuneResponse r = fx.report(0.8, 5);  // the third severe report: ORANGE
  EXPECT_EQ(r.action_type, ImmuneAction::QUARANTINE);
  EXPECT_EQ(r.alert_level, AlertLevel::ORANGE);
  EXPECT_EQ(r.details, "Threat: anomaly, Severity: 0.80");
  EXPECT_FALSE(fx.immune.is_address_blocked(address(5)));
  // Brings the log to ten reports, nine of them severe: still ORANGE by either count, one severe
  // report short of RED.
  for (int i = 0; i < 6; ++i) fx.report(0.9, 100 + i);
  // The tenth severe report lifts the level to RED before its own response: blocked at once.
  ImmuneResponse tenth = fx.report(0.9, 42);
  EXPECT_EQ(tenth.alert_level, AlertLevel::RED);
  EXPECT_EQ(tenth.action_type, ImmuneAction::BLOCK);
  EXPECT_TRUE(fx.immune.is_address_blocked(address(42)));
  EXPECT_EQ(fx.immune.response_log().size(), 11u);
}

// 0.125 is an exact binary tie and rounds to the even digit, 0.12, while the double just above
// 0.285 rounds up to 0.29. A NaN loses its sign, but -0.004 keeps it and gives -0.00.
TEST(ImmuneSystem, DetailsUseTwoDecimalsOfTheExactDouble) {
  struct {
    double severity;
    const char* text;
  } cases[] = {{0.125, "0.12"},       {0.28500000000000003, "0.29"},
               {std::nan(""), "nan"}, {-std::nan(""), "nan"},
               {1.5, "1.50"},         {-0.004, "-0.00"}};
  for (const auto& c : cases) {
    ImmuneFixture fx;
    EXPECT_EQ(fx.report(c.severity).details, std::string("Threat: anomaly, Severity: ") + c.text);
  }
  ImmuneFixture fx;
  EXPECT_EQ(fx.immune.report_attack("eclipse", address(1), "d").details,
            "Threat: eclipse, Severity: 0.90");
}

// At age 299.9 the two earlier reports join the new one as three severe, which gives ORANGE. At
// 300.0 only the new one is left and the level is GREEN.
TEST(ImmuneSystem, ReportExactlyThreeHundredSecondsOldNoLongerCounts) {
  for (double age : {299.9, 300.0}) {
    ImmuneFixture fx;
    for (int i = 0; i < 2; ++i) fx.report(0.9, 10 + i);
    fx.time.set(kImmuneT0 + age);
    fx.report(0.9, 20);
    EXPECT_EQ(fx.immune.alert_level(), age < 300.0 ? AlertLevel::ORANGE : AlertLevel::GREEN) << age;
  }
}

// The level is a stored result, not a function of the clock. Moving time on or reading the status
// leaves it as it was; a new report or clear_old_threats works it out again.
TEST(ImmuneSystem, LevelKeepsItsValueUntilTheNextReportOrClearing) {
  ImmuneFixture fx;
  for (int i = 0; i < 50; ++i) fx.report(0.1, i);
  ASSERT_EQ(fx.immune.alert_level(), AlertLevel::BLACK);
  fx.time.set(kImmuneT0 + 1000);
  EXPECT_EQ(fx.immune.alert_level(), AlertLevel::BLACK);
  fx.immune.get_status();
  EXPECT_EQ(fx.immune.alert_level(), AlertLevel::BLACK);
  fx.immune.clear_old_threats();  // the reports are younger than an hour: kept, but not recent
  EXPECT_EQ(fx.immune.threat_count(), 50u);
  EXPECT_EQ(fx.immune.alert_level(), AlertLevel::GREEN);

  ImmuneFixture again;
  for (int i = 0; i < 50; ++i) again.report(0.1, i);
  again.time.set(kImmuneT0 + 1000);
  again.report(0.1, 99);
  EXPECT_EQ(again.immune.alert_level(), AlertLevel::GREEN);
}

TEST(ImmuneSystem, BlockAtRedLastsTheBlockDuration) {
  ImmuneFixture fx;
  fx.make_red();
  const double t = fx.time.now();
  ImmuneResponse r = fx.report(0.1, 77);  // any severity is blocked at RED
  EXPECT_EQ(r.action_type, ImmuneAction::BLOCK);
  fx.time.set(t + 86399.9);
  EXPECT_TRUE(fx.immune.is_address_blocked(address(77)));
  fx.time.set(t + 86400.0);
  EXPECT_FALSE(fx.immune.is_address_blocked(address(77)));
  EXPECT_FALSE(fx.immune.unblock_address(address(77)));  // the expired block was dropped
}

TEST(ImmuneSystem, RepeatedReportExtendsTheBlock) {
  ImmuneFixture fx;
  fx.make_red();
  fx.report(0.1, 77);
  fx.time.set(fx.time.now() + 100);
  fx.report(0.9, 77);
  // Now 86499 s after the first report on 77: its block would have ended 99 s ago, but the one
  // renewed at 100 s has a second left.
  fx.time.set(fx.time.now() + 86399);
  EXPECT_TRUE(fx.immune.is_address_blocked(address(77)));
  // The second report on 77 renewed its entry instead of adding one. The block on 1009 has run out
  // by now, yet it still counts because nothing has looked it up.
  EXPECT_EQ(fx.immune.blocked_count(), 2u);  // 77 and the report that made the level RED
}

// One (block time, report) sequence: every node that imports these blocks gets these levels,
// whether it imports them live or in one catch-up burst, since no local clock is read.
TEST(ImmuneSystem, LevelsFollowBlockTimeNotArrival) {
  ImmuneFixture fx;
  std::vector<AlertLevel> levels;
  for (int h = 1; h <= 30; ++h) {
    fx.time.set(kImmuneT0 + 60.0 * h);  // one risky transfer per block, a minute apart
    fx.report(0.75, static_cast<std::uint32_t>(h));
    levels.push_back(fx.immune.alert_level());
  }
  // At most five reports lie within 300 s (the one exactly 300 s old does not count).
  EXPECT_EQ(levels[3], AlertLevel::GREEN);
  // Reports 1 to 5 span 240 s and all count. From the sixth on, each new report sees one leave the
  // window, so the level stays here.
  EXPECT_EQ(levels[4], AlertLevel::YELLOW);
  EXPECT_EQ(levels.back(), AlertLevel::YELLOW);
  EXPECT_EQ(fx.immune.blocked_count(), 0u);
}

TEST(ImmuneSystem, IncrementalWindowMatchesAFullRecount) {
  // Reports with times out of order, time going back and forth, and the log at its bound.
  std::mt19937_64 rng(5);
  ImmuneFixture fx;
  double now = kImmuneT0;
  for (int i = 0; i < 12000; ++i) {
    // Six steps in ten move time on by up to 39 s, one in ten moves it back by up to 399 s, and
    // the rest stay put. Going back can return aged-out reports to the window.
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 6) {
      now += static_cast<double>(rng() % 40);
    } else if (kind == 6) {
      now -= static_cast<double>(rng() % 400);
    }
    fx.time.set(now);
    const double severity = static_cast<double>(rng() % 100) / 99.0;
    if (kind == 7) {
      // Dated up to 599 s back, this report may belong behind later entries of the log, or lie
      // outside the window from the start and not count.
      ThreatEvent e{"anomaly", severity, address(1), now - static_cast<double>(rng() % 600),
                    "old",     0,        false};
      fx.immune.report_threat(e);
    } else {
      fx.report(severity, static_cast<std::uint32_t>(rng() % 50));
    }
    std::size_t n = 0;
    std::size_t severe = 0;
    for (const ThreatEvent& e : fx.immune.threat_log()) {
      // After a step back in time, entries can be dated later than now. Their negative age passes
      // this test, so they count as recent.
      if (now - e.timestamp < 300.0) {
        ++n;
        if (e.severity >= 0.8) ++severe;
      }
    }
    AlertLevel want = AlertLevel::GREEN;
    // Tested from the top down so that the higher result of the two counts wins: 12 reports with
    // 10 severe stop at RED and do not reach the ORANGE test.
    if (n >= 50 || severe >= 20) {
      want = AlertLevel::BLACK;
    } else if (n >= 20 || severe >= 10) {
      want = AlertLevel::RED;
    } else if (n >= 10 || severe >= 3) {
      want = AlertLevel::ORANGE;
    } else if (n >= 5) {
      want = AlertLevel::YELLOW;
    }
    ASSERT_EQ(fx.immune.alert_level(), want) << i;
  }
  EXPECT_EQ(fx.immune.threat_count(), NeuralImmuneSystem::MAX_THREATS);
  EXPECT_EQ(fx.immune.response_log().size(), NeuralImmuneSystem::MAX_RESPONSES);
}

// A positive limit returns that many of the newest entries, 0 returns the whole log, and a
// negative one skips that many of the oldest. With five entries, 2 gives entries 3 and 4, while -2
// gives 2, 3 and 4.
TEST(ImmuneSystem, RecentLogSlices) {
  ImmuneFixture fx;
  for (int i = 0; i < 5; ++i) fx.report(0.1, static_cast<std::uint32_t>(i));
  struct {
    std::int64_t limit;
    std::size_t count;
    std::uint32_t first;
  } cases[] = {{0, 5, 0}, {2, 2, 3}, {5, 5, 0}, {9, 5, 0}, {-2, 3, 2}, {-5, 0, 0}, {-9, 0, 0}};
  for (const auto& c : cases) {
    const utils::json::Array threats = fx.immune.get_recent_threats(c.limit);
    ASSERT_EQ(threats.size(), c.count) << c.limit;
    EXPECT_EQ(fx.immune.get_recent_responses(c.limit).size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(threats[0].find("source_address")->as_string(), address(c.first).to_hex());
    }
  }
  const utils::json::Array one = fx.immune.get_recent_threats(1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : one[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "severity", "source_address", "timestamp",
                                            "description", "block_height", "resolved"}));
  EXPECT_EQ(one[0].find("block_height")->as_int64(), 7);
  keys.clear();
  const utils::json::Array last_response = fx.immune.get_recent_responses(1);
  for (const auto& [k, v] : last_response[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action_type", "target_address", "timestamp",
                                            "alert_level", "details"}));
}

TEST(ImmuneSystem, ReportWithoutAddressCountsButBlocksNothing) {
  ImmuneFixture fx;
  fx.make_red();
  const std::size_t blocked = fx.immune.blocked_count();
  // At RED the action is BLOCK even with no address, though no block can be stored. The missing
  // address is written out as an empty string.
  ImmuneResponse r = fx.immune.report_anomaly(std::nullopt, 0.9, "no sender");
  EXPECT_EQ(r.action_type, ImmuneAction::BLOCK);
  EXPECT_EQ(r.to_dict().find("target_address")->as_string(), "");
  EXPECT_EQ(fx.immune.blocked_count(), blocked);
  EXPECT_EQ(fx.immune.threat_count(), 11u);
}

// An appeal needs a stored timed block and at least the fixed deposit. Only a pending appeal can
// be resolved: approval lifts the block, rejection leaves it, and the record stays readable either
// way.
TEST(ImmuneSystem, Appeals) {
  ImmuneFixture fx;
  fx.make_red();
  const crypto::Address a = address(77);
  fx.report(0.1, 77);
  EXPECT_FALSE(fx.immune.request_appeal(a, kDeposit - 1));
  EXPECT_FALSE(fx.immune.request_appeal(address(78), kDeposit * 1000));  // never blocked
  std::optional<AppealRequest> req = fx.immune.request_appeal(a, kDeposit);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->status, "pending");
  EXPECT_EQ(fx.immune.get_status().find("active_appeals")->as_int64(), 1);
  EXPECT_EQ(fx.immune.get_appeal(a)->find("deposit")->as_bigint(), kDeposit);

  EXPECT_TRUE(fx.immune.resolve_appeal(a, true));
  EXPECT_FALSE(fx.immune.resolve_appeal(a, true));  // no longer pending
  EXPECT_FALSE(fx.immune.is_address_blocked(a));
  EXPECT_EQ(fx.immune.get_appeal(a)->find("status")->as_string(), "approved");
  EXPECT_FALSE(fx.immune.resolve_appeal(address(79), false));

  // A later appeal replaces the record in place.
  fx.report(0.1, 1000);
  ASSERT_TRUE(fx.immune.request_appeal(address(1000), kDeposit));
  fx.report(0.1, 77);
  ASSERT_TRUE(fx.immune.request_appeal(a, kDeposit + 1));
  const auto all = fx.immune.appeals();
  // Address 77 appealed, then 1000, then 77 again. The last appeal reuses the finished record, so
  // 77 keeps its first place.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->address, a);
  EXPECT_EQ(all[0]->status, "pending");
  EXPECT_EQ(all[0]->deposit, kDeposit + 1);
  EXPECT_TRUE(fx.immune.resolve_appeal(a, false));
  EXPECT_TRUE(fx.immune.is_address_blocked(a));
  EXPECT_EQ(fx.immune.get_appeal(a)->find("status")->as_string(), "rejected");
}

TEST(ImmuneSystem, ExpiredBlockNotYetDroppedStillCountsForAnAppeal) {
  ImmuneFixture fx;
  fx.make_red();
  fx.report(0.1, 77);
  // 90000 s is past the 86400 s of the block, but no call has removed the entry yet. An appeal
  // only needs the entry to exist, so the answer changes once the lookup below has dropped it.
  fx.time.set(fx.time.now() + 90000);
  EXPECT_TRUE(fx.immune.request_appeal(address(77), kDeposit));
  EXPECT_FALSE(fx.immune.is_address_blocked(address(77)));  // drops it
  EXPECT_FALSE(fx.immune.request_appeal(address(77), kDeposit));
}

TEST(ImmuneSystem, StatusCountsOnlyUnexpiredBlocks) {
  ImmuneFixture fx;
  fx.make_red();  // blocks the tenth reporter, 1009
  fx.report(0.1, 1);
  fx.time.set(kImmuneT0 + 50000);
  for (int i = 0; i < 10; ++i) fx.report(0.9, 2000 + i);  // RED again: blocks 2009
  fx.report(0.1, 3);
  EXPECT_EQ(fx.immune.blocked_count(), 4u);
  fx.time.set(kImmuneT0 + 90000);  // the blocks made at T0 have expired
  // Reading the status also removes expired blocks, which is why the plain count falls from 4 to
  // 2.
  utils::json::Object s = fx.immune.get_status();
  EXPECT_EQ(s.find("blocked_addresses")->as_int64(), 2);
  EXPECT_EQ(fx.immune.blocked_count(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alert_level", "alert_level_value", "total_threats",
                                            "blocked_addresses", "active_appeals", "threat_types",
                                            "block_duration_seconds", "sybil_detection"}));
  EXPECT_EQ(s.find("alert_level")->as_string(), "RED");  // not re-evaluated by a status read
  EXPECT_EQ(s.find("alert_level_value")->as_int64(), 3);
  EXPECT_EQ(s.find("total_threats")->as_int64(), 22);
  EXPECT_EQ(s.find("threat_types")->find("anomaly")->as_int64(), 22);
  EXPECT_EQ(s.find("block_duration_seconds")->as_int64(), 86400);
}

TEST(ImmuneSystem, ClearOldThreatsDropsByAgeAndExpiredBlocks) {
  ImmuneFixture fx;
  fx.make_red();
  fx.report(0.1, 5);
  fx.time.set(kImmuneT0 + 3599);
  fx.report(0.1, 6);
  fx.time.set(kImmuneT0 + 3600);
  fx.immune.clear_old_threats();
  EXPECT_EQ(fx.immune.threat_count(), 1u);  // those exactly 3600 s old go
  fx.time.set(kImmuneT0 + 90000);
  // The age argument applies to reports only. The remaining report is 86401 s old and stays under
  // a limit of 1e9, while the expired blocks on 1009 and 5 go regardless.
  fx.immune.clear_old_threats(1e9);
  EXPECT_EQ(fx.immune.threat_count(), 1u);
  EXPECT_EQ(fx.immune.blocked_count(), 0u);
  EXPECT_EQ(fx.immune.alert_level(), AlertLevel::GREEN);
}

// Two separate marks can block an address, a Sybil flag and a timed block, and is_address_blocked
// answers true for either. In the steps below, appeals, expiry and unblock_address touch only the
// timed one.
TEST(ImmuneSystem, SybilFlagBlocksBeyondAnyAppeal) {
  ImmuneFixture fx;
  // F funds A, B, C: a funding cluster of four, flagged whatever its confidence.
  for (std::uint32_t r : {11u, 12u, 13u}) fx.immune.on_transaction(address(10), address(r), 1, 1);
  utils::json::Array summary = fx.immune.run_sybil_analysis();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].find("confidence")->as_double(), 0.3);
  EXPECT_EQ(fx.immune.threat_count(), 0u);  // below 0.7: nothing reported
  EXPECT_TRUE(fx.immune.is_address_blocked(address(10)));
  EXPECT_TRUE(fx.immune.is_address_blocked(address(13)));
  EXPECT_FALSE(fx.immune.request_appeal(address(13), kDeposit));  // no timed block to appeal

  // A timed block on a flagged address: an approved appeal lifts the block, not the flag; the
  // block's expiry leaves the flag too.
  fx.make_red();
  fx.report(0.1, 11);
  fx.report(0.1, 12);
  ASSERT_TRUE(fx.immune.request_appeal(address(11), kDeposit));
  EXPECT_TRUE(fx.immune.resolve_appeal(address(11), true));
  EXPECT_TRUE(fx.immune.is_address_blocked(address(11)));
  fx.time.set(fx.time.now() + 86400);
  EXPECT_TRUE(fx.immune.is_address_blocked(address(12)));
  // The lookup above dropped the expired timed block, so nothing is left to unblock although the
  // flag still holds.
  EXPECT_FALSE(fx.immune.unblock_address(address(12)));
}

// Confidence 0.9 is past the 0.7 mark, so each of the four members gets its own threat report with
// the confidence as severity. They come sorted by address, 0x30 to 0x90, not in funding order.
TEST(ImmuneSystem, SybilAnalysisReportsClustersOfHighConfidenceInByteOrder) {
  ImmuneFixture fx;
  fx.time.set(1000000.0);
  // F funds A, B, C at 990,000; each sends 0 back at gas price 1 at 990,100.
  const crypto::Address f = address(0x50);
  const std::vector<crypto::Address> funded = {address(0x90), address(0x30), address(0x70)};
  for (const auto& a : funded) fx.immune.on_transaction(f, a, 1, 5, 990000.0);
  for (const auto& a : funded) fx.immune.on_transaction(a, f, 0, 1, 990100.0);
  utils::json::Array out = fx.immune.run_sybil_analysis();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("cluster_id")->as_int64(), 3);
  EXPECT_EQ(out[0].find("accounts")->as_int64(), 4);
  EXPECT_EQ(out[0].find("confidence")->as_double(), 0.9);
  const std::string reason =
      "Funding tree: 3 accounts funded by same source + Behavioral similarity: 3 accounts with "
      "identical gas prices";
  EXPECT_EQ(out[0].find("reason")->as_string(), reason);
  const auto& log = fx.immune.threat_log();
  ASSERT_EQ(log.size(), 4u);
  const std::vector<crypto::Address> order = {address(0x30), address(0x50), address(0x70),
                                              address(0x90)};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].event_type, "sybil_attack");
    EXPECT_EQ(log[i].severity, 0.9);
    EXPECT_EQ(*log[i].source_address, order[i]);
    EXPECT_EQ(log[i].description, "Sybil cluster #3: " + reason + " (confidence=0.90)");
    EXPECT_EQ(log[i].block_height, 0);
  }
}

// Approved and rejected appeals both count as finished. Five more than the bound push out the five
// oldest, 5000 to 5004.
TEST(ImmuneSystem, FinishedAppealsAreBounded) {
  ImmuneFixture fx;
  fx.make_red();
  const std::size_t n = NeuralImmuneSystem::MAX_FINISHED_APPEALS + 5;
  for (std::size_t i = 0; i < n; ++i) {
    const crypto::Address a = address(static_cast<std::uint32_t>(5000 + i));
    // Time stands still, so severe reports add up and the level cannot fall below RED: each new
    // address is blocked and can appeal.
    fx.immune.report_anomaly(a, 0.9, "x");
    ASSERT_TRUE(fx.immune.request_appeal(a, kDeposit));
    ASSERT_TRUE(fx.immune.resolve_appeal(a, i % 2 == 0));
  }
  const auto all = fx.immune.appeals();
  EXPECT_EQ(all.size(), NeuralImmuneSystem::MAX_FINISHED_APPEALS);
  EXPECT_EQ(all.front()->address, address(5005));
  EXPECT_FALSE(fx.immune.get_appeal(address(5004)));
}

}  // namespace
}  // namespace tessaron::ai
