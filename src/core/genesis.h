#pragma once

// The genesis block: made from the founder key, a fixed timestamp and fixed
// allocations, so its hash identifies the network. The header hash leaves the
// signature out, so any node can compute the expected hash from the founder's
// public key alone; only the founding node holds the seed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account.h"
#include "core/block.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "protocol/genesis.h"
#include "utils/bytes.h"
#include "utils/config.h"

namespace tessaron::core {

using crypto::SECURITY_ADDRESS;
using crypto::STAKING_POOL_ADDRESS;
using crypto::TEAM_ADDRESS;
using crypto::TREASURY_ADDRESS;
inline constexpr const crypto::Address& COMMUNITY_ADDRESS = crypto::COMMUNITY_POOL_ADDRESS;

inline constexpr std::string_view GENESIS_EXTRA_DATA =
    "Tessaron Genesis - The First AI-Validated Blockchain";
// Environment variables read here.
inline constexpr std::string_view FOUNDER_SEED_ENV = "TESSARON_FOUNDER_SEED";
inline constexpr std::string_view STRESS_TEST_ENV = "TESSARON_STRESS_TEST";

inline constexpr int GENESIS_TEST_ACCOUNT_COUNT = 10;
inline const utils::BigInt GENESIS_TEST_ACCOUNT_BALANCE = 100000 * protocol::BASE_UNIT;

// Address to account, in insertion order.
using GenesisAllocations = std::vector<std::pair<utils::Bytes, Account>>;

struct FounderKeyResult {
  std::optional<crypto::KeyPair> keypair;
  std::string error;  // never contains the seed
  explicit operator bool() const { return keypair.has_value(); }
};

// The founder key pair from the founder seed: TESSARON_FOUNDER_SEED when set,
// else the file at seed_file (one trailing line break allowed). The seed is
// exactly 32 printable ASCII characters; its bytes are the private key.
FounderKeyResult get_genesis_founder_keypair(
    const utils::Environment& env = utils::process_environment(),
    const std::optional<std::filesystem::path>& seed_file = std::nullopt);

// Whether the genesis of this network type carries the funded test accounts:
// "local", or TESSARON_STRESS_TEST = "1".
bool genesis_has_test_accounts(std::string_view network_type,
                               const utils::Environment& env = utils::process_environment());

// Test account i (0..9). Its key is public by design: such accounts exist
// only where genesis_has_test_accounts is true. Throws std::invalid_argument
// for another index.
crypto::KeyPair genesis_test_keypair(int index);

// Genesis header without a signature and with the given state root.
BlockHeader genesis_header(utils::ByteView founder_pubkey, const utils::Bytes& state_root,
                           Timestamp timestamp = protocol::GENESIS_TIMESTAMP);

// The genesis block with a zero state root, signed by the founder.
Block create_genesis_block(const crypto::KeyPair& founder,
                           Timestamp timestamp = protocol::GENESIS_TIMESTAMP);

GenesisAllocations get_genesis_allocations(
    utils::ByteView founder_address, std::string_view network_type = "main",
    const utils::Environment& env = utils::process_environment());

// Root of a fresh world state holding the allocations.
utils::Bytes genesis_state_root(const GenesisAllocations& allocations);

struct CanonicalGenesis {
  Block block;
  GenesisAllocations allocations;
  crypto::Address founder_address;
};

// The genesis with its state root, signed again over the final header. The
// chain object passes its configured network type.
CanonicalGenesis get_canonical_genesis(
    const crypto::KeyPair& founder, std::string_view network_type = "main",
    const utils::Environment& env = utils::process_environment());

// The hash of the canonical genesis of a founder and network type, from the
// public key alone. Throws std::invalid_argument unless the key is 32 bytes.
utils::Bytes compute_genesis_hash(utils::ByteView founder_pubkey,
                                  std::string_view network_type = "main",
                                  const utils::Environment& env = utils::process_environment());

bool verify_genesis_allocations(const GenesisAllocations& allocations,
                                std::string_view network_type = "main",
                                const utils::Environment& env = utils::process_environment());

// Whether the block's hash equals the expected hash; an absent expected hash
// lets every genesis pass (only a "local" network may run without one, see
// resolve_expected_genesis_hash).
bool verify_genesis_hash(const Block& block, const std::optional<utils::Bytes>& expected);

struct ExpectedGenesisHash {
  bool ok = false;
  std::optional<utils::Bytes> hash;  // absent: every genesis passes
  std::string error;
};

// The expected genesis hash a node starts with: network.genesis_hash when
// set, else computed from network.founder_pubkey (or from the founder key of
// the founding node); without either only a "local" network may start, and
// then with no expected hash. A founder key that differs from the configured
// founder_pubkey is an error too.
ExpectedGenesisHash resolve_expected_genesis_hash(
    const utils::NetworkConfig& network, const crypto::KeyPair* founder = nullptr,
    const utils::Environment& env = utils::process_environment());

}  // namespace tessaron::core
