/*
 * Builds the network's first block deterministically and works out the hash a node expects for it.
 * A founder key, read from a 32-character seed, goes to get_canonical_genesis, which derives the
 * state root from the allocations and signs the header. compute_genesis_hash reaches the same hash
 * from the public key alone, because both paths share genesis_header, get_genesis_allocations and
 * genesis_state_root. resolve_expected_genesis_hash picks the expected value, and
 * verify_genesis_hash compares a block with it. Network type and environment decide whether test
 * accounts are funded, so they influence the hash too.
 */
#include "core/genesis.h"

#include <fstream>
#include <stdexcept>

#include "core/state.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"

namespace tessaron::core {

namespace {

// Label of the test accounts' seeds (12 ASCII characters).
constexpr std::string_view kTestAccountLabel = "TessaronTest";
// The index digits follow the label at bytes 12 and 13, so a label of another length would move
// them and change the test keys.
static_assert(kTestAccountLabel.size() == 12);

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kMaxSeedFileBytes = 256;

// Clears a copy of the seed; the volatile writes are not optimised away.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  // Must come after the loop: clear() sets the size to zero, which would leave the loop nothing to
  // overwrite.
  s.clear();
}

// Bytes above 0x7f are refused whether char is signed or not: as negative values they fall below
// 0x20, as positive ones they exceed 0x7e.
bool valid_seed(std::string_view s) {
  if (s.size() != kSeedSize) return false;
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Takes the seed by reference so that the caller's own string is wiped, whether the seed was
// accepted or refused. The error names only the source of the seed, not its content.
FounderKeyResult keypair_from_seed(std::string& seed, const std::string& where) {
  FounderKeyResult r;
  if (!valid_seed(seed)) {
    r.error = where + " must hold exactly 32 printable ASCII characters";
  } else {
    r.keypair = crypto::KeyPair::from_seed(utils::as_view(seed));
  }
  wipe(seed);
  return r;
}

}  // namespace

FounderKeyResult get_genesis_founder_keypair(
    const utils::Environment& env, const std::optional<std::filesystem::path>& seed_file) {
  if (std::optional<std::string> seed = env.get(FOUNDER_SEED_ENV)) {
    // A variable that is set but malformed ends here with an error; the seed file is not tried as
    // a second choice.
    FounderKeyResult r = keypair_from_seed(*seed, std::string(FOUNDER_SEED_ENV));
    return r;
  }
  if (!seed_file) {
    return {std::nullopt, "No founder seed: set " + std::string(FOUNDER_SEED_ENV) +
                              " or validator.founder_seed_path"};
  }
  const std::string where = "Founder seed file " + seed_file->string();
  std::ifstream in(*seed_file, std::ios::binary);
  if (!in) return {std::nullopt, where + " cannot be read"};
  // One byte more than the limit is requested, so an oversized file yields 257 bytes and fails the
  // length check instead of passing as a truncated seed.
  std::string seed(kMaxSeedFileBytes + 1, '\0');
  in.read(seed.data(), static_cast<std::streamsize>(seed.size()));
  seed.resize(static_cast<std::size_t>(in.gcount()));
  // Reading a file shorter than the buffer sets eofbit and failbit, which is the normal case here;
  // only badbit signals a real read error.
  if (in.bad()) {
    wipe(seed);
    return {std::nullopt, where + " cannot be read"};
  }
  // A file written by an editor or echo ends with a line break.
  if (!seed.empty() && seed.back() == '\n') seed.pop_back();
  // The '\n' has to go first for a "\r\n" ending to be recognised: 32 characters plus "\r\n" are
  // 34 bytes, then 33, then 32.
  if (!seed.empty() && seed.back() == '\r') seed.pop_back();
  return keypair_from_seed(seed, where);
}

bool genesis_has_test_accounts(std::string_view network_type, const utils::Environment& env) {
  if (network_type == "local") return true;
  // Only the exact value "1" counts; "true" or an empty value leaves the test accounts out.
  const std::optional<std::string> stress = env.get(STRESS_TEST_ENV);
  return stress && *stress == "1";
}

crypto::KeyPair genesis_test_keypair(int index) {
  if (index < 0 || index >= GENESIS_TEST_ACCOUNT_COUNT)
    throw std::invalid_argument("test account index must be 0 to 9");
  utils::Bytes seed(kSeedSize, 0);
  std::copy(kTestAccountLabel.begin(), kTestAccountLabel.end(), seed.begin());
  // The index is written as two ASCII digits: index 7 gives the label, then '0' and '7', then 18
  // zero bytes up to the 32 of a seed.
  seed[kTestAccountLabel.size()] = static_cast<std::uint8_t>('0' + index / 10);
  seed[kTestAccountLabel.size() + 1] = static_cast<std::uint8_t>('0' + index % 10);
  return crypto::KeyPair::from_seed(seed);
}

// Every value set here except the arguments is a constant, so nodes given the same key, root and
// timestamp get the same header. Changing a value that the hash covers gives the network a
// different genesis hash.
BlockHeader genesis_header(utils::ByteView founder_pubkey, const utils::Bytes& state_root,
                           Timestamp timestamp) {
  BlockHeader h;
  h.set_version(1);
  h.set_height(0);
  h.set_timestamp(timestamp);
  h.set_previous_hash(zero_hash());
  h.set_state_root(state_root);
  h.set_transactions_root(zero_hash());
  h.set_receipts_root(zero_hash());
  h.set_ai_score_root(zero_hash());
  h.set_ai_model_version(1);
  h.set_validator_pubkey(utils::Bytes(founder_pubkey.begin(), founder_pubkey.end()));
  h.set_slot(0);
  h.set_epoch(0);
  h.set_gas_limit(protocol::BLOCK_GAS_LIMIT);
  h.set_gas_used(0);
  h.set_extra_data(utils::to_bytes(GENESIS_EXTRA_DATA));
  h.set_chain_id(protocol::CHAIN_ID);
  return h;
}

Block create_genesis_block(const crypto::KeyPair& founder, Timestamp timestamp) {
  BlockHeader h = genesis_header(founder.public_key_bytes(), zero_hash(), timestamp);
  h.sign(founder);
  return Block(std::move(h));
}

GenesisAllocations get_genesis_allocations(utils::ByteView founder_address,
                                           std::string_view network_type,
                                           const utils::Environment& env) {
  GenesisAllocations out;
  // Skips an address that is already listed, so its later balance is dropped rather than added.
  // The founder is added first and therefore keeps its own balance and validator flag even if a
  // later entry had the same address.
  auto add = [&out](utils::ByteView address, const utils::BigInt& balance, bool validator) {
    for (const auto& entry : out) {
      if (std::equal(entry.first.begin(), entry.first.end(), address.begin(), address.end()))
        return;  // the earlier entry stays
    }
    Account a(utils::Bytes(address.begin(), address.end()));
    a.balance = balance;
    a.is_validator = validator;
    // The pair initialises its first member before its second, so the address is copied before the
    // account is moved from.
    out.emplace_back(a.address, std::move(a));
  };
  add(founder_address, protocol::FOUNDER_ALLOCATION, true);
  add(TREASURY_ADDRESS, protocol::AI_TREASURY_ALLOCATION, false);
  add(COMMUNITY_ADDRESS, protocol::COMMUNITY_ALLOCATION, false);
  add(TEAM_ADDRESS, protocol::TEAM_ALLOCATION, false);
  add(SECURITY_ADDRESS, protocol::SECURITY_ALLOCATION, false);
  if (genesis_has_test_accounts(network_type, env)) {
    for (int i = 0; i < GENESIS_TEST_ACCOUNT_COUNT; ++i)
      add(genesis_test_keypair(i).address(), GENESIS_TEST_ACCOUNT_BALANCE, false);
  }
  return out;
}

// Starts from a new StateManager on each call, so accounts of a running chain do not enter the
// root.
utils::Bytes genesis_state_root(const GenesisAllocations& allocations) {
  StateManager state;
  for (const auto& [address, account] : allocations) state.set_account(address, account);
  return state.compute_state_root();
}

CanonicalGenesis get_canonical_genesis(const crypto::KeyPair& founder,
                                       std::string_view network_type,
                                       const utils::Environment& env) {
  CanonicalGenesis g;
  g.founder_address = founder.address();
  g.block = create_genesis_block(founder, protocol::GENESIS_TIMESTAMP);
  g.allocations = get_genesis_allocations(g.founder_address, network_type, env);
  // create_genesis_block signed a header with a zero state root, so the real root goes in first
  // and the signature is then made anew.
  g.block.header.set_state_root(genesis_state_root(g.allocations));
  g.block.header.sign(founder);  // the signature covers the final state root
  return g;
}

utils::Bytes compute_genesis_hash(utils::ByteView founder_pubkey, std::string_view network_type,
                                  const utils::Environment& env) {
  if (founder_pubkey.size() != crypto::kPublicKeySize)
    throw std::invalid_argument("founder public key must be 32 bytes");
  const crypto::Address address = crypto::address_from_pubkey(founder_pubkey);
  const GenesisAllocations allocations = get_genesis_allocations(address, network_type, env);
  // Relies on the default timestamp of genesis_header, the same GENESIS_TIMESTAMP that
  // get_canonical_genesis passes; the two must stay equal for the hashes to match.
  return genesis_header(founder_pubkey, genesis_state_root(allocations)).hash();
}

bool verify_genesis_allocations(const GenesisAllocations& allocations,
                                std::string_view network_type, const utils::Environment& env) {
  utils::BigInt total = 0;
  for (const auto& entry : allocations) total += entry.second.balance;
  if (genesis_has_test_accounts(network_type, env)) {
    // With test accounts the total may lie anywhere from the supply to the supply plus 10 * 100000
    // base units, both ends included; otherwise it must match exactly.
    return total >= protocol::GENESIS_SUPPLY &&
           total <=
               protocol::GENESIS_SUPPLY + GENESIS_TEST_ACCOUNT_COUNT * GENESIS_TEST_ACCOUNT_BALANCE;
  }
  return total == protocol::GENESIS_SUPPLY;
}

bool verify_genesis_hash(const Block& block, const std::optional<utils::Bytes>& expected) {
  if (!expected) return true;
  return block.hash() == *expected;
}

ExpectedGenesisHash resolve_expected_genesis_hash(const utils::NetworkConfig& network,
                                                  const crypto::KeyPair* founder,
                                                  const utils::Environment& env) {
  ExpectedGenesisHash r;
  // Checked before anything else, so a founder key that contradicts the configuration is an error
  // even when genesis_hash is set.
  if (founder != nullptr && network.founder_pubkey &&
      *network.founder_pubkey != founder->public_key_bytes()) {
    r.error = "The founder seed does not belong to network.founder_pubkey";
    return r;
  }
  // An explicit hash takes precedence over the founder keys and is returned as configured, without
  // computing a genesis.
  if (network.genesis_hash) {
    r.ok = true;
    r.hash = network.genesis_hash;
    return r;
  }
  if (network.founder_pubkey) {
    r.ok = true;
    r.hash = compute_genesis_hash(*network.founder_pubkey, network.network_type, env);
    return r;
  }
  if (founder != nullptr) {
    r.ok = true;
    r.hash = compute_genesis_hash(founder->public_key_bytes(), network.network_type, env);
    return r;
  }
  // Succeeds with hash left absent, which verify_genesis_hash treats as a match for any block.
  if (network.network_type == "local") {
    r.ok = true;
    return r;
  }
  r.error = "No expected genesis hash for network type '" + network.network_type +
            "': set network.genesis_hash or network.founder_pubkey";
  return r;
}

}  // namespace tessaron::core
