#pragma once

// `tessaron node start`: builds the configuration from the file and the
// options, runs one Node on an event loop in the calling thread until
// SIGTERM or Ctrl+C, and stops it cleanly. What it reports on the way goes
// to the caller, which lays it out.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/config.h"

namespace tessaron::node {

class Node;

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

// Each called at most once, in this order; any may be empty.
struct StartReport {
  // A line of reading the configuration file ("  Loaded config from: ", the
  // "[WARN]" lines).
  std::function<void(std::string_view line)> config_line;
  // The configuration the node is built from, the options written in.
  std::function<void(const utils::NodeConfig& config)> configured;
  // The node is up (its keys, chain and servers readable).
  std::function<void(Node& node)> started;
  // SIGTERM arrived: reported at once, before anything of the shutdown.
  std::function<void()> sigterm;
  std::function<void()> stopping;
  std::function<void()> stopped;
  // The node could not be built or started (then neither stopping nor
  // stopped follow).
  std::function<void(const std::string& error)> failed;
};

// The file's configuration (or the defaults) with the options written in:
// ports, RPC host, data folder, network type and the validator flag always,
// the bootstrap list only when URLs are given, TLS only switched on.
utils::NodeConfig start_config(const StartOptions& options,
                               const std::function<void(std::string_view)>& config_line);

// Exit status: 0 after SIGTERM, 130 after Ctrl+C (after the same clean
// stop), 1 when the node cannot be built or started.
int run_node_start(const StartOptions& options, const StartReport& report);

}  // namespace tessaron::node
