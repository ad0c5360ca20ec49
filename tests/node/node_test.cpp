// The node's handlers and production pass on a started node (loopback, free
// ports, a manual clock, no time server): what is produced, imported,
// relayed, punished and disconnected.

#include "node/node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "consensus/finality.h"
#include "core/account.h"
#include "crypto/keys.h"
#include "node_fixture.h"
#include "storage/database.h"

namespace tessaron::node {
namespace {

using namespace testing;

// Drives a started node by calling its production, message and maintenance methods directly, then
// reads the effects from the chain height, the messages recorded by fake links, the peers' scores
// and the engine's count of attestations. The fixture sets its periodic timers to 1000 s and its
// clock stands still until a test moves it, so slots and time limits are exact. Blocks for import
// come from a second fixture, whose founder seed and start time are the same, and are handed over
// as dictionaries. The last tests restart or start nodes over stored and empty databases.
TEST(NodeProduction, EmptyPoolMakesBlocksAboveZeroOnlyOnLocal) {
  struct Case {
    const char* network;
    bool second_block;
  };
  for (const Case& c : {Case{"local", true}, Case{"testnet", false}}) {
    Fixture f(c.network);
    ASSERT_EQ(f.node->blockchain().height(), 0);
    // At height 0 a block is attempted even when empty.
    ASSERT_TRUE(f.node->produce_block()) << c.network;
    EXPECT_FALSE(f.node->produce_block()) << "one block per slot";
    f.next_slot();
    EXPECT_EQ(f.node->produce_block().has_value(), c.second_block) << c.network;
    EXPECT_EQ(f.node->blockchain().height(), c.second_block ? 2 : 1);
  }
}

// The fixture's clock stands 1201 s after genesis; at 12 s a slot that is one second into slot
// 100. The engine is needed here to count the node's own attestation, which goes both to it and to
// the peer.
TEST(NodeProduction, ProducedBlockCarriesItsSlotAndIsAnnouncedAndAttested) {
  Fixture f("local", true);
  auto link = f.add_peer(kP, 0);
  std::optional<core::Block> b = f.node->produce_block();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header.slot(), 100);
  EXPECT_EQ(b->header.validator_pubkey(), founder().public_key_bytes());
  EXPECT_EQ(count_type(*link, net::MessageType::NEW_BLOCK), 1);
  EXPECT_EQ(count_type(*link, net::MessageType::ATTESTATION), 1);
  EXPECT_EQ(f.engine->submits, 1);
}

// Whose turn it is comes from the engine's proposer field, so changing that field is enough to
// take the slot away from the founder and give it back.
TEST(NodeProduction, ANonProposerSkipsItsSlotQuietly) {
  Fixture f("local", true);
  auto link = f.add_peer(kP, 0);
  f.engine->proposer = utils::Bytes(20, 0x42);  // another validator's slot
  EXPECT_FALSE(f.node->produce_block());
  EXPECT_EQ(f.node->blockchain().height(), 0);
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(f.engine->submits, 0);
  EXPECT_TRUE(f.node->running());

  // The clock has not moved: a skipped slot is not used up, and the founder can still produce in
  // it.
  f.engine->proposer = founder().address().to_bytes();
  ASSERT_TRUE(f.node->produce_block());
  EXPECT_EQ(f.node->blockchain().height(), 1);
}

// The node holds two identities, and this test tells them apart within one message: the envelope
// names the node, the payload names the validator.
TEST(NodeProduction, BlocksAndAttestationsCarryTheValidatorKeyNeverTheNodeKey) {
  Fixture f("local", true);
  auto link = f.add_peer(kP, 0);
  std::optional<core::Block> b = f.node->produce_block();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header.validator_pubkey(), founder().public_key_bytes());
  bool seen = false;
  // The link holds other messages as well, such as the block itself, so the attestation is picked
  // out by type.
  for (const std::string& text : link->sent) {
    const net::NetworkMessage m = net::NetworkMessage::deserialize(text);
    if (m.msg_type != net::MessageType::ATTESTATION) continue;
    seen = true;
    EXPECT_EQ(m.sender_id, f.node->node_id());  // the node key stays the P2P identity
    EXPECT_EQ(m.payload.find("validator_id")->as_string(), founder().address().to_hex());
    utils::Bytes signature;
    ASSERT_TRUE(utils::try_from_hex(m.payload.find("signature")->as_string(), signature));
    // The signed message is rebuilt from the block's slot and hash, so a signature over another
    // block or by the node key would fail.
    EXPECT_TRUE(crypto::KeyPair::verify(
        founder().public_key_bytes(), signature,
        consensus::FinalityTracker::compute_attestation_message(b->header.slot(), b->hash())));
  }
  // Without this the test would pass even if no attestation had been sent, since the loop would
  // check nothing.
  EXPECT_TRUE(seen);
}

TEST(NodeProduction, WithoutAValidatorKeyNothingIsProduced) {
  // Not founder mode and no key store: the node has its own P2P key, which never signs blocks.
  Fixture f("local", false, {}, false);
  EXPECT_EQ(f.node->validator_key(), nullptr);
  EXPECT_FALSE(f.node->node_id().empty());
  EXPECT_FALSE(f.node->produce_block());
  f.next_slot();
  EXPECT_FALSE(f.node->produce_block());
  // At most 0 rather than exactly 0: outside founder mode an empty database has no genesis block
  // and the height is -1.
  EXPECT_LE(f.node->blockchain().height(), 0);
}

TEST(NodeBlocks, HeldBlockIsIgnoredSilently) {
  Fixture f;
  std::optional<core::Block> b = f.node->produce_block();
  ASSERT_TRUE(b);
  // The peer joins after production, so its link holds nothing of the block's own announcement and
  // must stay empty.
  auto link = f.add_peer(kP, 1);
  f.node->handle_new_block(b->to_dict(), kP);
  EXPECT_EQ(f.node->blockchain().height(), 1);
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(f.score(kP), 100.0);
}

// The block fits because both fixtures start from the same genesis. Relaying leaves out the
// sender, which has the block already, and the sender's recorded height rises from 0 to the
// block's 1.
TEST(NodeBlocks, GoodBlockIsImportedAndRelayedToTheOthers) {
  Fixture maker;
  std::optional<core::Block> b = maker.node->produce_block();
  ASSERT_TRUE(b);
  Fixture f;
  auto from = f.add_peer(kP, 0);
  auto other = f.add_peer(kQ, 0);
  f.node->handle_new_block(b->to_dict(), kP);
  EXPECT_EQ(f.node->blockchain().height(), 1);
  EXPECT_EQ(count_type(*other, net::MessageType::NEW_BLOCK), 1);
  EXPECT_EQ(count_type(*from, net::MessageType::NEW_BLOCK), 0);
  EXPECT_EQ(count_type(*other, net::MessageType::STATUS), 1);
  EXPECT_EQ(f.node->peers().get_peer(kP)->chain_height, 1);
}

// Penalties add up over the test: 100, 80 after the bad signature, 60 after the malformed header,
// then three more bad blocks.
TEST(NodeBlocks, BadlySignedOrMalformedBlocksCostTwentyAndRaiseNoHeight) {
  Fixture maker;
  std::optional<core::Block> b = maker.node->produce_block();
  ASSERT_TRUE(b);
  Fixture f;
  f.add_peer(kP, 0);
  json::Value flipped = b->to_dict();
  json::Object& header = flipped.as_object().find("header")->as_object();
  std::string sig = header.find("validator_signature")->as_string();
  // Swapping one digit for another keeps the text valid hex, so the block still parses and fails
  // on its signature.
  sig[0] = sig[0] == '0' ? '1' : '0';
  header.set("validator_signature", sig);
  header.set("height", std::int64_t{1000000});  // a claim the server records first
  // Set by hand, as the handler is called directly here. It must take the false height back to 0,
  // or the node would go on believing in a chain of a million blocks.
  f.node->peers().get_peer(kP)->chain_height = 1000000;
  f.node->handle_new_block(flipped, kP);
  EXPECT_EQ(f.score(kP), 80.0);
  EXPECT_EQ(f.node->peers().get_peer(kP)->chain_height, 0);
  EXPECT_EQ(f.node->blockchain().height(), 0);
  // The header is a string instead of an object, so this one fails while being read, before any
  // signature could be checked.
  f.node->handle_new_block(json::Object{{"header", "not a header"}}, kP);
  EXPECT_EQ(f.score(kP), 60.0);
  // Three times 20 uses up the remaining 60, and the peer is banned by then.
  for (int i = 0; i < 3; ++i) f.node->handle_new_block(flipped, kP);
  EXPECT_TRUE(f.node->peers().is_banned(kP));
}

TEST(NodeBlocks, RefusedBlockFromAHigherPeerSyncsOnlyWhenIdle) {
  Fixture f;
  f.add_peer(kP, 50);
  f.add_peer(kQ, 0);
  // Well signed, but its parent is unknown: refused by the import.
  core::BlockHeader h;
  h.set_height(10);
  h.set_previous_hash(utils::Bytes(64, 7));
  core::Block orphan(h);
  // Any fresh key gives a valid signature, so the block gets past the check that costs points and
  // is refused for its place in the chain.
  orphan.finalize(crypto::KeyPair::generate(), utils::Bytes(64, 1));
  // A refused block that is no higher than our head, from a peer at our
  // height: only logged.
  core::BlockHeader h0;
  h0.set_height(0);
  h0.set_previous_hash(utils::Bytes(64, 9));
  core::Block rival(h0);
  rival.finalize(crypto::KeyPair::generate(), utils::Bytes(64, 2));
  // This case comes first, because the orphan below starts a sync and the idle state could no
  // longer be seen.
  f.node->handle_new_block(rival.to_dict(), kQ);
  EXPECT_FALSE(f.node->sync().state().syncing);
  EXPECT_EQ(f.node->blockchain().height(), 0);
  // Both the block's height 10 and the peer's 50 are above our 0, so there is something to fetch.
  f.node->handle_new_block(orphan.to_dict(), kP);
  ASSERT_TRUE(f.node->sync().state().syncing);
  const double started = f.node->sync().state().start_time;
  EXPECT_EQ(f.score(kP), 100.0) << "a rule refusal costs nothing";
  // A second sync would record a later start time, so the clock must move for the comparison to
  // show anything. The loop is not run in between, which leaves the first sync under way.
  f.clock.advance(1.0);
  f.node->handle_new_block(orphan.to_dict(), kP);
  EXPECT_EQ(f.node->sync().state().start_time, started) << "no second sync while one runs";
}

// The maker produces one block in each of the slots 100 to 103, all with an empty pool, which the
// local network allows.
TEST(NodeBlocks, SyncedBlocksSendStatusAtMostEveryFiveSeconds) {
  Fixture maker;
  std::vector<core::Block> blocks;
  for (int i = 0; i < 4; ++i) {
    std::optional<core::Block> b = maker.node->produce_block();
    ASSERT_TRUE(b) << i;
    blocks.push_back(*b);
    maker.next_slot();
  }
  Fixture f;
  // Moves this node to slot 104, so all four blocks lie behind its clock.
  f.clock.advance(12.0 * 4);
  auto link = f.add_peer(kP, 4);
  ASSERT_TRUE(f.node->sync_add_block(blocks[0].to_dict()));
  EXPECT_EQ(count_type(*link, net::MessageType::STATUS), 1);
  // Two more blocks at the same clock reading: both are imported, but the count of STATUS messages
  // stays at 1.
  ASSERT_TRUE(f.node->sync_add_block(blocks[1].to_dict()));
  ASSERT_TRUE(f.node->sync_add_block(blocks[2].to_dict()));
  EXPECT_EQ(count_type(*link, net::MessageType::STATUS), 1) << "not one per block";
  // Exactly five seconds is enough, so the limit itself counts as passed.
  f.clock.advance(5.0);
  ASSERT_TRUE(f.node->sync_add_block(blocks[3].to_dict()));
  EXPECT_EQ(count_type(*link, net::MessageType::STATUS), 2);
  EXPECT_EQ(f.node->blockchain().height(), 4);
  EXPECT_EQ(count_type(*link, net::MessageType::NEW_BLOCK), 0) << "synced blocks are not relayed";
}

TEST(NodeTransactions, MalformedCostsTwentyRefusedCostsNothing) {
  Fixture f;
  f.add_peer(kP, 0);
  // A nonce that is text cannot be read as a transaction, which is the sender's fault and costs
  // 20.
  f.node->handle_new_tx(json::Object{{"nonce", "x"}}, kP);
  EXPECT_EQ(f.score(kP), 80.0);
  // Well formed and signed, but the sender has no funds: refused quietly.
  core::Transaction tx = chain::testing::signed_tx(crypto::KeyPair::generate(), {});
  // The score stays at 80: a peer may relay in good faith what our state refuses, so only
  // malformed data is punished.
  f.node->handle_new_tx(tx.to_dict(), kP);
  EXPECT_EQ(f.score(kP), 80.0);
  EXPECT_EQ(f.node->mempool().size(), 0u);
}

TEST(NodeTransactions, AdmittedTransactionIsRelayedToTheOthers) {
  Fixture f;
  auto from = f.add_peer(kP, 0);
  auto other = f.add_peer(kQ, 0);
  // A funded test account of the local genesis.
  chain::testing::TxSpec spec;
  spec.value = 1;
  spec.gas_price = 1000000000;
  // Taken from the node's manual clock rather than the system's, so the transaction's age fits the
  // time the node sees.
  spec.timestamp = f.clock.wall();
  core::Transaction tx = chain::testing::signed_tx(core::genesis_test_keypair(0), spec);
  f.node->handle_new_tx(tx.to_dict(), kP);
  EXPECT_EQ(f.node->mempool().size(), 1u);
  EXPECT_EQ(count_type(*other, net::MessageType::NEW_TX), 1);
  EXPECT_EQ(count_type(*from, net::MessageType::NEW_TX), 0);
  // The next block carries it.
  std::optional<core::Block> b = f.node->produce_block();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tx_count(), 2u);  // reward and transfer
  // Transactions leave the pool once a block carries them, or the next block would offer them
  // again.
  EXPECT_EQ(f.node->mempool().size(), 0u);
}

// The limit of two makes the pool full after two transfers, so the third and fourth show the two
// outcomes of its price rule.
TEST(NodeTransactions, NewTxAgainstAFullPoolIsRefusedUnlessDearerThanTheCheapest) {
  Fixture f("local", false,
            [](utils::NodeConfig&, NodeOptions& o) { o.mempool_limits.max_size = 2; });
  f.add_peer(kP, 0);
  auto other = f.add_peer(kQ, 0);
  // Each transfer uses its own account, so none competes with another over a sender's nonce. The
  // clock stands still, so all have the same timestamp and, apart from the account, differ only in
  // price.
  auto priced = [&](int account, std::int64_t gas_price) {
    chain::testing::TxSpec spec;
    spec.value = 1;
    spec.gas_price = gas_price;
    spec.timestamp = f.clock.wall();
    return chain::testing::signed_tx(core::genesis_test_keypair(account), spec);
  };
  const core::Transaction first = priced(0, 1000000000);
  const core::Transaction second = priced(1, 1000000000);
  f.node->handle_new_tx(first.to_dict(), kP);
  f.node->handle_new_tx(second.to_dict(), kP);
  ASSERT_EQ(f.node->mempool().size(), 2u);
  ASSERT_EQ(count_type(*other, net::MessageType::NEW_TX), 2);

  // As cheap as the cheapest: refused before scoring, the pool as it was, free of penalty.
  const core::Transaction same = priced(2, 1000000000);
  f.node->handle_new_tx(same.to_dict(), kP);
  EXPECT_EQ(f.node->mempool().size(), 2u);
  EXPECT_FALSE(f.node->mempool().contains(same.tx_hash()));
  EXPECT_TRUE(f.node->mempool().contains(first.tx_hash()));
  EXPECT_EQ(count_type(*other, net::MessageType::NEW_TX), 2);
  EXPECT_EQ(f.score(kP), 100.0);

  // Dearer: stored and relayed, the earliest of the cheapest goes.
  const core::Transaction dear = priced(3, 2000000000);
  // At twice the price it takes the place of `first`; the size stays 2 and the relay count goes
  // from 2 to 3.
  f.node->handle_new_tx(dear.to_dict(), kP);
  EXPECT_EQ(f.node->mempool().size(), 2u);
  EXPECT_TRUE(f.node->mempool().contains(dear.tx_hash()));
  EXPECT_FALSE(f.node->mempool().contains(first.tx_hash()));
  EXPECT_TRUE(f.node->mempool().contains(second.tx_hash()));
  EXPECT_EQ(count_type(*other, net::MessageType::NEW_TX), 3);
  EXPECT_EQ(f.score(kP), 100.0);
}

// The two links show the direction of the relay: the first copy comes from one peer and goes to
// the other, and the repeat goes nowhere.
TEST(NodeAttestations, RelayedOnceAndSlotZeroIgnored) {
  Fixture f("local", true);
  auto from = f.add_peer(kP, 0);
  auto other = f.add_peer(kQ, 0);
  const int before = f.engine->submits;
  // Lengths are in hex digits: 128 for a 64-byte hash or signature and 40 for a 20-byte address.
  const std::string hash(128, 'a'), validator(40, 'b'), signature(128, 'c');
  auto payload = [&](std::int64_t slot) {
    return json::Object{{"height", slot},
                        {"block_hash", hash},
                        {"validator_id", validator},
                        {"signature", signature}};
  };
  f.node->handle_attestation(payload(0), kP);
  EXPECT_EQ(f.engine->submits, before);
  f.node->handle_attestation(payload(7), kP);
  // The same attestation from another peer: a repeat is known by its content, not by who sent it,
  // so it is neither submitted nor relayed again.
  f.node->handle_attestation(payload(7), kQ);
  EXPECT_EQ(f.engine->submits, before + 1);
  EXPECT_EQ(count_type(*other, net::MessageType::ATTESTATION), 1);
  EXPECT_EQ(count_type(*from, net::MessageType::ATTESTATION), 0);
  // A new slot, so that it cannot be dropped as a repeat of slot 7 before its signature is read.
  json::Object bad = payload(8);
  bad.set("signature", "zz");
  f.node->handle_attestation(bad, kP);  // bad hex: logged, nothing else
  EXPECT_EQ(f.engine->submits, before + 1);
}

// The two peers differ only in state: the CONNECTED one falls to the stale check in the first
// pass, while the SYNCING one is spared by it and goes by the slower ping count.
TEST(NodeMaintenance, StaleAndPingTimeoutPasses) {
  Fixture f;
  f.add_peer(kP, 0);
  f.add_peer(kQ, 0, net::PeerState::SYNCING);
  f.clock.advance(61.0);  // both silent for more than 60 s
  f.node->maintenance_pass();
  EXPECT_FALSE(f.node->peers().has_peer(kP)) << "stale connection at once";
  // The peer is checked before each pass, so it must outlive passes 1 to 3. The clock does not
  // move here: what counts is the number of passes, not the time.
  for (int pass = 2; pass <= 4; ++pass) {
    ASSERT_TRUE(f.node->peers().has_peer(kQ)) << pass;
    f.node->maintenance_pass();
  }
  EXPECT_FALSE(f.node->peers().has_peer(kQ)) << "ping timeout at the fourth silent pass";
}

// The second stop comes from the fixture's destructor, which stops whatever node it still holds.
TEST(NodeLifecycle, StopTwiceIsHarmless) {
  Fixture f;
  f.run(f.node->stop());
  EXPECT_FALSE(f.node->running());
}

// A stored chain that fails to load stops the start and stays as it was; a
// node running empty over it would overwrite its blocks from peers.
TEST(NodeLifecycle, AStoredChainThatFailsToLoadStopsTheStart) {
  Fixture f;
  ASSERT_TRUE(f.node->produce_block());
  f.next_slot();
  ASSERT_TRUE(f.node->produce_block());
  ASSERT_EQ(f.node->blockchain().height(), 2);
  // Stops and destroys the node first, so that the database is changed behind no running node.
  f.shut();

  const std::string db_file = f.config.storage.db_path().string();
  std::string address, tampered;
  {
    storage::Database db(db_file);
    // The fixed order makes each run pick the same account.
    storage::Rows rows =
        db.execute("SELECT address, account_json FROM accounts ORDER BY address LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    address = rows[0].text("address");
    core::Account a = core::Account::from_dict(json::from_json(rows[0].text("account_json")));
    // One unit more keeps the JSON readable but no longer fits the state root stored with block 2,
    // so the load fails on the root and not on parsing.
    a.balance += 1;
    tampered = json::to_json(a.to_dict());
    db.execute("UPDATE accounts SET account_json = ? WHERE address = ?", {tampered, address});
    db.commit();
  }

  // Outside founder mode a node may start with an empty chain, so this is the mode in which a
  // failed load could pass for a fresh start.
  f.founder_mode = false;
  try {
    // build() stores the node before it starts it, so the object is still there after the
    // exception and can be asked for its height.
    f.build();
    FAIL() << "the start went on over an unloadable chain";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Stored state root mismatch at height 2"),
              std::string::npos)
        << e.what();
  }
  // -1 means that nothing was kept in memory, not even the blocks before the mismatch.
  EXPECT_EQ(f.node->blockchain().height(), -1);
  // Dropped without stop(), as the start never finished. It also leaves nothing for the fixture's
  // destructor to stop.
  f.node.reset();

  storage::Database db(db_file);
  EXPECT_EQ(db.get_chain_height(), 2);
  storage::Rows rows = db.execute("SELECT account_json FROM accounts WHERE address = ?", {address});
  ASSERT_EQ(rows.size(), 1u);
  // The changed row must come back exactly as written: a failed start neither repairs nor replaces
  // stored data.
  EXPECT_EQ(rows[0].text("account_json"), tampered);
}

// The counterpart to the test above: with nothing stored there is nothing to fail, so the node
// runs at height -1, without a genesis block of its own.
TEST(NodeLifecycle, AnEmptyDatabaseStartsEmptyToSync) {
  Fixture f("local", false, {}, false);
  EXPECT_TRUE(f.node->running());
  EXPECT_EQ(f.node->blockchain().height(), -1);
}

}  // namespace
}  // namespace tessaron::node
