// The report commands that are built: exact lines and statuses.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "chain_fixture.h"
#include "cli/report.h"
#include "harness.h"
#include "protocol/amounts.h"
#include "report_text.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::cli::testing {
namespace {

// The output is one fixed text, so the test spells it out in full. Three rows are typed as
// literals instead of going through kv_line, which checks the column against real spacing: "Total
// Supply:" has 13 characters, so 13 blanks of padding and one separator give the 14 blanks seen
// here.
TEST(Reports, InfoListsTheParameters) {
  const Ran r = run_tool({"info"});
  EXPECT_EQ(r.status, 0);
  const std::string expected =
      head("Chain Parameters") + "\n" + kv_line("Coin Name:", "Tessaron") +
      kv_line("Symbol:", "TQX") + kv_line("Chain ID:", "420420") + kv_line("Decimals:", "18") +
      "  Total Supply:              1000000000 TQX\n" + kv_line("Block Time:", "12 seconds") +
      kv_line("Max Validators:", "10000") + kv_line("Initial Block Reward:", "24 TQX") +
      "  Halving Interval:          2,628,000 blocks\n" + kv_line("Default P2P Port:", "9000") +
      kv_line("Default RPC Port:", "8545") + "\n  --- Denominations ---\n" + std::string(40, '-') +
      "\n" + kv_line("    1 UNIT:", "1 Pixel") + kv_line("    1 SPARK:", "1,000 Pixel") +
      kv_line("    1 FLUX:", "1,000,000 Pixel") + kv_line("    1 CORE:", "1,000,000,000 Pixel") +
      kv_line("    1 NODE:", "1,000,000,000,000 Pixel") +
      kv_line("    1 LAYER:", "1,000,000,000,000,000 Pixel") +
      kv_line("    1 TESS:", "1,000,000,000,000,000,000 Pixel") +
      "      1 TQX:                 1,000,000,000,000,000,000 Pixel\n" + kDash + "\n";
  // Stops the test when the output is shorter than the expected text. The subtraction in the next
  // line is unsigned and would wrap to a huge position, for which substr throws.
  ASSERT_GE(r.out.size(), expected.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
  // rfind with position 0 can match at the very start or not at all, so a result of 0 means
  // "starts with". The other prefix checks use the same idiom.
  EXPECT_EQ(r.out.rfind("\n", 0), 0u);  // the banner first
}

// Texts of registries (threat descriptions, token names, details) reach the
// reports through these readers: controls come out as visible escapes.
TEST(Reports, RegistryTextsPrintAsVisibleText) {
  // The members cover the JSON kinds a registry value can take here: strings, an array, a double,
  // a bool and an integer. Two strings and the array element carry an ESC byte, so each printing
  // path has to show it can escape one.
  const utils::json::Object threat{{"description", "wipe \x1b[2J now"},
                                   {"details", utils::json::Array{"\x1b[2J"}},
                                   {"severity", 0.5},
                                   {"blocked", true},
                                   {"count", 12},
                                   {"source_address", "\x1b[2Jaaaaaaaaaaaaaaaa"}};
  EXPECT_EQ(text_of(threat, "description", ""), "wipe \\x1b[2J now");
  EXPECT_EQ(text_of(threat, "details", ""), "[\"\\u001b[2J\"]");
  // The third argument is the fallback for an absent member and the fourth the number of decimals,
  // so 0.5 with 2 becomes "0.50" and not the fallback "0.00".
  EXPECT_EQ(text_of(threat, "severity", "0.00", 2), "0.50");
  EXPECT_EQ(text_of(threat, "blocked"), "True");
  EXPECT_EQ(text_of(threat, "count"), "12");
  EXPECT_EQ(text_of(threat, "absent", "N/A"), "N/A");
  // Escaping comes before shortening. The visible escape \x1b[2J takes 7 characters, so 5 of the
  // sixteen a's follow it in the 12 characters kept after "0x". In the other order the cut could
  // let a raw control byte through.
  EXPECT_EQ(short_address(text_of(threat, "source_address", "")), "0x\\x1b[2Jaaaaa...");
  EXPECT_EQ(display_name("O7_GENERAL"), "O7 General");
  // Title casing works on the whole word, the tail of the escape sequence included: the J after [2
  // comes out as a small j, and the underscore turns into a blank.
  EXPECT_EQ(display_name("bad\x1b[2J_rank"), "Bad\\x1b[2j Rank");
}

// Gives each test its own directory with a chain of heights 0 to 3. The chain is written through
// the chain object first and then read back by the tool from the file, so a test compares the
// printed report with what the writer knew.
class ChainReports : public ::testing::Test {
 protected:
  // The writer is a local, so it is gone before a test runs the tool. Whatever a test compares
  // with later (two hashes and the state statistics) is therefore copied into members here.
  void SetUp() override {
    ChainWriter w((dir_.path() / "data" / "tessaron.db").string());
    // Block 1 holds one transfer of 1 TQX and, like the two blocks after it, a reward, which gives
    // the transaction counts 2, 1 and 1 that the gas report relies on.
    w.next({w.transfer(test_support::funded_key(0), test_support::funded_key(1).address().view(),
                       protocol::BASE_UNIT)});
    w.next();
    w.next();
    hash1_ = w.chain->get_block(1)->hash_hex();
    head_ = w.chain->head()->hash_hex();
    state_ = w.chain->get_stats().as_object().find("state")->as_object();
  }
  // Takes the arguments by value because it appends to them. The directory passed is the parent of
  // tessaron.db, not the database file.
  Ran tool(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back((dir_.path() / "data").string());
    return run_tool(args);
  }
  test_support::TempDir dir_;
  std::string hash1_;
  std::string head_;
  utils::json::Object state_;  // the writer's own statistics of its state
};

// The lines of a distribution section: its title with an empty value, then
// one "    Xx Yy:" line per rank, each 0 on a fresh registry.
void expect_fresh_distribution(const std::string& out, const std::string& after) {
  // The same section title occurs twice in the health report, so the caller passes the line that
  // stands directly before the wanted one, and reading starts right behind it.
  const std::size_t at = out.find(after);
  // A fatal assertion leaves this helper but not the test that called it. It also requires the
  // helper to return void.
  ASSERT_NE(at, std::string::npos) << after;
  std::istringstream lines(out.substr(at + after.size()));
  std::string line;
  std::getline(lines, line);
  // getline drops the line break, so it is put back before comparing. With an empty value the
  // title line still ends in the blanks of its padding.
  EXPECT_EQ(line + "\n", kv_line("Rank Distribution:", "")) << after;
  int ranks = 0;
  // Rank lines have six blanks in front: two from the layout and four from the key. The first line
  // with fewer, such as an empty line or a section title, ends the section.
  while (std::getline(lines, line) && line.rfind("      ", 0) == 0) {
    // Display names: words with a capital first letter, no "_".
    EXPECT_TRUE(
        std::regex_match(line, std::regex("      [A-Z0-9][a-z0-9]*( [A-Z0-9][a-z0-9]*)*: +0")))
        << line;
    ++ranks;
  }
  // Without this an empty section would pass, since the loop would then check nothing.
  EXPECT_GT(ranks, 0) << after;
}

TEST_F(ChainReports, BlockByHeight) {
  // A height that does not exist is an ordinary answer with status 0, not an error. A negative
  // height is looked up and reported in the same way.
  const Ran missing = tool({"chain", "block", "99"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, head("Block #99") + "\n  Block 99 not found.\n" + kDash + "\n");
  const Ran negative = tool({"chain", "block", "-1"});
  EXPECT_EQ(negative.out, head("Block #-1") + "\n  Block -1 not found.\n" + kDash + "\n");
  const Ran one = tool({"chain", "block", "1"});
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.out.rfind(head("Block #1") + "\n{\n  \"header\": {\n", 0), 0u) << one.out;
  // Cuts the JSON out of head, line break, JSON, line break, rule, line break. The head of "Block
  // #1" has 133 characters, so the body starts at 134 and is 196 characters shorter than the
  // output: 133 + 2 + 60 + 1.
  const std::string body = one.out.substr(
      head("Block #1").size() + 1, one.out.size() - head("Block #1").size() - 2 - kDash.size() - 1);
  // Building a block from the printed JSON and comparing its hash with the writer's shows that the
  // report lost nothing the hash depends on.
  const core::Block b = core::Block::from_dict(utils::json::from_json(body));
  EXPECT_EQ(b.hash_hex(), hash1_);
  EXPECT_EQ(b.tx_count(), 2u);
}

TEST_F(ChainReports, GasInfoFeedsTheLastHeights) {
  const Ran r = tool({"chain", "gas-info"});
  EXPECT_EQ(r.status, 0);
  // Heights 0 to 3: genesis without transactions, then 2, 1 and 1.
  const std::vector<std::size_t> w = {10, 12, 14, 8};
  // One history entry per height from 0 to 3, so the genesis block counts as well.
  EXPECT_NE(r.out.find(kv_line("History Size:", "4") + "\n  --- Recent Fee History ---\n"),
            std::string::npos)
      << r.out;
  // The first column is 10 wide: one digit and nine blanks after the indent of two.
  for (const char* row : {"  0         ", "  1         ", "  2         ", "  3         "}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row;
  }
  EXPECT_NE(r.out.find("0.14%"), std::string::npos) << r.out;  // 2 x 21,000 of 30,000,000
  // Blocks 2 and 3 carry one transaction each: 21,000 / 30,000,000 = 0.0007.
  EXPECT_NE(r.out.find("0.07%"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kDash.size() - 1), kDash + "\n");
}

TEST_F(ChainReports, AiRegistriesOfAFreshChainObject) {
  // An address that cannot be parsed ends with status 1, while a well-formed address without a
  // profile, tested next, is a normal answer with status 0. The text after the error mark is left
  // open.
  const Ran bad = tool({"ai", "rank", "zz"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind(head("AI Validator Rank") + "\n[ERROR] ", 0), 0u) << bad.out;
  const std::string someone = "0x" + std::string(40, 'a');
  const Ran rank = tool({"ai", "rank", someone});
  EXPECT_EQ(rank.status, 0);
  EXPECT_EQ(rank.out, head("AI Validator Rank") + "\n  No AI validator profile found for " +
                          someone + "\n  This address may not be registered as an AI validator.\n" +
                          kDash + "\n");
  // With no threats recorded the limit has nothing to cut, so 0 and 3 must print the same report,
  // with no table. The "[OK]" in the alert line belongs to this command; the health report prints
  // the level without it.
  for (const char* limit : {"0", "3"}) {
    const Ran immune = tool({"ai", "immune-status", "--limit", limit});
    EXPECT_EQ(immune.status, 0);
    EXPECT_EQ(immune.out, head("Neural Immune System Status") + "\n" +
                              kv_line("Alert Level:", "GREEN [OK] (Level 0)") +
                              kv_line("Total Threats:", "0") + kv_line("Blocked Addresses:", "0") +
                              "\n" + kDash + "\n");
  }
}

TEST_F(ChainReports, NodeStatusReadsTheKeptStatistics) {
  const Ran r = tool({"node", "status"});
  EXPECT_EQ(r.status, 0);
  // The expected supply comes from the writer's own statistics, so the test needs no copy of the
  // genesis amounts.
  const std::string supply = protocol::format_tessaron(state_.find("total_supply")->as_bigint());
  EXPECT_EQ(
      r.out,
      head("Tessaron Node Status") + "\n" + kv_line("Chain ID:", "420420") +
          kv_line("Block Height:", "3") + kv_line("Head Hash:", head_.substr(0, 40) + "...") +
          "\n" + kv_line("Accounts:", utils::to_string(state_.find("account_count")->as_bigint())) +
          kv_line("Total Balance:", supply) + "\n" + kv_line("AI Enabled:", "True") +
          kv_line("AI Model Version:", "1") + kv_line("Total Scored:", "0") +
          kv_line("Accepted:", "0") + kv_line("Quarantined:", "0") + kv_line("Rejected:", "0") +
          kv_line("Kill Switch:", "False") + "\n" + kv_line("Quarantine Pool Size:", "0") + "\n" +
          kv_line("Total Nodes:", "0") + "\n" + kv_line("Total Players:", "0") +
          kv_line("Total Games Played:", "0") + "\n" + kv_line("Total Proposals:", "0") +
          kv_line("Deployed Tokens:", "0") + kv_line("Pending Proposals:", "0") + kDash + "\n");
  // Rules out that the comparison above held just because both sides were zero.
  EXPECT_NE(supply, "0 TQX");
}

TEST_F(ChainReports, ChainInfoIsTheChainObjectsStatistics) {
  const Ran r = tool({"chain", "info"});
  EXPECT_EQ(r.status, 0);
  const std::string top = head("Blockchain Info") + "\n";
  ASSERT_EQ(r.out.rfind(top + "{\n  \"chain_id\": 420420,\n", 0), 0u) << r.out;
  // The prefix top already contains the empty line, so two line breaks remain to be taken off
  // besides the rule: the one after the JSON and the one after the rule.
  const std::string body = r.out.substr(top.size(), r.out.size() - top.size() - kDash.size() - 2);
  const utils::json::Value stats = utils::json::from_json(body);
  const utils::json::Object& o = stats.as_object();
  EXPECT_EQ(o.find("height")->as_bigint(), 3);
  EXPECT_EQ(o.find("head_hash")->as_string(), head_);
  // The kept statistics are those the writer's chain holds in memory.
  EXPECT_EQ(utils::json::to_json_compact(*o.find("state")),
            utils::json::to_json_compact(utils::json::Value(state_)));
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  const std::vector<std::string> first = {"chain_id", "height",     "head_hash", "state",
                                          "ai",       "quarantine", "training"};
  // Guards the iterator arithmetic below, which would run past the end with fewer than seven keys.
  // Further keys may follow; the order of the first seven is fixed.
  ASSERT_GE(keys.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7), first);
}

TEST_F(ChainReports, StatisticsOfAFileWrittenBeforeTheyWereKept) {
  {
    // The inner scope closes this connection before the tool opens the file. Dropping the table
    // leaves the blocks and accounts in place but takes away the stored statistics.
    storage::Database db((dir_.path() / "data" / "tessaron.db").string());
    db.execute("DROP TABLE head_state_stats");
  }
  const Ran r = tool({"chain", "info"});
  EXPECT_EQ(r.status, 0);
  const std::string top = head("Blockchain Info") + "\n";
  const utils::json::Value stats = utils::json::from_json(
      r.out.substr(top.size(), r.out.size() - top.size() - kDash.size() - 2));
  // The result must equal the writer's statistics although their table is gone, so the tool has to
  // obtain them from the rest of the file.
  EXPECT_EQ(utils::json::to_json_compact(*stats.as_object().find("state")),
            utils::json::to_json_compact(utils::json::Value(state_)));
}

TEST_F(ChainReports, HealthAndGateOfAFreshChainObject) {
  const Ran health = tool({"node", "health"});
  EXPECT_EQ(health.status, 0);
  const std::string& out = health.out;
  // Start and end of the report are compared exactly. The rank lists between them are checked by
  // pattern, so a renamed or added rank does not break this test.
  ASSERT_EQ(out.rfind(head("Tessaron Network Health") + "\n  --- Neural Immune System ---\n" +
                          kv_line("Alert Level:", "GREEN (Level 0)") +
                          kv_line("Total Threats:", "0") + kv_line("Blocked Addresses:", "0") +
                          "\n  --- Node Ranking ---\n" + kv_line("Total Nodes:", "0"),
                      0),
            0u)
      << out;
  expect_fresh_distribution(out, kv_line("Total Nodes:", "0"));
  expect_fresh_distribution(out, kv_line("Total AI Validators:", "0"));
  const std::string tail = "\n  --- Wallet Registry ---\n" + kv_line("Total Wallets:", "0") +
                           kv_line("Verified:", "0") + kv_line("Blacklisted:", "0") +
                           "\n  --- Game Engine ---\n" + kv_line("Total Players:", "0") +
                           kv_line("Games Played:", "0") + kv_line("Total Distributed:", "0 TQX") +
                           kv_line("Pending Rewards:", "0 TQX") + "\n  --- Token Governance ---\n" +
                           kv_line("Total Proposals:", "0") + kv_line("Deployed Tokens:", "0") +
                           kv_line("Council Members:", "0") + kv_line("Pending:", "0") +
                           "\n  --- Forensic Reporter ---\n" + kv_line("Total Reports:", "0") +
                           kv_line("Total Flagged:", "0") + kDash + "\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_NE(out.find("\n  --- AI Validator Ranks ---\n" + kv_line("Total AI Validators:", "0")),
            std::string::npos);

  const Ran gate = tool({"ai", "status"});
  EXPECT_EQ(gate.status, 0);
  EXPECT_EQ(gate.out, head("AI Validation Gate Status") + "\n" + kv_line("Model Version:", "1") +
                          kv_line("AI Enabled:", "True") + kv_line("Kill Switch:", "False") +
                          kv_line("Total Scored:", "0") + kv_line("Accepted:", "0") +
                          kv_line("Quarantined:", "0") + kv_line("Rejected:", "0") +
                          kv_line("False Positive Rate:", "0.0000") + kDash + "\n");
}

TEST(Reports, StatusOfADatabaseWithoutBlocks) {
  test_support::TempDir dir;
  // Opening a chain object on a new path and closing it again, as the next line does, leaves a
  // database that has no blocks. That differs from a missing file, which the loop below covers.
  const std::filesystem::path data = dir.path() / "data";
  { chain::Blockchain empty(data / "tessaron.db"); }
  const Ran r = run_tool({"node", "status", "--data-dir", data.string()});
  EXPECT_EQ(r.status, 0);
  // Without a head block the height is -1 and the hash "N/A", and the status stays 0.
  EXPECT_EQ(r.out.rfind(head("Tessaron Node Status") + "\n" + kv_line("Chain ID:", "420420") +
                            kv_line("Block Height:", "-1") + kv_line("Head Hash:", "N/A") + "\n" +
                            kv_line("Accounts:", "0") + kv_line("Total Balance:", "0 TQX") + "\n",
                        0),
            0u)
      << r.out;
  for (const char* group : {"node", "chain", "ai"}) {
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses, not text.
    const char* command = std::string(group) == "node"    ? "health"
                          : std::string(group) == "chain" ? "info"
                                                          : "status";
    // These three commands cannot report anything without a database and end with status 1, unlike
    // gas-info in the next test.
    const Ran missing = run_tool({group, command, "--data-dir", (dir.path() / "none").string()});
    EXPECT_EQ(missing.status, 1) << group;
    EXPECT_NE(missing.out.find("[ERROR] No blockchain data found at "), std::string::npos);
  }
}

TEST(Reports, GasInfoWithoutADatabaseShowsTheEmptyOracle) {
  test_support::TempDir dir;
  const std::string data = (dir.path() / "none").string();
  const Ran r = run_tool({"chain", "gas-info", "--data-dir", data});
  EXPECT_EQ(r.status, 0);
  // The error is printed, but the report goes on with an oracle that has seen no blocks, which is
  // why the status is 0.
  EXPECT_EQ(r.out.rfind(head("Gas Oracle Info") + "[ERROR] No blockchain data found at " + data +
                            "/tessaron.db\n        Run 'tessaron node start --founder' to create "
                            "the genesis chain.\n\n  --- Current Gas Pricing ---\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(kv_line("Avg Utilization:", "0.00%") + kv_line("History Size:", "0") + "\n" +
                       kDash + "\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tessaron::cli::testing
