/*
 * Checks how blocks become final once attesting validators hold two thirds of the active stake.
 * Registering a block opens a record for its slot and counts the proposer as the first attester;
 * further signed attestations add stake until the record turns final and refuses more. Finalized
 * slots are also copied to a history that outlives the per-slot records, which an epoch change
 * drops. Registry, tracker and tests share one manual clock, and the tracker reads stakes and
 * statuses from the shared registry.
 */
#include "consensus/finality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "test_helpers.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

using testing::coins;
using utils::BigInt;
using utils::Bytes;

const Bytes kHash(64, 0xaa);
const Bytes kOtherHash(64, 0xbb);

// Declaration order matters: the registry takes the clock, and the tracker takes both, so each
// must exist before the next is initialised.
struct Net {
  utils::ManualClock clock{1750000100.0};
  ValidatorRegistry registry{clock};
  FinalityTracker tracker{registry, clock};
  std::vector<crypto::KeyPair> keys;
  std::vector<ValidatorPtr> vals;

  // Registers and activates one validator per stake.
  explicit Net(const std::vector<BigInt>& stakes) {
    // Restored records: stakes below the registration minimum are allowed.
    std::vector<Validator> records;
    for (std::size_t i = 0; i < stakes.size(); ++i) {
      // Seeds such as "key-0" make the key pairs repeatable, and keys[i], vals[i] and stakes[i]
      // belong to the same validator.
      keys.push_back(crypto::KeyPair::from_seed(utils::as_view("key-" + std::to_string(i))));
      records.push_back(testing::validator_record(keys.back().public_key_bytes(), stakes[i]));
    }
    // Assigns into the existing registry object because the tracker was already constructed with
    // it; a separate registry would stay invisible to the tracker. The pointers in vals are
    // fetched only afterwards, so they refer to the records the tracker works with.
    registry = testing::restored_registry(records, clock);
    for (const auto& r : records) vals.push_back(registry.get(r.address));
  }
  Bytes sig(std::size_t i, std::int64_t slot, const Bytes& hash) const {
    return keys[i].sign(FinalityTracker::compute_attestation_message(slot, hash));
  }
  // Passes a correct signature from validator i, so a refusal must come from the slot, the block,
  // the status or a repeat.
  bool attest(std::size_t i, std::int64_t slot, const Bytes& hash = kHash) {
    return tracker.add_attestation(slot, hash, vals[i]->address, sig(i, slot, hash));
  }
};

TEST(Finality, AttestationMessage) {
  Bytes h(64);
  for (int i = 0; i < 64; ++i) h[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(utils::to_hex(FinalityTracker::compute_attestation_message(5, h)),
            "f929a2a4656a37216f5bb5590c194cfb74010329585e4c63d49b942efbcd2ed4"
            "015c729fd33a3b3e67082c6327f156a40861126fe843cb1e54b1bc890f035baa");
  // The slot 2^40 + 7 does not fit in 32 bits. If the message cut it down to its low 32 bits, slot
  // 7 would give the same digest.
  EXPECT_EQ(utils::to_hex(FinalityTracker::compute_attestation_message((1LL << 40) + 7, kHash)),
            "69d09883f5e7f105e3915f538b10d8d6bcbcca9efa77a33e8889a0076a4afbc7"
            "4db4bb7a7ac4daface7aa254199b5e1a02e1f72db7195e1b258f13ccc3030f68");
}

TEST(Finality, ThreeEqualStakes) {
  Net net({coins(40), coins(40), coins(40)});
  const BlockFinality& r = net.tracker.register_block(7, kHash, net.vals[0]->address);
  EXPECT_FALSE(r.finalized);
  // The count is already 1 because the proposer's own stake is credited at registration, without a
  // signature being passed.
  EXPECT_EQ(r.attestation_count(), 1u);
  EXPECT_EQ(r.total_active_stake, coins(120));
  auto progress = net.tracker.attestation_progress(7);
  ASSERT_TRUE(progress.has_value());
  // 40 / 120 is reported rounded to four digits, whereas the threshold is reported as the full
  // double.
  EXPECT_EQ(progress->as_object().find("attestation_ratio")->as_double(), 0.3333);
  EXPECT_EQ(progress->as_object().find("finality_threshold")->as_double(), 0.6666666666666666);
  EXPECT_EQ(net.tracker.get_non_attesting_validators(7),
            (std::vector<Bytes>{net.vals[1]->address, net.vals[2]->address}));

  // Moves the clock before the deciding attestation, so finalized_at shows the moment of finality
  // and not that of registration. 80 / 120 reaches the threshold.
  net.clock.set_wall(1750000105.0);
  EXPECT_TRUE(net.attest(1, 7));
  const BlockFinality* info = net.tracker.get_finality_info(7);
  EXPECT_TRUE(info->finalized);
  EXPECT_EQ(info->finalized_at, 1750000105.0);
  EXPECT_FALSE(net.attest(2, 7));  // after finality
  // A valid attestation that arrives after finality is not counted, so this list may be shorter
  // than the set of validators that signed.
  EXPECT_EQ(info->attestation_count(), 2u);
  EXPECT_EQ(net.tracker.last_finalized_slot(), 7);
  EXPECT_EQ(net.tracker.last_finalized_hash(), kHash);
  EXPECT_TRUE(net.tracker.is_finalized(7));
  EXPECT_TRUE(net.tracker.is_finalized(7, utils::ByteView(kHash)));
  // With a hash the question is about that block; without one it is about whichever block the
  // slot's record holds.
  EXPECT_FALSE(net.tracker.is_finalized(7, utils::ByteView(kOtherHash)));
}

TEST(Finality, ThresholdUsesTheNearestDoubleOfTheExactQuotient) {
  // Proposer stake a against total b: the proposer alone decides at registration.
  struct Case {
    const char* a;
    const char* b;
    bool finalized;
  };
  // The doubles near 2/3 are about 1.1e-16 apart. One unit missing from 3e20 shifts the quotient
  // by 3.3e-21 and rounding hides it; one unit missing from 3e15 shifts it by 3.3e-16, about three
  // steps, and the result stays below the threshold.
  const Case cases[] = {
      {"200000000000000000000", "300000000000000000000", true},  // exactly two thirds
      // One base unit below still rounds to the threshold at coin scale ...
      {"199999999999999999999", "300000000000000000000", true},
      // ... and falls below it for small totals.
      {"1999999999999999", "3000000000000000", false},
      {"2", "3", true},
      // double(a) / double(b) would finalize here, the exact quotient does not ...
      {"641441756815771852393043071", "962162635223657935047938402", false},
      // ... and would refuse here, where the exact quotient finalizes.
      {"222779108257436264115112478", "334168662386154417680148535", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    BigInt a(c.a), b(c.b);
    // The second validator gets the rest, so the active total is exactly b and the proposer's
    // share exactly a / b.
    Net net({a, b - a});
    const BlockFinality& r = net.tracker.register_block(3, kHash, net.vals[0]->address, 42.0);
    EXPECT_EQ(r.finalized, c.finalized);
    // The time passed to registration becomes the finality time when the proposer alone is enough;
    // an unfinalized record keeps 0.0.
    EXPECT_EQ(r.finalized_at, c.finalized ? 42.0 : 0.0);
  }
}

TEST(Finality, RefusedAttestations) {
  Net net({coins(40), coins(40), coins(40), coins(40), coins(40), coins(40)});
  // Two of the six validators leave the active set before the block is registered, so the total is
  // 4 * 40 = 160 coins, not 240.
  net.registry.deactivate(net.vals[3]->address);  // PENDING
  net.registry.jail(net.vals[4]->address, 1e12);
  net.tracker.register_block(9, kHash, net.vals[0]->address);
  auto& t = net.tracker;
  const Bytes& v1 = net.vals[1]->address;
  Bytes good = net.sig(1, 9, kHash);

  EXPECT_FALSE(t.add_attestation(10, kHash, v1, good));  // no record for the slot
  // This signature is valid for the other hash, so the refusal comes from the mismatch with the
  // registered block.
  EXPECT_FALSE(t.add_attestation(9, kOtherHash, v1, net.sig(1, 9, kOtherHash)));  // other block
  EXPECT_FALSE(t.add_attestation(9, kHash, v1, {}));                              // empty signature
  EXPECT_FALSE(t.add_attestation(9, kHash, v1, net.sig(2, 9, kHash)));            // another key
  // Builds the message fields by hand: eight big-endian slot bytes, with 9 in the last one,
  // followed by the hash. A signature over these plain bytes must not pass for one over their
  // digest.
  Bytes raw(8 + kHash.size(), 0);  // BE8(9) || hash, not digested
  raw[7] = 9;
  std::copy(kHash.begin(), kHash.end(), raw.begin() + 8);
  EXPECT_FALSE(t.add_attestation(9, kHash, v1, net.keys[1].sign(raw)));  // undigested bytes
  EXPECT_FALSE(net.attest(3, 9));                                        // PENDING
  EXPECT_FALSE(net.attest(4, 9));                                        // JAILED
  Bytes stranger(20, 0x42);
  EXPECT_FALSE(t.add_attestation(9, kHash, stranger, good));  // unregistered
  EXPECT_FALSE(net.attest(0, 9));                             // the proposer again
  // None of the nine refusals may leave a trace in the record.
  EXPECT_EQ(t.get_finality_info(9)->attestation_count(), 1u);

  EXPECT_TRUE(t.add_attestation(9, kHash, v1, good));
  // 80 / 160 is only half the stake, so the block is still open and the refusal is due to the
  // repeat, not to finality.
  EXPECT_FALSE(t.add_attestation(9, kHash, v1, good));  // twice
  EXPECT_EQ(t.get_finality_info(9)->attested_stake, coins(80));
  EXPECT_EQ(t.get_finality_info(9)->total_active_stake, coins(160));
}

TEST(Finality, SoleValidatorAndSlotZero) {
  Net net({coins(50)});
  net.tracker.register_block(0, kHash, net.vals[0]->address);
  EXPECT_TRUE(net.tracker.is_finalized(0));
  EXPECT_EQ(net.tracker.last_finalized_slot(), 0);
  // Slot 0 enters the history but leaves the last hash empty. An empty last hash therefore does
  // not prove that nothing has been finalized.
  EXPECT_TRUE(net.tracker.last_finalized_hash().empty());
  EXPECT_EQ(net.tracker.finalized_history().at(0), kHash);

  net.tracker.register_block(12, kOtherHash, net.vals[0]->address);
  EXPECT_EQ(net.tracker.last_finalized_slot(), 12);
  net.tracker.register_block(11, kHash, net.vals[0]->address);  // older: history only
  // The last finalized slot only moves forward; finalizing slot 11 after slot 12 must not pull it
  // back.
  EXPECT_EQ(net.tracker.last_finalized_slot(), 12);
  EXPECT_EQ(net.tracker.last_finalized_hash(), kOtherHash);
  EXPECT_EQ(net.tracker.finalized_history().at(11), kHash);
}

TEST(Finality, EpochChangeAndReRegistration) {
  Net net({coins(40), coins(40), coins(40)});
  net.tracker.register_block(4, kHash, net.vals[0]->address);
  // Brings slot 4 to 80 / 120, so its first block is in the history before a second block replaces
  // the record.
  ASSERT_TRUE(net.attest(1, 4));
  net.tracker.register_block(5, kHash, net.vals[0]->address);  // stays unfinalized

  // A second block for slot 4 starts from scratch; the current record decides.
  net.tracker.register_block(4, kOtherHash, net.vals[1]->address);
  EXPECT_FALSE(net.tracker.is_finalized(4, utils::ByteView(kHash)));
  // While a record for the slot exists it takes priority over the history, so slot 4 counts as
  // open again.
  EXPECT_FALSE(net.tracker.is_finalized(4));

  net.tracker.new_epoch();
  // With the records gone, the history answers again, and it still holds the first block of slot
  // 4.
  EXPECT_TRUE(net.tracker.is_finalized(4, utils::ByteView(kHash)));
  EXPECT_FALSE(net.tracker.is_finalized(4, utils::ByteView(kOtherHash)));
  EXPECT_FALSE(net.tracker.is_finalized(5));
  EXPECT_EQ(net.tracker.get_finality_info(4), nullptr);
  EXPECT_FALSE(net.tracker.attestation_progress(4).has_value());
  // Slot 5 lost its record with the epoch change, so a late attestation has nothing to attach to
  // and the slot can no longer become final through it.
  EXPECT_FALSE(net.attest(2, 5));
  EXPECT_TRUE(net.tracker.get_non_attesting_validators(5).empty());
}

TEST(Finality, RequiredAttestationsCountsValidators) {
  struct Case {
    std::size_t active;
    std::int64_t required;
  };
  // The count is two thirds of the active validators, rounded up: 4 gives 2.67 and so 3, 22 gives
  // 14.67 and so 15. It ignores stake, so it is not the test that decides finality.
  for (Case c :
       {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{21, 14}, Case{22, 15}}) {
    std::vector<BigInt> stakes(c.active, coins(32));
    Net net(stakes);
    EXPECT_EQ(net.tracker.required_attestations(), c.required) << c.active;
  }
}

TEST(Finality, DictionaryForms) {
  Net net({coins(40), coins(40), coins(40)});
  net.tracker.register_block(33, kHash, net.vals[0]->address, 5.0);
  ASSERT_TRUE(net.attest(2, 33));
  net.tracker.register_block(34, kOtherHash, net.vals[1]->address);
  utils::json::Value d = net.tracker.to_dict();
  // Registry and clock are handed in separately, since the restored tracker needs live ones to
  // check later attestations.
  FinalityTracker back = FinalityTracker::from_dict(d, net.registry, net.clock);
  EXPECT_EQ(utils::json::to_json(back.to_dict()), utils::json::to_json(d));
  EXPECT_EQ(back.last_finalized_slot(), 33);
  // Attesters are listed in order of arrival, the proposer first.
  EXPECT_EQ(back.get_finality_info(33)->attestations,
            (std::vector<Bytes>{net.vals[0]->address, net.vals[2]->address}));
  // The restored attester set still refuses a repeat.
  EXPECT_FALSE(
      back.add_attestation(34, kOtherHash, net.vals[1]->address, net.sig(1, 34, kOtherHash)));
  // A new attester is still accepted, so restoring keeps an unfinished slot open.
  EXPECT_TRUE(
      back.add_attestation(34, kOtherHash, net.vals[0]->address, net.sig(0, 34, kOtherHash)));

  finality::Attestation a{33, kHash, net.vals[2]->address, net.sig(2, 33, kHash), 7.25};
  finality::Attestation a2 = finality::Attestation::from_dict(a.to_dict());
  EXPECT_EQ(utils::json::to_json(a2.to_dict()), utils::json::to_json(a.to_dict()));
  utils::json::Value partial = a.to_dict();
  partial.as_object().erase("timestamp");
  // A missing timestamp falls back to 0.0, but a missing signature is an error, because an
  // attestation means nothing without it.
  EXPECT_EQ(finality::Attestation::from_dict(partial).timestamp, 0.0);
  partial.as_object().erase("signature");
  EXPECT_THROW(finality::Attestation::from_dict(partial), std::out_of_range);
}

}  // namespace
}  // namespace tessaron::consensus
