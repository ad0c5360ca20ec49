// The entry and the command table: what a bare or malformed command line
// prints and the status it ends with.

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "harness.h"
#include "support/temp_dir.h"

namespace tessaron::cli::testing {
namespace {

// With a start of 0, rfind can match only at the very beginning, so the rest of the string is not
// searched.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Shared by the bare program, which prints it below its tagline, and by the groups, which start
// with it.
const std::string kShortBanner =
    "Tessaron - AI-Validated Blockchain | Chain ID: 420420 | PoMQ Consensus";

TEST(Entry, BareProgramPrintsTheBannerAndTheHelp) {
  const Ran r = run_tool({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(starts_with(r.out, "\n")) << r.out;
  // The tagline and the short banner are looked up as one string, so they must follow each other
  // directly and in this order.
  EXPECT_NE(r.out.find("  The World's First AI-Validated Blockchain\n"
                       "  Proof of Model Quorum (PoMQ) | Chain ID: 420420\n" +
                       kShortBanner + "\n"),
            std::string::npos)
      << r.out;
  // The help entries are looked up one by one, so their order is free. The blanks inside them fix
  // the column where the descriptions start.
  for (const char* line :
       {"Available commands:", "  wallet                      Wallet management",
        "  info                        Show chain parameters and info", "Examples:\n",
        "  tessaron wallet create                          Create a new wallet\n",
        "  tessaron info                                   Show chain parameters\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(r.err.empty());
}

TEST(Entry, BareGroupPrintsTheShortBannerAndTheGroupHelp) {
  struct Case {
    const char* group;
    const char* title;
  };
  for (const Case& c : {Case{"wallet", "Wallet commands:"}, Case{"node", "Node commands:"},
                        Case{"chain", "Chain commands:"}, Case{"game", "Game commands:"},
                        Case{"governance", "Governance commands:"}, Case{"ai", "AI commands:"}}) {
    const Ran r = run_tool({c.group});
    EXPECT_EQ(r.status, 0) << c.group;
    // A group prints the one-line banner first, with no blank line before it, unlike the bare
    // program. The examples belong to the top help alone.
    EXPECT_TRUE(starts_with(r.out, kShortBanner + "\n\n")) << r.out;
    EXPECT_NE(r.out.find(c.title), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Usage: tessaron ") + c.group), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Examples:"), std::string::npos) << r.out;
  }
}

TEST(Entry, VersionAndHelpEndWithZero) {
  for (const char* v : {"-v", "--version"}) {
    const Ran r = run_tool({v});
    EXPECT_EQ(r.status, 0);
    // Equality, not a search: the version line is the whole output, with no banner around it.
    EXPECT_EQ(r.out, "tessaron 0.3.0 (Tessaron)\n");
  }
  const Ran top = run_tool({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Examples:"), std::string::npos);
  // The address is missing here, yet help is printed with status 0. The same command line without
  // --help is malformed and ends with 2 below.
  const Ran sub = run_tool({"wallet", "balance", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("Usage: tessaron wallet balance"), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("Display denomination (default: tess)"), std::string::npos);
  const Ran start = run_tool({"node", "start", "-h"});
  // Both spellings of the port option have to appear in one entry, and the defaults are part of
  // the help text, so changing a default means changing these strings too.
  for (const char* text :
       {"--port,--p2p-port", "P2P port (default: 9000)", "RPC port (default: 8545)", "--bootstrap",
        "Network type (default: mainnet)"}) {
    EXPECT_NE(start.out.find(text), std::string::npos) << text;
  }
  const Ran send = run_tool({"wallet", "send", "-h"});
  EXPECT_NE(send.out.find("RPC endpoint URL (default: http://127.0.0.1:8545)"), std::string::npos);
}

// A command line that cannot be parsed leaves standard output empty and puts both the usage and
// the error on standard error. A script can thus tell it from a command that ran and failed, which
// ends with 1.
TEST(Entry, MalformedCommandLinesEndWithTwo) {
  // The last entries of each kind matter for the number parsing: a C-style float parser would take
  // "0x1p3" as 1 * 2^3 = 8, and "ten" or "x" must not turn into 0.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"wallet", "bogus"},
      {"wallet", "balance"},                            // missing argument
      {"wallet", "balance", "0x01", "-d", "gold"},      // outside the choices
      {"wallet", "history", "0x01", "--limit", "ten"},  // not an integer
      {"wallet", "hd-create", "--words", "13"},         // outside the choices
      {"wallet", "send", "0x01", "0x02", "ten"},        // not a number
      {"wallet", "send", "0x01", "0x02", "0x1p3"},      // hex floats are no amounts
      {"wallet", "address-book", "delete"},             // outside the choices
      {"node", "start", "--network-type", "devnet"},
      {"node", "start", "--port", "x"},
      {"chain", "block", "tip"},
      {"info", "extra"},
  };
  for (const auto& args : cases) {
    const Ran r = run_tool(args);
    // Rebuilds the command line so that a failure names the case it came from.
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_TRUE(r.out.empty()) << line << r.out;
    EXPECT_NE(r.err.find("Usage: tessaron"), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find(": error: "), std::string::npos) << line << r.err;
  }
}

// These command lines parse well, so the status is 1 and not 2, and the message goes to standard
// output like that of other failed commands.
TEST(Entry, CommandsStillToComeEndWithOne) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"game", "stats"}, {"game", "leaderboard"}, {"governance", "proposals"}}) {
    const Ran r = run_tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "[ERROR] Command not built yet\n") << args[0];
  }
}

TEST(Entry, LogLevelFromTheEnvironment) {
  struct Case {
    const char* value;
    utils::LogLevel level;
  };
  // Names match in any case, and "warn" and "fatal" are second names for WARNING and CRITICAL. An
  // unset variable (the null pointer), an empty one and an unknown name such as "verbose" fall
  // back to INFO, while "notset" is a level of its own.
  for (const Case& c :
       {Case{nullptr, utils::LogLevel::INFO}, Case{"debug", utils::LogLevel::DEBUG},
        Case{"DEBUG", utils::LogLevel::DEBUG}, Case{"info", utils::LogLevel::INFO},
        Case{"Warning", utils::LogLevel::WARNING}, Case{"warn", utils::LogLevel::WARNING},
        Case{"error", utils::LogLevel::ERROR}, Case{"critical", utils::LogLevel::CRITICAL},
        Case{"fatal", utils::LogLevel::CRITICAL}, Case{"notset", utils::LogLevel::NOTSET},
        Case{"verbose", utils::LogLevel::INFO}, Case{"", utils::LogLevel::INFO}}) {
    EXPECT_EQ(log_level(c.value), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(Entry, AnEmptyDataFolderMeansTheDefault) {
  // The default folder is relative, so this needs a working directory that holds no
  // data/tessaron.db.
  const Ran r = run_tool({"wallet", "balance", "0x01", "--data-dir", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] No blockchain data found at ./data/tessaron.db\n"),
            std::string::npos)
      << r.out;
}

TEST(Entry, AMissingDatabaseEndsAfterTheHeader) {
  test_support::TempDir dir;
  // The folder is only named, not created, so the check at the end can tell whether one of the
  // commands made it.
  const std::string data = (dir.path() / "data").string();
  const std::string eq(60, '=');
  const std::string missing = "[ERROR] No blockchain data found at " + data +
                              "/tessaron.db\n"
                              "        Run 'tessaron node start --founder' to create the genesis "
                              "chain.\n";
  struct Case {
    std::vector<std::string> args;
    const char* title;
  };
  for (const Case& c : std::vector<Case>{
           {{"wallet", "balance", "0x01", "--data-dir", data}, "Wallet Balance"},
           {{"wallet", "history", "0x01", "--data-dir", data}, "Transaction History"},
           {{"wallet", "send", "0x01", "0x02", "1", "--data-dir", data}, "Send TQX"}}) {
    const Ran r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.title;
    // The whole output is compared: the header comes before the database is looked for, and
    // nothing follows the hint, neither a partial result nor a password prompt.
    EXPECT_EQ(r.out, eq + "\n  " + c.title + "\n" + eq + "\n" + missing);
  }
  EXPECT_FALSE(std::filesystem::exists(data));  // nothing made on the way
}

}  // namespace
}  // namespace tessaron::cli::testing
