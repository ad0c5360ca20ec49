// The report commands that are built: exact lines and statuses.

#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "harness.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::cli::testing {
namespace {

const std::string kEq(60, '=');
const std::string kDash(60, '-');

std::string head(const std::string& title) { return kEq + "\n  " + title + "\n" + kEq + "\n"; }

std::string kv_line(const std::string& key, const std::string& value) {
  std::string k = key;
  if (k.size() < 26) k += std::string(26 - k.size(), ' ');
  return "  " + k + " " + value + "\n";
}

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
  ASSERT_GE(r.out.size(), expected.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
  EXPECT_EQ(r.out.rfind("\n", 0), 0u);  // the banner first
}

class ChainReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ChainWriter w((dir_.path() / "data" / "tessaron.db").string());
    w.add_block({w.transfer(test_support::funded_key(0),
                            test_support::funded_key(1).address().view(), protocol::BASE_UNIT)});
    w.add_block();
    w.add_block();
    hash1_ = w.chain().get_block(1)->hash_hex();
  }
  Ran tool(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back((dir_.path() / "data").string());
    return run_tool(args);
  }
  test_support::TempDir dir_;
  std::string hash1_;
};

TEST_F(ChainReports, BlockByHeight) {
  const Ran missing = tool({"chain", "block", "99"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, head("Block #99") + "\n  Block 99 not found.\n" + kDash + "\n");
  const Ran negative = tool({"chain", "block", "-1"});
  EXPECT_EQ(negative.out, head("Block #-1") + "\n  Block -1 not found.\n" + kDash + "\n");
  const Ran one = tool({"chain", "block", "1"});
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.out.rfind(head("Block #1") + "\n{\n  \"header\": {\n", 0), 0u) << one.out;
  const std::string body = one.out.substr(
      head("Block #1").size() + 1, one.out.size() - head("Block #1").size() - 2 - kDash.size() - 1);
  const core::Block b = core::Block::from_dict(utils::json::from_json(body));
  EXPECT_EQ(b.hash_hex(), hash1_);
  EXPECT_EQ(b.tx_count(), 2u);
}

TEST_F(ChainReports, GasInfoFeedsTheLastHeights) {
  const Ran r = tool({"chain", "gas-info"});
  EXPECT_EQ(r.status, 0);
  // Heights 0 to 3: genesis without transactions, then 2, 1 and 1.
  const std::vector<std::size_t> w = {10, 12, 14, 8};
  EXPECT_NE(r.out.find(kv_line("History Size:", "4") + "\n  --- Recent Fee History ---\n"),
            std::string::npos)
      << r.out;
  for (const char* row : {"  0         ", "  1         ", "  2         ", "  3         "}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row;
  }
  EXPECT_NE(r.out.find("0.14%"), std::string::npos) << r.out;  // 2 x 21,000 of 30,000,000
  EXPECT_NE(r.out.find("0.07%"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kDash.size() - 1), kDash + "\n");
}

TEST_F(ChainReports, AiRegistriesOfAFreshChainObject) {
  const Ran bad = tool({"ai", "rank", "zz"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind(head("AI Validator Rank") + "\n[ERROR] ", 0), 0u) << bad.out;
  const std::string someone = "0x" + std::string(40, 'a');
  const Ran rank = tool({"ai", "rank", someone});
  EXPECT_EQ(rank.status, 0);
  EXPECT_EQ(rank.out, head("AI Validator Rank") + "\n  No AI validator profile found for " +
                          someone + "\n  This address may not be registered as an AI validator.\n" +
                          kDash + "\n");
  for (const char* limit : {"0", "3"}) {
    const Ran immune = tool({"ai", "immune-status", "--limit", limit});
    EXPECT_EQ(immune.status, 0);
    EXPECT_EQ(immune.out, head("Neural Immune System Status") + "\n" +
                              kv_line("Alert Level:", "GREEN [OK] (Level 0)") +
                              kv_line("Total Threats:", "0") + kv_line("Blocked Addresses:", "0") +
                              "\n" + kDash + "\n");
  }
}

TEST(Reports, GasInfoWithoutADatabaseShowsTheEmptyOracle) {
  test_support::TempDir dir;
  const std::string data = (dir.path() / "none").string();
  const Ran r = run_tool({"chain", "gas-info", "--data-dir", data});
  EXPECT_EQ(r.status, 0);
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
