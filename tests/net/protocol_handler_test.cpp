/*
 * Feeds messages straight into ProtocolHandler::handle_message and checks the outcome and the
 * per-peer counters; no socket is involved. A message can be turned away as a duplicate, as
 * expired, for want of a handshake, by the rate limit or for lack of a handler, and each test sets
 * up one of these cases. Time comes from a manual clock shared with the handler. The last test
 * asks DynamicRateLimiter for its limits directly.
 */
#include "net/protocol_handler.h"

#include <gtest/gtest.h>

namespace tessaron::net {
namespace {

constexpr const char* kPeer = "feedfacefeedface";

class ProtocolHandlerTest : public ::testing::Test {
 protected:
  // Must stay above handler, which is built from it; advancing it later moves the handler's time
  // as well.
  utils::ManualClock clock{1750000000.0, 1000.0};
  ProtocolHandler handler{"0123456789abcdef", clock};

  NetworkMessage msg(MessageType t, json::Object payload = {}, const char* sender = kPeer) {
    // A fresh nonce makes two otherwise equal messages distinct. Without it the repeated pings of
    // the rate tests would come back as duplicates.
    return NetworkMessage::make(t, std::move(payload), sender, clock.wall(), next_nonce(), {},
                                clock);
  }
  void activate(const char* peer = kPeer) { handler.set_peer_active(peer, {}); }
};

TEST_F(ProtocolHandlerTest, OneEnvelopeOnTwoLinksIsHandledOnce) {
  int calls = 0;
  handler.register_handler(MessageType::PING, [&](const NetworkMessage&) {
    ++calls;
    return std::nullopt;
  });
  // One message object is passed in twice, so both calls see the same envelope.
  const auto m = msg(MessageType::PING);
  EXPECT_EQ(handler.handle_message(m).outcome, HandleOutcome::Handled);
  EXPECT_EQ(handler.handle_message(m).outcome, HandleOutcome::Duplicate);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handler.total_duplicates(), 1);
}

TEST_F(ProtocolHandlerTest, GateBeforeHandshake) {
  handler.register_handler(MessageType::PING, [&](const NetworkMessage& m) {
    return make_pong("me", double_field(m.fields(), "time", 0), clock);
  });
  handler.register_handler(MessageType::NEW_TX, [](const NetworkMessage&) { return std::nullopt; });
  EXPECT_TRUE(handler.handle_message(msg(MessageType::PING)).reply.has_value());
  // Before the handshake PING is answered but NEW_TX is refused, and the refusal adds one bad
  // message. After activate() the same type goes through.
  EXPECT_EQ(handler.handle_message(msg(MessageType::NEW_TX)).outcome,
            HandleOutcome::NotHandshaked);
  EXPECT_EQ(handler.find_peer(kPeer)->bad_messages, 1);
  activate();
  EXPECT_EQ(handler.handle_message(msg(MessageType::NEW_TX)).outcome, HandleOutcome::Handled);
}

TEST_F(ProtocolHandlerTest, ExpirySparesHandshakeTypes) {
  activate();
  handler.register_handler(MessageType::STATUS, [](const NetworkMessage&) { return std::nullopt; });
  handler.register_handler(MessageType::HELLO, [](const NetworkMessage&) { return std::nullopt; });
  // Both messages have the same age and nonce, so only the type decides which one expires.
  auto old_status = NetworkMessage::make(MessageType::STATUS, {}, kPeer, clock.wall() - 301, 1);
  auto old_hello = NetworkMessage::make(MessageType::HELLO, {}, kPeer, clock.wall() - 301, 1);
  EXPECT_EQ(handler.handle_message(old_status).outcome, HandleOutcome::Expired);
  EXPECT_EQ(handler.handle_message(old_hello).outcome, HandleOutcome::Handled);
}

TEST_F(ProtocolHandlerTest, SixteenthPingDroppedAndCountsRestartTogether) {
  activate();
  handler.register_handler(MessageType::PING, [](const NetworkMessage&) { return std::nullopt; });
  handler.register_handler(MessageType::STATUS, [](const NetworkMessage&) { return std::nullopt; });
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(handler.handle_message(msg(MessageType::PING)).outcome, HandleOutcome::Handled);
  }
  EXPECT_EQ(handler.handle_message(msg(MessageType::PING)).outcome, HandleOutcome::RateLimited);
  handler.handle_message(msg(MessageType::STATUS));
  // STATUS has its own count, which the exhausted PING limit does not touch.
  EXPECT_EQ(handler.find_peer(kPeer)->count_of(MessageType::STATUS), 1);
  clock.advance(60.0);  // exactly the window: not yet restarted
  EXPECT_EQ(handler.handle_message(msg(MessageType::PING)).outcome, HandleOutcome::RateLimited);
  clock.advance(0.001);
  EXPECT_EQ(handler.handle_message(msg(MessageType::PING)).outcome, HandleOutcome::Handled);
  // The PING that opened the new window also cleared the STATUS count: a peer has one window for
  // all its types.
  EXPECT_EQ(handler.find_peer(kPeer)->count_of(MessageType::STATUS), 0);
}

TEST_F(ProtocolHandlerTest, HundredAndFirstHelloAckDropped) {
  handler.register_handler(MessageType::HELLO_ACK, [](const NetworkMessage&) { return std::nullopt; });
  // No activate() is needed, because HELLO_ACK passes the gate before the handshake.
  for (int i = 0; i < 100; ++i) handler.handle_message(msg(MessageType::HELLO_ACK));
  EXPECT_EQ(handler.handle_message(msg(MessageType::HELLO_ACK)).outcome,
            HandleOutcome::RateLimited);
}

TEST_F(ProtocolHandlerTest, NoHandlerDropsWithoutCounting) {
  activate();
  const auto r = handler.handle_message(msg(MessageType::GET_TXS));
  EXPECT_EQ(r.outcome, HandleOutcome::NoHandler);
  EXPECT_EQ(handler.find_peer(kPeer)->good_messages, 0);
  EXPECT_EQ(handler.find_peer(kPeer)->bad_messages, 0);
}

TEST_F(ProtocolHandlerTest, HandlerFailureCountsBad) {
  activate();
  // Only the failure matters: int_field refuses the text "high", and handle_message turns that
  // into an outcome instead of letting it escape.
  handler.register_handler(MessageType::STATUS, [](const NetworkMessage& m) {
    (void)int_field(m.fields(), "height", 0);
    return std::nullopt;
  });
  const auto r = handler.handle_message(msg(MessageType::STATUS, {{"height", "high"}}));
  EXPECT_EQ(r.outcome, HandleOutcome::HandlerFailed);
  EXPECT_EQ(handler.find_peer(kPeer)->bad_messages, 1);
  // The same message counts as good and as bad, since both counters end at 1.
  EXPECT_EQ(handler.find_peer(kPeer)->good_messages, 1);
}

TEST_F(ProtocolHandlerTest, ValidateHello) {
  struct Case {
    json::Object payload;
    bool ok;
    const char* reason;
  };
  // Each refused case breaks one field. A missing number reads as 0, which is why the messages say
  // "got 0" and "version: 0", while version 7 is accepted. The last case sends the handler's own
  // id.
  const Case cases[] = {
      {{{"protocol_version", 7}, {"chain_id", 420420}, {"node_id", "aa"}}, true, ""},
      {{{"protocol_version", 1}, {"node_id", "aa"}}, false,
       "Chain ID mismatch: expected 420420, got 0"},
      {{{"protocol_version", 1}, {"chain_id", 1}, {"node_id", "aa"}}, false,
       "Chain ID mismatch: expected 420420, got 1"},
      {{{"chain_id", 420420}, {"node_id", "aa"}}, false, "Unsupported protocol version: 0"},
      {{{"protocol_version", 1}, {"chain_id", 420420}}, false, "Missing node_id"},
      {{{"protocol_version", 1}, {"chain_id", 420420}, {"node_id", "0123456789abcdef"}}, false,
       "Self-connection detected"},
  };
  for (const auto& c : cases) {
    const auto [ok, reason] = handler.validate_hello(c.payload);
    EXPECT_EQ(ok, c.ok) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(DynamicRateLimiter, LimitsFactorFirst) {
  DynamicRateLimiter limiter;
  struct Case {
    MessageType type;
    std::int64_t expected;
  };
  for (const auto& c : {Case{MessageType::PING, 15}, Case{MessageType::NEW_TX, 750},
                        Case{MessageType::NEW_BLOCK, 90}, Case{MessageType::REQUEST_STATUS, 45},
                        Case{MessageType::HELLO_ACK, 100}}) {
    EXPECT_EQ(limiter.get_limit(c.type, "p").first, c.expected) << type_name(c.type);
  }
  limiter.set_peer_reputation("low", 10.0);
  // The order of the arithmetic shows here. 750 x 0.3 would give 225, but 1.5 x 0.3 taken first is
  // just under 0.45 in binary, so 500 times it stays below 225 and is cut to 224. In the same way
  // 60 gives 26, not 27.
  EXPECT_EQ(limiter.get_limit(MessageType::NEW_TX, "low").first, 224);
  EXPECT_EQ(limiter.get_limit(MessageType::NEW_BLOCK, "low").first, 26);
  limiter.set_congestion(0.9);
  limiter.set_syncing(true);
  // Syncing triples GET_BLOCKS but leaves PING alone. For "low" the 0.15 is 0.3 for reputation
  // times 0.5 for congestion, and 1.5 is cut to 1.
  EXPECT_EQ(limiter.get_limit(MessageType::GET_BLOCKS, "p").first, 75);  // 50 x 0.5 x 3
  EXPECT_EQ(limiter.get_limit(MessageType::PING, "low").first, 1);       // 10 x 0.15 = 1.5
  // A level above the range is clamped, so 5.0 is stored as 1.0.
  limiter.set_congestion(5.0);
  EXPECT_EQ(limiter.get_stats().find("congestion_level")->as_double(), 1.0);
}

}  // namespace
}  // namespace tessaron::net
