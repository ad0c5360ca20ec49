/*
 * Drives the request processor directly, with no socket in between. Tests build an HttpRequest for
 * admit or handle, or go straight to call or peer_call, and check the reply, the refusal or the
 * sizes of the tables kept per client. Time comes from a manual clock, so limits and table
 * contents do not depend on how fast the test runs.
 */
#include "rpc/processor.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tessaron::rpc {
namespace {

// Member order matters: services() runs while p is being initialized and hands out the addresses
// of clock and registry, so both must be declared before p. They also outlive it on destruction.
struct ProcessorFixture {
  utils::ManualClock clock;
  monitoring::MetricsRegistry registry;
  RequestProcessor p{test::test_options(), services()};

  ServerServices services() {
    ServerServices s;
    s.make_methods = [](RPCAccessControl&) { return test::test_methods(); };
    s.metrics = &registry;
    s.clock = &clock;
    return s;
  }
  static HttpRequest post(std::string body, std::string client = "1.1.1.1") {
    return HttpRequest{"POST", "/", {}, std::move(body), std::move(client)};
  }
};

// Each address appears once, so no limit is reached and admit returns no refusal. A third of them,
// about 333,333, goes to each kind of call, well over the cap of 100,000. The clock moves 100
// seconds in all.
TEST(Processor, MillionClientAddressesLeaveEveryTableAtItsCap) {
  ProcessorFixture f;
  const Headers wrong{{"X-Admin-Key", "wrong"}};
  for (int i = 0; i < 1000000; ++i) {
    const std::string client = "c" + std::to_string(i);
    ASSERT_FALSE(f.p.admit(ProcessorFixture::post("", client)).has_value());
    switch (i % 3) {
      case 0:
        f.p.call("tessaron_adminTransfer", json::Array{}, wrong, client);
        break;
      case 1:
        // The same new text serves as argument and as address, so one call adds to both the
        // recipient and the drip client tables.
        f.p.call("tessaron_faucetDrip", json::Array{client}, {}, client);
        break;
      default:
        f.p.call("tessaron_submitGameResult", json::Array{client}, {}, client);
    }
    if (i % 10000 == 0) f.clock.advance(1.0);
  }
  EXPECT_EQ(f.p.limiter().tracked(), 100000u);
  auto& ac = f.p.access_control();
  EXPECT_EQ(ac.tracked_key_clients(), 100000u);
  EXPECT_EQ(ac.tracked_recipients(), 100000u);
  EXPECT_EQ(ac.tracked_drip_clients(), 100000u);
  EXPECT_EQ(ac.tracked_players(), 100000u);
  // Still answering.
  const HttpResponse r = f.p.handle(ProcessorFixture::post(R"({"method":"eth_chainId"})", "new"));
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})");
}

// The limiter's 100 admissions are used up first. The same address then still gets 200 for the
// health check and OPTIONS, and the 403 for metrics, not 429, comes from a different check.
TEST(Processor, OnlyPostsToTheRootMeetTheLimiter) {
  ProcessorFixture f;
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(f.p.admit(ProcessorFixture::post("")).has_value());
  EXPECT_EQ(f.p.admit(ProcessorFixture::post(""))->status, 429);
  EXPECT_EQ(f.p.handle({"GET", "/health", {}, "", "1.1.1.1"}).status, 200);
  EXPECT_EQ(f.p.handle({"OPTIONS", "/", {}, "", "1.1.1.1"}).status, 200);
  EXPECT_EQ(f.p.handle({"GET", "/metrics", {}, "", "1.1.1.1"}).status, 403);
}

TEST(Processor, OversizedBodyIsRefusedBeforeParsing) {
  ProcessorFixture f;
  // One byte over 8 MiB. The text is also broken JSON, so a 413 instead of a parse error shows
  // that the size is checked first.
  const HttpResponse r = f.p.handle(ProcessorFixture::post(std::string(8 * 1024 * 1024 + 1, '[')));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.close);
}

TEST(Processor, ReplyThatCannotBeWrittenBecomesAnInternalError) {
  utils::ManualClock clock;
  ServerServices s;
  s.make_methods = [](RPCAccessControl&) {
    auto t = std::make_unique<FunctionTable>();
    // The byte 0xff is not valid UTF-8, so the method succeeds and the failure comes only when the
    // reply is written. That reply carries a null id, not the 4 that was sent.
    t->add("bad_text", [](const json::Array&) { return json::Value(std::string("\xff")); });
    return std::unique_ptr<MethodTable>(std::move(t));
  };
  s.clock = &clock;
  RequestProcessor p(test::test_options(), std::move(s));
  EXPECT_EQ(p.handle(ProcessorFixture::post(R"({"method":"bad_text","id":4})")).body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
}

// The peer listener's "/rpc" route: replies for results and refusals, errors
// (answered by the listener with -32603 and id 1) for everything else.
TEST(Processor, PeerCallRepliesOrThrowsTheListenersText) {
  ProcessorFixture f;
  const Headers none;
  // The name is in lower case on purpose: HTTP header names match in any case.
  const Headers admin{{"x-admin-key", test::kAdminKey}};
  struct Case {
    std::string body;
    const Headers* headers;
    std::string reply;  // empty: throws `error`
    std::string error;
  };
  const Case cases[] = {
      {R"({"method":"eth_chainId","id":"a"})", &none,
       R"({"jsonrpc":"2.0","id":"a","result":"0x66a44"})", ""},
      {R"({"method":"null_result"})", &none, R"({"jsonrpc":"2.0","id":1,"result":null})", ""},
      {R"({"method":"tessaron_adminTransfer","id":3})", &none,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32403,"message":"Admin API key required. Provide X-Admin-Key header."}})",
       ""},
      {R"({"method":"tessaron_adminTransfer","id":4})", &admin,
       R"({"jsonrpc":"2.0","id":4,"result":"admin done"})", ""},
      {R"({"method":"nope","id":5})", &none, "", "Method nope not found"},
      {R"({"method":"key_error"})", &none, "", "secret internal detail 'x'"},
      {R"({"method":"echo","params":{"a":1}})", &none, "", "params must be an array"},
      {R"([{"method":"eth_chainId"}])", &none, "", "Request must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (!c.reply.empty()) {
      EXPECT_EQ(f.p.peer_call(c.body, *c.headers, "9.9.9.9"), c.reply);
      continue;
    }
    try {
      f.p.peer_call(c.body, *c.headers, "9.9.9.9");
      ADD_FAILURE() << "no error";
    } catch (const PeerCallError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_THROW(f.p.peer_call("not json", none, "9.9.9.9"), PeerCallError);
  // No limiter on this route: far more calls than a second's burst.
  for (int i = 0; i < 500; ++i) {
    // The clock stands still, so all 500 calls fall in one instant, five times what the limiter
    // would admit.
    ASSERT_EQ(f.p.peer_call(R"({"method":"eth_chainId"})", none, "9.9.9.9"),
              R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})");
  }
}

}  // namespace
}  // namespace tessaron::rpc
