// Consensus records restored from hostile text refuse with the documented
// exceptions only (json::TypeError and std::invalid_argument for bad values,
// std::out_of_range for missing members).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "consensus/finality.h"
#include "consensus/slashing.h"
#include "consensus/slot_clock.h"
#include "consensus/staking.h"
#include "consensus/validator.h"
#include "support/refusals.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;

using test_support::outcome;

// Each case puts one oversized integer into an otherwise readable record and expects the same
// refusal text from every reader.
TEST(HostileInput, NumbersBeyondTheDoubleRange) {
  // A one followed by 309 zeros, 10^309, lies beyond the largest double of about 1.8 * 10^308. The
  // JSON parser still accepts it as an integer; the refusal comes when a record reads it as a
  // double.
  const std::string huge = "1" + std::string(309, '0');
  const json::Value validator =
      json::from_json(R"({"address": "00112233445566778899aabbccddeeff00112233", "pubkey": "ff"})");
  // The repeated digits give each hex member a plausible length: 128 digits make 64 bytes and 40
  // digits make 20, so the timestamp is the only value that can be at fault.
  const json::Value attestation =
      json::from_json(R"({"slot": 3, "block_hash": ")" + std::string(128, '1') +
                      R"(", "validator_address": ")" + std::string(40, '2') +
                      R"(", "signature": ")" + std::string(128, '3') + R"(", "timestamp": 1.5})");
  const json::Value slot = json::from_json(
      R"({"slot": 1, "epoch": 0, "slot_in_epoch": 1, "start_time": 12.0, "end_time": 24.0})");
  // Pairs a base document with the member to overwrite and the reader to call. The readers discard
  // their result, as only the exception matters.
  const struct {
    const json::Value* base;
    const char* key;
    std::function<void(const json::Value&)> read;
  } readers[] = {
      {&validator, "commission_rate", [](const json::Value& v) { Validator::from_dict(v); }},
      {&validator, "jailed_until", [](const json::Value& v) { Validator::from_dict(v); }},
      {&validator, "registered_at", [](const json::Value& v) { Validator::from_dict(v); }},
      {&attestation, "timestamp",
       [](const json::Value& v) { finality::Attestation::from_dict(v); }},
      {&slot, "start_time", [](const json::Value& v) { SlotInfo::from_dict(v); }},
      {&slot, "genesis_time", [](const json::Value& v) { SlotClock::from_dict(v); }},
  };
  for (const auto& r : readers) {
    for (const std::string& n : {huge, "-" + huge, "1" + std::string(400, '0')}) {
      SCOPED_TRACE(std::string(r.key) + " = " + n.substr(0, 12));
      // Works on a copy, so each document holds exactly one bad member and the base stays usable
      // for the next number.
      json::Value doc = *r.base;
      // Replaces the member or adds it. The validator base has none of the three tested members,
      // and genesis_time is added to the slot document for the SlotClock reader.
      doc.as_object().set(r.key, json::from_json(n));
      EXPECT_EQ(outcome([&] { r.read(doc); }), "refused: JSON integer is beyond the double range");
    }
  }
}

// The other consensus records with a time or a rate; here the double literal
// too (it reads as an infinity or is refused).
TEST(HostileInput, MoreRecordsWithNumbersBeyondTheDoubleRange) {
  SlashingEvidence evidence;
  evidence.reason = "downtime";
  // Default-constructed records written out as dictionaries serve as base documents, so they carry
  // the members their own writers produce.
  const json::Value delegation = Delegation{}.to_dict();
  const json::Value unbonding = UnbondingEntry{}.to_dict();
  const json::Value slashing = evidence.to_dict();
  const json::Value block = BlockFinality{}.to_dict();
  const struct {
    const json::Value* base;
    const char* key;
    std::function<void(const json::Value&)> read;
  } readers[] = {
      {&delegation, "created_at", [](const json::Value& v) { Delegation::from_dict(v); }},
      {&unbonding, "completion_time", [](const json::Value& v) { UnbondingEntry::from_dict(v); }},
      {&unbonding, "created_at", [](const json::Value& v) { UnbondingEntry::from_dict(v); }},
      {&slashing, "timestamp", [](const json::Value& v) { SlashingEvidence::from_dict(v); }},
      {&slashing, "jail_until", [](const json::Value& v) { SlashingEvidence::from_dict(v); }},
      {&block, "finalized_at", [](const json::Value& v) { BlockFinality::from_dict(v); }},
  };
  for (const auto& r : readers) {
    // The untouched base must read without error first; otherwise a refusal below could come from
    // some other member and the case would prove nothing.
    ASSERT_EQ(outcome([&] { r.read(*r.base); }), "ok") << r.key;
    for (const std::string& n : test_support::numbers_beyond_double()) {
      SCOPED_TRACE(std::string(r.key) + " = " + n.substr(0, 12));
      json::Value doc = *r.base;
      doc.as_object().set(r.key, json::from_json(n));
      const std::string got = outcome([&] { r.read(doc); });
      // The accepted outcome depends on how the number is written, so the text n is passed along
      // with the result.
      EXPECT_TRUE(test_support::beyond_double_handled(n, got)) << got;
    }
  }
}

}  // namespace
}  // namespace tessaron::consensus
