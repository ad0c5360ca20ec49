/*
 * Runs chains on the real DPoS engine and checks that elections, proposer checks and block import
 * agree. The fixture's node starts shortly after genesis; a test advances its clock, makes blocks
 * with node.next() and then looks at the chain. Moving the clock is not enough to elect an epoch:
 * the chain does that as it handles a block, so a block must follow each jump. One test replays a
 * node's blocks into nodes with other clocks and compares the engines' state. The factory tests
 * leave the chain out and question an engine directly.
 */
#include <gtest/gtest.h>

#include "chain/blockchain.h"
#include "chain/dpos_engine.h"
#include "chain_fixture.h"
#include "consensus/validator.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "support/local_chain.h"
#include "utils/clock.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;

constexpr double kEngineT0 = protocol::GENESIS_TIMESTAMP;

// A founder's chain behind the real DPoS engine, its clock from `start`.
test_support::LocalChainSetup dpos_setup(double start) {
  test_support::LocalChainSetup s;
  s.start = start;
  s.dpos = true;
  return s;
}

struct DposFixture : ::testing::Test {
  // Must stay declared before node: members are initialised in declaration order, and node is
  // built from this key.
  crypto::KeyPair founder = founder_key();
  // With the 12-second slots these tests count in, 12.5 seconds after genesis is half a second
  // into slot 1.
  test_support::LocalChain node{founder, dpos_setup(kEngineT0 + 12.5)};
};

TEST_F(DposFixture, TheFoundersBlocksImportAcrossAnEpochAndAfterARestart) {
  for (int i = 0; i < 3; ++i) node.next();
  // Past the first epoch: the chain elects epoch 1 from its head before the
  // proposer check.
  node.clock.advance(12.0 * protocol::SLOTS_PER_EPOCH);
  const core::Block later = node.next();
  EXPECT_EQ(later.header.epoch(), later.header.slot() / protocol::SLOTS_PER_EPOCH);
  // A lower bound is enough: the point is that the block lies past epoch 0, whatever its exact
  // slot.
  EXPECT_GE(later.header.epoch(), 1);
  EXPECT_EQ(node.chain->height(), 4);

  node.restart();
  node.next();
  // Three blocks, one after the jump and one after the restart make 5, so the restarted node kept
  // its four blocks and can still propose.
  EXPECT_EQ(node.chain->height(), 5);
}

TEST_F(DposFixture, AStrangersBlockIsNotItsSlotsProposal) {
  const crypto::KeyPair stranger = founder_key('s');
  // Moves on by one slot, to 24.5 seconds after genesis, before the stranger tries to propose.
  node.clock.advance(12.0);
  std::vector<core::Transaction> none;
  EXPECT_THROW(node.chain->create_block(none, stranger), std::invalid_argument);

  // The refused block must leave the chain at genesis.
  EXPECT_EQ(node.chain->height(), 0);
}

// A node syncing long after the blocks were made, or one whose clock stepped
// back, takes the same blocks into the same engine state: the engine reads
// the blocks' times, never its clock.
TEST_F(DposFixture, NodesWhoseClocksDisagreeImportTheSameBlocksAlike) {
  Blockchain* producer = node.chain.get();
  for (int i = 0; i < 2; ++i) node.next();
  node.clock.advance(12.0 * protocol::SLOTS_PER_EPOCH);
  for (int i = 0; i < 2; ++i) node.next();
  // Jumps three epochs at once, so whole epochs pass without a block. Together with the single
  // epoch before, that puts the head in epoch 4 or later, which the assertion below relies on.
  node.clock.advance(12.0 * 3 * protocol::SLOTS_PER_EPOCH);
  node.next();
  const std::int64_t last_epoch = producer->head()->header.epoch();
  ASSERT_GE(last_epoch, 4);

  struct Case {
    const char* name;
    // In seconds: 3.2e7 is about 370 days.
    double offset;  // of the importing node's clock from the producer's
  };
  for (const Case c : {Case{"a year later", 3.2e7}, Case{"ten minutes late", 600.0}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new node with the same founder, so it starts from the same genesis and
    // takes in the whole chain again.
    test_support::LocalChain other(founder, dpos_setup(node.clock.wall() + c.offset));
    Blockchain& importer = *other.chain;
    // Starts at 1 because the importer already has its genesis block at height 0.
    for (std::int64_t h = 1; h <= producer->height(); ++h) {
      // An assertion rather than an expectation: each block builds on the one before, so going on
      // after a refusal would only add follow-up failures.
      ASSERT_TRUE(importer.add_block(*producer->get_block(h))) << h;
    }
    EXPECT_EQ(importer.head()->hash(), producer->head()->hash());
    EXPECT_EQ(importer.consensus()->registry()->to_dict(),
              producer->consensus()->registry()->to_dict());
    // Asks for agreement, not for an election in each epoch, so epochs that passed without blocks
    // are compared too.
    for (std::int64_t epoch = 0; epoch <= last_epoch; ++epoch) {
      EXPECT_EQ(importer.consensus()->has_election(epoch),
                producer->consensus()->has_election(epoch))
          << epoch;
    }
    // Walks the slots of the head's epoch; for epoch 4 that is from 4 times SLOTS_PER_EPOCH up to,
    // but not including, 5 times.
    for (std::int64_t slot = last_epoch * protocol::SLOTS_PER_EPOCH;
         slot < (last_epoch + 1) * protocol::SLOTS_PER_EPOCH; ++slot) {
      EXPECT_EQ(importer.consensus()->get_proposer(slot),
                producer->consensus()->get_proposer(slot));
    }
  }
}

TEST(DposFactory, OnlyTheElectedKeyProposesAndOnlyElectedAddressesAttest) {
  utils::ManualClock clock{kEngineT0};
  const crypto::KeyPair founder = founder_key();
  const crypto::KeyPair stranger = founder_key('s');
  // The only validator at genesis, so the founder is the one candidate for any slot of epoch 0.
  const GenesisValidator v{founder.public_key_bytes(), utils::BigInt(protocol::MIN_STAKE), 0.05,
                           false};
  std::unique_ptr<ConsensusEngine> engine =
      dpos_consensus_factory(clock)(kEngineT0, std::span<const GenesisValidator>(&v, 1));
  // No election was asked for here: the engine comes out of the factory with epoch 0 elected and
  // epoch 1 still open.
  EXPECT_TRUE(engine->has_election(0));
  EXPECT_FALSE(engine->has_election(1));
  EXPECT_TRUE(engine->validate_block_proposer(1, founder.public_key_bytes()));
  EXPECT_FALSE(engine->validate_block_proposer(1, stranger.public_key_bytes()));
  // The proposer is returned as an address, while validate_block_proposer above takes a public
  // key.
  EXPECT_EQ(engine->get_proposer(1), founder.address().to_bytes());
  EXPECT_FALSE(engine->get_proposer(protocol::SLOTS_PER_EPOCH));  // epoch 1 not elected
  // Addresses of the wrong size are refused, not read past.
  EXPECT_FALSE(engine->submit_attestation(1, Bytes(64, 1), Bytes(19, 1), Bytes(64, 2)));
  // A malformed report gives false and does not throw, unlike the malformed genesis key in the
  // next test.
  EXPECT_FALSE(engine->report_double_sign(Bytes(3, 1), Bytes(64, 1), Bytes(64, 2), 1, Bytes(64, 3),
                                          Bytes(64, 4)));
  EXPECT_TRUE(engine->nvn_addresses().empty());
  EXPECT_NE(engine->registry(), nullptr);
}

TEST(DposFactory, AGenesisKeyOfTheWrongSizeIsRefused) {
  utils::ManualClock clock{kEngineT0};
  const ConsensusFactory make = dpos_consensus_factory(clock);
  // One byte short of a 32-byte public key.
  const GenesisValidator bad{utils::Bytes(31, 1), utils::BigInt(1), 0.05, false};
  // The refusal comes when the factory is called with the validators, so no engine is ever
  // returned.
  EXPECT_THROW(make(kEngineT0, std::span<const GenesisValidator>(&bad, 1)), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron::chain
