// Consensus records restored from hostile text refuse with the documented
// exceptions only (json::TypeError and std::invalid_argument for bad values,
// std::out_of_range for missing members).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "consensus/finality.h"
#include "consensus/slot_clock.h"
#include "consensus/validator.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;

std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const std::invalid_argument& e) {
    return std::string("refused: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("escaped ") + typeid(e).name() + ": " + e.what();
  }
}

TEST(HostileInput, NumbersBeyondTheDoubleRange) {
  const std::string huge = "1" + std::string(309, '0');
  const json::Value validator =
      json::from_json(R"({"address": "00112233445566778899aabbccddeeff00112233", "pubkey": "ff"})");
  const json::Value attestation =
      json::from_json(R"({"slot": 3, "block_hash": ")" + std::string(128, '1') +
                      R"(", "validator_address": ")" + std::string(40, '2') +
                      R"(", "signature": ")" + std::string(128, '3') + R"(", "timestamp": 1.5})");
  const json::Value slot = json::from_json(
      R"({"slot": 1, "epoch": 0, "slot_in_epoch": 1, "start_time": 12.0, "end_time": 24.0})");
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
      json::Value doc = *r.base;
      doc.as_object().set(r.key, json::from_json(n));
      EXPECT_EQ(outcome([&] { r.read(doc); }), "refused: JSON integer is beyond the double range");
    }
  }
}

}  // namespace
}  // namespace tessaron::consensus
