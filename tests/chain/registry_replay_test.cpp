// The consensus engine's validator registry across restarts, pruning and
// reorganisations: STAKE and UNSTAKE change it only through committed
// blocks, so a reopened chain replays the stored changes and a switch of
// branches takes the replaced blocks' changes back.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "chain/blockchain.h"
#include "chain/dpos_engine.h"
#include "chain/pruning.h"
#include "chain/registry_log.h"
#include "chain_fixture.h"
#include "consensus/validator.h"
#include "nodes.h"
#include "protocol/amounts.h"
#include "protocol/consensus.h"
#include "protocol/genesis.h"
#include "utils/clock.h"
#include "utils/logging.h"

namespace tessaron::chain {
namespace {

using namespace tessaron::chain::testing;
using core::Block;
using core::Transaction;
using test_support::block_time;
using utils::BigInt;

const BigInt kCoin = protocol::BASE_UNIT;

// What the stake transactions decide of each validator, in registry order.
struct Entry {
  Bytes address;
  BigInt stake;
  double registered_at;
  bool operator==(const Entry&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << utils::to_hex(e.address).substr(0, 8) << " stake " << utils::to_string(e.stake)
              << " at " << std::fixed << e.registered_at;
  }
};
std::vector<Entry> registry_of(Blockchain& chain) {
  std::vector<Entry> out;
  consensus::ValidatorRegistry* r = chain.consensus()->registry();
  for (const consensus::ValidatorPtr& v : r->all_validators()) {
    out.push_back({v->address, v->stake, v->registered_at});
  }
  return out;
}

struct RegistryFixture : ::testing::Test {
  void SetUp() override { utils::get_logger("chain").set_level(utils::LogLevel::WARNING); }

  crypto::KeyPair founder = founder_key();
  crypto::KeyPair alice = founder_key('a');
  crypto::KeyPair bob = founder_key('b');

  Transaction tx(Node& node, core::TxType type, const crypto::KeyPair& from, const BigInt& value,
                 double t) {
    const Bytes to = type == core::TxType::TRANSFER ? Bytes(20, 0xC1) : from.address().to_bytes();
    return node.sign(type, from, to, value, t);
  }

  // The validator key of an elected address, or null for an outsider.
  const crypto::KeyPair* key_of(const Bytes& address) const {
    for (const crypto::KeyPair* k : {&founder, &alice, &bob}) {
      if (k->address().to_bytes() == address) return k;
    }
    return nullptr;
  }

  // Heights 1 and 2 fund alice and bob.
  std::vector<Block> trunk(Node& producer) {
    producer.fund(alice, 200 * kCoin);
    producer.fund(bob, 200 * kCoin);
    return producer.extend(2);
  }

  // Heights 3-5: alice registers with 40, adds 32 (a STAKE moves at least
  // the minimum), takes 15 back; bob registers with 50. Every block stays in the first epoch,
  // elected at genesis with the founder alone.
  void stake_blocks(Node& node) {
    node.produce({tx(node, core::TxType::STAKE, alice, 40 * kCoin, block_time(3))}, block_time(3));
    node.produce({tx(node, core::TxType::STAKE, alice, 32 * kCoin, block_time(4)),
                  tx(node, core::TxType::STAKE, bob, 50 * kCoin, block_time(4))},
                 block_time(4));
    node.produce({tx(node, core::TxType::UNSTAKE, alice, 15 * kCoin, block_time(5))},
                 block_time(5));
  }
};

TEST_F(RegistryFixture, AReopenedChainHasTheRegistryItsBlocksMade) {
  Node n(founder, Engine::Dpos);
  trunk(n);
  const std::vector<Entry> genesis = registry_of(*n.chain);
  stake_blocks(n);
  const std::vector<Entry> built = registry_of(*n.chain);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0], genesis[0]);
  EXPECT_EQ(built[1], (Entry{alice.address().to_bytes(), 57 * kCoin, block_time(3)}));
  EXPECT_EQ(built[2], (Entry{bob.address().to_bytes(), 50 * kCoin, block_time(4)}));

  n.restart();
  EXPECT_EQ(registry_of(*n.chain), built);

  // Later blocks change the reopened registry as they did the first.
  n.produce({tx(n, core::TxType::UNSTAKE, bob, 20 * kCoin, block_time(6))}, block_time(6));
  std::vector<Entry> want = built;
  want[2].stake = 30 * kCoin;
  EXPECT_EQ(registry_of(*n.chain), want);
  n.restart();
  EXPECT_EQ(registry_of(*n.chain), want);
}

TEST_F(RegistryFixture, PruningOldBlocksKeepsTheirRegistryChanges) {
  Node n(founder, Engine::Dpos);
  trunk(n);
  stake_blocks(n);
  const std::vector<Entry> built = registry_of(*n.chain);
  // Past the fork depth, so the stake blocks are pruned. Later epochs elect
  // among all three, so each block is made by its slot's proposer.
  const std::int64_t depth = n.chain->fork_manager().max_fork_depth();
  n.restart();
  for (std::int64_t h = 6; h <= depth + 8; ++h) {
    const double t = block_time(h);
    n.clock.set_wall(t);
    const std::int64_t slot = n.chain->slot_at_time(t);
    n.chain->ensure_epoch_election(slot);
    const std::optional<Bytes> elected = n.chain->consensus()->get_proposer(slot);
    ASSERT_TRUE(elected) << h;
    const crypto::KeyPair* key = key_of(*elected);
    ASSERT_NE(key, nullptr) << h;
    std::vector<Transaction> none;
    ASSERT_TRUE(n.chain->add_block(n.chain->create_block(none, *key))) << h;
  }
  prune_chain(*n.chain, depth);
  ASSERT_FALSE(n.chain->get_block(4));
  n.restart();
  EXPECT_EQ(registry_of(*n.chain), built);
}

TEST_F(RegistryFixture, AReorganisationTakesTheReplacedBlocksChangesBack) {
  Node p(founder, Engine::Dpos), q(founder, Engine::Dpos), z(founder, Engine::Dpos);
  const std::vector<Block> base = trunk(p);
  q.import(base);
  z.import(base);
  // Branch 1 on p: alice registers, bob registers, alice adds.
  std::vector<Block> a;
  a.push_back(
      p.produce({tx(p, core::TxType::STAKE, alice, 40 * kCoin, block_time(3))}, block_time(3)));
  a.push_back(
      p.produce({tx(p, core::TxType::STAKE, bob, 60 * kCoin, block_time(4))}, block_time(4)));
  a.push_back(
      p.produce({tx(p, core::TxType::STAKE, alice, 35 * kCoin, block_time(5))}, block_time(5)));
  // Branch 2 on q, one block longer: bob registers later with less, alice
  // only moves coins.
  std::vector<Block> b;
  b.push_back(
      q.produce({tx(q, core::TxType::TRANSFER, alice, kCoin, block_time(3, 2))}, block_time(3, 2)));
  b.push_back(q.produce({}, block_time(4, 2)));
  b.push_back(
      q.produce({tx(q, core::TxType::STAKE, bob, 33 * kCoin, block_time(5, 2))}, block_time(5, 2)));
  b.push_back(q.produce({}, block_time(6, 2)));

  for (const Block& blk : a) ASSERT_TRUE(z.chain->add_block(blk));
  EXPECT_EQ(registry_of(*z.chain), registry_of(*p.chain));
  ASSERT_EQ(registry_of(*z.chain).size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(z.chain->add_block(b[i]));
  ASSERT_TRUE(z.chain->add_block(b[3]));
  ASSERT_EQ(z.chain->head()->hash(), b.back().hash());

  const std::vector<Entry> want = registry_of(*q.chain);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[1], (Entry{bob.address().to_bytes(), 33 * kCoin, block_time(5, 2)}));
  EXPECT_EQ(registry_of(*z.chain), want);
  z.restart();
  EXPECT_EQ(registry_of(*z.chain), want);

  // And back, after the restart (whose replay knows what each kept block
  // changed): branch 1 grows longer again and its changes return.
  a.push_back(p.produce({}, block_time(6)));
  a.push_back(p.produce({}, block_time(7)));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(z.chain->add_block(a[i])) << i;
  ASSERT_TRUE(z.chain->add_block(a[4]));
  EXPECT_EQ(registry_of(*z.chain), registry_of(*p.chain));
}

// Proposers of every slot of the head's epoch and of the next block's,
// which is elected now as that block's import or production would.
std::vector<std::string> proposers_ahead(Blockchain& chain, std::int64_t next_slot) {
  chain.ensure_epoch_election(next_slot);
  const std::int64_t first = chain.head()->header.slot() / protocol::SLOTS_PER_EPOCH;
  std::vector<std::string> out;
  for (std::int64_t e : {first, next_slot / protocol::SLOTS_PER_EPOCH}) {
    for (std::int64_t i = 0; i < protocol::SLOTS_PER_EPOCH; ++i) {
      const std::optional<Bytes> p =
          chain.consensus()->get_proposer(e * protocol::SLOTS_PER_EPOCH + i);
      out.push_back(p ? utils::to_hex(*p).substr(0, 8) : "none");
    }
  }
  return out;
}

TEST_F(RegistryFixture, ANodeRestartedInAnEpochElectsAsOneThatRanOn) {
  Node live(founder, Engine::Dpos), restarted(founder, Engine::Dpos);
  for (const Block& b : trunk(live)) ASSERT_TRUE(restarted.chain->add_block(b));
  stake_blocks(live);
  for (std::int64_t h = 3; h <= 5; ++h) {
    ASSERT_TRUE(restarted.chain->add_block(*live.chain->get_block(h)));
  }

  // Slots run on with the height up to height 40 (slot 40, epoch 1); epoch
  // 2 passes without a block and height 41 opens epoch 3 at slot 100.
  auto slot_of = [](std::int64_t h) { return h <= 40 ? h : h + 59; };
  // In epoch 0, at an epoch's last block, its first, right after it, in the
  // middle of an epoch, before and at the first block after an empty epoch.
  const std::set<std::int64_t> restarts = {5, 31, 32, 33, 38, 40, 41, 50, 69};
  std::set<std::string> seen;
  for (std::int64_t h = 6; h <= 80; ++h) {
    const std::int64_t slot = slot_of(h);
    const std::vector<std::string> want = proposers_ahead(*live.chain, slot);
    EXPECT_EQ(proposers_ahead(*restarted.chain, slot), want) << "before height " << h;
    seen.insert(want.begin(), want.end());

    live.clock.set_wall(block_time(slot));
    const std::optional<Bytes> elected = live.chain->consensus()->get_proposer(slot);
    ASSERT_TRUE(elected) << h;
    const crypto::KeyPair* key = key_of(*elected);
    ASSERT_NE(key, nullptr) << h;
    std::vector<Transaction> none;
    const Block b = live.chain->create_block(none, *key);
    ASSERT_TRUE(live.chain->add_block(b)) << h;
    ASSERT_TRUE(restarted.chain->add_block(b)) << "height " << h << " refused";
    if (restarts.contains(h)) {
      restarted.restart();
      ASSERT_EQ(restarted.chain->height(), h);
    }
  }
  // Three validators shared the slots, so a wrong seed would have shown.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RegistryRecord, RoundTripsAndRefusesDamagedBytes) {
  const crypto::KeyPair k = founder_key('k');
  const crypto::PublicKey key = *crypto::PublicKey::from_bytes(k.public_key_bytes());
  const std::vector<RegistryChange> changes = {
      {RegistryChange::Kind::Stake, key, BigInt(32) * kCoin},
      {RegistryChange::Kind::Unstake, key, BigInt(7)},
  };
  const Bytes bytes = encode_registry_changes(changes);
  const std::vector<RegistryChange> back = decode_registry_changes(bytes);
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].kind, changes[i].kind);
    EXPECT_EQ(back[i].public_key, changes[i].public_key);
    EXPECT_EQ(back[i].amount, changes[i].amount);
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_kind = bytes;
  bad_kind[5] = 9;
  Bytes bad_digit = bytes;
  bad_digit[5 + 1 + 32 + 4] = 'x';
  Bytes huge_count = bytes;
  huge_count[1] = 0x7f;
  for (const Case& c :
       {Case{"empty", {}}, Case{"version", Bytes{2, 0, 0, 0, 0}},
        Case{"truncated", Bytes(bytes.begin(), bytes.end() - 1)},
        Case{"trailing",
             [&] {
               Bytes t = bytes;
               t.push_back(0);
               return t;
             }()},
        Case{"kind", bad_kind}, Case{"digit", bad_digit}, Case{"count", huge_count}}) {
    EXPECT_THROW(decode_registry_changes(c.bytes), std::runtime_error) << c.name;
  }
}

}  // namespace
}  // namespace tessaron::chain
