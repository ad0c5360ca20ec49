/*
 * Checks how validators are punished: how much stake a proven double signature or too many missed
 * blocks take, how long the jail lasts, when a ban follows, and how votes end a jail early. Most
 * tests put one validator into a registry that a slashing manager shares, feed the manager signed
 * evidence, and read the effects from the validator record and the evidence log. The jail term
 * grows with earlier offences and a slot is punished once, so the order of calls matters and table
 * rows start from fresh state. Times are passed in, not read from a clock.
 */
#include "consensus/slashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;
using testing::attestation_signature;
using testing::coins;
using testing::restored_registry;
using testing::test_key;
using testing::validator_record;
using utils::BigInt;
using utils::Bytes;

const Bytes kHashA(64, 0xaa);
const Bytes kHashB(64, 0xbb);
// A whole number of seconds, so adding jail terms such as 27648.0 stays exact in a double and the
// tests can compare times with EXPECT_EQ.
constexpr double kSlashingAt = 1750000000.0;

crypto::Address slashing_address_of(const crypto::KeyPair& k) {
  return crypto::address_from_pubkey(k.public_key_bytes());
}

// One validator of the given own stake, with its key.
struct One {
  // Members initialise in declaration order: the address is derived from the key and the manager
  // binds to the registry, so key and registry must come first.
  crypto::KeyPair key = test_key(0);
  crypto::Address address = slashing_address_of(key);
  ValidatorRegistry registry;
  SlashingManager slashing{registry};

  // The record is restored, not created through staking, so a test can start below the 32-coin
  // minimum, in a chosen status or with blocks already missed.
  explicit One(const BigInt& stake, ValidatorStatus status = ValidatorStatus::ACTIVE,
               std::int64_t missed = 0) {
    Validator v = validator_record(key.public_key_bytes(), stake, status);
    v.missed_blocks = missed;
    // Replaces the contents of the registry the manager is already bound to; the object stays the
    // same, so the manager sees this validator.
    registry = restored_registry({v});
  }
  const Validator& v() const { return *registry.get(address); }
  // Sends valid evidence: the validator's own key signs both hashes for the same slot. A false
  // result therefore comes from the validator's state or an earlier punishment for that slot, not
  // from a bad signature.
  bool double_sign(std::int64_t slot, double at = kSlashingAt) {
    return slashing.slash_double_sign(address, slot, kHashA, kHashB,
                                      attestation_signature(key, slot, kHashA),
                                      attestation_signature(key, slot, kHashB), at);
  }
};

// The penalty is 33% in floating point: the stake becomes a double, is multiplied by 0.33 and
// truncated, and at least one unit is taken from a non-empty stake. Large stakes thus give digits
// that exact integer arithmetic would not, and the table pins them.
TEST(Slashing, PenaltyIsTheTruncatedNearestDoubleOfAThird) {
  struct Case {
    BigInt stake;
    BigInt taken;
  };
  const Case cases[] = {
      {coins(32), BigInt("10560000000000000000")},
      {coins(100), BigInt("33000000000000000000")},  // past 2^64
      // Not 33 x 10^25: 10^27 is first rounded to its nearest double.
      {BigInt("1000000000000000000000000000"), BigInt("329999999999999993389776896")},
      {100, 33},
      {3, 1},  // 0.99 truncates to 0, so the minimum of one unit is taken
      {2, 1},
      {0, 0},
  };
  for (const Case& c : cases) {
    One one(c.stake);
    // True means the offence was accepted, not that stake was taken: the zero stake gets here too.
    ASSERT_TRUE(one.double_sign(7)) << c.stake;
    EXPECT_EQ(one.slashing.total_slashed(), c.taken) << c.stake;
    EXPECT_EQ(one.v().stake, c.stake - c.taken);
    EXPECT_EQ(one.v().status, ValidatorStatus::JAILED) << "jailed also when nothing was taken";
    EXPECT_EQ(one.v().slashing_events, 1);
    EXPECT_EQ(one.v().jailed_until, kSlashingAt + 27648.0);
  }
}

// Each penalty is 33% of what is left, not of the first stake: 32 coins lose 10.56 and leave
// 21.44, which lose 7.0752 and leave 14.3648, which lose 4.740384. Offences use new slots and lie
// further apart than the longest term.
TEST(Slashing, ThreeOffencesDoubleTheJailAndTheThirdBans) {
  One one(coins(32));
  const BigInt taken[] = {BigInt("10560000000000000000"), BigInt("7075200000000000000"),
                          BigInt("4740384000000000000")};
  const double jail[] = {27648.0, 55296.0, 110592.0};
  for (int i = 0; i < 3; ++i) {
    const double at = kSlashingAt + 200000.0 * i;
    ASSERT_TRUE(one.double_sign(10 + i, at));
    const SlashingEvidence& e = one.slashing.evidence_log().back();
    EXPECT_EQ(e.amount_slashed, taken[i]);
    EXPECT_EQ(e.jail_until, at + jail[i]);
    EXPECT_EQ(e.timestamp, at);
    if (i < 2) {
      EXPECT_TRUE(one.registry.release_from_jail(one.address));
      EXPECT_FALSE(one.slashing.is_permanently_banned(one.address));
    }
  }
  // The ban confiscates the remaining 9624416000000000000 without evidence.
  EXPECT_EQ(one.v().status, ValidatorStatus::EXITED);
  EXPECT_EQ(one.v().stake, 0);
  // Three offences plus the confiscation, which counts as an event of its own.
  EXPECT_EQ(one.v().slashing_events, 4);
  EXPECT_EQ(one.v().jailed_until, kSlashingAt + 400000.0 + 110592.0);
  EXPECT_TRUE(one.slashing.is_permanently_banned(one.address));
  // The total covers the three amounts in the log; the stake confiscated by the ban is not added
  // to it.
  EXPECT_EQ(one.slashing.total_slashed(), BigInt("10560000000000000000") +
                                              BigInt("7075200000000000000") +
                                              BigInt("4740384000000000000"));
  EXPECT_EQ(coins(32) - one.slashing.total_slashed(), BigInt("9624416000000000000"));
  // An exited validator is neither slashed nor jailed again.
  EXPECT_FALSE(one.double_sign(20));
  EXPECT_EQ(one.slashing.evidence_log().size(), 3u);
}

// The term is 27648 seconds, doubled for each offence after the first, so the tenth gives 27648 x
// 2^9 = 14155776. It stays flat from there, and even the largest count cannot overflow it.
TEST(Slashing, JailDurationCapsTheExponentAtTen) {
  EXPECT_EQ(SlashingManager::jail_duration(1), 27648.0);
  EXPECT_EQ(SlashingManager::jail_duration(10), 14155776.0);
  EXPECT_EQ(SlashingManager::jail_duration(11), 14155776.0);
  EXPECT_EQ(SlashingManager::jail_duration(std::numeric_limits<std::int64_t>::max()), 14155776.0);
}

TEST(Slashing, RefusedDoubleSigns) {
  const crypto::KeyPair other = test_key(9);
  struct Case {
    const char* name;
    std::int64_t slot;
    Bytes hash_b;
    bool sign_other_slot;
    bool use_other_key;
    bool empty_signature;
  };
  const Case cases[] = {
      {"equal hashes", 5, kHashA, false, false, false},
      {"signature over another slot", 5, kHashB, true, false, false},
      {"another key's signatures", 5, kHashB, false, true, false},
      {"missing signature", 5, kHashB, false, false, true},
      {"negative slot", -1, kHashB, false, false, false},
      {"lowest slot", std::numeric_limits<std::int64_t>::min(), kHashB, false, false, false},
  };
  for (const Case& c : cases) {
    One one(coins(32));
    const crypto::KeyPair& signer = c.use_other_key ? other : one.key;
    // The row for another slot claims slot 5 but signs slot 6. Rows with a negative slot sign slot
    // 0 instead, as the claimed slot itself has to cause the refusal.
    const std::int64_t signed_slot =
        c.sign_other_slot ? c.slot + 1 : std::max<std::int64_t>(c.slot, 0);
    Bytes sig_a = attestation_signature(signer, signed_slot, kHashA);
    // With equal hashes this signs kHashA a second time: both signatures hold, and it is the
    // missing conflict that gets the evidence refused.
    Bytes sig_b =
        c.empty_signature ? Bytes{} : attestation_signature(signer, signed_slot, c.hash_b);
    EXPECT_FALSE(one.slashing.slash_double_sign(one.address, c.slot, kHashA, c.hash_b, sig_a, sig_b,
                                                kSlashingAt))
        << c.name;
    EXPECT_EQ(one.v().stake, coins(32)) << c.name;
    EXPECT_EQ(one.v().status, ValidatorStatus::ACTIVE) << c.name;
    EXPECT_TRUE(one.slashing.evidence_log().empty()) << c.name;
  }
}

// Evidence for a slot that was already punished costs nothing more, and an address the registry
// does not know gives false, not an exception.
TEST(Slashing, SamePairOnceAndUnregisteredNever) {
  One one(coins(32));
  EXPECT_TRUE(one.double_sign(5));
  EXPECT_FALSE(one.double_sign(5));  // already punished for slot 5
  EXPECT_TRUE(one.double_sign(6));   // a new offence, also while jailed
  EXPECT_EQ(one.slashing.evidence_log().size(), 2u);

  ValidatorRegistry empty;
  SlashingManager m(empty);
  const crypto::KeyPair k = test_key(0);
  EXPECT_FALSE(m.slash_double_sign(slashing_address_of(k), 5, kHashA, kHashB,
                                   attestation_signature(k, 5, kHashA),
                                   attestation_signature(k, 5, kHashB), kSlashingAt));
}

// The check is static and needs no registry. Malformed input such as a negative slot, a 3-byte
// public key or 1-byte signatures must give false and not throw, while the largest slot is still
// valid.
TEST(Slashing, VerifyEvidenceHandlesEverySlot) {
  const crypto::KeyPair k = test_key(1);
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(SlashingManager::verify_double_sign_evidence(
      k.public_key_bytes(), top, kHashA, kHashB, attestation_signature(k, top, kHashA),
      attestation_signature(k, top, kHashB)));
  EXPECT_FALSE(SlashingManager::verify_double_sign_evidence(k.public_key_bytes(), -5, kHashA,
                                                            kHashB, Bytes(64, 1), Bytes(64, 2)));
  EXPECT_FALSE(SlashingManager::verify_double_sign_evidence(Bytes(3, 0), 1, kHashA, kHashB,
                                                            Bytes(1, 1), Bytes(1, 2)));
}

TEST(Slashing, DowntimeAtSixteenConsecutiveMisses) {
  One fifteen(coins(32), ValidatorStatus::ACTIVE, 15);
  EXPECT_FALSE(SlashingManager::should_slash_for_downtime(fifteen.v()));
  EXPECT_FALSE(fifteen.slashing.slash_downtime(fifteen.address, 40, kSlashingAt));

  One sixteen(coins(32), ValidatorStatus::ACTIVE, 16);
  EXPECT_TRUE(SlashingManager::should_slash_for_downtime(sixteen.v()));
  ASSERT_TRUE(sixteen.slashing.slash_downtime(sixteen.address, 41, kSlashingAt));
  const SlashingEvidence& e = sixteen.slashing.evidence_log().back();
  EXPECT_EQ(e.reason, "downtime");
  EXPECT_EQ(e.slot, 41);
  // The evidence keeps the count that led to the slash, whereas the validator's own counter goes
  // back to 0, so the same 16 misses cannot be punished again.
  EXPECT_EQ(e.missed_blocks, 16);
  EXPECT_EQ(sixteen.v().missed_blocks, 0);
  EXPECT_EQ(sixteen.v().status, ValidatorStatus::JAILED);

  One exited(coins(32), ValidatorStatus::EXITED, 20);
  EXPECT_FALSE(exited.slashing.slash_downtime(exited.address, 1, kSlashingAt));
}

// A jailed validator makes a request with a deposit, and the majority of three distinct voters
// decides it. Two equal votes would already settle the outcome, yet the request stays pending
// until the third arrives.
TEST(Slashing, EarlyUnjailVotes) {
  const crypto::Address v1 = crypto::system_address(0x10, 1), v2 = crypto::system_address(0x10, 2),
                        v3 = crypto::system_address(0x10, 3), v4 = crypto::system_address(0x10, 4);
  struct Case {
    std::vector<bool> votes;
    std::string status;
    ValidatorStatus after;
  };
  // In the first two rows the last vote goes against the result, which shows that the tally
  // decides and not the latest vote.
  const Case cases[] = {
      {{true, true, false}, "approved", ValidatorStatus::PENDING},
      {{false, false, true}, "rejected", ValidatorStatus::JAILED},
      {{true, false, true}, "approved", ValidatorStatus::PENDING},
      {{false, true, false}, "rejected", ValidatorStatus::JAILED},
  };
  const crypto::Address voters[] = {v1, v2, v3};
  for (const Case& c : cases) {
    One one(coins(32));
    ASSERT_TRUE(one.double_sign(3));
    ASSERT_TRUE(one.slashing.request_early_unjail(one.address, 5, kSlashingAt + 1).has_value());
    std::optional<UnjailRequest> r;
    for (std::size_t i = 0; i < c.votes.size(); ++i) {
      if (i == 1) {
        // A repeated voter is refused and changes nothing.
        EXPECT_FALSE(one.slashing.vote_early_unjail(one.address, voters[0], true).has_value());
      }
      r = one.slashing.vote_early_unjail(one.address, voters[i], c.votes[i]);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, i < 2 ? "pending" : c.status);
    }
    EXPECT_EQ(one.v().status, c.after);
    // Approval leads to PENDING, not straight back to ACTIVE, and clears the end of the jail term.
    if (c.after == ValidatorStatus::PENDING) {
      EXPECT_EQ(one.v().jailed_until, 0.0);
    }
    EXPECT_EQ(r->voters.size(), 3u);
    EXPECT_FALSE(one.slashing.vote_early_unjail(one.address, v4, true).has_value());
  }

  One free(coins(32));
  // A request needs a validator that is in jail and a deposit above 0; a refused request does not
  // block a later valid one.
  EXPECT_FALSE(free.slashing.request_early_unjail(free.address, 5, kSlashingAt).has_value());
  ASSERT_TRUE(free.double_sign(3));
  EXPECT_FALSE(free.slashing.request_early_unjail(free.address, 0, kSlashingAt).has_value());
  const UnjailRequest r = *free.slashing.request_early_unjail(free.address, 7, kSlashingAt);
  EXPECT_EQ(json::to_json(r.to_dict()),
            "{\"deposit\": 7, \"requested_at\": 1750000000.0, \"status\": \"pending\", "
            "\"validator\": \"" +
                free.address.to_hex() +
                "\", \"voters\": [], \"votes_against\": 0, \"votes_for\": 0}");
}

TEST(Slashing, QueriesAndDictionaryForm) {
  One one(coins(1000));
  ASSERT_TRUE(one.double_sign(1));
  ASSERT_TRUE(one.double_sign(2));  // a jailed validator is slashed again
  // The limit counts from the newest end: 1 gives slot 2 alone, 5 gives the two events there are,
  // 0 gives none.
  EXPECT_EQ(one.slashing.get_recent_events(1).front().slot, 2);
  EXPECT_EQ(one.slashing.get_recent_events(5).size(), 2u);
  EXPECT_TRUE(one.slashing.get_recent_events(0).empty());
  EXPECT_EQ(one.slashing.get_events_for_validator(one.address).size(), 2u);
  EXPECT_TRUE(one.slashing.get_events_for_validator(crypto::Address{}).empty());
  EXPECT_EQ(one.slashing.total_slashed_for_validator(one.address), one.slashing.total_slashed());

  // Round trip: the log and the processed pairs; the requests start empty.
  ASSERT_TRUE(one.slashing.request_early_unjail(one.address, 1, kSlashingAt).has_value());
  const json::Value d = one.slashing.to_dict();
  SlashingManager back = SlashingManager::from_dict(d, one.registry);
  EXPECT_EQ(json::to_json(back.to_dict()), json::to_json(d));
  EXPECT_FALSE(back.get_unjail_request(one.address).has_value());
  // The evidence is valid, so the refusal shows that the processed pairs were restored; without
  // them slot 2 could be punished twice.
  EXPECT_FALSE(back.slash_double_sign(one.address, 2, kHashA, kHashB,
                                      attestation_signature(one.key, 2, kHashA),
                                      attestation_signature(one.key, 2, kHashB), kSlashingAt));

  One sixteen(coins(32), ValidatorStatus::ACTIVE, 16);
  ASSERT_TRUE(sixteen.slashing.slash_downtime(sixteen.address, 9, kSlashingAt));
  const json::Value downtime = sixteen.slashing.evidence_log().back().to_dict();
  // Downtime costs the same 33% and first term as a double signature: 10.56 coins, and 1750000000
  // + 27648 for the end of jail. The amount exceeds a signed 64-bit integer but must still print
  // as a plain integer.
  EXPECT_EQ(json::to_json(downtime),
            "{\"amount_slashed\": 10560000000000000000, \"jail_until\": 1750027648.0, "
            "\"missed_blocks\": 16, \"reason\": \"downtime\", \"slot\": 9, \"timestamp\": "
            "1750000000.0, \"validator_address\": \"" +
                sixteen.address.to_hex() + "\"}");
  EXPECT_EQ(json::to_json(SlashingEvidence::from_dict(downtime).to_dict()),
            json::to_json(downtime));
  json::Value bad = downtime;
  bad["validator_address"] = json::Value("00ff");
  EXPECT_THROW(SlashingEvidence::from_dict(bad), std::invalid_argument);
}

// The five slashes share one timestamp, so time cannot order the result: the last one made, for
// slot 104, has to come first.
TEST(Slashing, RecentEventsNewestFirst) {
  ValidatorRegistry registry;
  std::vector<Validator> records;
  std::vector<crypto::KeyPair> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(test_key(i));
    records.push_back(validator_record(keys.back().public_key_bytes(), coins(32)));
  }
  registry = restored_registry(records);
  SlashingManager m(registry);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m.slash_double_sign(slashing_address_of(keys[i]), 100 + i, kHashA, kHashB,
                                    attestation_signature(keys[i], 100 + i, kHashA),
                                    attestation_signature(keys[i], 100 + i, kHashB), kSlashingAt));
  }
  std::vector<SlashingEvidence> recent = m.get_recent_events(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].slot, 104);
  EXPECT_EQ(recent[1].slot, 103);
}

}  // namespace
}  // namespace tessaron::consensus
