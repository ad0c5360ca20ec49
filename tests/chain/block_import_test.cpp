/*
 * Drives a chain over a temporary database and checks that a block's producer and its importer
 * agree, and that a refused block changes nothing. Blocks come from create_block, which scores and
 * packs candidates, or are put together by hand and executed on the chain's own state between a
 * snapshot and a revert; either way the root in the header is the one the import must reach. Time
 * is set by the tests through two values, the local clock that stamps created blocks and the
 * network time that bounds them, and both must move on before the next block, whose slot has to
 * come after its parent's.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ai/immune_system.h"
#include "block_builder.h"
#include "chain/blockchain.h"
#include "chain_fixture.h"
#include "crypto/address.h"
#include "crypto/hash.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "support/keys.h"
#include "utils/clock.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;
using utils::BigInt;

constexpr double kT0 = protocol::GENESIS_TIMESTAMP;

// The chain is declared after the directory, the clock and network_now, so it is destroyed before
// them. It needs that order: its options hold a pointer to the clock and a function that reads
// network_now through this.
struct ImportFixture : ::testing::Test {
  TempDir dir;
  utils::ManualClock clock{kT0 + 12.5};
  // Kept apart from the clock so that a test can let the two drift. Whoever advances the clock for
  // a new block copies the time here as well.
  double network_now = kT0 + 12.5;
  crypto::KeyPair founder = founder_key();
  std::unique_ptr<Blockchain> chain;
  std::vector<std::string> warnings;

  void SetUp() override { chain = make_chain({}); }

  // Overwrites the environment, clock and network time of the options it is given; other fields
  // pass through. The file name is fixed, so a second chain beside the first needs a directory of
  // its own, as the tests below do.
  std::unique_ptr<Blockchain> make_chain(ChainOptions o) {
    o.env = &plain_env();
    o.clock = &clock;
    // Reads the field at the time of the call, so a plain assignment in a test takes effect on the
    // chain at once.
    o.network_time = [this] { return network_now; };
    auto c = std::make_unique<Blockchain>(dir.file("tessaron.db"), std::nullopt, std::move(o));
    c->initialize(&founder);
    return c;
  }

  // A block over exactly these transactions at time t, with its true root.
  core::Block block_of(std::vector<core::Transaction> txs, double t,
                       std::optional<std::int64_t> slot = std::nullopt) {
    // The block extends the head of this moment. Once another block is added, a block made earlier
    // no longer follows the head.
    std::shared_ptr<const core::Block> parent = chain->head();
    core::BlockHeader h;
    h.set_height(parent->height() + 1);
    h.set_timestamp(t);
    h.set_previous_hash(parent->hash());
    // The slot can be given apart from the time, which lets a test make a header whose slot and
    // timestamp disagree. The epoch below follows the slot, not the time.
    const std::int64_t s = slot.value_or(chain->slot_at_time(t));
    h.set_slot(s);
    h.set_epoch(s / protocol::SLOTS_PER_EPOCH);
    h.set_gas_limit(Blockchain::next_gas_limit(parent.get()));
    core::Block b(std::move(h), std::move(txs));
    core::StateManager& st = chain->state();
    // The execution runs on the live state, so the snapshot has to come before the first
    // transaction and the revert after the root is read.
    const std::int64_t snap = st.snapshot();
    BlockEnvironment env;
    env.height = b.height();
    env.validator = founder.address();
    env.timestamp = t;
    {
      BlockExecution run = chain->executor().begin_block(env);
      // The result of execute is ignored on purpose of the callers: a transaction the rules refuse
      // still stays in the block, which is how the tests obtain invalid blocks with a matching
      // header.
      for (const core::Transaction& tx : b.transactions) run.execute(tx);
      run.finish();
    }
    // Taken between finish and revert. Earlier it would lack the block's last effects, later it
    // would be the parent's root.
    const Bytes root = st.compute_state_root();
    st.revert(snap);
    // Finalizing comes last because it signs the header. A test that changes a header field
    // afterwards must sign again, or the signature is what fails.
    b.finalize(founder, root);
    return b;
  }

  // block_of adds nothing of its own, so a test that wants a reward in the block makes it here and
  // puts it first.
  core::Transaction reward(std::int64_t height, double t) {
    return *chain->reward_calculator().create_reward_transaction(height, founder.address().view(),
                                                                 t);
  }

  // Funds `who` through a treasury movement carried by the next block.
  void fund(const crypto::KeyPair& who, const BigInt& amount) {
    // This only queues the movement; the balance changes when the block below is added. A call
    // therefore costs one block and 12 seconds, and after the first one the chain stands at height
    // 1. ASSERT_TRUE returns without a value, so this method has to be void.
    ASSERT_TRUE(chain->admin_transfer("community", who.address().view(), amount)
                    .as_object()
                    .at("success")
                    .as_bool());
    std::vector<core::Transaction> none;
    // Moves past the head's slot, since a second block in the same slot is refused. The network
    // time follows because a block may be at most 15 seconds ahead of it: one step of 12 would
    // still pass, two would not.
    clock.advance(12.0);
    network_now = clock.wall();
    core::Block b = chain->create_block(none, founder);
    ASSERT_TRUE(chain->add_block(b));
  }
};

TEST_F(ImportFixture, AnEmptyBlockCarriesOnlyTheRewardAndImports) {
  std::vector<core::Transaction> none;
  core::Block b = chain->create_block(none, founder);
  ASSERT_EQ(b.transactions.size(), 1u);
  EXPECT_EQ(b.transactions[0].tx_type(), core::TxType::REWARD);
  // Written as text because 24000000000000000000 is above the largest unsigned 64-bit value, about
  // 1.8e19.
  EXPECT_EQ(b.transactions[0].value(), BigInt("24000000000000000000"));
  EXPECT_EQ(b.header.gas_used(), 0);
  EXPECT_EQ(b.header.slot(), 1);
  EXPECT_EQ(b.header.timestamp().seconds(), kT0 + 12.5);
  // Read after create_block, whose trial execution is undone, so the difference seen below comes
  // from add_block alone.
  const Bytes root_before = chain->state().compute_state_root();
  EXPECT_TRUE(chain->add_block(b));
  EXPECT_EQ(chain->height(), 1);
  EXPECT_NE(chain->state().compute_state_root(), root_before);
  // Equal to the reward exactly, so the founder's account held nothing before this block.
  EXPECT_EQ(chain->get_balance(founder.address().view()), BigInt("24000000000000000000"));
  ASSERT_TRUE(chain->get_receipt(b.transactions[0].tx_hash()));
  // The height is checked in the database too, as the one in memory could advance without the
  // stored one.
  EXPECT_EQ(chain->db().get_chain_height(), 1);
}

TEST_F(ImportFixture, ProducerAndImporterAgreeOnATreasuryMovement) {
  const crypto::KeyPair alice = founder_key('a');
  const Bytes root = chain->state().compute_state_root();
  ASSERT_TRUE(chain->admin_transfer("community", alice.address().view(), 5 * protocol::BASE_UNIT)
                  .as_object()
                  .at("success")
                  .as_bool());
  EXPECT_EQ(chain->state().compute_state_root(), root);  // nothing moved yet
  std::vector<core::Transaction> none;
  core::Block b = chain->create_block(none, founder);
  // The reward holds index 0 and the queued movement follows it, though the caller passed no
  // candidates.
  ASSERT_EQ(b.transactions.size(), 2u);
  EXPECT_EQ(b.transactions[1].tx_type(), core::TxType::AI_TREASURY);
  ASSERT_TRUE(chain->add_block(b));
  EXPECT_EQ(chain->get_balance(alice.address().view()), 5 * protocol::BASE_UNIT);
  // The queue empties with the import. If it did not, the next block produced would carry the same
  // movement again.
  EXPECT_TRUE(chain->pending_treasury_transactions().empty());
  const json::Value log = chain->get_treasury_transactions(5);
  ASSERT_EQ(log.as_array().size(), 1u);
  EXPECT_EQ(log.as_array()[0].as_object().at("block_height").as_int64(), 1);

  // A replay of the movement makes the next block invalid.
  clock.advance(12.0);
  // The replay gets a new slot, a current time and its own reward, so that the movement, already
  // used in block 1, is what is left to refuse.
  network_now = clock.wall();
  core::Block replay = block_of({reward(2, clock.wall()), b.transactions[1]}, clock.wall());
  EXPECT_FALSE(chain->add_block(replay));
  EXPECT_EQ(chain->height(), 1);
}

TEST_F(ImportFixture, TransfersAreScoredPackedAndImported) {
  const crypto::KeyPair alice = founder_key('a');
  fund(alice, 5 * protocol::BASE_UNIT);
  core::Transaction t1(core::TxType::TRANSFER, 0, alice.public_key_bytes(), Bytes(20, 0x31),
                       protocol::BASE_UNIT, protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  t1.sign(alice);
  // Valid only after t1, as its nonce is 1. It stays out of this block because one block takes a
  // single transaction of a sender.
  core::Transaction t2(core::TxType::TRANSFER, 1, alice.public_key_bytes(), Bytes(20, 0x31),
                       protocol::BASE_UNIT, protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  t2.sign(alice);
  // A sender the state has never seen: scored without an account, not packed.
  const crypto::KeyPair stranger = founder_key('s');
  core::Transaction t3(core::TxType::TRANSFER, 0, stranger.public_key_bytes(), Bytes(20, 0x31), 1,
                       protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  t3.sign(stranger);
  std::vector<core::Transaction> candidates{t1, t2, t3};
  // The funding block took the current slot, so time moves on before the next one is made.
  clock.advance(12.0);
  network_now = clock.wall();
  const Bytes root = chain->state().compute_state_root();
  (void)chain->get_balance(Bytes(20, 0x55));  // a read between creating and adding
  core::Block b = chain->create_block(candidates, founder);
  EXPECT_EQ(chain->state().compute_state_root(), root);  // the dry run reverted
  ASSERT_EQ(b.transactions.size(), 2u);                  // reward + the first of the funded sender
  EXPECT_EQ(b.transactions[1].tx_hash(), t1.tx_hash());
  // One transfer at 21000; the reward adds no gas.
  EXPECT_EQ(b.header.gas_used(), 21000);
  (void)chain->state().get_account(Bytes(20, 0x66));
  ASSERT_TRUE(chain->add_block(b));
  EXPECT_EQ(chain->get_balance(Bytes(20, 0x31)), protocol::BASE_UNIT);
  EXPECT_TRUE(chain->get_receipt(t1.tx_hash())->status);
}

TEST_F(ImportFixture, ManyCandidatesMakeTheBlockASerialReadingMakes) {
  // Enough candidates, packed transactions and changed accounts that
  // production fills their memos, frees its scoring while the root is hashed
  // and signs on the verify pool.
  std::vector<core::Transaction> candidates;
  for (int i = 0; i < 300; ++i) {
    const crypto::KeyPair k = test_support::key_from_text("producer " + std::to_string(i));
    // Credited straight into the state without a block. That works here because the same state
    // object both produces and imports the block, so both start from the same balances.
    chain->state().add_balance(k.address().view(), protocol::BASE_UNIT);
    // Two bytes of the index are needed to keep 300 recipients apart: 299 gives 0x01, 0x2b, while
    // one byte would repeat from 256 on. The hash is then cut to the 20 bytes of an address.
    Bytes to =
        crypto::sha512(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    to.resize(20);
    core::Transaction t(core::TxType::TRANSFER, 0, k.public_key_bytes(), to, 1000 + i,
                        protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
    candidates.push_back(t.sign(k));
  }
  // Taken before the two candidates that are not to be packed, so it stays at 300 and also marks
  // where the expected ones end.
  const std::size_t funded = candidates.size();
  // The second of a sender waits; an unfunded sender is not packed.
  const crypto::KeyPair first = test_support::key_from_text("producer 0");
  core::Transaction again(core::TxType::TRANSFER, 1, first.public_key_bytes(), Bytes(20, 9), 5,
                          protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  candidates.push_back(again.sign(first));
  const crypto::KeyPair stranger = test_support::key_from_seed(250);
  core::Transaction poor(core::TxType::TRANSFER, 0, stranger.public_key_bytes(), Bytes(20, 9), 5,
                         protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  candidates.push_back(poor.sign(stranger));
  clock.advance(12.0);
  network_now = clock.wall();
  core::StateManager& st = chain->state();
  const Bytes root = st.compute_state_root();

  const core::Block b = chain->create_block(candidates, founder);
  EXPECT_EQ(st.compute_state_root(), root);  // the dry run reverted
  ASSERT_EQ(b.transactions.size(), funded + 1);
  // Packing keeps the order of the candidates; the shift by one is the reward.
  for (std::size_t i = 0; i < funded; ++i) {
    EXPECT_EQ(b.transactions[i + 1].tx_hash(), candidates[i].tx_hash()) << i;
  }
  for (const core::Transaction& c : candidates) {
    // The copy starts with the original's memos. Without dropping them the comparison would only
    // hold a memo against itself; now hash and sender are worked out anew and must match what
    // production stored from its pool threads.
    core::Transaction unread = c;
    unread.set_chain_id(unread.chain_id());  // drops the memos
    EXPECT_EQ(c.tx_hash(), unread.tx_hash());
    EXPECT_EQ(c.sender_address(), unread.sender_address());
  }

  // The same transactions executed, hashed and signed on this thread alone.
  core::Block serial = b;
  // Kept so that the chain gets its pool back afterwards; an empty runner makes the trie hash on
  // the calling thread.
  const core::TrieTaskRunner pooled = st.hash_runner();
  st.set_hash_runner({});
  const std::int64_t snap = st.snapshot();
  {
    BlockEnvironment env;
    env.height = b.height();
    env.validator = founder.address();
    // The block's own time is used, not the clock's, so that both executions see the same
    // environment.
    env.timestamp = b.header.timestamp();
    BlockExecution run = chain->executor().begin_block(env);
    for (const core::Transaction& tx : serial.transactions) run.execute(tx);
    run.finish();
  }
  const Bytes serial_root = st.compute_state_root();
  st.revert(snap);
  st.set_hash_runner(pooled);
  // The copy brought these values along from the produced block. They are cleared so that finalize
  // has to derive them again; otherwise the comparisons below could pass on copied values.
  serial.header.set_transactions_root({});
  serial.header.set_ai_score_root({});
  serial.header.set_gas_used(0);
  serial.header.set_validator_signature({});
  serial.finalize(founder, serial_root);
  EXPECT_EQ(b.header.state_root(), serial_root);
  EXPECT_EQ(b.header.transactions_root(), serial.header.transactions_root());
  EXPECT_EQ(b.header.ai_score_root(), serial.header.ai_score_root());
  // 300 transfers of 21000 make 6300000. A figure above that would mean that one of the two extra
  // candidates got in.
  EXPECT_EQ(b.header.gas_used(), 21000 * static_cast<std::int64_t>(funded));
  EXPECT_EQ(b.hash(), serial.hash());
  // Equal signatures over equal headers show that signing on the pool gives the same bytes as
  // signing here.
  EXPECT_EQ(b.header.validator_signature(), serial.header.validator_signature());

  ASSERT_TRUE(chain->add_block(b));
  // The sender had two candidates, with nonces 0 and 1. A nonce of 1 after the import shows that
  // only the first was executed.
  EXPECT_EQ(chain->get_nonce(first.address().view()), 1);

  // Paying accounts that exist, the dry run makes none: its revert puts the
  // trie's hashes back, and the root after it hashes nothing.
  std::vector<core::Transaction> again_candidates;
  for (std::size_t i = 0; i < funded; ++i) {
    const crypto::KeyPair k = test_support::key_from_text("producer " + std::to_string(i));
    // Each sender pays the recipient of the next one in the first block, and the last wraps around
    // to the first: sender 299 pays recipient 0. All of these accounts exist by now, and the nonce
    // is 1 after that block.
    core::Transaction t(core::TxType::TRANSFER, 1, k.public_key_bytes(),
                        candidates[(i + 1) % funded].recipient(), 7, protocol::MIN_GAS_PRICE, 21000,
                        {}, {}, clock.wall());
    again_candidates.push_back(t.sign(k));
  }
  clock.advance(12.0);
  network_now = clock.wall();
  // This also settles the hashing left over from the import, so that the dry run starts from a
  // trie with nothing pending.
  const Bytes root_after = st.compute_state_root();
  const core::Block next = chain->create_block(again_candidates, founder);
  ASSERT_EQ(next.transactions.size(), funded + 1);
  // Read after create_block and before the next root, so the count covers that root alone. An
  // unchanged count means the revert restored the stored hashes and did not just mark the nodes
  // for rehashing.
  const std::uint64_t hashed = st.trie().hash_work().nodes;
  EXPECT_EQ(st.compute_state_root(), root_after);
  EXPECT_EQ(st.trie().hash_work().nodes, hashed);
  ASSERT_TRUE(chain->add_block(next));
  // Recipient 1 got 1000 + 1 from sender 1 in the first block and 7 from sender 0 in the second,
  // 1008 in all.
  EXPECT_EQ(chain->get_balance(candidates[1].recipient()), 1000 + 1 + 7);
}

TEST_F(ImportFixture, ScoringACandidateMarksNoAccountChanged) {
  // Scored with his account, refused by the rules (a later nonce), never packed:
  // the dry run's root has no more to rehash than with no candidate at all.
  const crypto::KeyPair bob = founder_key('b');
  fund(bob, 5 * protocol::BASE_UNIT);
  // His account is at nonce 0, so 7 is too late to be packed, but the account is still read for
  // the scoring.
  core::Transaction later(core::TxType::TRANSFER, 7, bob.public_key_bytes(), Bytes(20, 0x31), 1,
                          protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
  later.sign(bob);
  clock.advance(12.0);
  network_now = clock.wall();
  const core::MerklePatriciaTrie& trie = chain->state().trie();
  // Gives the number of trie nodes one create_block hashes. The root is computed first so that
  // changes left from earlier work are not counted in.
  const auto nodes_hashed = [&](std::vector<core::Transaction> candidates) {
    (void)chain->state().compute_state_root();
    const std::uint64_t before = trie.hash_work().nodes;
    const core::Block b = chain->create_block(candidates, founder);
    EXPECT_EQ(b.transactions.size(), 1u);  // the reward alone
    return trie.hash_work().nodes - before;
  };
  // The baseline of a block with the reward alone. The second call builds the same content, so any
  // extra node would come from reading the candidate's account.
  const std::uint64_t none = nodes_hashed({});
  EXPECT_EQ(nodes_hashed({later}), none);
}

TEST_F(ImportFixture, RefusalsLeaveStateAndRowsUnchanged) {
  const crypto::KeyPair alice = founder_key('a');
  fund(alice, 5 * protocol::BASE_UNIT);
  // The blocks here take their time from t, not from the clock, so only the network time has to
  // move with it.
  const double t = clock.wall() + 12.0;
  network_now = t;
  // The funded account is at nonce 0. Passing 1 leaves a correct signature and enough balance, so
  // the nonce is what gets refused.
  core::Transaction bad_nonce(core::TxType::TRANSFER, 1, alice.public_key_bytes(), Bytes(20, 1), 1,
                              protocol::MIN_GAS_PRICE, 21000, {}, {}, t);
  bad_nonce.sign(alice);

  struct Case {
    std::string name;
    core::Block block;
    std::string expected_error;  // of check_block; empty: refused later
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nonce", block_of({reward(2, t), bad_nonce}, t),
       "Invalid TX " + bad_nonce.tx_hash_hex().substr(0, 16) + ": Invalid nonce: 1 (expected 0)"});
  {
    // The wrong root is signed again and so passes check_block, which does not execute. Only the
    // execution in add_block finds that the state gives another root, hence the empty expected
    // error.
    core::Block b = block_of({reward(2, t)}, t);
    b.header.set_state_root(Bytes(64, 0x44));
    b.finalize(founder, Bytes(64, 0x44));
    cases.push_back({"root", b, ""});
  }
  {
    core::Transaction scored = bad_nonce;
    core::Block b = block_of({reward(2, t)}, t);
    // Changed after the header was signed, so the scores no longer match the root the header
    // commits to.
    b.transactions[0].set_ai_score(0.5);  // rewritten by a relay
    cases.push_back({"score", b, "AI score root mismatch"});
  }
  {
    // One second after the head still lies in the head's slot, so the expected message names the
    // same number twice.
    const double same_slot = chain->head()->header.timestamp().seconds() + 1.0;
    core::Block b = block_of({reward(2, same_slot)}, same_slot);
    cases.push_back({"two in one slot", b,
                     "Slot " + std::to_string(b.header.slot()) + " not after parent slot " +
                         std::to_string(b.header.slot())});
  }
  {
    // The time is right and the slot is one too high; the slot that belongs to the time is
    // therefore the header's minus one.
    core::Block b = block_of({reward(2, t)}, t, chain->slot_at_time(t) + 1);
    cases.push_back({"slot time", b,
                     "Slot " + std::to_string(b.header.slot()) +
                         " does not match block time (expected " +
                         std::to_string(b.header.slot() - 1) + ")"});
  }
  {
    core::Block b = block_of({reward(2, t)}, t);
    b.header.set_timestamp(std::numeric_limits<double>::infinity());
    // Signed again over the infinite time, so that the refusal is about the timestamp and not the
    // signature.
    b.finalize(founder, b.header.state_root());
    cases.push_back({"inf", b, "Invalid block timestamp"});
  }
  const Bytes root = chain->state().compute_state_root();
  const std::int64_t rows = chain->db().get_tx_count();
  // The cases run one after another on the same chain. Each must leave the head, root and rows as
  // they were, or the following cases would fail for another reason.
  for (const Case& c : cases) {
    if (!c.expected_error.empty()) {
      EXPECT_EQ(chain->check_block(c.block, chain->head().get(), chain->state()).error,
                c.expected_error)
          << c.name;
    }
    EXPECT_FALSE(chain->add_block(c.block)) << c.name;
    EXPECT_EQ(chain->height(), 1) << c.name;
    EXPECT_EQ(chain->state().compute_state_root(), root) << c.name;
    EXPECT_EQ(chain->db().get_tx_count(), rows) << c.name;
    EXPECT_EQ(chain->db().get_chain_height(), 1) << c.name;
  }
  // The same block with its true contents imports.
  EXPECT_TRUE(chain->add_block(block_of({reward(3, t)}, t)));
}

TEST_F(ImportFixture, TheFutureBoundUsesNetworkTime) {
  // The blocks are stamped by the clock and judged by the network time. At 115 against 100 the
  // first is exactly 15.0 seconds ahead and passes; at 115.1 the second is over the limit.
  network_now = 1750000100.0;
  clock.set_wall(1750000115.0);
  std::vector<core::Transaction> none;
  core::Block ok = chain->create_block(none, founder);
  clock.set_wall(1750000115.1);
  core::Block ahead = chain->create_block(none, founder);
  // Checked but never added, so the head stays in place and the first block can still be imported
  // below. The message rounds the timestamp to whole seconds, the excess to tenths.
  const ValidationResult r = chain->check_block(ahead, chain->head().get(), chain->state());
  EXPECT_EQ(r.error, "Block timestamp 1750000115 is 15.1s in the future (limit: 15.0s)");
  EXPECT_TRUE(chain->add_block(ok));
}

TEST_F(ImportFixture, ACallersSlotMustBeTheSlotOfTheBlockTime) {
  std::vector<core::Transaction> none;
  try {
    // The clock stands in slot 1, so 5 contradicts the time the block would carry. FAIL catches
    // the case where nothing is thrown.
    chain->create_block(none, founder, 5);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Slot 5 is not the slot of the block time (1)");
  }
  EXPECT_EQ(chain->create_block(none, founder, 1).header.slot(), 1);
}

TEST(GasRetargetTest, FollowsTheParentsUse) {
  struct Case {
    std::int64_t limit, used, next;
  };
  // The step is the limit over 1024, rounded down: 29296 for 30000000. Use above half raises the
  // limit, use up to exactly half lowers it, and an unused parent keeps it. The result stays
  // within 15000000 and 60000000: 15010000 - 14658 would be 14995342 and becomes 15000000, and
  // 59990000 + 58583 is cut to 60000000. A limit of 0 counts as the default of 30000000.
  for (const Case& c :
       {Case{30000000, 21000, 29970704}, Case{30000000, 15000000, 29970704},
        Case{30000000, 15000001, 30029296}, Case{30000000, 0, 30000000},
        Case{15010000, 1, 15000000}, Case{59990000, 59990000, 60000000}, Case{0, 0, 30000000}}) {
    core::BlockHeader h;
    h.set_gas_limit(c.limit);
    h.set_gas_used(c.used);
    core::Block parent(h);
    EXPECT_EQ(Blockchain::next_gas_limit(&parent), c.next) << c.limit << "/" << c.used;
  }
  EXPECT_EQ(Blockchain::next_gas_limit(nullptr), 30000000);
}

TEST_F(ImportFixture, HooksReportHighRiskTransfersAndCensors) {
  EngineLog engines;
  TempDir other;
  ChainOptions o;
  o.env = &plain_env();
  o.clock = &clock;
  o.network_time = [this] { return network_now; };
  o.consensus_factory = [&engines](double, std::span<const GenesisValidator> v) {
    auto e = std::make_unique<FakeEngine>();
    e->validators.assign(v.begin(), v.end());
    e->elections[0] = Bytes(64, 0);
    // The plain pointer is noted before ownership passes to the chain, so the test can reach the
    // engine only while that chain lives.
    engines.built.push_back(e.get());
    return std::unique_ptr<ConsensusEngine>(std::move(e));
  };
  chain = std::make_unique<Blockchain>(other.file("c.db"), std::nullopt, std::move(o));
  chain->initialize(&founder);
  FakeEngine& engine = *engines.built.at(0);
  // Set before the first block is added, so that the reports carry epoch 3.
  engine.next_outcome.new_epoch = 3;
  engine.next_outcome.censors = {{Bytes(20, 0x0c), 0.0625}, {Bytes(20, 0x0d), 0.95}};

  const crypto::KeyPair alice = founder_key('a');
  fund(alice, 5 * protocol::BASE_UNIT);
  ASSERT_EQ(engine.processed.size(), 1u);
  const double t = clock.wall() + 12.0;
  network_now = t;
  core::Transaction risky(core::TxType::TRANSFER, 0, alice.public_key_bytes(), Bytes(20, 1), 1,
                          protocol::MIN_GAS_PRICE, 21000, {}, {}, t);
  risky.sign(alice);
  // Set after signing, and the block still imports: the signature does not cover the score.
  // block_of comes later, so the score root in the header matches.
  risky.set_ai_score(0.8125);
  core::Block b = block_of({reward(2, t), risky}, t);
  ASSERT_TRUE(chain->add_block(b));
  EXPECT_EQ(engine.processed.back(), std::make_pair(b.header.slot(), std::int64_t{1}));

  ai::NeuralImmuneSystem* immune = chain->component<ai::NeuralImmuneSystem>();
  const json::Value threats = immune->get_recent_threats(10);
  // Filled in step, so the position of a text in the first list finds its severity in the second.
  std::vector<std::string> descriptions;
  std::vector<double> severities;
  for (const json::Value& th : threats.as_array()) {
    descriptions.push_back(th.as_object().at("description").as_string());
    severities.push_back(th.as_object().at("severity").as_double());
  }
  // 0.8125 is exact in binary and lies halfway between two values of three decimals; formatting
  // rounds it to the even one, 0.812. The 6.25% below becomes 6.2% in the same way.
  EXPECT_NE(
      std::find(descriptions.begin(), descriptions.end(), "High-risk TX in block 2: score=0.812"),
      descriptions.end());
  const auto censored = std::find(descriptions.begin(), descriptions.end(),
                                  "Censorship detected: inclusion rate 6.2% at epoch 3");
  ASSERT_NE(censored, descriptions.end());
  // The severity is one minus the inclusion rate: 1 - 0.0625 = 0.9375. For 0.95 that would be
  // 0.05, which is raised to the floor of 0.1.
  EXPECT_DOUBLE_EQ(severities[censored - descriptions.begin()], 0.9375);
  // A high inclusion rate still reports, at the lowest severity.
  const auto mild = std::find(descriptions.begin(), descriptions.end(),
                              "Censorship detected: inclusion rate 95.0% at epoch 3");
  ASSERT_NE(mild, descriptions.end());
  EXPECT_DOUBLE_EQ(severities[mild - descriptions.begin()], 0.1);
}

TEST_F(ImportFixture, AnEngineThatRefusesTheProposerRefusesTheBlock) {
  struct Refusing : FakeEngine {
    bool validate_block_proposer(std::int64_t, utils::ByteView) const override { return false; }
  };
  TempDir other;
  ChainOptions o;
  o.env = &plain_env();
  o.clock = &clock;
  o.network_time = [this] { return network_now; };
  o.consensus_factory = [](double, std::span<const GenesisValidator>) {
    auto e = std::make_unique<Refusing>();
    e->elections[0] = Bytes(64, 0);
    return std::unique_ptr<ConsensusEngine>(std::move(e));
  };
  chain = std::make_unique<Blockchain>(other.file("c.db"), std::nullopt, std::move(o));
  chain->initialize(&founder);
  std::vector<core::Transaction> none;
  // Production does not ask whether the key is assigned to the slot, so the block comes into being
  // and the refusal falls to the check.
  core::Block b = chain->create_block(none, founder);
  const ValidationResult r = chain->check_block(b, chain->head().get(), chain->state());
  EXPECT_NE(r.error.find("is not assigned for slot 1"), std::string::npos) << r.error;
  EXPECT_FALSE(chain->add_block(b));
}

// A block changing hundreds of accounts has its root hashed on the verify
// pool, by its producer and its importer; a chain hashing serially agrees.
TEST_F(ImportFixture, ALargeBlocksRootIsTheSameWithAndWithoutThePool) {
  TempDir other;
  ChainOptions o;
  o.env = &plain_env();
  o.clock = &clock;
  o.network_time = [this] { return network_now; };
  Blockchain serial(other.file("serial.db"), std::nullopt, std::move(o));
  serial.initialize(&founder);
  serial.state().set_hash_runner({});
  // Both chains must share a genesis block, otherwise a block built on one could not follow the
  // head of the other.
  ASSERT_EQ(serial.head()->hash(), chain->head()->hash());
  // Senders funded in both states and their rows, as a stored chain has them.
  std::vector<crypto::KeyPair> senders;
  for (int i = 0; i < 300; ++i) {
    senders.push_back(test_support::key_from_text("sender " + std::to_string(i)));
  }
  for (Blockchain* c : {chain.get(), &serial}) {
    for (const crypto::KeyPair& k : senders) {
      c->state().add_balance(k.address().view(), protocol::BASE_UNIT);
    }
    (void)c->state().compute_state_root();
    // The root is computed first, then the changes are written inside one transaction, and only
    // after the commit are they marked as saved. Marking them sooner would lose track of them if
    // the commit failed.
    storage::WriteTransaction txn(c->db());
    c->state().write_changes(c->state_db());
    txn.commit();
    c->state().changes_saved(c->state_db());
  }
  ASSERT_EQ(serial.state().compute_state_root(), chain->state().compute_state_root());

  std::vector<core::Transaction> txs{reward(1, clock.wall())};
  const auto recipient = [](std::size_t i) {
    Bytes to =
        crypto::sha512(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    to.resize(20);
    return to;
  };
  for (std::size_t i = 0; i < senders.size(); ++i) {
    core::Transaction tx(core::TxType::TRANSFER, 0, senders[i].public_key_bytes(), recipient(i),
                         1000, protocol::MIN_GAS_PRICE, 21000, {}, {}, clock.wall());
    tx.sign(senders[i]);
    txs.push_back(std::move(tx));
  }
  // Built on the pooled chain and imported by both. The serial chain accepts it only if its own
  // hashing reaches the same root.
  const core::Block b = block_of(std::move(txs), clock.wall());
  ASSERT_TRUE(chain->add_block(b));
  ASSERT_TRUE(serial.add_block(b));
  EXPECT_EQ(chain->state().compute_state_root(), b.header.state_root());
  EXPECT_EQ(serial.state().compute_state_root(), b.header.state_root());
  EXPECT_EQ(serial.get_balance(recipient(299)), 1000);
}

// check_block hashes every transaction on the verify pool and, for a block
// signed by its slot's proposer, verifies its signatures in the same loop;
// other blocks' signatures wait for the header rules. Either way the answer
// is the first failure of a serial reading: header rules first, then the
// first failing transaction in block order; check_and_execute's too. Random blocks with faults at
// random places, on a chain without engine (verified early) and on one whose
// engine has no election at hand (verified late).
TEST_F(ImportFixture, PooledChecksAnswerTheFirstFailureInBlockOrder) {
  // Without an election the proposer of a slot cannot be told beforehand, which sends the check
  // down the path where signatures wait for the header rules.
  struct NoElection : FakeEngine {
    bool has_election(std::int64_t) const override { return false; }
  };
  TempDir other;
  ChainOptions o;
  o.env = &plain_env();
  o.clock = &clock;
  o.network_time = [this] { return network_now; };
  o.consensus_factory = [](double, std::span<const GenesisValidator>) {
    return std::unique_ptr<ConsensusEngine>(std::make_unique<NoElection>());
  };
  Blockchain late(other.file("late.db"), std::nullopt, std::move(o));
  late.initialize(&founder);
  std::vector<crypto::KeyPair> senders;
  // A block has at most 8 + 59 = 67 transactions, so 70 senders are enough to give each position
  // its own.
  for (int i = 0; i < 70; ++i) {
    senders.push_back(test_support::key_from_text("checked " + std::to_string(i)));
    for (Blockchain* c : {chain.get(), &late}) {
      c->state().add_balance(senders.back().address().view(), protocol::BASE_UNIT);
    }
  }
  const double t = clock.wall();
  const auto hex16 = [](utils::ByteView b) { return utils::to_hex(b).substr(0, 16); };

  // A fixed seed, so a failing round comes back the same on the next run.
  std::mt19937_64 rng(2024);
  int failures = 0;
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 8 + rng() % 60;
    std::vector<core::Transaction> txs;
    std::string first_tx_error;
    for (std::size_t i = 0; i < n; ++i) {
      // About one transaction in 60 gets a fault: 1 a damaged signature, 2 a nonce too high, 3 the
      // sender of the position before. At position 0 there is no earlier sender, so fault 3 leaves
      // a valid transaction there.
      const int fault = rng() % 60 == 0 ? 1 + static_cast<int>(rng() % 3) : 0;
      const crypto::KeyPair& from = fault == 3 && i > 0 ? senders[i - 1] : senders[i];
      core::Transaction tx(core::TxType::TRANSFER, fault == 2 ? 1 : 0, from.public_key_bytes(),
                           Bytes(20, static_cast<std::uint8_t>(i)), 1000 + round,
                           protocol::MIN_GAS_PRICE, 21000, {}, {}, t);
      tx.sign(from);
      std::string reason;
      if (fault == 1) {
        Bytes sig = tx.signature();
        sig[rng() % sig.size()] ^= 0x20;
        tx.set_signature(sig);
        reason = "Invalid signature";
      } else if (fault == 2) {
        reason = "Invalid nonce: 1 (expected 0)";
      } else if (fault == 3 && i > 0) {
        reason = "Duplicate sender " + hex16(from.address().view()) + "... in block";
      }
      // Only the first fault in block order counts. The hash is read after the signature has been
      // altered, so it names the transaction as it stands in the block. With two faults 3 in a row
      // the second may repeat nobody, but by then the first has already set the expected error.
      if (!reason.empty() && first_tx_error.empty()) {
        first_tx_error = "Invalid TX " + tx.tx_hash_hex().substr(0, 16) + ": " + reason;
      }
      txs.push_back(std::move(tx));
    }
    const int header_fault = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 3) : 0;
    // From 1 to n, so it passes over the reward that build_block puts at index 0. Drawn before the
    // loop over the chains so that both get the same fault.
    const std::size_t scored = 1 + rng() % n;
    for (Blockchain* c : {chain.get(), &late}) {
      core::Block b = build_block(*c, founder, txs, t);
      std::string expected = first_tx_error;
      if (header_fault == 1) {
        b.header.set_transactions_root(Bytes(64, 0x17));
        // Signed again so that the root is the failure found. Each header fault replaces the
        // expected transaction error, as header rules are answered first.
        b.header.sign(founder);
        expected = "Transactions root mismatch";
      } else if (header_fault == 2) {
        b.transactions[scored].set_ai_score(0.5);  // rewritten by a relay
        expected = "AI score root mismatch";
      } else if (header_fault == 3) {
        Bytes sig = b.header.validator_signature();
        sig[0] ^= 0x01;
        b.header.set_validator_signature(sig);
        expected = "Invalid block signature";
      }
      // As a peer's block arrives: nothing hashed, nothing verified.
      for (core::Transaction& tx : b.transactions) tx.set_chain_id(tx.chain_id());
      b.header.set_chain_id(b.header.chain_id());
      // Copied before check_block can fill any memo, so the second path below starts as cold as
      // the first.
      const core::Block arriving = b;
      const std::string where =
          "round " + std::to_string(round) + (c == &late ? " late" : " early");
      // Signatures already held in the cache would be accepted without verifying, and the count
      // checked further down would not start from zero.
      c->signature_cache().clear();
      const ValidationResult r = c->check_block(b, c->head().get(), c->state());
      EXPECT_EQ(r.error, expected) << where;
      EXPECT_EQ(r.valid, expected.empty());
      failures += !r.valid;
      // An unsigned header gets no signature verified.
      if (header_fault == 3) {
        EXPECT_EQ(c->signature_cache().size(), 0u) << round;
      }

      // The import's path, which executes a proposer's block while its
      // signatures are verified, answers the same; a failure found after
      // the execution began takes the execution back itself.
      c->signature_cache().clear();
      const Bytes root_before = c->state().compute_state_root();
      const std::int64_t snap = c->state().snapshot();
      Blockchain::ExecutedBlock done;
      const Blockchain::CheckedAndExecuted imported =
          c->check_and_execute(arriving, c->head().get(), done);
      EXPECT_EQ(imported.checks.error, expected) << where;
      EXPECT_EQ(imported.refused, "") << where;
      if (header_fault == 3) {
        EXPECT_EQ(c->signature_cache().size(), 0u) << where;
      }
      // A valid block stays executed when the call returns, so the state is at the block's root.
      // After a failure it must be back where it began, without the caller reverting.
      EXPECT_EQ(c->state().compute_state_root(), r.valid ? b.header.state_root() : root_before)
          << where;
      // Its undo, taken while the verifies went on, is the block's whole change.
      if (r.valid) {
        // Compared before the revert below, which takes away the changes it is measured against.
        EXPECT_EQ(done.undo, c->state().changes_since(snap)) << where;
      }
      // No block is ever added in this test, so with the state put back each round starts from the
      // same head and balances.
      c->state().revert(snap);
      EXPECT_EQ(c->state().compute_state_root(), root_before) << where;
    }
  }
  // Counted over 60 checks, 30 rounds on two chains. The bounds make sure that the random faults
  // leave both valid and invalid blocks in the mix.
  EXPECT_GT(failures, 10);
  EXPECT_LT(failures, 55);
}

}  // namespace
}  // namespace tessaron::chain
