/*
 * Checks the path from YAML text to a NodeConfig: parse_yaml turns text into a JSON value,
 * from_dict lays that value over the given defaults, and load and load_config_or_defaults add file
 * handling around it. Most tests feed in a small document and compare fields or the exact
 * ConfigError text, so a reworded message has to be changed here too. The two expect helpers hold
 * the expected defaults in one place, and tests of partial documents reuse them to show that
 * nothing else moved. Tests that need real files take them from a fixture with a temporary folder
 * of its own.
 */
#include "utils/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "protocol/config.h"
#include "support/temp_dir.h"

namespace tessaron::utils {
namespace {

namespace fs = std::filesystem;

// The config code takes its defaults as an argument; this is the one set that the calls below pass
// in, and the expect helpers state its values as literals, so a changed default shows up as a
// failure.
const ConfigDefaults kDefaults = protocol::config_defaults();

// GoogleTest builds a new fixture object for each test, so each test starts with an empty folder
// and files cannot leak from one test to the next.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary that is closed at the end of its statement, so the content is on
  // disk before the path is returned. A second call with the same name truncates the earlier file.
  // Binary mode keeps the bytes as given, which matters for the size checks.
  fs::path write(const std::string& content, const std::string& name = "node.yaml") {
    const fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  test_support::TempDir tmp_;
  // Refers to the path inside tmp_, so it has to stay declared after tmp_: members are initialised
  // in order of declaration.
  const fs::path& dir_ = tmp_.path();
};

// Compares field by field, so a field added to NetworkConfig is covered only once it has a line
// here. It is separate from expect_defaults so that a test can check a network section on its own.
void expect_default_network(const NetworkConfig& n) {
  EXPECT_EQ(n.p2p_port, 9000);
  EXPECT_EQ(n.rpc_port, 8545);
  EXPECT_EQ(n.p2p_host, "0.0.0.0");
  EXPECT_EQ(n.rpc_host, "0.0.0.0");
  EXPECT_EQ(n.max_peers, 125);
  EXPECT_TRUE(n.bootstrap_nodes.empty());
  // Seed hosts are a deployment's to name: none built in.
  EXPECT_TRUE(n.seed_nodes.mainnet.empty());
  EXPECT_TRUE(n.seed_nodes.testnet.empty());
  EXPECT_EQ(n.network_type, "local");
  EXPECT_FALSE(n.tls.enabled);
  // For the optional fields EXPECT_FALSE tests that no value is present, which is not the same as
  // an empty path.
  EXPECT_FALSE(n.tls.cert_path);
  EXPECT_FALSE(n.tls.key_path);
  EXPECT_FALSE(n.tls.ca_path);
  EXPECT_TRUE(n.tls.verify_peers);
  EXPECT_TRUE(n.tls.generate_self_signed);
  EXPECT_FALSE(n.founder_pubkey);
  EXPECT_FALSE(n.genesis_hash);
}

// Expects the state of a config that no document has changed. Tests of missing files, empty files
// and rejected files all end here, so one edit to a default is made in this function and in
// expect_default_network, not in each test.
void expect_defaults(const NodeConfig& c) {
  EXPECT_EQ(c.chain_id, 420420);
  EXPECT_EQ(c.log_level, "INFO");
  expect_default_network(c.network);
  EXPECT_FALSE(c.validator.enabled);
  EXPECT_FALSE(c.validator.private_key_path);
  EXPECT_FALSE(c.validator.nvn_enabled);
  EXPECT_FALSE(c.validator.founder_seed_path);
  EXPECT_EQ(c.storage.data_dir, fs::path("./data"));
  EXPECT_EQ(c.storage.db_name, "tessaron.db");
  EXPECT_TRUE(c.ai.enabled);
  EXPECT_FALSE(c.ai.model_path);
  EXPECT_FALSE(c.ai.model_dir);
  EXPECT_TRUE(c.ai.auto_train);
  // These two thresholds are unset by default, which differs from 0; the kill switch threshold has
  // a number from the start.
  EXPECT_FALSE(c.ai.accept_threshold);
  EXPECT_FALSE(c.ai.quarantine_threshold);
  EXPECT_EQ(c.ai.kill_switch_threshold, 0.05);
}

TEST(ConfigTest, Defaults) { expect_defaults(NodeConfig(kDefaults)); }

// The derived paths are worked out from data_dir at the time of the call, so setting data_dir is
// enough to move all three.
TEST(ConfigTest, DerivedPaths) {
  StorageConfig s;
  s.data_dir = "/var/lib/node";
  EXPECT_EQ(s.db_path(), fs::path("/var/lib/node/tessaron.db"));
  EXPECT_EQ(s.keystore_dir(), fs::path("/var/lib/node/keystore"));
  EXPECT_EQ(s.ai_models_dir(), fs::path("/var/lib/node/ai_models"));
  // An absolute db_name replaces the data folder instead of being appended to it, as joining with
  // an absolute path does in std::filesystem: /var/lib/node and /tmp/x.db give /tmp/x.db.
  s.db_name = "/tmp/x.db";
  EXPECT_EQ(s.db_path(), fs::path("/tmp/x.db"));
}

// Each value in the document differs from its default, so a key that was silently dropped would
// fail its check. The keys local under seed_nodes and unknown_top have no field to go to; they
// show that unknown keys are passed over without an error.
TEST(ConfigTest, EveryKeyIsRead) {
  // The raw string is interrupted once to splice in a generated value of 128 hex digits.
  // Indentation inside it is YAML structure, so the lines must not be re-indented with the code.
  const NodeConfig c = NodeConfig::from_dict(parse_yaml(R"(
chain_id: 7
log_level: DEBUG
network:
  p2p_port: 9100
  rpc_port: 0
  p2p_host: 127.0.0.1
  rpc_host: "::1"
  max_peers: 3
  bootstrap_nodes: [ws://a:9000, "ws://b:9000"]
  seed_nodes:
    mainnet: [seed1.example, seed2.example, "wss://seed3.example:9443/ws"]
    testnet: [t1.example, 192.0.2.7]
    local: [ignored.example]
  network_type: mainnet
  founder_pubkey: "0x2222222222222222222222222222222222222222222222222222222222222222"
  genesis_hash: ")" + std::string(128, 'A') + R"("
  tls:
    enabled: true
    cert_path: /etc/c.pem
    key_path: /etc/k.pem
    ca_path: /etc/ca.pem
    verify_peers: false
    generate_self_signed: false
validator:
  enabled: true
  private_key_path: /keys/v.json
  nvn_enabled: true
  founder_seed_path: /secrets/seed
storage:
  data_dir: /srv/tess
  db_name: chain.db
ai:
  enabled: false
  model_path: m.bin
  model_dir: models
  auto_train: false
  accept_threshold: 0.8
  quarantine_threshold: 1
  kill_switch_threshold: 0.1
unknown_top: 1
)"),
                                             kDefaults);
  EXPECT_EQ(c.chain_id, 7);
  EXPECT_EQ(c.log_level, "DEBUG");
  EXPECT_EQ(c.network.p2p_port, 9100);
  // Port 0 is a legal value and must not be taken for a missing one, which would give 8545.
  EXPECT_EQ(c.network.rpc_port, 0);
  EXPECT_EQ(c.network.p2p_host, "127.0.0.1");
  EXPECT_EQ(c.network.rpc_host, "::1");
  EXPECT_EQ(c.network.max_peers, 3);
  EXPECT_EQ(c.network.bootstrap_nodes, (std::vector<std::string>{"ws://a:9000", "ws://b:9000"}));
  EXPECT_EQ(
      c.network.seed_nodes.mainnet,
      (std::vector<std::string>{"seed1.example", "seed2.example", "wss://seed3.example:9443/ws"}));
  EXPECT_EQ(c.network.seed_nodes.testnet, (std::vector<std::string>{"t1.example", "192.0.2.7"}));
  EXPECT_EQ(c.network.network_type, "mainnet");
  // The 0x prefix is optional and digits may be of either case: 64 digits after 0x give 32 bytes
  // of 0x22 here, and 128 digits A without a prefix give 64 bytes of 0xaa on the next line.
  EXPECT_EQ(c.network.founder_pubkey, Bytes(32, 0x22));
  EXPECT_EQ(c.network.genesis_hash, Bytes(64, 0xaa));
  EXPECT_TRUE(c.network.tls.enabled);
  EXPECT_EQ(c.network.tls.cert_path, fs::path("/etc/c.pem"));
  EXPECT_EQ(c.network.tls.key_path, fs::path("/etc/k.pem"));
  EXPECT_EQ(c.network.tls.ca_path, fs::path("/etc/ca.pem"));
  EXPECT_FALSE(c.network.tls.verify_peers);
  EXPECT_FALSE(c.network.tls.generate_self_signed);
  EXPECT_TRUE(c.validator.enabled);
  EXPECT_EQ(c.validator.private_key_path, fs::path("/keys/v.json"));
  EXPECT_TRUE(c.validator.nvn_enabled);
  EXPECT_EQ(c.validator.founder_seed_path, fs::path("/secrets/seed"));
  EXPECT_EQ(c.storage.data_dir, fs::path("/srv/tess"));
  EXPECT_EQ(c.storage.db_name, "chain.db");
  EXPECT_FALSE(c.ai.enabled);
  EXPECT_EQ(c.ai.model_path, fs::path("m.bin"));
  EXPECT_EQ(c.ai.model_dir, fs::path("models"));
  EXPECT_FALSE(c.ai.auto_train);
  EXPECT_EQ(c.ai.accept_threshold, 0.8);
  // The document says 1 without a fraction; an integer is accepted where a double is read.
  EXPECT_EQ(c.ai.quarantine_threshold, 1.0);
  EXPECT_EQ(c.ai.kill_switch_threshold, 0.1);
}

// The list is optional so that three states stay apart: no value, an empty list and a filled list.
// Code that reads it has to test for a value before it tests for emptiness.
TEST(ConfigTest, TimeServersAbsentEmptyOrListed) {
  // Absent: the built-in servers; an empty list: the local clock alone.
  EXPECT_FALSE(NodeConfig(kDefaults).network.ntp_servers);
  const NodeConfig none =
      NodeConfig::from_dict(parse_yaml("network:\n  ntp_servers: []\n"), kDefaults);
  // ASSERT ends the test if there is no value, since the next line dereferences the optional.
  ASSERT_TRUE(none.network.ntp_servers);
  EXPECT_TRUE(none.network.ntp_servers->empty());
  const NodeConfig two = NodeConfig::from_dict(
      parse_yaml("network:\n  ntp_servers: [a.example, b.example]\n"), kDefaults);
  EXPECT_EQ(two.network.ntp_servers, (std::vector<std::string>{"a.example", "b.example"}));
  const NodeConfig key =
      NodeConfig::from_dict(parse_yaml("validator:\n  password_path: /run/secret/pw\n"), kDefaults);
  EXPECT_EQ(key.validator.password_path, fs::path("/run/secret/pw"));
  // A single name written as plain text is refused, not treated as a list of one.
  EXPECT_THROW(
      NodeConfig::from_dict(parse_yaml("network:\n  ntp_servers: pool.example\n"), kDefaults),
      ConfigError);
}

// A section given with one key keeps the defaults for its other keys, and sections that are not
// given keep all of theirs.
TEST(ConfigTest, PresentSectionReplacesWholeSection) {
  const NodeConfig c = NodeConfig::from_dict(parse_yaml("network:\n  p2p_port: 9100\n"), kDefaults);
  EXPECT_EQ(c.network.p2p_port, 9100);
  // Setting the one changed port back to 9000 lets the default check cover all the other network
  // fields at once.
  NetworkConfig rest = c.network;
  rest.p2p_port = 9000;
  expect_default_network(rest);
  // With the network section put back to its defaults, the full check shows that the other
  // sections were not touched.
  NodeConfig others = c;
  others.network = NetworkConfig(kDefaults);
  expect_defaults(others);

  // A tls part present replaces only the TLS defaults of the new section.
  const NodeConfig t =
      NodeConfig::from_dict(parse_yaml("network:\n  tls:\n    enabled: true\n"), kDefaults);
  EXPECT_TRUE(t.network.tls.enabled);
  EXPECT_TRUE(t.network.tls.verify_peers);
  EXPECT_EQ(t.network.p2p_port, 9000);

  // from_dict starts from the defaults, never from an earlier value.
  const NodeConfig ai = NodeConfig::from_dict(parse_yaml("ai:\n  auto_train: false\n"), kDefaults);
  EXPECT_FALSE(ai.ai.auto_train);
  EXPECT_TRUE(ai.ai.enabled);
  EXPECT_FALSE(ai.ai.accept_threshold);
}

// A null for an optional value counts as not given. At the top level a list yields the plain
// defaults, while a bare scalar is an error. A null in place of a whole section is refused, as the
// table of the next test shows.
TEST(ConfigTest, NullsOfOptionalValuesAndNonMapDocuments) {
  const NodeConfig c = NodeConfig::from_dict(
      parse_yaml("ai:\n  accept_threshold: ~\n  model_path: null\n"), kDefaults);
  EXPECT_FALSE(c.ai.accept_threshold);
  EXPECT_FALSE(c.ai.model_path);
  expect_defaults(NodeConfig::from_dict(parse_yaml("- a\n- b\n"), kDefaults));
  EXPECT_THROW(NodeConfig::from_dict(parse_yaml("just text"), kDefaults), ConfigError);
}

// A message holds the dotted path of the key, what was expected and what was found. Numbers are
// shown by value, but text only as the word text, so a mistyped key or secret does not end up in
// the message.
TEST(ConfigTest, WrongKindsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // The port rows sit just outside both ends of the range, at -1 and 65536. For a list with a
  // wrong element the message describes that element, so [1] gives 1 and not a list. The row with
  // host_list shows that an unknown key is skipped and the check goes on to network_type. The word
  // on is text, not true, so it cannot stand for a tls section.
  const Case cases[] = {
      {"network:\n  p2p_port: \"9100\"\n",
       "Invalid configuration value for \"network.p2p_port\": expected an integer from 0 to "
       "65535, got text"},
      {"network:\n  rpc_port: -1\n",
       "Invalid configuration value for \"network.rpc_port\": expected an integer from 0 to "
       "65535, got -1"},
      {"network:\n  p2p_port: 65536\n",
       "Invalid configuration value for \"network.p2p_port\": expected an integer from 0 to "
       "65535, got 65536"},
      {"network:\n  p2p_port: 9000.5\n",
       "Invalid configuration value for \"network.p2p_port\": expected an integer from 0 to "
       "65535, got a number with a fraction"},
      {"network:\n  max_peers: -3\n",
       "Invalid configuration value for \"network.max_peers\": expected a non-negative integer, "
       "got -3"},
      {"network:\n  bootstrap_nodes: ws://a\n",
       "Invalid configuration value for \"network.bootstrap_nodes\": expected a list of text, got "
       "text"},
      {"network:\n  bootstrap_nodes: [1]\n",
       "Invalid configuration value for \"network.bootstrap_nodes\": expected a list of text, got "
       "1"},
      {"network:\n  seed_nodes: [a.example]\n",
       "Configuration section \"network.seed_nodes\" must be a map, got a list"},
      {"network:\n  seed_nodes:\n    mainnet: seed.example\n",
       "Invalid configuration value for \"network.seed_nodes.mainnet\": expected a list of host "
       "names or peer URLs (text without blanks), got text"},
      {"network:\n  seed_nodes:\n    testnet: [9000]\n",
       "Invalid configuration value for \"network.seed_nodes.testnet\": expected a list of host "
       "names or peer URLs (text without blanks), got 9000"},
      {"network:\n  seed_nodes:\n    testnet: [ok.example, \"bad host\"]\n",
       "Invalid configuration value for \"network.seed_nodes.testnet\": expected a list of host "
       "names or peer URLs (text without blanks), got text"},
      {"network:\n  seed_nodes:\n    mainnet: [\"\"]\n",
       "Invalid configuration value for \"network.seed_nodes.mainnet\": expected a list of host "
       "names or peer URLs (text without blanks), got text"},
      {"network:\n  tls:\n    enabled: \"yes\"\n",
       "Invalid configuration value for \"network.tls.enabled\": expected true or false, got "
       "text"},
      {"network:\n  founder_pubkey: \"abcd\"\n",
       "Invalid configuration value for \"network.founder_pubkey\": expected 32 bytes as hex text "
       "in quotes (64 hex digits), got text"},
      {"network:\n  emergency_keys: \"ab\"\n",
       "Invalid configuration value for \"network.emergency_keys\": expected a list of 32-byte "
       "keys as hex text in quotes (64 hex digits each), got text"},
      {"network:\n  emergency_keys: [\"0x1234\"]\n",
       "Invalid configuration value for \"network.emergency_keys\": expected a list of 32-byte "
       "keys as hex text in quotes (64 hex digits each), got text"},
      {"network:\n  host_list: 1\n  network_type: 5\n",
       "Invalid configuration value for \"network.network_type\": expected text, got 5"},
      {"chain_id: abc\n",
       "Invalid configuration value for \"chain_id\": expected a positive integer, got text"},
      {"chain_id: 0\n",
       "Invalid configuration value for \"chain_id\": expected a positive integer, got 0"},
      {"chain_id: -420420\n",
       "Invalid configuration value for \"chain_id\": expected a positive integer, got -420420"},
      {"log_level: 10\n", "Invalid configuration value for \"log_level\": expected text, got 10"},
      {"validator:\n  enabled: 1\n",
       "Invalid configuration value for \"validator.enabled\": expected true or false, got 1"},
      {"storage:\n  data_dir: [a]\n",
       "Invalid configuration value for \"storage.data_dir\": expected a path as text, got a "
       "list"},
      {"ai:\n  kill_switch_threshold: high\n",
       "Invalid configuration value for \"ai.kill_switch_threshold\": expected a number, got "
       "text"},
      {"network:\n", "Configuration section \"network\" must be a map, got nothing (null)"},
      {"ai: [1, 2]\n", "Configuration section \"ai\" must be a map, got a list"},
      {"network:\n  tls: on\n", "Configuration section \"network.tls\" must be a map, got text"},
  };
  for (const Case& c : cases) {
    // Adds the document to any failure message, as the rows share the same check.
    SCOPED_TRACE(c.yaml);
    try {
      NodeConfig::from_dict(parse_yaml(c.yaml), kDefaults);
      // Records a failure without leaving the loop, so the remaining rows still run. An exception
      // other than ConfigError is not caught here and fails the test at once.
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Numbers beyond the double range where a double is read: a ConfigError
// naming the key, never an exception of the numeric conversion.
TEST(ConfigTest, NumbersBeyondTheDoubleRange) {
  // A 1 followed by 309 zeros is 10^309, while the largest double is about 1.8 * 10^308. The
  // 401-digit number below is also short enough for parse_yaml, so the refusal comes from reading
  // the key and not from the YAML text.
  const std::string huge = "1" + std::string(309, '0');
  for (const char* key : {"kill_switch_threshold", "accept_threshold", "quarantine_threshold"}) {
    for (const std::string& n : {huge, "-" + huge, "1" + std::string(400, '0')}) {
      // Twelve characters are enough to tell the three numbers' signs in the trace without
      // printing hundreds of digits.
      SCOPED_TRACE(std::string(key) + " = " + n.substr(0, 12));
      try {
        NodeConfig::from_dict(parse_yaml("ai:\n  " + std::string(key) + ": " + n + "\n"),
                              kDefaults);
        ADD_FAILURE() << "no error";
      } catch (const ConfigError& e) {
        // The message describes the integer instead of repeating its digits, so its length does
        // not grow with the input.
        EXPECT_EQ(std::string(e.what()), "Invalid configuration value for \"ai." +
                                             std::string(key) +
                                             "\": expected a number, got a very long integer");
      }
    }
  }
}

// The gate's thresholds are scores and fractions: from 0 to 1, never NaN or
// infinite; a refusal names the key and shows the value.
TEST(ConfigTest, ThresholdsAreRangeChecked) {
  // The shown text is what follows the word got in the message. Both ends of the range are
  // accepted, written as integers or as doubles. 1e400 is a double literal that overflows to
  // infinity, so it is reported as inf, unlike the long integers of the test above.
  const struct {
    const char* value;
    const char* shown;  // nullptr: accepted
  } cases[] = {
      {".nan", "nan"},  {"-0.1", "-0.1"}, {"1.5", "1.5"},    {".inf", "inf"}, {"-.inf", "-inf"},
      {"1e400", "inf"}, {"2", "2"},       {"-1", "-1"},      {"0", nullptr},  {"1", nullptr},
      {"0.0", nullptr}, {"1.0", nullptr}, {"0.85", nullptr},
  };
  for (const char* key : {"kill_switch_threshold", "accept_threshold", "quarantine_threshold"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + ": " + c.value);
      const std::string yaml = "ai:\n  " + std::string(key) + ": " + c.value + "\n";
      try {
        NodeConfig::from_dict(parse_yaml(yaml), kDefaults);
        // Reached only when from_dict did not throw, so a row with an expected text fails here.
        EXPECT_EQ(c.shown, nullptr) << "accepted";
      } catch (const ConfigError& e) {
        // ASSERT leaves the test before the message below is built: appending a null pointer to a
        // string is undefined behaviour.
        ASSERT_NE(c.shown, nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()), "Invalid configuration value for \"ai." +
                                             std::string(key) +
                                             "\": expected a number from 0 to 1, got " + c.shown);
      }
    }
  }
  // The table only checks that the good values are accepted; this checks that an accepted integer
  // 1 is also stored, as the double 1.0.
  const NodeConfig c =
      NodeConfig::from_dict(parse_yaml("ai:\n  kill_switch_threshold: 1\n"), kDefaults);
  EXPECT_EQ(c.ai.kill_switch_threshold, 1.0);
}

// A YAML text is capped like a configuration file, before it is read.
TEST(ConfigTest, YamlTextIsCapped) {
  // 2 << 20 is 2097152 characters, twice the cap of 1048576 bytes. The accepted text further down
  // has 1000000 characters plus six of syntax, which stays just below the cap.
  const std::string big = "a: \"" + std::string(2 << 20, 'x') + "\"\n";
  try {
    parse_yaml(big);
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "YAML document is larger than 1 MiB");
  }
  EXPECT_NO_THROW(parse_yaml("a: \"" + std::string(1000000, 'x') + "\"\n"));
}

// An unquoted scalar gets its type from its spelling alone. The word yes stays text, and so does
// 1.2.3, which is no number; quotes keep 12 and true as text.
TEST(ConfigTest, YamlScalarsFollowTheCoreSchema) {
  struct Case {
    const char* text;
    json::Kind kind;
  };
  // Explicit tags override the spelling: !!str turns 12 into text and !!float turns 2 into a
  // double. A key with nothing after the colon has a null value, the same as ~.
  const Case cases[] = {
      {"v: 12", json::Kind::Int},
      {"v: -12", json::Kind::Int},
      {"v: 0x1F", json::Kind::Int},
      {"v: 0o17", json::Kind::Int},
      {"v: 1.5", json::Kind::Double},
      {"v: 1e3", json::Kind::Double},
      {"v: .5", json::Kind::Double},
      {"v: -.inf", json::Kind::Double},
      {"v: .nan", json::Kind::Double},
      {"v: true", json::Kind::Bool},
      {"v: FALSE", json::Kind::Bool},
      {"v: ~", json::Kind::Null},
      {"v:", json::Kind::Null},
      {"v: yes", json::Kind::String},
      {"v: '12'", json::Kind::String},
      {"v: \"true\"", json::Kind::String},
      {"v: 1.2.3", json::Kind::String},
      {"v: !!str 12", json::Kind::String},
      {"v: !!float 2", json::Kind::Double},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value v = parse_yaml(c.text);
    // The next line needs an object; a fatal check here gives a clear failure instead of an
    // exception.
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.as_object().at("v").kind(), c.kind);
  }
  // The prefixes set the base: 0x1F is 1 * 16 + 15 = 31, and 0o17 is 1 * 8 + 7 = 15.
  EXPECT_EQ(parse_yaml("v: 0x1F").as_object().at("v").as_int64(), 31);
  EXPECT_EQ(parse_yaml("v: 0o17").as_object().at("v").as_int64(), 15);
  EXPECT_EQ(parse_yaml("v: -.inf").as_object().at("v").as_double(), -INFINITY);
  // Thirty digits do not fit in 64 bits; the integer must come back exact and not rounded through
  // a double.
  EXPECT_EQ(parse_yaml("v: 123456789012345678901234567890").as_object().at("v").as_bigint(),
            BigInt("123456789012345678901234567890"));
  // A document with no content parses to null, not to an empty object, and callers of parse_yaml
  // have to allow for that.
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
}

// Refused input must surface as ConfigError, including unknown tags, a standard tag that does not
// fit its text, and a list used as a map key.
TEST(ConfigTest, HostileYamlIsRefused) {
  EXPECT_THROW(parse_yaml("v: !!python/object:os.system ls"), ConfigError);
  EXPECT_THROW(parse_yaml("v: !custom 1"), ConfigError);
  EXPECT_THROW(parse_yaml("v: !!int abc"), ConfigError);
  EXPECT_THROW(parse_yaml("? [a]\n: 1\n"), ConfigError);
  // An integer of 1001 digits is refused while parsing; one of 401 digits still parses, as the
  // test of the double range relies on.
  EXPECT_THROW(parse_yaml("v: " + std::string(1001, '7')), ConfigError);
  // Tagged as a float, a number of 401 digits is not refused but becomes infinity; a range check
  // on the field has to catch it.
  EXPECT_EQ(parse_yaml("v: !!float 1" + std::string(400, '0')).as_object().at("v").as_double(),
            INFINITY);
  // Aliases that would expand exponentially.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line lists the one before it ten times: a holds 10 items, b stands for 100, and j for
  // 10^10. The text itself is under 500 bytes, so the cap on the document size does not stop it.
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    // The line starts with a std::string so that the following + operations append characters
    // instead of adding their codes.
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), ConfigError);
  // A hundred nested lists take only 200 characters, so this needs a limit on depth and not on
  // size.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  EXPECT_THROW(parse_yaml(deep), ConfigError);
}

TEST_F(ConfigFileTest, LoadFile) {
  const NodeConfig c = NodeConfig::load(
      write("network:\n  p2p_port: 9100\nai:\n  accept_threshold: 0.8\n"), kDefaults);
  EXPECT_EQ(c.network.p2p_port, 9100);
  EXPECT_EQ(c.network.network_type, "local");
  EXPECT_EQ(c.ai.accept_threshold, 0.8);
}

// For load a missing file is no error. An empty file and one with only a comment give the same
// defaults, although both exist.
TEST_F(ConfigFileTest, MissingAndEmptyFilesGiveDefaults) {
  expect_defaults(NodeConfig::load(dir_ / "absent.yaml", kDefaults));
  expect_defaults(NodeConfig::load(write(""), kDefaults));
  expect_defaults(NodeConfig::load(write("\n# nothing\n"), kDefaults));
}

TEST_F(ConfigFileTest, BadYamlAndUnreadableFilesRaise) {
  try {
    NodeConfig::load(write("network: [unclosed\n"), kDefaults);
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    // rfind with position 0 tests for a prefix. Only the start of the message is fixed, since the
    // rest describes the particular syntax error.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid YAML: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(NodeConfig::load(write("a: b: c\n"), kDefaults), ConfigError);
  EXPECT_THROW(NodeConfig::load(dir_, kDefaults), ConfigError);  // a directory
  // The file is 1048586 bytes of comment, ten over the cap. A shorter comment would load as
  // defaults, so the size alone causes the refusal.
  EXPECT_THROW(NodeConfig::load(write(std::string((1 << 20) + 10, '#')), kDefaults), ConfigError);
}

// In contrast to load, load_config_or_defaults does not throw for a bad file: it reports two lines
// and returns the defaults. A good file is reported with a single line.
TEST_F(ConfigFileTest, CommandLineWarnings) {
  std::vector<std::string> lines;
  auto report = [&](std::string_view l) { lines.emplace_back(l); };

  const fs::path absent = dir_ / "absent.yaml";
  expect_defaults(load_config_or_defaults(absent, kDefaults, report));
  EXPECT_EQ(lines, (std::vector<std::string>{"  [WARN] Config file not found: " + absent.string(),
                                             "         Using default configuration."}));

  // The callback only appends, so the list is emptied before each step to compare exact lines.
  lines.clear();
  expect_defaults(
      load_config_or_defaults(write("network:\n  p2p_port: high\n"), kDefaults, report));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  [WARN] Failed to parse config file: Invalid configuration value for "
                       "\"network.p2p_port\": expected an integer from 0 to 65535, got text",
                       "         Using default configuration."}));

  lines.clear();
  const fs::path good = write("chain_id: 9\n");
  EXPECT_EQ(load_config_or_defaults(good, kDefaults, report).chain_id, 9);
  EXPECT_EQ(lines, (std::vector<std::string>{"  Loaded config from: " + good.string()}));
}

TEST_F(ConfigFileTest, EnsureDirs) {
  NodeConfig c(kDefaults);
  // Neither a nor b exists yet, so ensure_dirs has to create the missing parents as well.
  c.storage.data_dir = dir_ / "a" / "b";
  c.ensure_dirs();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "keystore"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "ai_models"));
  c.ensure_dirs();  // existing directories are fine

  // The data folder is now a regular file, so no folder can be made below it.
  c.storage.data_dir = write("x", "file");
  EXPECT_THROW(c.ensure_dirs(), fs::filesystem_error);
  NodeConfig d(kDefaults);
  d.storage.data_dir = dir_ / "d";
  // The parent must exist first, because opening an ofstream does not create folders. The file
  // named keystore then blocks the folder of that name.
  fs::create_directories(d.storage.data_dir);
  std::ofstream(d.storage.data_dir / "keystore") << "in the way";
  EXPECT_THROW(d.ensure_dirs(), fs::filesystem_error);
}

// The default list is empty. Keys are accepted with or without 0x and in either case, so 64 digits
// a and 64 digits B become 32 bytes each.
TEST(NetworkConfigTest, EmergencyKeysAreASettingOnly) {
  EXPECT_TRUE(NodeConfig(kDefaults).network.emergency_keys.empty());
  const std::string a(64, 'a');
  const NodeConfig c = NodeConfig::from_dict(parse_yaml("network:\n  emergency_keys: [\"0x" + a +
                                                        "\", \"" + std::string(64, 'B') + "\"]\n"),
                                             kDefaults);
  EXPECT_EQ(c.network.emergency_keys, (std::vector<Bytes>{Bytes(32, 0xaa), Bytes(32, 0xbb)}));
}

TEST(EnvironmentTest, MapAndProcess) {
  MapEnvironment env{{"A", "1"}};
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_FALSE(env.get("B"));
  // A variable set to empty text is present and differs from one that is not set, so get returns
  // an optional.
  env.set("B", "");
  EXPECT_EQ(env.get("B"), "");
  EXPECT_FALSE(process_environment().get("TESSARON_SURELY_UNSET_VARIABLE_FOR_TEST"));
}

}  // namespace
}  // namespace tessaron::utils
