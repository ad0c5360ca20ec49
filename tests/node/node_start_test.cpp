// `tessaron node start` as an operator runs it: a local founder produces
// blocks, /health shows the height rising, SIGTERM ends it with status 0 and
// a restart on the same folder keeps the founder seed and the chain.
// Loopback only, free ports, no time server asked; every wait is bounded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "node/founder_seed.h"
#include "node/start_command.h"
#include "node_process.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace tessaron::node::testing {
namespace {

namespace json = utils::json;

// Runs the real binary in a temporary folder and judges it by what it prints, its exit status and
// the height it reports over HTTP. Each process test writes a configuration, starts the child with
// the founder arguments and takes the health URL from its output, as the ports are chosen at run
// time. The height helpers then poll that URL, with -2 standing for no usable answer, below any
// height waited for. Another test calls start_config directly to check how options and file are
// merged.
std::int64_t start_health_height(const std::string& url) {
  std::optional<std::string> body = http_get(url);
  if (!body) return -2;
  try {
    json::Value v = json::from_json(*body);
    const json::Value* h = v.as_object().find("block_height");
    return h ? h->as_int64() : -2;
  } catch (const std::exception&) {
    return -2;
  }
}

// Returns as soon as the height is reached, otherwise the last value seen, so a failed expectation
// shows how far the chain got.
std::int64_t wait_height(const std::string& url, std::int64_t at_least, double seconds) {
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
  std::int64_t h = -2;
  while (SteadyClock::now() < deadline) {
    h = start_health_height(url);
    if (h >= at_least) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return h;
}

void write_local_config(const std::filesystem::path& dir) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // child reads it.
  std::ofstream(dir / "config.yaml") << "network:\n"
                                        "  p2p_host: \"127.0.0.1\"\n"
                                        "  ntp_servers: []\n";
}

// The relative "data" and "config.yaml" work because the child starts in its test folder. The
// network type must stay at index 3, which the mainnet test overwrites.
std::vector<std::string> founder_args() {
  return {"node",       "start",     "--network-type", "local",      "--founder",  "--validator",
          "--rpc-host", "127.0.0.1", "--rpc-port",     "0",          "--p2p-port", "0",
          "--data-dir", "data",      "--config",       "config.yaml"};
}

TEST(NodeStart, LocalFounderProducesBlocksAndStopsCleanly) {
  test_support::TempDir dir;
  write_local_config(dir.path());
  std::string founder_key;
  std::int64_t first_run_height = 0;
  {
    // The inner scope ends this process before the second one opens the same data folder.
    TessaronProcess p(dir.path(), founder_args());
    ASSERT_TRUE(p.started());
    std::optional<std::string> key = p.wait_for_line("Founder Address:", 60);
    ASSERT_TRUE(key) << "no founder key printed";
    founder_key = *key;
    // The founder key's own address and balance (the founder's allocation
    // is 0; its blocks' rewards come later).
    EXPECT_EQ(founder_key.rfind("0x", 0), 0u);
    std::optional<std::string> balance = p.wait_for_line("Genesis Balance:", 10);
    ASSERT_TRUE(balance);
    EXPECT_EQ(*balance, "0 TQX");
    std::optional<std::string> url = p.wait_for_line("Health:", 30);
    ASSERT_TRUE(url) << "no health URL printed";
    first_run_height = wait_height(*url, 1, 40);
    EXPECT_GE(first_run_height, 1);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    // The child has already exited; this drains what is left in the pipe and so completes lines()
    // for the checks below.
    ASSERT_TRUE(p.wait_for_line("  Node stopped.", 5));
    const std::vector<std::string>& lines = p.lines();
    // The header after the banner, the settings in key-padded lines.
    const auto title = std::find(lines.begin(), lines.end(), "  Starting Tessaron Node");
    ASSERT_NE(title, lines.end());
    ASSERT_NE(title, lines.begin());
    // The check against begin() above makes title - 1 a valid position.
    EXPECT_EQ(*(title - 1), std::string(60, '='));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Founder Mode:              Yes"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  TLS:                       Disabled"),
              lines.end());
    // SIGTERM is answered at once, then the shutdown.
    const auto term = std::find(lines.begin(), lines.end(), "  Received SIGTERM signal.");
    ASSERT_NE(term, lines.end());
    // The kept lines end with the one just matched, so the tail must be exactly these four, with
    // nothing between them.
    EXPECT_EQ(std::vector<std::string>(term, lines.end()),
              (std::vector<std::string>{"  Received SIGTERM signal.", "",
                                        "  Shutting down gracefully...", "  Node stopped."}));
  }
  // The seed stays in the data folder, owner-only.
  struct stat st {};
  // The mask drops the file type bits and leaves the permissions, read and write for the owner
  // alone.
  ASSERT_EQ(stat((dir.path() / "data" / kLocalFounderSeedFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TessaronProcess again(dir.path(), founder_args());
  std::optional<std::string> key = again.wait_for_line("Founder Address:", 60);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, founder_key);
  std::optional<std::string> earned = again.wait_for_line("Genesis Balance:", 10);
  ASSERT_TRUE(earned);
  EXPECT_NE(*earned, "0 TQX") << "the rewards of the first run's blocks";
  std::optional<std::string> url = again.wait_for_line("Health:", 30);
  ASSERT_TRUE(url);
  // Asked once, without waiting: the stored chain must be there as soon as the URL is printed. The
  // next check then wants one block more, so production goes on from it.
  EXPECT_GE(start_health_height(*url), first_run_height);
  EXPECT_GE(wait_height(*url, first_run_height + 1, 40), first_run_height + 1);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(again.stop(SIGINT), 130);  // Ctrl+C: the same clean stop, then 130
}

// The options replace the file's values; the bootstrap list and TLS only
// when given.
TEST(NodeStart, OptionsOverTheConfigurationFile) {
  test_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "node.yaml";
  std::ofstream(file) << "network:\n"
                         "  p2p_port: 9100\n"
                         "  bootstrap_nodes: [\"ws://10.0.0.1:9000/ws\"]\n"
                         "  tls:\n"
                         "    enabled: true\n";
  StartOptions o;
  o.config = file;
  std::vector<std::string> said;
  const auto report = [&](std::string_view line) { said.emplace_back(line); };
  utils::NodeConfig c = start_config(o, report);
  // The test sets no port, yet the options' own 9000 wins over the file's 9100.
  EXPECT_EQ(c.network.p2p_port, 9000);
  EXPECT_EQ(c.network.network_type, "mainnet");
  EXPECT_TRUE(c.network.tls.enabled) << "the file's TLS stays";
  EXPECT_EQ(c.network.bootstrap_nodes, (std::vector<std::string>{"ws://10.0.0.1:9000/ws"}));
  EXPECT_FALSE(c.validator.enabled);
  EXPECT_EQ(said, (std::vector<std::string>{"  Loaded config from: " + file.string()}));

  // The same options are used again, so the file is still read, but its bootstrap list is now
  // replaced as a whole.
  o.bootstrap = {"ws://127.0.0.1:9500/ws"};
  o.founder = true;
  c = start_config(o, report);
  EXPECT_EQ(c.network.bootstrap_nodes, o.bootstrap);
  EXPECT_TRUE(c.validator.enabled) << "a founder produces";

  // Cleared because the second call reported its loading too. With the file absent, TLS can only
  // come from the option, and the missing file is a warning, not a failure.
  said.clear();
  o.config = dir.path() / "absent.yaml";
  o.tls = true;
  c = start_config(o, report);
  EXPECT_TRUE(c.network.tls.enabled);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "  [WARN] Config file not found: " + (dir.path() / "absent.yaml").string(),
                      "         Using default configuration."}));
}

TEST(NodeStart, MainnetFounderWithoutSeedFailsWithStatusOne) {
  test_support::TempDir dir;
  write_local_config(dir.path());
  std::vector<std::string> args = founder_args();
  args[3] = "mainnet";
  // Takes the place of any variable of that name in the caller's environment, so the result does
  // not depend on the machine.
  TessaronProcess p(dir.path(), args, {"TESSARON_FOUNDER_SEED="});
  ASSERT_TRUE(p.started());
  // Searched on standard output; standard error goes to node.log and would not be seen here.
  EXPECT_TRUE(p.wait_for_line("[ERROR] ", 60));
  // No signal is sent: the process must end by itself, and a time-out would give -1.
  EXPECT_EQ(p.wait_exit(30), 1);
}

}  // namespace
}  // namespace tessaron::node::testing
