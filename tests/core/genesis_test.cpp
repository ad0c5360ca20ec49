/*
 * Checks that the genesis block comes out the same, byte for byte, for a given founder, network
 * type and environment. The path under test runs from the founder's seed to a key pair, then to
 * the allocations, their state root, the signed header and its hash. Pinned hex values fix the
 * results, and other tests reach them by different routes: from the header text, from the public
 * key alone and through a StateManager. The last tests cover how a node picks the hash it expects
 * and how the founder seed is read from the environment or a file.
 */
#include "core/genesis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/state.h"
#include "crypto/hash.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/config.h"
#include "protocol/genesis.h"
#include "support/genesis.h"
#include "support/keys.h"
#include "support/temp_dir.h"
#include "utils/config.h"

namespace tessaron::core {
namespace {

using utils::BigInt;
using utils::Bytes;
using utils::MapEnvironment;

// A fixed seed for tests only; never a real network's seed.
constexpr std::string_view kTestSeed = test_support::kFounderSeed;

// Computed independently from the written rules (Ed25519 key derivation,
// address, account bytes, trie nodes and header bytes) by a separate script.
constexpr std::string_view kTestPubkey =
    "223100a9b52ff2c17482ee3e5c829d83822774dbb731f39c81c99d2a3d53aa89";
constexpr std::string_view kTestAddress = "2f9988f575ac9513ff7e3179b9a10685afdfde88";
// The two literals join into 128 hex digits, which is a 64-byte root. A change to the main
// allocations or to the account encoding changes this value and, through the header,
// kMainGenesisHash as well.
constexpr std::string_view kMainStateRoot =
    "c86ed40ce18d50a393d44c568c9b67b9c10536650be6b181151f7244a15aaa6e"
    "d51d517c68ba2c4ea68733c83b25c2a3fdaa971469f2f0a11a77301c996bea69";
constexpr std::string_view kMainGenesisHash =
    "56b07ba59714bacb9bf0ace7690d901c9a9c0fdf4e477882d34a7c0629b632ad"
    "87f1f5d65c91997e59656045477db114c58a9bf7ed52b272b7d6b8cadd95a0e2";
// Differs from the main root because the local network adds ten funded test accounts.
constexpr std::string_view kLocalStateRoot =
    "0d54bf15ef766c51200d8ab25edf39143353840183c59af5f6f6cb33fa3216ca"
    "82bdae3d1a6539516b57b7b5f4798b1f94464857b63e052508f5fe1dcd54016a";
constexpr std::string_view kLocalGenesisHash =
    "3f35066b31f95e1bcb7fceceede0a7ee367f3a9b7257b593785e7cdfff1380cd"
    "651f5d9e6dd097f48fe2ac94d2123a06e77816834bc3373781c6e97ec7ea5d0b";

// Balances are kept in base units, so whole-coin counts in the expectations are multiplied by
// this.
const BigInt kCoin = protocol::BASE_UNIT;

// Derives the pair again from the same fixed seed on each call, so separate calls give equal keys.
crypto::KeyPair founder() { return test_support::key_from_text(kTestSeed); }

// An environment with nothing set, which keeps the test accounts of TESSARON_STRESS_TEST switched
// off and supplies no founder seed. The static object outlives every test that holds the
// reference.
const MapEnvironment& no_env() {
  static const MapEnvironment env;
  return env;
}

// Sums in BigInt because the supply in base units does not fit in 64 bits.
BigInt total(const GenesisAllocations& a) {
  BigInt t = 0;
  for (const auto& e : a) t += e.second.balance;
  return t;
}

// Linear search that returns a pointer into the given list, valid only while that list lives
// unchanged, or nullptr when the address is absent. The comparison uses both ends of both ranges,
// so an address of another length does not match.
const Account* find(const GenesisAllocations& a, utils::ByteView address) {
  for (const auto& e : a)
    if (std::equal(e.first.begin(), e.first.end(), address.begin(), address.end()))
      return &e.second;
  return nullptr;
}

// Walks the chain of derivation in order, so the first failing line tells where a change came in:
// public key, address, state root or header hash.
TEST(GenesisTest, PinnedHashOfTestSeed) {
  const CanonicalGenesis g = get_canonical_genesis(founder(), "main", no_env());
  EXPECT_EQ(utils::to_hex(founder().public_key_bytes()), kTestPubkey);
  EXPECT_EQ(utils::to_hex(g.founder_address), kTestAddress);
  EXPECT_EQ(utils::to_hex(g.block.header.state_root()), kMainStateRoot);
  EXPECT_EQ(utils::to_hex(g.block.hash()), kMainGenesisHash);

  const CanonicalGenesis local = get_canonical_genesis(founder(), "local", no_env());
  EXPECT_EQ(utils::to_hex(local.block.header.state_root()), kLocalStateRoot);
  EXPECT_EQ(utils::to_hex(local.block.hash()), kLocalGenesisHash);
}

TEST(GenesisTest, SharedFundedGenesisIsTheLocalOne) {
  const test_support::FundedGenesis f = test_support::funded_local_genesis();
  EXPECT_EQ(utils::to_hex(f.genesis.block.hash()), kLocalGenesisHash);
  ASSERT_EQ(f.genesis.allocations.size(), 15u);  // founder, four wallets, ten test accounts
  // Index 9 is the last of the ten test accounts. Reading its balance from the state shows that
  // the allocations were applied there and not just listed.
  EXPECT_EQ(f.state.get_balance(test_support::funded_key(9).address()),
            GENESIS_TEST_ACCOUNT_BALANCE);
  EXPECT_THROW(test_support::funded_key(10), std::invalid_argument);
}

// Spells out the exact text that is signed and hashed: keys in alphabetical order, a space after
// each colon and comma, byte fields in hex, and the timestamp with its ".0". A different spacing
// or number format would give another genesis hash.
TEST(GenesisTest, SigningBytesOfTheHeader) {
  const CanonicalGenesis g = get_canonical_genesis(founder(), "main", no_env());
  // 128 hex zeros stand for a 64-byte hash of zeros.
  const std::string z(128, '0');
  const std::string expected =
      "{\"ai_model_version\": 1, \"ai_score_root\": \"" + z + "\", \"chain_id\": 420420, " +
      "\"epoch\": 0, \"extra_data\": \"" +
      utils::to_hex(utils::as_view("Tessaron Genesis - The First AI-Validated Blockchain")) +
      "\", \"gas_limit\": 30000000, \"gas_used\": 0, \"height\": 0, \"previous_hash\": \"" + z +
      "\", \"receipts_root\": \"" + z + "\", \"slot\": 0, \"state_root\": \"" +
      std::string(kMainStateRoot) + "\", \"timestamp\": 1750000000.0, \"transactions_root\": \"" +
      z + "\", \"validator_pubkey\": \"" + std::string(kTestPubkey) + "\", \"version\": 1}";
  EXPECT_EQ(utils::to_string(g.block.header.signing_data()), expected);
  // The block hash is SHA-512 over the header text alone. Transactions count through
  // transactions_root, and the signature is not part of the text.
  EXPECT_EQ(g.block.hash(), crypto::sha512(utils::as_view(expected)));
  EXPECT_TRUE(g.block.header.verify_signature());
  EXPECT_TRUE(g.block.transactions.empty());
}

TEST(GenesisTest, TwoCallsSameHashEqualToExpected) {
  const CanonicalGenesis a = get_canonical_genesis(founder(), "main", no_env());
  const CanonicalGenesis b = get_canonical_genesis(founder(), "main", no_env());
  EXPECT_EQ(a.block.hash(), b.block.hash());
  // Works from the public key, without the private one. This is possible because the signature
  // stays out of the hash.
  const Bytes expected = compute_genesis_hash(founder().public_key_bytes(), "main", no_env());
  EXPECT_EQ(a.block.hash(), expected);
  EXPECT_TRUE(verify_genesis_hash(a.block, expected));
}

TEST(GenesisTest, HashIgnoresSignatureButFollowsStateRoot) {
  CanonicalGenesis g = get_canonical_genesis(founder(), "main", no_env());
  const Bytes before = g.block.hash();
  g.block.header.sign(founder());
  EXPECT_EQ(g.block.hash(), before);
  // Filler bytes in place of a signature leave the hash alone too, so an equal hash says nothing
  // about whether the signature verifies.
  g.block.header.set_validator_signature(Bytes(64, 0xab));
  EXPECT_EQ(g.block.hash(), before);
  // A header that was never signed, built from the public key alone.
  const BlockHeader unsigned_header =
      genesis_header(founder().public_key_bytes(), g.block.header.state_root());
  EXPECT_TRUE(unsigned_header.validator_signature().empty());
  EXPECT_EQ(unsigned_header.hash(), before);

  // The hash was already computed several times above, so this also shows that hash() follows a
  // later change to the header instead of repeating an earlier result.
  g.block.header.set_state_root(Bytes(64, 0x01));
  EXPECT_NE(g.block.hash(), before);
  EXPECT_FALSE(verify_genesis_hash(g.block, before));
}

// Covers the plain block builder, which leaves the state root at zero. The canonical genesis
// carries the root of its allocations instead, so the two blocks have different hashes for the
// same founder.
TEST(GenesisTest, CreateGenesisBlockFields) {
  const Block b = create_genesis_block(founder());
  const BlockHeader& h = b.header;
  EXPECT_EQ(h.version(), 1);
  EXPECT_EQ(h.height(), 0);
  EXPECT_TRUE(h.timestamp().same_as(Timestamp(1750000000.0)));
  EXPECT_EQ(h.previous_hash(), zero_hash());
  EXPECT_EQ(h.state_root(), zero_hash());
  EXPECT_EQ(h.transactions_root(), zero_hash());
  EXPECT_EQ(h.receipts_root(), zero_hash());
  EXPECT_EQ(h.ai_score_root(), zero_hash());
  EXPECT_EQ(h.ai_model_version(), 1);
  EXPECT_EQ(h.validator_pubkey(), founder().public_key_bytes());
  EXPECT_EQ(h.slot(), 0);
  EXPECT_EQ(h.epoch(), 0);
  EXPECT_EQ(h.gas_limit(), 30000000);
  EXPECT_EQ(h.gas_used(), 0);
  EXPECT_EQ(utils::to_string(h.extra_data()),
            "Tessaron Genesis - The First AI-Validated Blockchain");
  EXPECT_EQ(h.extra_data().size(), 52u);
  EXPECT_EQ(h.chain_id(), 420420);
  EXPECT_TRUE(h.verify_signature());

  // The optional second argument replaces the default timestamp. The half second is exact in
  // binary, and the new time changes the hash.
  const Block other = create_genesis_block(founder(), 1760000000.5);
  EXPECT_TRUE(other.header.timestamp().same_as(Timestamp(1760000000.5)));
  EXPECT_NE(other.hash(), b.hash());
}

TEST(GenesisTest, AllocationsPerNetworkType) {
  const crypto::Address founder_address = founder().address();
  // One network and environment with the expected result. Five entries are the founder and four
  // wallets holding 300,000,000 coins; ten test accounts of 100,000 coins each bring that to 15
  // entries and 301,000,000 coins.
  struct Case {
    const char* network;
    bool stress;
    std::size_t entries;
    BigInt coins;
  };
  const Case cases[] = {
      {"main", false, 5, BigInt(300000000)},    {"mainnet", false, 5, BigInt(300000000)},
      {"testnet", false, 5, BigInt(300000000)}, {"local", false, 15, BigInt(301000000)},
      {"main", true, 15, BigInt(301000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + (c.stress ? " stress" : ""));
    // Built anew for each case, so the stress setting of one row cannot leak into the next.
    MapEnvironment env;
    if (c.stress) env.set("TESSARON_STRESS_TEST", "1");
    const GenesisAllocations a = get_genesis_allocations(founder_address, c.network, env);
    EXPECT_EQ(a.size(), c.entries);
    EXPECT_EQ(total(a), c.coins * kCoin);
    // Verification gets the same network type and environment as the builder, because both decide
    // whether the test accounts are allowed in the sum.
    EXPECT_TRUE(verify_genesis_allocations(a, c.network, env));
  }
  // Only the exact text "1" turns the test accounts on.
  const MapEnvironment other{{"TESSARON_STRESS_TEST", "true"}};
  EXPECT_EQ(get_genesis_allocations(founder_address, "main", other).size(), 5u);
}

TEST(GenesisTest, AllocationOrderAndAccounts) {
  const crypto::Address founder_address = founder().address();
  const GenesisAllocations a = get_genesis_allocations(founder_address, "local", no_env());
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a[0].first, founder_address);
  // The founder enters as a validator without any coins; the supply lies in the four wallets that
  // follow.
  EXPECT_EQ(a[0].second.balance, 0);
  EXPECT_TRUE(a[0].second.is_validator);
  EXPECT_EQ(a[1].first, TREASURY_ADDRESS);
  EXPECT_EQ(a[1].second.balance, 150000000 * kCoin);
  EXPECT_EQ(a[2].first, COMMUNITY_ADDRESS);
  EXPECT_EQ(a[3].first, TEAM_ADDRESS);
  EXPECT_EQ(a[4].first, SECURITY_ADDRESS);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(a[i].second.is_validator);
  // The staking pool gets no genesis entry, so find returns nullptr.
  EXPECT_EQ(find(a, STAKING_POOL_ADDRESS), nullptr);
  for (int i = 0; i < 10; ++i) {
    // Test accounts follow the founder and the four wallets, so account i sits at index 5 + i.
    const auto& entry = a[5 + static_cast<std::size_t>(i)];
    EXPECT_EQ(entry.first, genesis_test_keypair(i).address());
    EXPECT_EQ(entry.second.balance, 100000 * kCoin);
    EXPECT_EQ(entry.second.address, entry.first);
    // Every other field keeps its default.
    Account plain(entry.first);
    plain.balance = entry.second.balance;
    EXPECT_EQ(entry.second, plain);
  }
}

TEST(GenesisTest, TestAccountSeeds) {
  // The seed is the text "TessaronTest" and a two-digit index, filled up with zero bytes to 32.
  // For index 7 that is 14 characters and 18 zeros.
  Bytes seed(32, 0);
  const std::string text = "TessaronTest07";
  std::copy(text.begin(), text.end(), seed.begin());
  EXPECT_EQ(genesis_test_keypair(7).private_key_bytes(), seed);
  // A set drops duplicates, so ten entries at the end mean ten different addresses.
  std::set<Bytes> distinct;
  for (int i = 0; i < 10; ++i) distinct.insert(genesis_test_keypair(i).address().to_bytes());
  EXPECT_EQ(distinct.size(), 10u);
  EXPECT_THROW(genesis_test_keypair(10), std::invalid_argument);
  EXPECT_THROW(genesis_test_keypair(-1), std::invalid_argument);
}

TEST(GenesisTest, TestAddressAlreadyPresentIsNotAddedAgain) {
  // A founder that is test account 3 keeps its founder entry.
  const crypto::Address address = genesis_test_keypair(3).address();
  const GenesisAllocations a = get_genesis_allocations(address, "local", no_env());
  // Five base entries and the nine remaining test accounts make 14. The skipped account's 100,000
  // coins are missing from the sum below: 300,000,000 + 9 * 100,000 = 300,900,000.
  EXPECT_EQ(a.size(), 14u);
  EXPECT_EQ(a[0].second.balance, 0);
  EXPECT_TRUE(a[0].second.is_validator);
  EXPECT_EQ(total(a), BigInt(300900000) * kCoin);
}

TEST(GenesisTest, VerifyAllocationsBounds) {
  const crypto::Address founder_address = founder().address();
  GenesisAllocations main = get_genesis_allocations(founder_address, "main", no_env());
  // With 300,000,001 coins the main network refuses the list. The local one accepts it, since its
  // range runs from 300,000,000 to 301,000,000 coins and does not require the test accounts to be
  // present.
  main[1].second.balance += kCoin;  // one extra coin
  EXPECT_FALSE(verify_genesis_allocations(main, "main", no_env()));
  EXPECT_TRUE(verify_genesis_allocations(main, "local", no_env()));
  // Takes back the extra coin and one more, leaving 299,999,999 coins, which is below the local
  // range as well.
  main[1].second.balance -= 2 * kCoin;  // below the supply
  EXPECT_FALSE(verify_genesis_allocations(main, "local", no_env()));

  GenesisAllocations local = get_genesis_allocations(founder_address, "local", no_env());
  EXPECT_FALSE(verify_genesis_allocations(local, "main", no_env()));
  // The untouched local list already sits exactly on the upper bound of 301,000,000 coins, so a
  // single base unit is enough to fail.
  local[5].second.balance += 1;  // one base unit above the upper bound
  EXPECT_FALSE(verify_genesis_allocations(local, "local", no_env()));
}

// Loads the allocations into an empty StateManager and expects the root from the header, so a node
// that starts from the list reaches the state its genesis block commits to.
TEST(GenesisTest, StateRootMatchesWorldState) {
  const CanonicalGenesis g = get_canonical_genesis(founder(), "main", no_env());
  StateManager state;
  for (const auto& [address, account] : g.allocations) state.set_account(address, account);
  EXPECT_EQ(state.compute_state_root(), g.block.header.state_root());
  EXPECT_EQ(state.get_total_supply(), protocol::GENESIS_SUPPLY);
}

TEST(GenesisTest, LocalGenesisAcceptedByASecondLocalNode) {
  // The founding node builds its local genesis; a second node knows only the
  // founder's public key and the network type.
  const CanonicalGenesis founder_genesis = get_canonical_genesis(founder(), "local", no_env());
  utils::NetworkConfig second(protocol::config_defaults());
  second.network_type = "local";
  second.founder_pubkey = founder().public_key_bytes();
  const ExpectedGenesisHash expected = resolve_expected_genesis_hash(second, nullptr, no_env());
  ASSERT_TRUE(expected.ok) << expected.error;
  // Must hold before the next check means anything: without an expected hash, verify_genesis_hash
  // accepts every block.
  ASSERT_TRUE(expected.hash.has_value());
  EXPECT_TRUE(verify_genesis_hash(founder_genesis.block, expected.hash));
  // The genesis of the main allocations is not the local network's.
  const CanonicalGenesis main_genesis = get_canonical_genesis(founder(), "main", no_env());
  EXPECT_FALSE(verify_genesis_hash(main_genesis.block, expected.hash));
}

// One config is reused and gains a setting at each step, so the order of the steps matters.
// Together they show which source decides: the founding node's own key, the configured public key,
// then an explicit hash.
TEST(GenesisTest, ResolveExpectedHash) {
  const crypto::KeyPair f = founder();
  const Bytes main_hash = compute_genesis_hash(f.public_key_bytes(), "mainnet", no_env());

  utils::NetworkConfig net(protocol::config_defaults());
  net.network_type = "mainnet";
  ExpectedGenesisHash r = resolve_expected_genesis_hash(net, nullptr, no_env());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "No expected genesis hash for network type 'mainnet': set network.genesis_hash or "
            "network.founder_pubkey");

  // The founding node computes it from its own key.
  r = resolve_expected_genesis_hash(net, &f, no_env());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.hash, main_hash);

  net.founder_pubkey = f.public_key_bytes();
  r = resolve_expected_genesis_hash(net, nullptr, no_env());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.hash, main_hash);

  // An explicit hash wins.
  net.genesis_hash = Bytes(64, 0x42);
  r = resolve_expected_genesis_hash(net, nullptr, no_env());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.hash, Bytes(64, 0x42));

  // A seed of another founder than the configured one.
  const crypto::KeyPair stranger = test_support::key_from_seed(7);
  // The config still holds both the explicit hash and the founder's public key here. The refusal
  // shows that a key pair is compared with founder_pubkey even when an explicit hash is set.
  r = resolve_expected_genesis_hash(net, &stranger, no_env());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "The founder seed does not belong to network.founder_pubkey");

  // A local network may run without one: every genesis passes.
  utils::NetworkConfig local(protocol::config_defaults());
  r = resolve_expected_genesis_hash(local, nullptr, no_env());
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.hash.has_value());
  EXPECT_TRUE(verify_genesis_hash(create_genesis_block(stranger), r.hash));

  // A public key has 32 bytes; one byte less is refused by an exception, not by an error in the
  // result.
  EXPECT_THROW(compute_genesis_hash(Bytes(31, 1), "main", no_env()), std::invalid_argument);
}

// Gives each seed test its own temporary directory, because gtest builds a new fixture object for
// every test.
class FounderSeedTest : public ::testing::Test {
 protected:
  // Replaces a file of the same name. Binary mode keeps "\r\n" as written on every platform, and
  // the temporary stream closes at the end of its statement, so the content is complete before the
  // path is returned.
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  test_support::TempDir tmp_;
  // Refers into tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(FounderSeedTest, FromEnvironment) {
  const MapEnvironment env{{"TESSARON_FOUNDER_SEED", std::string(kTestSeed)}};
  const FounderKeyResult a = get_genesis_founder_keypair(env);
  const FounderKeyResult b = get_genesis_founder_keypair(env);
  ASSERT_TRUE(a) << a.error;
  // The 32 seed characters are the private key bytes themselves, with no hashing in between.
  EXPECT_EQ(a.keypair->private_key_bytes(), utils::to_bytes(kTestSeed));
  EXPECT_EQ(*a.keypair, *b.keypair);
  EXPECT_EQ(a.keypair->address(), founder().address());
}

TEST_F(FounderSeedTest, EnvironmentWinsOverFile) {
  // This seed also has 32 characters and would be accepted alone, so the result shows precedence
  // and not a fallback from a bad file.
  const auto file = write("seed", "another-seed-of-32-characters-xx");
  const MapEnvironment env{{"TESSARON_FOUNDER_SEED", std::string(kTestSeed)}};
  const FounderKeyResult r = get_genesis_founder_keypair(env, file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.keypair->private_key_bytes(), utils::to_bytes(kTestSeed));
}

TEST_F(FounderSeedTest, FromFile) {
  // A line end after the seed is dropped. If it counted, the file would hold 33 or 34 characters
  // and break the rule of exactly 32.
  for (const std::string ending : {"", "\n", "\r\n"}) {
    const auto file = write("seed", std::string(kTestSeed) + ending);
    const FounderKeyResult r = get_genesis_founder_keypair(no_env(), file);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.keypair->address(), founder().address());
  }
}

TEST_F(FounderSeedTest, Refusals) {
  FounderKeyResult r = get_genesis_founder_keypair(no_env());
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "No founder seed: set TESSARON_FOUNDER_SEED or validator.founder_seed_path");

  const std::string short_seed = "too-short-secret";
  r = get_genesis_founder_keypair(MapEnvironment{{"TESSARON_FOUNDER_SEED", short_seed}});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "TESSARON_FOUNDER_SEED must hold exactly 32 printable ASCII characters");
  // The message must not repeat the rejected seed, since errors tend to end up in logs.
  EXPECT_EQ(r.error.find(short_seed), std::string::npos);

  // The length is right, but one control character makes it fail, so length alone is not enough.
  std::string binary(32, 'a');
  binary[5] = '\x01';
  r = get_genesis_founder_keypair(MapEnvironment{{"TESSARON_FOUNDER_SEED", binary}});
  EXPECT_FALSE(r);

  // One character too many, 33 in all, is refused and not cut down to 32. The message names the
  // path and not the content.
  const auto long_file = write("long", std::string(kTestSeed) + "x");
  r = get_genesis_founder_keypair(no_env(), long_file);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "Founder seed file " + long_file.string() +
                         " must hold exactly 32 printable ASCII characters");

  const auto missing = dir_ / "missing";
  r = get_genesis_founder_keypair(no_env(), missing);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "Founder seed file " + missing.string() + " cannot be read");
}

}  // namespace
}  // namespace tessaron::core
