/*
 * Tests network messages from construction to wire text and back, and the cache that remembers
 * their ids. An id depends on type, timestamp and nonce, so builders must vary the nonce to keep
 * messages apart. Deserializing checks the envelope and fills in defaults, while the field helpers
 * check payload values when they are read. The cache keeps a bounded list of ids in order of
 * marking, and separately ages them by the time first seen.
 */
#include "net/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/message_id_cache.h"
#include "support/refusals.h"

namespace tessaron::net {
namespace {

// The expected ids are fixed text, so a change in how the inputs are written or hashed shows up
// here, even if both functions change together.
TEST(MessageId, PinnedIds) {
  struct Case {
    MessageType type;
    double timestamp;
    std::int64_t nonce;
    const char* id;
  };
  const Case cases[] = {
      {MessageType::PING, 1750000000.25, 0, "1ffc7f03cf388133"},
      {MessageType::NEW_TX, 1750000000.0, 0, "bef34524f699845c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_message_id(c.type, c.timestamp, c.nonce), c.id) << type_name(c.type);
    const auto m = NetworkMessage::make(c.type, {}, "x", c.timestamp, c.nonce);
    EXPECT_EQ(m.msg_id, c.id);
  }
}

// The payload and the sender do not enter the id. Two different transactions with equal time and
// nonce would look like one message to a cache of ids.
TEST(MessageId, SameTypeTimeAndNonceShareAnIdWhateverThePayload) {
  const auto a = NetworkMessage::make(MessageType::NEW_TX, {{"a", 1}}, "s1", 1750000000.5, 0);
  const auto b = NetworkMessage::make(MessageType::NEW_TX, {{"b", 2}}, "s2", 1750000000.5, 0);
  EXPECT_EQ(a.msg_id, b.msg_id);
}

TEST(MessageId, BuildersInOneClockTickDiffer) {
  utils::ManualClock clock;
  const auto a = make_ping("n", clock);
  const auto b = make_ping("n", clock);
  // The manual clock stands still, so the nonce alone separates the two ids.
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.msg_id, b.msg_id);
  EXPECT_LT(a.nonce, std::int64_t{1} << 54);
}

TEST(Envelope, WireTextKeyOrderAndNumbers) {
  json::Object payload{{"value", utils::parse_bigint("123456789012345678901234567890")},
                       {"score", 0.85},
                       {"time", 1750000000.25}};
  const auto m =
      NetworkMessage::make(MessageType::PING, payload, "3784728a00000000", 1750000000.25, 0);
  // Compares the full text, so key order and number format are fixed too. The 30-digit integer
  // keeps all its digits, which a double could not do.
  EXPECT_EQ(
      m.serialize(),
      R"({"magic":"TESRN","version":1,"type":96,"payload":{"value":123456789012345678901234567890,"score":0.85,"time":1750000000.25},"sender_id":"3784728a00000000","timestamp":1750000000.25,"nonce":0,"msg_id":"1ffc7f03cf388133"})");
  // The readable form cuts both ids to eight characters.
  EXPECT_EQ(m.to_string(), "NetworkMessage(type=PING, sender=3784728a..., id=1ffc7f03)");
  const auto back = NetworkMessage::deserialize(m.serialize());
  EXPECT_EQ(back.payload, m.payload);
  EXPECT_EQ(back.msg_id, m.msg_id);
  EXPECT_EQ(back.serialize(), m.serialize());
}

TEST(Envelope, DeserializeDefaultsAndRefusals) {
  utils::ManualClock clock(1750000100.0);
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Magic may be absent but not wrong, and a different version is still accepted. The two accepted
  // entries have no timestamp, nonce or sender.
  const Case cases[] = {
      {R"({"type":96,"payload":{}})", nullptr},
      {R"({"magic":"TESRN","version":2,"type":96,"payload":{}})", nullptr},
      {R"({"magic":"XXXXX","type":96,"payload":{}})", "Invalid network magic: XXXXX"},
      {R"({"payload":{}})", "Missing message type"},
      {R"({"type":7,"payload":{}})", "Unknown message type: 7"},
      {R"({"type":96})", "Missing payload"},
      {R"({"type":96,"payload":[1]})", "Payload must be a JSON object"},
      {R"({"type":96,"payload":{},"timestamp":NaN})", "Invalid timestamp"},
      {R"({"type":96,"payload":{},"timestamp":Infinity})", "Invalid timestamp"},
      {R"({"type":96,"payload":{},"timestamp":"now"})", "Invalid timestamp"},
      {R"({"type":96,"payload":{},"sender_id":5})", "Invalid sender_id"},
      {R"([1,2])", "Envelope must be a JSON object"},
      {R"(not json)", ""},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      const auto m = NetworkMessage::deserialize(c.text, clock);
      // A missing time is taken from the receiver's clock and a missing nonce is 0; the id is
      // computed from those values, so the message also starts out unexpired.
      EXPECT_EQ(m.timestamp, 1750000100.0) << c.text;
      EXPECT_EQ(m.msg_id, compute_message_id(MessageType::PING, 1750000100.0, 0)) << c.text;
      EXPECT_EQ(m.sender_id, "");
      EXPECT_FALSE(m.is_expired(clock));
      continue;
    }
    try {
      NetworkMessage::deserialize(c.text, clock);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const MessageError& e) {
      // An empty expected text means that any MessageError will do, as for text that is not JSON
      // at all.
      if (*c.error != '\0') {
        EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      }
    }
  }
}

// A time or payload number beyond the double range is a refused envelope or
// field, not an escaped conversion error.
TEST(Envelope, NumbersBeyondTheDoubleRange) {
  for (const std::string& n : test_support::numbers_beyond_double()) {
    SCOPED_TRACE(n.substr(0, 12));
    const std::string text = R"({"type":96,"payload":{},"timestamp":)" + n + "}";
    try {
      NetworkMessage::deserialize(text);
      ADD_FAILURE() << "accepted";
    } catch (const MessageError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid timestamp");
    }
    // The same number as a payload field: 1e400 is read as infinity and passed on, while the
    // others are refused by name. The envelope time above refuses them all, because it must be
    // finite.
    const json::Object p{{"d", json::from_json(n)}};
    const std::string got = test_support::outcome([&] { double_field(p, "d", 0.0); });
    if (n == "1e400") {
      EXPECT_EQ(got, "ok");  // an infinity: the caller's range check decides
    } else {
      EXPECT_EQ(got, "refused: Payload field 'd' must be a number within the double range");
    }
  }
}

TEST(Envelope, AgeAndExpiry) {
  utils::ManualClock clock(1750000300.0);
  auto m = NetworkMessage::make(MessageType::STATUS, {}, "s", 1750000000.0, 0);
  // The limit of 300 s is inclusive: at exactly 300 the message is alive, and a millisecond later
  // it is expired.
  EXPECT_DOUBLE_EQ(m.age(clock), 300.0);
  EXPECT_FALSE(m.is_expired(clock));
  clock.advance(0.001);
  EXPECT_TRUE(m.is_expired(clock));
}

TEST(PayloadFields, WrongKindsThrowDefaultsOtherwise) {
  const json::Object p{
      {"i", 5}, {"d", 1.5}, {"s", "x"}, {"b", true}, {"big", utils::BigInt(1) << 70}};
  EXPECT_EQ(int_field(p, "i", 0), 5);
  EXPECT_EQ(int_field(p, "missing", 7), 7);
  // An integer may be read as a double, but 1.5 is not read as an integer, and 2^70 does not fit
  // in 64 bits. Only a missing key gives the default; a wrong kind throws.
  EXPECT_EQ(double_field(p, "i", 0), 5.0);
  EXPECT_EQ(text_field(p, "s"), "x");
  EXPECT_TRUE(bool_field(p, "b", false));
  EXPECT_THROW(int_field(p, "d", 0), std::invalid_argument);
  EXPECT_THROW(int_field(p, "big", 0), std::invalid_argument);
  EXPECT_THROW(text_field(p, "i"), std::invalid_argument);
  EXPECT_THROW(double_field(p, "s", 0), std::invalid_argument);
  EXPECT_THROW(array_field(p, "s"), std::invalid_argument);
  EXPECT_THROW(object_field(p, "i"), std::invalid_argument);
}

TEST(Builders, PayloadFieldsInOrder) {
  utils::ManualClock clock;
  const auto hello = make_hello("abc", 420420, -1, "", 1, 9001, clock);
  std::vector<std::string> keys;
  for (const auto& [k, v] : hello.fields()) keys.push_back(k);
  // The order of the keys is part of the text that is sent, so it is checked and not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "chain_id", "height", "best_hash",
                                            "protocol_version", "client", "listen_port"}));
  EXPECT_EQ(hello.fields().at("client").as_string(), "Tessaron/0.3.0");
  EXPECT_EQ(hello.sender_id, "abc");
  const auto pong = make_pong("n", 12.5, clock);
  EXPECT_EQ(pong.fields().at("ping_time").as_double(), 12.5);
  // The reply carries the ping's time back unchanged and adds its own from the clock.
  EXPECT_EQ(pong.fields().at("pong_time").as_double(), clock.wall());
  EXPECT_FALSE(make_sync_response("n", {}, false, clock).fields().at("has_more").as_bool());
  EXPECT_TRUE(make_request_status("n", clock).fields().empty());
}

// With room for three, a to d leave b, c, d. Adding e leaves c, d, e; marking c again gives d, e,
// c; adding f drops d. Had the check of b moved it to the newest end, e would have pushed out c
// instead.
TEST(MessageIDCache, CapacityThreeForgetsOldestAndCheckLeavesOrder) {
  utils::ManualClock clock;
  MessageIDCache cache(3, clock);
  for (const char* id : {"a", "b", "c", "d"}) cache.mark_seen(id);
  EXPECT_FALSE(cache.has_seen("a"));
  EXPECT_FALSE(cache.add_and_check("b"));  // known: nothing changes
  EXPECT_TRUE(cache.add_and_check("e"));   // drops b, still the oldest
  EXPECT_FALSE(cache.has_seen("b"));
  EXPECT_TRUE(cache.has_seen("c"));
  cache.mark_seen("c");  // moves c to the newest end
  cache.mark_seen("f");  // drops d
  EXPECT_FALSE(cache.has_seen("d"));
  EXPECT_TRUE(cache.has_seen("c"));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(MessageIDCache, PruneByFirstSeenTime) {
  utils::ManualClock clock;
  MessageIDCache cache(10, clock);
  cache.mark_seen("old");
  clock.advance(200);
  cache.mark_seen("new");
  // Marking again moves the id to the newest end but keeps its first time. The order is then new,
  // old, so pruning has to look past a live entry to find the expired one.
  cache.mark_seen("old");  // keeps its first time
  clock.advance(101);
  // At 301 s the old id is past the limit of 300, while the new one is only 101 s old.
  cache.prune_expired(300);
  EXPECT_FALSE(cache.has_seen("old"));
  EXPECT_TRUE(cache.has_seen("new"));
}

}  // namespace
}  // namespace tessaron::net
