// The command-line tool. Its command groups arrive with the subsystems they use.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "node/start_command.h"
#include "utils/logging.h"
#include "utils/version.h"

namespace {

tessaron::utils::LogLevel level_from_env() {
  const char* v = std::getenv("TESSARON_LOG_LEVEL");
  if (v == nullptr) return tessaron::utils::LogLevel::INFO;
  return tessaron::utils::parse_log_level(v).value_or(tessaron::utils::LogLevel::INFO);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tessaron - AI-validated proof-of-stake blockchain node"};
  app.set_version_flag("-v,--version", "tessaron " + std::string(tessaron::utils::version()));

  CLI::App* node = app.add_subcommand("node", "Node management");
  CLI::App* start = node->add_subcommand("start", "Start a Tessaron node");
  tessaron::node::StartOptions opts;
  std::string data_dir = opts.data_dir.string();
  std::string config_path;
  start->add_option("--port,--p2p-port", opts.p2p_port, "P2P port (default: 9000)");
  start->add_option("--rpc-port", opts.rpc_port, "RPC port (default: 8545)");
  start->add_option("--rpc-host", opts.rpc_host, "RPC server bind address (default: 0.0.0.0)");
  start->add_option("--data-dir", data_dir, "Data directory (default: ./data)");
  start->add_flag("--founder", opts.founder, "Start as founder (create genesis block)");
  start->add_flag("--validator", opts.validator, "Enable block production");
  start->add_option("--bootstrap", opts.bootstrap, "Bootstrap node URLs");
  start->add_flag("--tls", opts.tls, "Enable TLS (wss://) for P2P connections");
  start->add_option("--network-type", opts.network_type, "Network type (default: mainnet)")
      ->check(CLI::IsMember({"mainnet", "testnet", "local"}));
  start->add_option("--config", config_path, "Path to YAML configuration file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (start->parsed()) {
    // The first logger call sets the package up with its own handler and
    // level; replace both with the tool's.
    tessaron::utils::get_logger("cli");
    tessaron::utils::package_logger().clear_handlers();
    tessaron::utils::install_stderr_logging(level_from_env());
    tessaron::utils::set_level(level_from_env());
    opts.data_dir = data_dir;
    if (!config_path.empty()) opts.config = config_path;
    return tessaron::node::run_node_start(opts, std::cout);
  }
  if (argc == 1 || node->parsed()) std::cout << (node->parsed() ? node->help() : app.help());
  return 0;
}
