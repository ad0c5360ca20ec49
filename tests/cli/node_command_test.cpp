// `node start` in this process up to a start error: the settings block as
// the options and the file make it, then "[ERROR] ", status 1, no shutdown
// lines, and the database lock released.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "storage/db_lock.h"
#include "support/temp_dir.h"

namespace tessaron::cli::testing {
namespace {

std::string kv_line(const std::string& key, const std::string& value) {
  std::string k = key;
  if (k.size() < 26) k += std::string(26 - k.size(), ' ');
  return "  " + k + " " + value + "\n";
}

TEST(NodeStartCommand, SettingsThenAPortInUseEndsWithOne) {
  test_support::TempDir dir;
  // A listener on the P2P port the node is told to take.
  HttpStub busy(HttpStub::reply(200, "{}"));
  const std::string port = std::to_string(busy.port());
  const std::string base =
      "network:\n  p2p_host: \"127.0.0.1\"\n  ntp_servers: []\n"
      "  bootstrap_nodes: [\"ws://127.0.0.1:1/ws\"]\n";
  std::ofstream(dir.path() / "plain.yaml") << base;
  std::ofstream(dir.path() / "tls.yaml") << base << "  tls:\n    enabled: true\n";
  struct Case {
    const char* config;
    std::vector<std::string> extra;
    const char* tls;
  };
  int run = 0;
  for (const Case& c : std::vector<Case>{
           {"plain.yaml", {}, "Disabled"},
           {"plain.yaml", {"--tls"}, "Enabled"},
           {"tls.yaml", {}, "Enabled"},               // the file's TLS stays without --tls
           {"tls.yaml", {"--bootstrap"}, "Enabled"},  // no URL: nothing given
       }) {
    SCOPED_TRACE(std::string(c.config) + (c.extra.empty() ? "" : " " + c.extra[0]));
    const std::filesystem::path data = dir.path() / ("data" + std::to_string(run++));
    const std::string rpc_port = std::to_string(closed_port());
    std::vector<std::string> args = {
        "node",      "start",      "--network-type", "local",    "--founder",
        "--port",    port,         "--rpc-port",     rpc_port,   "--rpc-host",
        "127.0.0.1", "--data-dir", data.string(),    "--config", (dir.path() / c.config).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Ran r = run_tool(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string settings =
        kv_line("P2P Port:", port) + kv_line("RPC Port:", rpc_port) +
        kv_line("RPC Host:", "127.0.0.1") + kv_line("Data Dir:", data.string()) +
        kv_line("Validator:", "Yes") + kv_line("Founder Mode:", "Yes") + kv_line("TLS:", c.tls) +
        kv_line("Network:", "local") + std::string(60, '-') + "\n";
    EXPECT_NE(r.out.find(settings), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Bootstrap Nodes:"), std::string::npos) << "only given URLs are shown";
    const std::size_t error = r.out.find("\n[ERROR] Cannot listen for peers on 127.0.0.1:" + port +
                                         ": Address already in use\n");
    ASSERT_NE(error, std::string::npos) << r.out;
    EXPECT_GT(error, r.out.find(settings));
    EXPECT_EQ(r.out.find("Node is running"), std::string::npos);
    EXPECT_EQ(r.out.find("Shutting down"), std::string::npos);
    EXPECT_EQ(r.out.find("Node stopped."), std::string::npos);
    // The lock went with the failed node: another may take the folder.
    EXPECT_FALSE(storage::DatabaseLock::held(data / "tessaron.db"));
  }
}

}  // namespace
}  // namespace tessaron::cli::testing
