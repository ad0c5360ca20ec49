#pragma once

// The node's configuration: defaults, an optional YAML file, then field by
// field changes from the front-end that starts the node.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::utils {

// Environment variables come in through this interface so that no rule
// depends on the process environment in tests.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real process environment.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};
Environment& process_environment();

// A fixed set of variables; for tests and embedding.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A configuration that cannot be used: unreadable file, malformed YAML, a
// section that is not a map, or a value of the wrong kind. The message names
// the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TLSConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::filesystem::path> key_path;
  std::optional<std::filesystem::path> ca_path;
  bool verify_peers = true;
  bool generate_self_signed = true;
};

// The protocol's values a configuration starts from. utils sits below the
// protocol module, so whoever makes a configuration hands them in:
// protocol::config_defaults() (protocol/config.h).
struct ConfigDefaults {
  std::int64_t chain_id;
  int p2p_port;
  int rpc_port;
  int max_peers;
};

// Seed hosts by network type: what a node dials when it is given no
// bootstrap list. Entries are host names (dialled as "ws://" + host +
// ":9000/ws") or whole peer URLs. A deployment setting: none is built in.
// Other network types ("local") use the loopback seed instead.
struct SeedNodes {
  std::vector<std::string> mainnet;
  std::vector<std::string> testnet;
};

struct NetworkConfig {
  explicit NetworkConfig(const ConfigDefaults& d)
      : p2p_port(d.p2p_port), rpc_port(d.rpc_port), max_peers(d.max_peers) {}

  int p2p_port;
  int rpc_port;
  std::string p2p_host = "0.0.0.0";
  std::string rpc_host = "0.0.0.0";
  int max_peers;
  std::vector<std::string> bootstrap_nodes;
  SeedNodes seed_nodes;
  // SNTP servers; absent: the built-in list; empty: the local clock alone.
  std::optional<std::vector<std::string>> ntp_servers;
  std::string network_type = "local";  // "mainnet", "testnet" or "local"
  TLSConfig tls;
  // Genesis settings of the network (YAML hex text, "0x" allowed). The
  // founder's public key (32 bytes) lets every node recognise the founder and
  // compute the expected genesis hash; an explicit hash (64 bytes) wins.
  std::optional<Bytes> founder_pubkey;
  std::optional<Bytes> genesis_hash;
  // The five Ed25519 public keys (32 bytes each, hex in YAML) whose holders
  // sign emergency actions 3 of 5. A network setting, never built in; the
  // multi-signature manager refuses any other count or a repeated key.
  std::vector<Bytes> emergency_keys;
};

struct ValidatorConfig {
  bool enabled = false;
  // The key file that signs this validator's blocks and attestations; its
  // password comes from TESSARON_VALIDATOR_PASSWORD or the file at
  // password_path, never from the configuration itself.
  std::optional<std::filesystem::path> private_key_path;
  std::optional<std::filesystem::path> password_path;
  bool nvn_enabled = false;
  // File holding the founder seed of the founding node. Only the path lives
  // in the configuration; the seed itself never does.
  std::optional<std::filesystem::path> founder_seed_path;
};

struct StorageConfig {
  std::filesystem::path data_dir = "./data";
  std::string db_name = "tessaron.db";

  // data_dir joined with the name; an absolute name stands alone.
  std::filesystem::path db_path() const { return data_dir / db_name; }
  std::filesystem::path keystore_dir() const { return data_dir / "keystore"; }
  std::filesystem::path ai_models_dir() const { return data_dir / "ai_models"; }
};

struct AIConfig {
  bool enabled = true;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> model_dir;
  bool auto_train = true;
  std::optional<double> accept_threshold;
  std::optional<double> quarantine_threshold;
  double kill_switch_threshold = 0.05;
};

struct NodeConfig {
  explicit NodeConfig(const ConfigDefaults& d) : chain_id(d.chain_id), network(d) {}

  std::int64_t chain_id;
  NetworkConfig network;
  ValidatorConfig validator;
  StorageConfig storage;
  AIConfig ai;
  std::string log_level = "INFO";

  // A document read from YAML (or JSON). Unknown keys are ignored at every
  // level; a present section replaces the default section whole. Throws
  // ConfigError for a section that is not a map or a value of the wrong kind.
  static NodeConfig from_dict(const json::Value& doc, const ConfigDefaults& defaults);
  // The defaults when the file does not exist; ConfigError when it cannot be
  // read, is not valid YAML, or from_dict refuses it. An empty file is an
  // empty map.
  static NodeConfig load(const std::filesystem::path& path, const ConfigDefaults& defaults);
  // Creates data_dir, keystore_dir and ai_models_dir with missing parents.
  // Throws std::filesystem::filesystem_error when one cannot be made.
  void ensure_dirs() const;
};

// Reads YAML text into plain maps, lists and scalars (YAML 1.2 core schema:
// plain scalars become null, booleans, integers or doubles; quoted ones stay
// text). Tags other than the standard scalar, map and list tags are refused.
// Throws ConfigError.
json::Value parse_yaml(std::string_view text);

// The command-line tool's reading of its --config file: reports a missing or
// unusable file through `warn` (one line per call) and falls back to the
// defaults.
NodeConfig load_config_or_defaults(const std::filesystem::path& path,
                                   const ConfigDefaults& defaults,
                                   const std::function<void(std::string_view)>& warn);

}  // namespace tessaron::utils
