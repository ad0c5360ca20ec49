/*
 * Tests a Blockchain end to end on database files in temporary directories: creating or reloading
 * a chain, electing validators, reporting statistics, moving treasury funds, and reading balances
 * while blocks are committed. A test builds ChainOptions, opens a Blockchain on a file, then calls
 * initialize, which writes a genesis or loads the stored chain, or load_chain, which only loads.
 * Treasury tests move the head with publish_head alone, while the commit tests write the block and
 * state changes in one transaction, commit, call changes_saved and then publish the head.
 * ReceiptStore is tested by itself for its size cap and its eviction order. The last test forks a
 * writer process, kills it at many points and checks what a reopened chain finds.
 */
#include "chain/blockchain.h"

#include "chain_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "ai/immune_system.h"
#include "ai/model_governance.h"
#include "chain/treasury.h"
#include "consensus/election.h"
#include "core/genesis.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/config.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "storage/chain_db.h"
#include "storage/checkpoints.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/config.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;

using utils::BigInt;
using utils::Bytes;
namespace json = utils::json;

// The factory keeps a reference to log, so the EngineLog must outlive the options and the chain
// that takes them. Tests therefore declare it before the Blockchain. The pointers in log.built are
// not owning: the engine belongs to whoever receives the returned unique_ptr, and a pointer is
// good only as long as that owner keeps the engine.
ChainOptions options_with_engine(EngineLog& log) {
  ChainOptions o;
  o.env = &plain_env();
  o.consensus_factory = [&log](double genesis_time, std::span<const GenesisValidator> v) {
    EXPECT_EQ(genesis_time, protocol::GENESIS_TIMESTAMP);
    auto e = std::make_unique<FakeEngine>();
    e->validators.assign(v.begin(), v.end());
    // Epoch 0 starts with an entry, so ensure_epoch_election has nothing to add for it and the
    // election test can expect the map to stay at one element.
    e->elections[0] = Bytes(64, 0);
    log.built.push_back(e.get());
    return std::unique_ptr<ConsensusEngine>(std::move(e));
  };
  return o;
}

// No consensus factory is set, so a chain made with these options runs without an engine:
// consensus() is empty and the consensus calls return false or nothing.
ChainOptions plain_options() {
  ChainOptions o;
  o.env = &plain_env();
  return o;
}

// Pins the network to one founder by public key. An initialize call with another key pair must
// then throw, while the same founder passes. The genesis hash stays at its default here; the test
// that needs one sets it itself.
utils::NodeConfig config_for(const crypto::KeyPair& founder, std::string network = "mainnet") {
  utils::NodeConfig c(protocol::config_defaults());
  c.network.network_type = std::move(network);
  c.network.founder_pubkey = founder.public_key_bytes();
  return c;
}

TEST(BlockchainTest, GenesisOnMainWritesOneCommitWithCheckpointZeroAndOneValidator) {
  TempDir dir;
  EngineLog engines;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, options_with_engine(engines));
  // Height -1 means that no block exists yet, which keeps it apart from height 0, the genesis.
  EXPECT_EQ(chain.height(), -1);
  std::optional<core::Block> genesis = chain.initialize(&founder);
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->height(), 0);
  EXPECT_EQ(chain.height(), 0);
  // The hash is computed a second time from the founder key, the network name and the environment
  // alone. Equality shows that genesis depends on nothing that varies between runs, such as the
  // clock. A chain opened without a NodeConfig uses the name "main".
  EXPECT_EQ(genesis->hash(),
            core::compute_genesis_hash(founder.public_key_bytes(), "main", plain_env()));
  EXPECT_TRUE(genesis->header.verify_signature());

  // The checkpoint must repeat what the block says, hash and state root, and add the totals of the
  // genesis state: a supply of 3 * 10^26 spread over 5 accounts.
  std::optional<storage::Checkpoint> cp = chain.checkpoint_manager().get_checkpoint(0);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->block_hash, genesis->hash());
  EXPECT_EQ(cp->state_root, genesis->header.state_root());
  EXPECT_EQ(cp->total_supply_at_height, BigInt("300000000000000000000000000"));
  EXPECT_EQ(cp->total_accounts, 5);

  // The factory ran exactly once, and the founder is the sole validator it was given. With one
  // validator the chain stays out of multi-validator mode.
  ASSERT_EQ(engines.built.size(), 1u);
  ASSERT_EQ(engines.built[0]->validators.size(), 1u);
  EXPECT_EQ(engines.built[0]->validators[0].pubkey, founder.public_key_bytes());
  EXPECT_EQ(engines.built[0]->validators[0].stake, BigInt("32000000000000000000"));
  EXPECT_FALSE(chain.multi_validator_mode());

  // Readers on the file see the block and the state of the one commit.
  EXPECT_EQ(chain.db().get_chain_height(), 0);
  EXPECT_EQ(chain.db().get_account_count(), 5);
  EXPECT_EQ(chain.get_balance(crypto::TEAM_ADDRESS.view()), protocol::TEAM_ALLOCATION);
  ASSERT_TRUE(chain.get_block(0));
  EXPECT_EQ(chain.get_block_by_hash(genesis->hash())->height(), 0);
}

// Opens the same file twice. The second initialize finds a stored chain, so it takes the loading
// path and must not use the key it is given.
TEST(BlockchainTest, AStoredChainLoadsItsHeadWritesNothingAndRebuildsTheEngine) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Bytes genesis_hash;
  {
    Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
    genesis_hash = chain.initialize(&founder)->hash();
  }
  // Measured after the first chain has been closed by its scope, so the size is that of a finished
  // file. An equal size after the second initialize is the evidence that loading wrote nothing.
  const auto size_before = std::filesystem::file_size(dir.file("tessaron.db"));
  EngineLog engines;
  Blockchain again(dir.file("tessaron.db"), std::nullopt, options_with_engine(engines));
  // A different key on purpose: if initialize made a new genesis or adopted the key, the head
  // hash, the engine's validator or founder_keypair() below would show it.
  const crypto::KeyPair other = founder_key('G');
  std::optional<core::Block> head = again.initialize(&other);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->hash(), genesis_hash);
  EXPECT_EQ(again.height(), 0);
  EXPECT_EQ(again.db().get_block_count(), 1);
  EXPECT_EQ(std::filesystem::file_size(dir.file("tessaron.db")), size_before);
  // No second genesis; the engine is the stored founder's, built in memory.
  ASSERT_EQ(engines.built.size(), 1u);
  EXPECT_EQ(engines.built[0]->validators[0].pubkey, founder.public_key_bytes());
  // Checkpoint 0 is registered when genesis is created and not when a stored chain is loaded, so
  // this manager has none. The key passed in is likewise not kept, which leaves the chain without
  // a founder key pair.
  EXPECT_FALSE(again.checkpoint_manager().get_checkpoint(0));
  EXPECT_FALSE(again.founder_keypair());
  EXPECT_EQ(again.state().get_total_supply(), BigInt("300000000000000000000000000"));
}

TEST(BlockchainTest, AWrongFounderSeedWritesNothing) {
  TempDir dir;
  const crypto::KeyPair network_founder = founder_key();
  const crypto::KeyPair impostor = founder_key('X');
  {
    Blockchain chain(dir.file("a.db"), config_for(network_founder), plain_options());
    // The refusal has to come before the first write. The in-memory height, the stored height and
    // the account count are checked separately, because a late throw could leave any one of them
    // changed.
    EXPECT_THROW(chain.initialize(&impostor), std::runtime_error);
    EXPECT_EQ(chain.height(), -1);
    EXPECT_EQ(chain.db().get_chain_height(), -1);
    EXPECT_EQ(chain.db().get_account_count(), 0);
  }
  // A configured genesis hash of another network refuses the seed as well.
  utils::NodeConfig c(protocol::config_defaults());
  c.network.network_type = "mainnet";
  // Here only the expected hash is configured and not the founder key, so the refusal must come
  // from comparing the computed genesis with this value.
  c.network.genesis_hash = Bytes(64, 0x33);
  Blockchain chain(dir.file("b.db"), c, plain_options());
  EXPECT_THROW(chain.initialize(&network_founder), std::runtime_error);
  EXPECT_EQ(chain.db().get_chain_height(), -1);
  EXPECT_EQ(chain.db().get_account_count(), 0);
}

TEST(BlockchainTest, TheConfiguredFounderMakesTheExpectedGenesis) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("a.db"), config_for(founder), plain_options());
  ASSERT_TRUE(chain.initialize(&founder));
  EXPECT_EQ(chain.db().get_chain_height(), 0);
}

// Edits one stored balance with plain SQL and leaves the block alone, so the accounts no longer
// agree with the chain that was written. The inner scopes close each handle on the file before the
// next one opens it.
TEST(BlockchainTest, ATamperedAccountRowIsRefusedAtLoad) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  {
    Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
    chain.initialize(&founder);
  }
  {
    storage::Database db(dir.file("tessaron.db"));
    const std::string team = crypto::TEAM_ADDRESS.to_hex();
    storage::Rows rows = db.execute("SELECT account_json FROM accounts WHERE address = ?", {team});
    ASSERT_EQ(rows.size(), 1u);
    std::string j = rows[0].text("account_json");
    const std::string from = "50000000000000000000000000";
    // Swaps the allocation of 5 * 10^25 for 6 * 10^25, a number with as many digits, so the JSON
    // stays well formed and only the amount is wrong. The ASSERT stops the test if the text is not
    // there, since replace would throw on npos.
    const auto at = j.find(from);
    ASSERT_NE(at, std::string::npos);
    j.replace(at, from.size(), "60000000000000000000000000");
    db.execute("UPDATE accounts SET account_json = ? WHERE address = ?", {j, team});
    db.commit();
  }
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  EXPECT_THROW(chain.load_chain(), std::runtime_error);
  // A failed load must leave the object as if it had loaded nothing: no height, no head and no
  // accounts from the rejected rows.
  EXPECT_EQ(chain.height(), -1);
  EXPECT_FALSE(chain.head());
  EXPECT_TRUE(chain.state().accounts().empty());
}

TEST(BlockchainTest, AnEmptyDatabaseLoadsNothing) {
  TempDir dir;
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  EXPECT_FALSE(chain.load_chain());
  EXPECT_EQ(chain.height(), -1);
  EXPECT_FALSE(chain.consensus());
}

TEST(BlockchainTest, GameDatabaseSitsBesideTheChainDatabase) {
  TempDir dir;
  Blockchain beside(dir.file("tessaron.db"), std::nullopt, plain_options());
  EXPECT_EQ(beside.game_db_path(), std::filesystem::path(dir.file("game_data.db")));
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It moves into the temporary directory so
  // that the relative "bare.db" is created there, and it goes back only after the chain is closed.
  // The check in between is an EXPECT, which does not return, so a mismatch still reaches the line
  // that restores the directory.
  std::filesystem::current_path(dir.path());
  {
    Blockchain bare("bare.db", std::nullopt, plain_options());
    // A database name without a directory part gives a game path without one either, and not a
    // path such as "/game_data.db".
    EXPECT_EQ(bare.game_db_path(), std::filesystem::path("game_data.db"));
  }
  std::filesystem::current_path(cwd);
}

// Heights map to epochs before anything is elected. Height 31 is still in epoch 0 and height 64 is
// in epoch 2, which for equal epochs counted from height 0 leaves 32 as the only possible length.
TEST(BlockchainTest, EpochElectionsAreMadeOnceWithTheHeadsSeed) {
  TempDir dir;
  EngineLog engines;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, options_with_engine(engines));
  chain.ensure_epoch_election(40);  // no engine yet: nothing
  const core::Block genesis = *chain.initialize(&founder);
  FakeEngine& engine = *engines.built.at(0);
  chain.ensure_epoch_election(31);  // epoch 0 has a result already
  EXPECT_EQ(engine.elections.size(), 1u);
  chain.ensure_epoch_election(64);
  ASSERT_TRUE(engine.elections.contains(2));
  // The seed mixes the hash of the current head, here still the genesis, with the epoch number.
  // Anyone holding the same head can therefore derive the same value.
  EXPECT_EQ(engine.elections[2],
            consensus::ValidatorElection::derive_epoch_seed(genesis.hash(), 2));
  const Bytes seed = engine.elections[2];
  // Height 65 is also in epoch 2, which has an entry by now, so the call must leave that entry as
  // it is.
  chain.ensure_epoch_election(65);
  EXPECT_EQ(engine.elections[2], seed);
}

TEST(BlockchainTest, ConsensusPassThroughsWithoutAnEngine) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  chain.initialize(&founder);
  EXPECT_FALSE(chain.submit_attestation(1, Bytes(64, 1), Bytes(20, 2), Bytes(64, 3)));
  EXPECT_FALSE(chain.is_finalized(1, Bytes(64, 1)));
  EXPECT_FALSE(chain.report_double_sign(Bytes(20, 2), Bytes(64, 1), Bytes(64, 2), 1, Bytes(64, 3),
                                        Bytes(64, 4)));
  EXPECT_FALSE(chain.get_consensus_status());
  // The "consensus" key is left out altogether without an engine. An empty component slot is
  // different: its key stays and its value is null.
  EXPECT_FALSE(chain.get_stats().as_object().contains("consensus"));

  EngineLog engines;
  TempDir other;
  Blockchain with(other.file("tessaron.db"), std::nullopt, options_with_engine(engines));
  with.initialize(&founder);
  EXPECT_TRUE(with.submit_attestation(1, Bytes(64, 1), Bytes(20, 2), Bytes(64, 3)));
  EXPECT_TRUE(with.get_stats().as_object().contains("consensus"));
}

// Returns the keys in the order in which the object iterates them. Comparing the result with a
// vector therefore checks the order as well as the set of keys.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, value] : v.as_object()) out.push_back(k);
  return out;
}

TEST(BlockchainTest, StatisticsKeepTheirKeyOrdersAndMembersAreBuiltInSlotOrder) {
  TempDir dir;
  std::vector<Slot> built;
  ChainOptions o = plain_options();
  // Registered in reverse; built in slot order, each seeing the earlier ones.
  for (std::size_t i = kSlotCount; i-- > 0;) {
    const Slot s = static_cast<Slot>(i);
    // built is captured by reference and s by value: the factories run later, inside the
    // Blockchain constructor, when the loop variable no longer exists. Only the WalletRegistry
    // slot installs a std::string and the others install an int, so component<std::string>() can
    // mean just that slot. It is found from within the TrustManager factory, which shows that
    // earlier slots can be looked up while later ones are being built.
    o.components.emplace_back(s, [&built, s](Blockchain& chain) {
      if (s == Slot::TrustManager) {
        EXPECT_NE(chain.component<std::string>(), nullptr);
      }
      built.push_back(s);
      // The shared name is captured by the status callback, which keeps it alive after the factory
      // returns. Each slot thus reports its own member name, and the checks below can tell which
      // slot feeds which key.
      auto name = std::make_shared<std::string>(slot_table()[static_cast<std::size_t>(s)].member);
      if (s != Slot::WalletRegistry) {
        return InstalledComponent::of(std::make_shared<int>(static_cast<int>(s)),
                                      [name] { return json::Value(*name); });
      }
      return InstalledComponent::of(name, [name] { return json::Value(*name); });
    });
  }
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, std::move(o));
  ASSERT_EQ(built.size(), kSlotCount);
  for (std::size_t i = 0; i < kSlotCount; ++i) EXPECT_EQ(built[i], static_cast<Slot>(i));
  ASSERT_NE(chain.component<std::string>(), nullptr);
  EXPECT_EQ(*chain.component<std::string>(), "wallet_registry");
  EXPECT_EQ(chain.component<double>(), nullptr);

  // The expected order is written out in full because consumers see it in the JSON output. There
  // is no "consensus" entry, as these options carry no engine. The chain has not been initialized,
  // so head_hash is null and the height is -1.
  const std::vector<std::string> stats{
      "chain_id",     "height",     "head_hash",       "state",         "ai",
      "quarantine",   "training",   "wallet_registry", "immune_system", "node_ranking",
      "ai_ranks",     "game",       "play_to_mine",    "governance",    "model_governance",
      "trust",        "tokens",     "paymaster",       "smart_wallets", "onchain_game",
      "ai_agents",    "zk_privacy", "bridge",          "bridge_v2",     "depin",
      "post_quantum", "did"};
  const json::Value s = chain.get_stats();
  EXPECT_EQ(keys_of(s), stats);
  EXPECT_TRUE(s.as_object().at("head_hash").is_null());
  EXPECT_EQ(s.as_object().at("height").as_int64(), -1);
  EXPECT_EQ(s.as_object().at("immune_system").as_string(), "immune_system");

  // The health report has its own key names and order. For example, the forensic_reporter slot
  // appears under "forensics", and "game_engine" is used where the statistics say "game".
  const std::vector<std::string> health{"immune_status",
                                        "node_ranking",
                                        "ai_ranks",
                                        "wallet_registry",
                                        "game_engine",
                                        "governance",
                                        "model_governance",
                                        "forensics",
                                        "trust",
                                        "paymaster",
                                        "smart_wallets",
                                        "onchain_game",
                                        "ai_agents",
                                        "zk_privacy",
                                        "bridge",
                                        "bridge_v2",
                                        "depin",
                                        "post_quantum",
                                        "did"};
  const json::Value h = chain.get_network_health();
  EXPECT_EQ(keys_of(h), health);
  EXPECT_EQ(h.as_object().at("forensics").as_string(), "forensic_reporter");
}

TEST(BlockchainTest, AnEmptySlotReportsNull) {
  TempDir dir;
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  // With default components the "did" slot has nothing installed, yet its key is still present.
  // component<int>() returns null because no default component has that type.
  EXPECT_TRUE(chain.get_stats().as_object().at("did").is_null());
  EXPECT_EQ(chain.component<int>(), nullptr);
}

// --- Treasury

core::Block block_at(std::int64_t height, std::vector<core::Transaction> txs = {}) {
  core::BlockHeader h;
  h.set_height(height);
  // Blocks are spaced 12 seconds apart from the genesis time. Height 216000 thus lies 2,592,000
  // seconds, or 30 days, after genesis.
  h.set_timestamp(protocol::GENESIS_TIMESTAMP + 12.0 * static_cast<double>(height));
  return core::Block(std::move(h), std::move(txs));
}

// Members are constructed in the order written, and the chain's initializer uses dir, so dir has
// to stay above it. On teardown the chain goes first and the directory last.
struct TreasuryFixture : ::testing::Test {
  TempDir dir;
  crypto::KeyPair founder = founder_key();
  Blockchain chain{dir.file("tessaron.db"), std::nullopt, plain_options()};
  void SetUp() override { chain.initialize(&founder); }
  // Checks that the reply reports failure and returns its message, so a test can compare the exact
  // wording in one line.
  std::string error_of(const json::Value& v) {
    EXPECT_FALSE(v.as_object().at("success").as_bool());
    return v.as_object().at("error").as_string();
  }
};

// Vesting is worked out from the head's height alone: one month per 216000 blocks, rounded down
// and capped at 48. Height 215999 gives 0 months and 216000 gives 1. Height 20000000 would give 92
// and is held at 48.
TEST_F(TreasuryFixture, VestingStatusFollowsTheHeight) {
  const BigInt month("1041666666666666666666666");
  struct Case {
    std::int64_t height;
    std::int64_t months;
    BigInt unlocked;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{215999, 0, 0}, Case{216000, 1, month},
                        Case{10368000, 48, BigInt("49999999999999999999999968")},
                        Case{20000000, 48, BigInt("49999999999999999999999968")}}) {
    // Only the published head changes. No block row or state is written, which is enough here and
    // lets the test jump over millions of blocks.
    chain.publish_head(block_at(c.height));
    const json::Value status = chain.get_team_vesting_status();
    const json::Object& s = status.as_object();
    EXPECT_EQ(s.at("months_elapsed").as_int64(), c.months) << c.height;
    // The monthly share is 5 * 10^25 divided by 48 and rounded down. Multiplied back by 48 it
    // gives 49999999999999999999999968, so 32 units of the allocation stay locked even after the
    // last month.
    EXPECT_EQ(s.at("total_unlocked").as_bigint(), c.unlocked) << c.height;
    EXPECT_EQ(s.at("available").as_bigint(), c.unlocked) << c.height;
    EXPECT_EQ(s.at("total_withdrawn").as_bigint(), 0);
    EXPECT_EQ(s.at("monthly_release").as_bigint(), month);
    EXPECT_EQ(s.at("vesting_months").as_int64(), 48);
  }
}

TEST_F(TreasuryFixture, AdminTransferRefusalsInOrder) {
  chain.publish_head(block_at(216000));
  const Bytes to(20, 0x77);
  const BigInt available("1041666666666666666666666");
  EXPECT_EQ(error_of(chain.admin_transfer("x", to, 1)), "Unknown wallet: x");
  // One unit above the first month's share. The vesting limit applies to the team wallet and is
  // reported before the balance is looked at, although the wallet holds the full allocation.
  EXPECT_EQ(error_of(chain.admin_transfer("team", to, available + 1)),
            "Vesting limit: only 1041666666666666666666666 available");
  EXPECT_EQ(error_of(chain.admin_transfer("team", to, 0)), "Amount must be positive");
  EXPECT_EQ(error_of(chain.admin_transfer("team", to, -5)), "Amount must be positive");
  // The security wallet has no vesting message. The whole supply is more than a single wallet
  // holds, so the balance check is the one that answers.
  EXPECT_EQ(error_of(chain.admin_transfer("security", to, BigInt("1") * protocol::TOTAL_SUPPLY)),
            "Insufficient balance");
  EXPECT_EQ(error_of(chain.admin_transfer("community", to, 0)), "Amount must be positive");
  // A refused transfer must leave no trace in the queue, since queued movements count against
  // later ones.
  EXPECT_TRUE(chain.pending_treasury_transactions().empty());
}

TEST_F(TreasuryFixture, AdminTransferQueuesAFounderSignedTransactionAndMovesNothingYet) {
  chain.publish_head(block_at(216000));
  const Bytes to(20, 0x77);
  const BigInt available("1041666666666666666666666");
  // Taken before the transfer so that the comparison below can show that queueing leaves the state
  // as it was.
  const Bytes root = chain.state().compute_state_root();
  const json::Value r = chain.admin_transfer("team", to, available);
  const json::Object& o = r.as_object();
  ASSERT_TRUE(o.at("success").as_bool()) << json::to_json(r);
  EXPECT_EQ(o.at("from_wallet").as_string(), "team");
  EXPECT_EQ(o.at("from_address").as_string(), "0x" + crypto::TEAM_ADDRESS.to_hex());
  EXPECT_EQ(o.at("to_address").as_string(), "0x" + utils::to_hex(to));
  EXPECT_EQ(o.at("amount").as_bigint(), available);
  EXPECT_EQ(o.at("block_height").as_int64(), 216000);
  EXPECT_FALSE(o.contains("timestamp"));

  ASSERT_EQ(chain.pending_treasury_transactions().size(), 1u);
  const core::Transaction& tx = chain.pending_treasury_transactions()[0];
  EXPECT_EQ(o.at("tx_hash").as_string(), "0x" + utils::to_hex(tx.tx_hash()));
  EXPECT_EQ(tx.tx_type(), core::TxType::AI_TREASURY);
  // The founder signs and is the sender, even though the coins come from the team wallet. The
  // source wallet is named in the transaction's data, and treasury_wallet_from_data reads it back.
  EXPECT_EQ(tx.sender(), founder.public_key_bytes());
  EXPECT_EQ(tx.nonce(), 0);
  EXPECT_EQ(treasury_wallet_from_data(tx.data()), "team");
  EXPECT_TRUE(
      crypto::KeyPair::verify(founder.public_key_bytes(), tx.signature(), tx.signing_data()));
  // Nothing moved outside a block.
  EXPECT_EQ(chain.state().compute_state_root(), root);
  EXPECT_EQ(chain.get_balance(to), 0);

  // The queued movement counts: the vesting is used up, the next nonce follows.
  EXPECT_EQ(error_of(chain.admin_transfer("team", to, 1)), "Vesting limit: only 0 available");
  const json::Value second = chain.admin_transfer("community", to, 5);
  ASSERT_TRUE(second.as_object().at("success").as_bool());
  // The first queued transaction has nonce 0, and both have the founder as sender. The second must
  // continue at 1 although the state has not seen the first.
  EXPECT_EQ(chain.pending_treasury_transactions()[1].nonce(), 1);
}

// load_chain takes no key pair, so a chain opened this way can read the treasury but cannot sign
// for it.
TEST_F(TreasuryFixture, WithoutTheFounderKeyNothingIsQueued) {
  TempDir other;
  {
    Blockchain maker(other.file("tessaron.db"), std::nullopt, plain_options());
    maker.initialize(&founder);
  }
  Blockchain loaded(other.file("tessaron.db"), std::nullopt, plain_options());
  loaded.load_chain();
  EXPECT_EQ(error_of(loaded.admin_transfer("community", Bytes(20, 1), 5)),
            "Treasury key not available");
  // The wallet name is checked before the key, so an unknown wallet gets the same message with or
  // without a key.
  EXPECT_EQ(error_of(loaded.admin_transfer("nope", Bytes(20, 1), 5)), "Unknown wallet: nope");
}

TEST_F(TreasuryFixture, CommittedMovementsAreLoggedNewestFirst) {
  std::vector<core::Transaction> txs;
  for (int i = 1; i <= 3; ++i) {
    const json::Value r =
        chain.admin_transfer("community", Bytes(20, static_cast<std::uint8_t>(i)), i);
    ASSERT_TRUE(r.as_object().at("success").as_bool());
  }
  // Copied before the commit call, which empties the queue. The block then carries the same three
  // transactions that were queued.
  txs = chain.pending_treasury_transactions();
  chain.on_treasury_committed(block_at(1, txs));
  EXPECT_TRUE(chain.pending_treasury_transactions().empty());
  // Amounts 1, 2 and 3 were queued in that order, so the newest two are 3 and 2. A limit of 0
  // gives an empty list, and leaving the limit out returns all three.
  const json::Value two = chain.get_treasury_transactions(2);
  ASSERT_EQ(two.as_array().size(), 2u);
  EXPECT_EQ(two.as_array()[0].as_object().at("amount").as_bigint(), 3);
  EXPECT_EQ(two.as_array()[1].as_object().at("amount").as_bigint(), 2);
  EXPECT_EQ(two.as_array()[0].as_object().at("from_wallet").as_string(), "community");
  EXPECT_EQ(two.as_array()[0].as_object().at("block_height").as_int64(), 1);
  EXPECT_TRUE(chain.get_treasury_transactions(0).as_array().empty());
  EXPECT_EQ(chain.get_treasury_transactions().as_array().size(), 3u);
}

TEST_F(TreasuryFixture, BalancesOfTheFourWallets) {
  const json::Value b = chain.get_treasury_balances();
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"ai_treasury", "community", "team", "security"}));
  EXPECT_EQ(b.as_object().at("team").as_object().at("balance").as_bigint(),
            protocol::TEAM_ALLOCATION);
  EXPECT_EQ(b.as_object().at("team").as_object().at("address").as_string(),
            "0x" + crypto::TEAM_ADDRESS.to_hex());
}

TEST_F(TreasuryFixture, TreasurySpendsNeedTheModelGovernance) {
  // No proposal has been created, so id 1 matches nothing and the result is empty.
  EXPECT_FALSE(chain.execute_treasury_spend(1));
}

TEST_F(TreasuryFixture, AnExecutedSpendIsQueuedFromTheAITreasury) {
  ai::ModelGovernance* governance = chain.component<ai::ModelGovernance>();
  ASSERT_NE(governance, nullptr);
  json::Object params;
  // The recipient is given with a 0x prefix, while the result reports the bare 40 hex digits.
  params.set("recipient", "0x" + std::string(40, 'a'));
  params.set("amount", 1000LL);
  const std::int64_t id =
      governance
          ->create_proposal(Bytes(20, 1), ai::ProposalType::TREASURY_SPEND, "grant", "", params, 0)
          .proposal_id;
  ASSERT_TRUE(governance->vote(id, Bytes(20, 1), true));
  // The proposal is created at block 0 and finalized as of block 2000. That number goes to the
  // governance component only; the chain's own head stays at genesis, which is why
  // executed_at_block is 0 below.
  governance->finalize_proposals(2000);
  const std::optional<json::Value> r = chain.execute_treasury_spend(id);
  ASSERT_TRUE(r) << "the proposal did not execute";
  EXPECT_EQ(r->as_object().at("recipient").as_string(), std::string(40, 'a'));
  EXPECT_EQ(r->as_object().at("amount").as_bigint(), 1000);
  EXPECT_EQ(r->as_object().at("executed_at_block").as_int64(), 0);
  ASSERT_EQ(chain.pending_treasury_transactions().size(), 1u);
  EXPECT_EQ(treasury_wallet_from_data(chain.pending_treasury_transactions()[0].data()),
            "ai_treasury");
  // The first execution uses the proposal up. A second one that succeeded would queue the same
  // payment again.
  EXPECT_FALSE(chain.execute_treasury_spend(id));  // executed once
}

TEST(BlockchainTest, TheImmuneSystemsBlocksReachTheTransactionRules) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  chain.initialize(&founder);
  ai::NeuralImmuneSystem* immune = chain.component<ai::NeuralImmuneSystem>();
  ASSERT_NE(immune, nullptr);
  EXPECT_TRUE(
      chain.get_stats().as_object().at("immune_system").as_object().contains("alert_level"));
  const crypto::KeyPair sender = founder_key('S');
  core::Transaction tx(core::TxType::TRANSFER, 0, sender.public_key_bytes(), Bytes(20, 9), 1, 1,
                       21000);
  tx.sign(sender);
  // Reports anomalies until the address is blocked, with 50 as a bound so the loop ends even if
  // blocking never happens. The ASSERT after it then stops the test.
  for (int i = 0; i < 50 && !immune->is_address_blocked(sender.address()); ++i) {
    immune->report_anomaly(sender.address(), 1.0, "test", 0);
  }
  ASSERT_TRUE(immune->is_address_blocked(sender.address()));
  const ValidationResult r = chain.tx_validator().validate(tx, chain.state());
  EXPECT_FALSE(r.valid);
  // An invalid result alone would not show which rule refused the transaction, so the message has
  // to mention the block.
  EXPECT_NE(r.error.find("blocked"), std::string::npos) << r.error;
}

TEST(ReceiptStoreTest, KeepsTheNewestAndDropsReplacedBlocks) {
  ReceiptStore store(3);
  auto receipt = [](std::uint8_t tx, std::uint8_t block) {
    core::TransactionReceipt r;
    r.tx_hash = Bytes(64, tx);
    r.block_hash = Bytes(64, block);
    return r;
  };
  // Receipts 1 and 2 belong to block 0xA, 3 and 4 to block 0xB. With a cap of 3, the fourth put
  // evicts receipt 1.
  for (std::uint8_t i = 1; i <= 4; ++i) store.put(receipt(i, i <= 2 ? 0xA : 0xB));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.get(Bytes(64, 1)));
  EXPECT_TRUE(store.get(Bytes(64, 2)));
  store.put(receipt(2, 0xC));  // replaces, keeps its place
  EXPECT_EQ(store.get(Bytes(64, 2))->block_hash, Bytes(64, 0xC));
  // Removes receipts 3 and 4. Receipt 2 survives because it was replaced with one from block 0xC,
  // which leaves a size of 1.
  store.drop_block(Bytes(64, 0xB));
  EXPECT_EQ(store.size(), 1u);
  for (std::uint8_t i = 10; i < 20; ++i) store.put(receipt(i, 0xD));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.get(Bytes(64, 19)));
}

// A receipt dropped with its block and put again (the transaction mined
// anew by the winning branch) is the newest, not evicted in its old place;
// a replacement moves it to its new block, so dropping the old block keeps it.
TEST(ReceiptStoreTest, APutAfterADropIsTheNewestAndAReplacementFollowsItsBlock) {
  ReceiptStore store(3);
  auto receipt = [](std::uint8_t tx, std::uint8_t block) {
    core::TransactionReceipt r;
    r.tx_hash = Bytes(64, tx);
    r.block_hash = Bytes(64, block);
    return r;
  };
  store.put(receipt(1, 0xA));
  store.put(receipt(2, 0xA));
  store.put(receipt(3, 0xB));
  store.drop_block(Bytes(64, 0xA));
  store.put(receipt(1, 0xC));  // 1 again, now after 3
  store.put(receipt(4, 0xC));
  // Before this put the order is 3, 1, 4. Had receipt 1 kept its old place from before the drop,
  // it would be evicted here instead of 3.
  store.put(receipt(5, 0xC));  // over the cap: 3 is the oldest
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.get(Bytes(64, 3)));
  EXPECT_EQ(store.get(Bytes(64, 1))->block_hash, Bytes(64, 0xC));

  store.put(receipt(4, 0xD));  // replaced into block D
  // Receipts 1 and 5 go with block 0xC, while 4 now belongs to 0xD and stays. The store must have
  // removed 4 from the old block's list when it was replaced.
  store.drop_block(Bytes(64, 0xC));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.get(Bytes(64, 4)));
  store.drop_block(Bytes(64, 0xD));
  EXPECT_EQ(store.size(), 0u);
  store.drop_block(Bytes(64, 0xEE));  // unknown: nothing

  // Many drops and puts keep the cap and the order.
  for (std::uint8_t i = 10; i < 248; ++i) {
    // Each receipt has a block of its own, and those divisible by 3 are dropped at once. At the
    // end, 246 has been dropped, so the three left are 244, 245 and 247. The bound stays below 256
    // because the counter is a std::uint8_t and would wrap.
    store.put(receipt(i, i));
    if (i % 3 == 0) store.drop_block(Bytes(64, i));
  }
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.get(Bytes(64, 247)));
  EXPECT_FALSE(store.get(Bytes(64, 246)));  // dropped with its block
  EXPECT_TRUE(store.get(Bytes(64, 245)));
  EXPECT_TRUE(store.get(Bytes(64, 244)));
}

// Commits that move coins between two accounts, as imports do, while readers
// on other threads read a height with its balances.
TEST(BlockchainTest, ReadersSeeACommittedHeightWithItsBalances) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  chain.initialize(&founder);
  const Bytes a = crypto::COMMUNITY_POOL_ADDRESS.to_bytes();
  const Bytes b(20, 0x42);
  // Each block moves one unit from a to b, which starts empty. So at height h account b holds h,
  // and the two balances still add up to a0.
  const BigInt a0 = chain.get_balance(a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The height and both balances come from one call. If it mixed two commits, b would differ
        // from the height, for instance 8 units at height 7.
        Blockchain::CommittedBalances v = chain.committed_balances({a, b});
        ASSERT_EQ(v.balances[0] + v.balances[1], a0);
        ASSERT_EQ(v.balances[1], BigInt(v.height));
        // The head read first: the writer may publish any number of heads
        // before the height is read, never take one back.
        std::shared_ptr<const core::Block> head = chain.head();
        const std::int64_t h = chain.height();
        ASSERT_TRUE(head);
        ASSERT_LE(head->height(), h);
        ++reads;
      }
    });
  }
  for (std::int64_t h = 1; h <= 60; ++h) {
    ASSERT_TRUE(chain.state().transfer(a, b, 1));
    core::Block block = block_at(h);
    // The block row and the state changes share this transaction, so a reader of the database
    // finds both or neither. The head is published only after the commit, once the rows it stands
    // for are stored.
    storage::WriteTransaction txn(chain.db());
    chain.chain_db().put_block(block, false);
    chain.state().write_changes(chain.state_db());
    txn.commit();  // rows and state together
    chain.state().changes_saved(chain.state_db());
    chain.publish_head(block);
  }
  while (reads.load() < 30) std::this_thread::yield();
  // Set only after the readers have completed 30 reads between them, so the test cannot pass just
  // because the writer finished before they started.
  done = true;
  for (std::thread& t : readers) t.join();
}

// committed_balance answers from the world state only while it holds just
// the last commit. A row rewritten behind the state's back tells the two
// sources apart: the state answers while it is as saved, the database
// whenever the state holds a change not committed.
TEST(BlockchainTest, CommittedBalanceNeverShowsAStateChangeNotCommitted) {
  TempDir dir;
  const crypto::KeyPair founder = founder_key();
  Blockchain chain(dir.file("tessaron.db"), std::nullopt, plain_options());
  chain.initialize(&founder);
  const Bytes a = crypto::COMMUNITY_POOL_ADDRESS.to_bytes();
  const BigInt held = chain.state().get_balance(a);
  ASSERT_GT(held, 0);
  EXPECT_EQ(chain.committed_balance(a), held);
  // Changes the balance column directly and leaves the in-memory state untouched. After
  // rewrite_row(7), get_balance reads 7 from the database while the state still holds the original
  // amount, so each answer reveals its source.
  const auto rewrite_row = [&](const BigInt& balance) {
    chain.db().execute("UPDATE accounts SET balance = ? WHERE address = ?",
                       {utils::to_string(balance), utils::to_hex(a)});
    chain.db().commit();
  };
  rewrite_row(7);
  ASSERT_EQ(chain.get_balance(a), 7);
  EXPECT_EQ(chain.committed_balance(a), held);  // the state, as saved

  // Changed and not saved: the database's.
  ASSERT_TRUE(chain.state().add_balance(a, 5));
  EXPECT_EQ(chain.committed_balance(a), 7);
  chain.state().save_to_db(chain.state_db());
  // Saving makes the state match the last commit again, so it answers once more, now with the 5
  // added.
  EXPECT_EQ(chain.committed_balance(a), held + 5);
  rewrite_row(8);
  EXPECT_EQ(chain.committed_balance(a), held + 5);

  // A snapshot open, as in a block's execution or a dry run, and after its
  // revert until the next save.
  const std::int64_t snap = chain.state().snapshot();
  EXPECT_EQ(chain.committed_balance(a), 8);
  ASSERT_TRUE(chain.state().sub_balance(a, 1));
  EXPECT_EQ(chain.committed_balance(a), 8);
  chain.state().revert(snap);
  // The revert restores the balance, but the state does not count as saved again by that alone.
  // The database's 8 is the answer until save_to_db runs.
  EXPECT_EQ(chain.committed_balance(a), 8);
  chain.state().save_to_db(chain.state_db());
  EXPECT_EQ(chain.committed_balance(a), held + 5);

  // Unseen addresses of any length read 0 and store nothing, either way.
  const std::size_t accounts = chain.state().accounts().size();
  const std::int64_t rows = chain.db().get_account_count();
  for (const Bytes& unseen : {Bytes(20, 0x77), Bytes(3, 0x01), Bytes{}}) {
    EXPECT_EQ(chain.committed_balance(unseen), 0);
    // The open snapshot sends the second read to the database, so both sources are tried with an
    // address that neither knows. The lengths 20, 3 and 0 show that an odd length reads as 0 too.
    const std::int64_t open = chain.state().snapshot();
    EXPECT_EQ(chain.committed_balance(unseen), 0);
    chain.state().commit_snapshot(open);
  }
  EXPECT_EQ(chain.state().accounts().size(), accounts);
  EXPECT_EQ(chain.db().get_account_count(), rows);

  // An inspection holds no state: the file's commit.
  rewrite_row(9);
  ChainOptions read_only = plain_options();
  read_only.read_only = true;
  // A second chain on the same file, opened read-only. inspect_head finds the head without loading
  // the accounts, so the balance can come only from the row, which now says 9.
  Blockchain inspected(dir.file("tessaron.db"), std::nullopt, read_only);
  ASSERT_TRUE(inspected.inspect_head());
  EXPECT_EQ(inspected.committed_balance(a), 9);
}

}  // namespace
}  // namespace tessaron::chain

namespace tessaron::chain {
namespace {

// A child commits block after block (rows and state in one transaction each)
// and is killed with SIGKILL at a sweep of moments; every reopen must load a
// committed head whose state root matches.
TEST(BlockchainCrashTest, EveryKillLeavesACommittedHeadWithItsState) {
  TempDir dir;
  const std::filesystem::path file(dir.file("tessaron.db"));
  const crypto::KeyPair founder = founder_key();
  {
    Blockchain chain(file, std::nullopt, plain_options());
    chain.initialize(&founder);
  }
  // The highest head seen so far. A later round may find the same height or a greater one, but a
  // smaller one would mean that a committed block was lost.
  std::int64_t last = 0;
  // Eight kills at fixed delays, then one after a commit of the child, so
  // a slow machine still kills a writer that has committed; then kills at the
  // seams of a commit: as it starts ("B") and as it returns ("C").
  const std::string seams = "CBCBCBBC";
  for (int round = 0; round < 9 + static_cast<int>(seams.size()); ++round) {
    int committed[2];
    ASSERT_EQ(::pipe(committed), 0);
    // No Blockchain of the parent is open at this point: the first was closed by its scope, and
    // the one of each round ends with the round. The child therefore inherits no open chain and
    // opens the file itself.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: a writer that never stops on its own.
      ::close(committed[0]);
      try {
        Blockchain chain(file, std::nullopt, plain_options());
        chain.load_chain();
        const Bytes a = crypto::COMMUNITY_POOL_ADDRESS.to_bytes();
        for (std::int64_t h = chain.height() + 1;; ++h) {
          // The transfer comes before compute_state_root so that the header's root covers the
          // state this block leaves behind. That is the root the parent compares after reopening.
          chain.state().transfer(a, Bytes(20, static_cast<std::uint8_t>(h % 200)), 1);
          core::BlockHeader header;
          header.set_height(h);
          header.set_timestamp(protocol::GENESIS_TIMESTAMP + 12.0 * static_cast<double>(h));
          header.set_state_root(chain.state().compute_state_root());
          core::Block block(std::move(header));
          storage::WriteTransaction txn(chain.db());
          chain.chain_db().put_block(block, false);
          chain.state().write_changes(chain.state_db());
          // The parent may kill at either side of the commit.
          if (::write(committed[1], "B", 1) != 1) ::_exit(4);
          txn.commit();  // rows and state together
          if (::write(committed[1], "C", 1) != 1) ::_exit(4);
          chain.state().changes_saved(chain.state_db());
          chain.publish_head(block);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer stopped: %s\n", e.what());
      }
      ::_exit(3);
    }
    ::close(committed[1]);
    if (round < 8) {
      // Kill points spread over opening, loading and the commit loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * round));
    } else {
      // The seam's marker of the child's first, second or third commit.
      const char seam = round == 8 ? 'C' : seams[static_cast<std::size_t>(round - 9)];
      for (int seen = 0, want = 1 + round % 3; seen < want;) {
        char marker = 0;
        // A read of 0 bytes means that the child has ended and closed its end of the pipe. The
        // parent closed its own copy of the write end earlier; otherwise this read would block
        // forever.
        ASSERT_EQ(::read(committed[0], &marker, 1), 1) << "the child never committed";
        seen += marker == seam;
      }
    }
    ::kill(pid, SIGKILL);
    ::close(committed[0]);
    // Waiting for the child makes sure it is gone before the file is opened again. A normal exit,
    // with code 3 or 4, means that the writer failed by itself, so only death by a signal is
    // accepted.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;

    Blockchain reopened(file, std::nullopt, plain_options());
    std::optional<core::Block> head;
    // The kill may have struck before, during or after a commit. In each case loading must succeed
    // and give a head, at worst the one from the round before.
    ASSERT_NO_THROW(head = reopened.load_chain()) << "round " << round;
    ASSERT_TRUE(head);
    EXPECT_GE(head->height(), last);
    if (head->height() > 0) {
      EXPECT_EQ(reopened.state().compute_state_root(), head->header.state_root());
    }
    last = head->height();
  }
  // Guards against a run in which the child was killed too early each time, which would leave the
  // checks above with nothing but genesis to look at.
  EXPECT_GT(last, 0) << "no commit happened before any kill";
}

}  // namespace
}  // namespace tessaron::chain
