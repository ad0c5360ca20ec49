/*
 * Runs the DPoS engine from genesis onwards: validators go in, an election gives each slot of a
 * 32-slot epoch its proposer, and blocks, attestations, missed slots, fees and epoch boundaries
 * then change the registry, staking, slashing, finality and censorship state that the engine
 * holds. Slots last 12 seconds, counted from genesis. Many checks turn on which time is used:
 * block and slot times decide windows, jails and evidence, while the local clock serves for status
 * and for arriving attestations. A slot has a proposer only once its epoch is elected, so later
 * epochs need a boundary or ensure_epoch_election first.
 */
#include "consensus/dpos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "protocol/genesis.h"
#include "support/refusals.h"
#include "test_helpers.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;
using testing::attestation_signature;
using testing::coins;
using testing::test_key;
using utils::BigInt;

constexpr double kGenesis = protocol::GENESIS_TIMESTAMP;

crypto::PublicKey pubkey_of(const crypto::KeyPair& k) {
  return *crypto::PublicKey::from_bytes(k.public_key_bytes());
}
crypto::Address address_of(const crypto::KeyPair& k) {
  return crypto::address_from_pubkey(k.public_key_bytes());
}
// Different fill values give different hashes, which is enough to tell blocks apart.
crypto::Hash hash_of(std::uint8_t fill) {
  crypto::Hash h;
  for (std::size_t i = 0; i < crypto::Hash::size(); ++i) h[i] = fill;
  return h;
}
// Epoch n begins at slot 32 * n, so slot_start(32) is genesis plus 384 s.
double slot_start(std::int64_t slot) { return kGenesis + 12.0 * static_cast<double>(slot); }

using test_support::error_text;

// An engine whose clock stands far from every block time, so any reading of
// the local clock where a block's time belongs shows up as a wrong answer.
struct Engine {
  // Declared before engine and so destroyed after it. The engine is built with this clock, and
  // tests move it while the engine is in use.
  utils::ManualClock clock{1999999999.0};
  std::vector<crypto::KeyPair> keys;
  std::unique_ptr<DPoSConsensus> engine;

  // Key i goes with stake i, so keys follows registration order. nvn may be shorter than stakes,
  // and entries it lacks count as false.
  explicit Engine(const std::vector<BigInt>& stakes, std::vector<bool> nvn = {}) {
    engine = std::make_unique<DPoSConsensus>(kGenesis, clock);
    std::vector<GenesisValidator> list;
    for (std::size_t i = 0; i < stakes.size(); ++i) {
      keys.push_back(test_key(static_cast<int>(i)));
      list.push_back({pubkey_of(keys.back()), stakes[i], 0.05, i < nvn.size() && nvn[i]});
    }
    engine->initialize(list);
  }
  DPoSConsensus& operator*() { return *engine; }
  DPoSConsensus* operator->() { return engine.get(); }
  // The election picks the proposers, so a test often knows just an address and needs the matching
  // key to sign. An address outside the genesis list throws instead of giving a wrong key.
  const crypto::KeyPair& key_of(const crypto::Address& a) const {
    for (const auto& k : keys) {
      if (address_of(k) == a) return k;
    }
    throw std::logic_error("no such key");
  }
};

TEST(DPoS, FounderEngine) {
  // 100 s at 12 s a slot is 8 whole slots, which is where the slot 8 in the status text comes
  // from.
  utils::ManualClock clock(kGenesis + 100.0);
  const crypto::KeyPair founder = test_key(0);
  auto engine = DPoSConsensus::for_founder(pubkey_of(founder), kGenesis, clock);
  const ElectionResult& r = *engine->state().election;
  EXPECT_EQ(r.epoch, 0);
  ASSERT_EQ(r.proposer_order.size(), 32u);
  // With a single validator, each of the 32 positions falls to the founder.
  for (const auto& [pos, a] : r.proposer_order) EXPECT_EQ(a, address_of(founder).to_bytes()) << pos;
  EXPECT_EQ(engine->registry().get(address_of(founder))->stake, coins(32));
  EXPECT_EQ(engine->registry().get(address_of(founder))->registered_at, kGenesis);
  const json::Value status = engine->get_status();
  EXPECT_EQ(json::to_json(status),
            "{\"active_validators\": 1, \"censorship\": {\"current_epoch\": 0, "
            "\"currently_flagged\": 0, \"total_blocks_analyzed\": 0, \"total_flags_ever\": 0, "
            "\"total_validators_tracked\": 0}, \"epoch\": 0, \"epoch_blocks\": 0, "
            "\"last_finalized_slot\": 0, \"proposer\": \"0x" +
                address_of(founder).to_hex() +
                "\", \"slot\": 8, \"slot_in_epoch\": 8, \"total_blocks\": 0, "
                "\"total_validators\": 1}");

  EXPECT_TRUE(engine->validate_block_proposer(5, founder.public_key_bytes()));
  EXPECT_FALSE(engine->validate_block_proposer(5, test_key(1).public_key_bytes()));
  EXPECT_FALSE(engine->validate_block_proposer(32, founder.public_key_bytes()));  // epoch 1
  EXPECT_TRUE(engine->is_my_slot(address_of(founder), 3));
  EXPECT_EQ(engine->get_proposer_validator(3)->pubkey, founder.public_key_bytes());
  // The lowest int64 belongs to no elected epoch and must give an empty answer, neither a throw
  // nor a slot number that wrapped round.
  EXPECT_FALSE(engine->get_proposer(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(DPoS, InitializeRefusalsLeaveTheEngineEmpty) {
  utils::ManualClock clock;
  DPoSConsensus e(kGenesis, clock);
  EXPECT_EQ(error_text<std::invalid_argument>([&] { e.initialize({}); }),
            "Not enough eligible validators: 0 < MIN_VALIDATORS (1)");
  // The first entry is valid and the second breaks the commission limit, so a registry that is
  // still empty afterwards shows that the first was not kept either.
  const std::vector<GenesisValidator> list = {{pubkey_of(test_key(0)), coins(32), 0.05, false},
                                              {pubkey_of(test_key(1)), coins(32), 0.6, false}};
  EXPECT_EQ(error_text<std::invalid_argument>([&] { e.initialize(list); }),
            "Commission rate 0.6 exceeds max 0.5");
  EXPECT_EQ(e.registry().total_count(), 0u);
  EXPECT_THROW(DPoSConsensus(0.0, clock), std::invalid_argument);
}

TEST(DPoS, EpochTransitionFollowsTheTimestamp) {
  Engine e({coins(32)});
  struct Case {
    double ts;
    bool needed;
    std::int64_t epoch;
  };
  // Epoch 1 starts 32 * 12 = 384 s after genesis, and the edge itself belongs to the new epoch. A
  // time before genesis counts as epoch 0, not as a negative epoch.
  for (const Case c :
       {Case{1750000383.9, false, 0}, Case{1750000384.0, true, 1}, Case{1749990000.0, false, 0}}) {
    EXPECT_EQ(e->needs_epoch_transition(c.ts), std::make_pair(c.needed, c.epoch)) << c.ts;
  }
}

TEST(DPoS, BlockProposalWindowAndSoleValidatorFinality) {
  Engine e({coins(32)});
  const crypto::Address founder = address_of(e.keys[0]);
  struct Case {
    double ts;
    bool taken;
  };
  // A block for slot 5 is refused even a millisecond before the slot starts and is taken until
  // just under 13 s after, one second longer than the slot. At 13.0 s it is too late.
  const Case cases[] = {{slot_start(5) - 1.0, false},
                        {slot_start(5) - 0.001, false},
                        {slot_start(5) + 12.999, true},
                        {slot_start(5) + 13.0, false}};
  for (const Case& c : cases) {
    // Each case gets its own engine, so the block count and the last finalized slot start from
    // zero.
    Engine fresh({coins(32)});
    EXPECT_EQ(fresh->on_block_proposed(5, founder, hash_of(1), c.ts), c.taken) << c.ts;
    EXPECT_EQ(fresh->state().total_blocks, c.taken ? 1 : 0);
    // The founder holds all the stake, so the proposal alone makes the block final. After a
    // refused block the value stays 0.
    EXPECT_EQ(fresh->state().last_finalized, c.taken ? 5 : 0);
  }
  EXPECT_FALSE(e->on_block_proposed(5, address_of(test_key(7)), hash_of(1), slot_start(5)));
  EXPECT_FALSE(e->on_block_proposed(40, founder, hash_of(1), slot_start(40)));  // not elected
  ASSERT_TRUE(e->on_block_proposed(6, founder, hash_of(2), slot_start(6) + 0.5));
  EXPECT_TRUE(e->is_finalized(6, hash_of(2).view()));
  // The time comes from the block. The engine's clock stands at 1999999999, so reading it here
  // would show.
  EXPECT_EQ(e->finality().get_finality_info(6)->finalized_at, slot_start(6) + 0.5);
  EXPECT_EQ(e->registry().get(founder)->last_proposed_at, slot_start(6) + 0.5);
  EXPECT_EQ(e->state().last_block_hash, hash_of(2));
}

TEST(DPoS, ThreeEqualValidatorsFinalizeAtTwoThirds) {
  Engine e({coins(32), coins(32), coins(32)});
  const std::int64_t slot = 9;
  const crypto::Address proposer = *e->get_proposer(slot);
  const crypto::Hash h = hash_of(3);
  // Proposing counts as the proposer's own vote: 32 of 96 coins, one third, which is not yet
  // final.
  ASSERT_TRUE(e->on_block_proposed(slot, proposer, h, slot_start(slot)));
  EXPECT_FALSE(e->is_finalized(slot, h.view()));

  std::vector<crypto::Address> others;
  // Which of the three proposes depends on the election, so the attesters are picked by leaving
  // the proposer out.
  for (const auto& k : e.keys) {
    if (address_of(k) != proposer) others.push_back(address_of(k));
  }
  const crypto::KeyPair outsider = test_key(50);
  // A valid signature from outside the elected set does not count.
  EXPECT_FALSE(e->submit_attestation(slot, h.view(), address_of(outsider),
                                     attestation_signature(outsider, slot, h.view())));
  // A fresh key, not a validator's, counts for nothing either.
  EXPECT_FALSE(e->submit_attestation(slot, h.view(), others[0],
                                     attestation_signature(outsider, slot, h.view())));
  // Together with the proposer this makes 64 of 96 coins, exactly two thirds, and that is enough:
  // the limit is inclusive.
  EXPECT_TRUE(e->submit_attestation(slot, h.view(), others[0],
                                    attestation_signature(e.key_of(others[0]), slot, h.view())));
  EXPECT_TRUE(e->is_finalized(slot, h.view()));
  EXPECT_EQ(e->state().last_finalized, slot);
  // The call passes a slot but no time, so the local clock is used here, unlike finality reached
  // through the proposal itself, which takes the block's time.
  EXPECT_EQ(e->finality().get_finality_info(slot)->finalized_at, e.clock.wall());  // arrival
  // The signature is valid and the signer elected, but the slot is already final. A false result
  // therefore does not have to mean a bad attestation.
  EXPECT_FALSE(e->submit_attestation(slot, h.view(), others[1],
                                     attestation_signature(e.key_of(others[1]), slot, h.view())));
  // Slots any int64: no throw, no count.
  for (std::int64_t bad : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                           std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(e->submit_attestation(bad, h.view(), others[1], utils::Bytes(64, 1)));
    EXPECT_FALSE(e->report_double_sign(others[1], h.view(), hash_of(4).view(), bad,
                                       utils::Bytes(64, 1), utils::Bytes(64, 2)));
    EXPECT_FALSE(e->on_block_missed(bad).has_value());
  }
}

TEST(DPoS, FeeRouting) {
  // The proposer's flag is off and the other three are on. Their stakes differ while the payouts
  // below are equal, so the split goes by head and not by stake.
  Engine three({coins(40), coins(32), coins(33), coins(34)}, {false, true, true, true});
  const crypto::Address proposer = address_of(three.keys[0]);
  const auto payouts = three->distribute_block_fees(proposer, 1000);
  // A quarter of the fee goes to the proposer's pool: 1000 / 4 = 250.
  EXPECT_EQ(three->staking().get_reward_pool(proposer), 250);
  ASSERT_EQ(payouts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payouts[i].first, address_of(three.keys[i + 1]));  // registration order
    // 83 is 250 / 3 rounded down, so the three payouts add up to 249.
    EXPECT_EQ(payouts[i].second, 83);
  }
  Engine none({coins(32)});
  EXPECT_TRUE(none->distribute_block_fees(address_of(none.keys[0]), 1000).empty());
  // The pool gets the same 250 when there is no node to pay, so the proposer's share does not
  // depend on the nodes.
  EXPECT_EQ(none->staking().get_reward_pool(address_of(none.keys[0])), 250);
  EXPECT_TRUE(three->distribute_block_fees(proposer, 3).empty());  // 0 per node
}

TEST(DPoS, DowntimeSlashJailsFromTheSlotEndAndTheBoundaryReadsTheBlockTime) {
  Engine e({coins(100)});
  const crypto::Address founder = address_of(e.keys[0]);
  // The call returns the validator who should have proposed. These first ten misses raise the
  // counter but do not slash yet.
  for (std::int64_t slot = 0; slot < 10; ++slot) EXPECT_EQ(*e->on_block_missed(slot), founder);
  EXPECT_EQ(e->registry().get(founder)->missed_blocks, 10);
  // The sixteenth miss, at slot 15, is half of the epoch's 32 slots and brings the slash. The log
  // below holds a single entry, for that slot.
  for (std::int64_t slot = 10; slot < 16; ++slot) e->on_block_missed(slot);

  // The reference is read again after the boundary below, so the registry must change this entry
  // in place and not move it.
  const Validator& v = *e->registry().get(founder);
  EXPECT_EQ(v.status, ValidatorStatus::JAILED);
  // The slash takes 33 of the 100 coins.
  EXPECT_EQ(v.stake, coins(100) - BigInt("33000000000000000000"));
  // 16 slots of 12 s are 192 s, so the jail ends at 1750000000 + 192 + 27648. The second part
  // equals 72 epochs of 384 s.
  EXPECT_EQ(v.jailed_until, 1750027840.0);  // end of slot 15 + 27648 s
  ASSERT_EQ(e->slashing().evidence_log().size(), 1u);
  EXPECT_EQ(e->slashing().evidence_log()[0].slot, 15);
  EXPECT_EQ(e->slashing().evidence_log()[0].timestamp, slot_start(16));

  // Taken so that a boundary that throws can be shown to change nothing in the saved state,
  // neither the epoch nor the validator.
  const json::Value before = e->to_dict();
  e.clock.set_wall(1800000000.0);  // the local clock says the jail is long over
  // Half a second before the jail ends the only validator is still out, so there is nobody to
  // elect.
  EXPECT_EQ(error_text<std::invalid_argument>(
                [&] { e->on_epoch_boundary(72, hash_of(9), 1750027839.5); }),
            "Not enough eligible validators: 0 < MIN_VALIDATORS (1)");
  EXPECT_EQ(json::to_json(e->to_dict()), json::to_json(before));

  e.clock.set_wall(1700000000.0);  // and now that it has not begun
  // A boundary at exactly jailed_until releases the validator. The engine goes from epoch 0
  // straight to 72, so skipped epochs need no boundary of their own.
  const ElectionResult& r = e->on_epoch_boundary(72, hash_of(9), 1750027840.0);
  EXPECT_EQ(r.epoch, 72);
  EXPECT_EQ(r.active_addresses(), std::vector<utils::Bytes>{founder.to_bytes()});
  EXPECT_EQ(v.status, ValidatorStatus::ACTIVE);
  EXPECT_EQ(e->state().current_epoch, 72);
  EXPECT_EQ(e->state().last_block_hash, hash_of(9));
}

TEST(DPoS, BoundaryReleasesOnlyEndedJails) {
  Engine e({coins(32), coins(32), coins(32)});
  const crypto::Address a = address_of(e.keys[1]);
  const crypto::Address b = address_of(e.keys[2]);
  // This jail ends at the very time of the boundary below and the next one 4000 s later, so one
  // validator returns and the other stays out.
  e->registry().jail(a, kGenesis + 1000.0);
  e->registry().jail(b, kGenesis + 5000.0);
  const ElectionResult& r = e->on_epoch_boundary(3, hash_of(1), kGenesis + 1000.0);
  EXPECT_TRUE(r.is_active(a.view()));
  EXPECT_FALSE(r.is_active(b.view()));
  EXPECT_EQ(e->registry().get(b)->status, ValidatorStatus::JAILED);
  EXPECT_EQ(r.active_count(), 2u);
  EXPECT_THROW(e->on_epoch_boundary(-1, hash_of(1), kGenesis), std::invalid_argument);
}

TEST(DPoS, BoundariesCompactOnlyResultsBeforeThePreviousEpoch) {
  Engine e({coins(32), coins(33), coins(34)});
  // What answers read of each result, taken as it was elected.
  struct Kept {
    utils::Bytes seed;
    std::map<std::int64_t, utils::Bytes> order;
    BigInt stake;
  };
  std::map<std::int64_t, Kept> kept;
  // Copies the fields out, because later boundaries strip the active set from results that are
  // still in the history.
  auto keep = [&](const ElectionResult& r) {
    kept[r.epoch] = {r.epoch_seed, r.proposer_order, r.total_active_stake};
  };
  // Epoch 0 was elected by initialize, so it has no boundary call of its own and is recorded here.
  keep(*e->election().get_result(0));
  for (std::int64_t epoch = 1; epoch <= 3; ++epoch) {
    keep(e->on_epoch_boundary(epoch, hash_of(static_cast<std::uint8_t>(epoch)),
                              slot_start(32 * epoch)));
  }
  const auto& history = e->election().history();
  ASSERT_EQ(history.size(), 4u);
  // The boundary of epoch 3 leaves epochs 0 and 1 compacted, with an active count of 0, while 2
  // and 3 still list three validators.
  for (const auto& [epoch, r] : history) {
    // The current and the previous epoch stay whole; late attestations read the previous.
    EXPECT_EQ(r.active_count(), epoch >= 2 ? 3u : 0u) << epoch;
    EXPECT_EQ(r.epoch_seed, kept[epoch].seed) << epoch;
    EXPECT_EQ(r.proposer_order, kept[epoch].order) << epoch;
    EXPECT_EQ(r.total_active_stake, kept[epoch].stake) << epoch;
    // Proposers of old slots are answered from the kept order, so a compacted epoch must still
    // cover all 32 positions.
    for (std::int64_t i = 0; i < 32; ++i) {
      ASSERT_EQ(e->get_proposer(32 * epoch + i)->to_bytes(), kept[epoch].order.at(i)) << epoch;
    }
  }
  EXPECT_TRUE(e->election().is_validator_active(address_of(e.keys[0]), 2));
  EXPECT_TRUE(history.at(1).to_dict().as_object().find("active_set")->as_array().empty());
  // A compacted history restores to the same document.
  const json::Value d = e->to_dict();
  EXPECT_EQ(json::to_json(DPoSConsensus::from_dict(d, e.clock)->to_dict()), json::to_json(d));
}

TEST(DPoS, ProcessBlockCountsTransfersAndChangesEpoch) {
  Engine e({coins(32)});
  const crypto::Address founder = address_of(e.keys[0]);
  // The last field is the number of transfers. Slot 3 lies in the epoch already open, so no new
  // epoch is reported.
  ImportedBlock empty{3, founder, hash_of(1), slot_start(3) + 0.2, 0};
  BlockOutcome out = e->process_block(empty);
  EXPECT_TRUE(out.registered);
  EXPECT_FALSE(out.new_epoch.has_value());
  // Nothing was available, so there is nothing to judge.
  EXPECT_EQ(e->censorship_detector().total_blocks_analyzed(), 0);

  ImportedBlock busy{4, founder, hash_of(2), slot_start(4), 5};
  e->process_block(busy);
  // The total is 5, since the empty block before it added nothing to the detector.
  EXPECT_EQ(e->censorship_detector().record(founder)->total_txs_available, 5);

  // Wall-clock slot numbering: the first block of epoch 2 is checked against
  // an election made from the head's hash, then opens the epoch.
  e->ensure_epoch_election(64, hash_of(2));
  ASSERT_TRUE(e->validate_block_proposer(64, e.keys[0].public_key_bytes()));
  // Slot 64 is 2 * 32, the first of epoch 2. No block came in during epoch 1, so the engine moves
  // from epoch 0 to 2 in one step.
  out = e->process_block({64, founder, hash_of(3), slot_start(64), 1});
  EXPECT_TRUE(out.registered);
  EXPECT_EQ(out.new_epoch, 2);
  EXPECT_EQ(e->state().current_epoch, 2);
  // The block that opens the epoch is registered, yet it is not carried into the new epoch's
  // count.
  EXPECT_EQ(e->state().epoch_blocks, 0);
  EXPECT_EQ(e->censorship_detector().current_epoch(), 2);
  EXPECT_TRUE(out.flagged_censors.empty());
  // The block's finality record went with the closed epoch; its history stays.
  EXPECT_EQ(e->finality().get_finality_info(64), nullptr);
  EXPECT_TRUE(e->is_finalized(64, hash_of(3).view()));
}

TEST(DPoS, DictionaryRoundTrip) {
  Engine e({coins(32), coins(40)});
  const crypto::Address a = address_of(e.keys[0]);
  // A delegation, a block, fees, an attestation and evidence are put in first, since empty parts
  // would round-trip without proving much.
  e->staking().delegate(crypto::system_address(9, 9), a, coins(12), kGenesis + 5);
  // Two validators with different stakes share the slots, so the proposer is asked for and not
  // assumed.
  e->process_block({1, *e->get_proposer(1), hash_of(1), slot_start(1), 2});
  e->distribute_block_fees(a, 4000);
  e->attestation_tracker().record_attestation(hash_of(1), a, coins(32));
  // Two signatures by the same key over different hashes for slot 1 make up the evidence.
  e->report_double_sign(a, hash_of(1).view(), hash_of(2).view(), 1,
                        attestation_signature(e.keys[0], 1, hash_of(1).view()),
                        attestation_signature(e.keys[0], 1, hash_of(2).view()));
  ASSERT_EQ(e->slashing().evidence_log().size(), 1u);
  // Evidence is dated to the end of its slot, worked out from the slot number, so the distant
  // clock does not enter into it.
  EXPECT_EQ(e->slashing().evidence_log()[0].timestamp, slot_start(2));

  const json::Value d = e->to_dict();
  auto back = DPoSConsensus::from_dict(d, e.clock);
  // Comparing the whole documents as text catches any saved field that is lost or altered on the
  // way back.
  EXPECT_EQ(json::to_json(back->to_dict()), json::to_json(d));
  // The block with 2 transfers was reported to the first engine's detector, but a restored engine
  // does not carry that history over.
  EXPECT_EQ(back->censorship_detector().tracked_count(), 0u);  // starts empty
  EXPECT_TRUE(back->last_flagged_censors().empty());
  EXPECT_EQ(back->get_proposer(5), e->get_proposer(5));
  // An object without the expected keys throws and does not yield an engine filled with defaults.
  EXPECT_THROW(DPoSConsensus::from_dict(json::Value(json::Object{}), e.clock), std::out_of_range);
}

}  // namespace
}  // namespace tessaron::consensus
