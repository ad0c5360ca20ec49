#pragma once

// `tessaron node start`: builds the configuration from the file and the
// options, runs one Node on an event loop in the calling thread until
// SIGTERM or Ctrl+C, and stops it cleanly.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::node {

struct StartOptions {
  int p2p_port = 9000;
  int rpc_port = 8545;
  std::string rpc_host = "0.0.0.0";
  std::filesystem::path data_dir = "./data";
  bool founder = false;
  bool validator = false;
  std::vector<std::string> bootstrap;
  bool tls = false;
  std::string network_type = "mainnet";
  std::optional<std::filesystem::path> config;
};

// Exit status: 0 after SIGTERM, 130 after Ctrl+C (after the same clean
// stop), 1 when the node cannot be built or started.
int run_node_start(const StartOptions& options, std::ostream& out);

}  // namespace tessaron::node
