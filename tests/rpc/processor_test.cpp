#include "rpc/processor.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tessaron::rpc {
namespace {

struct Fixture {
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

TEST(Processor, MillionClientAddressesLeaveEveryTableAtItsCap) {
  Fixture f;
  const Headers wrong{{"X-Admin-Key", "wrong"}};
  for (int i = 0; i < 1000000; ++i) {
    const std::string client = "c" + std::to_string(i);
    ASSERT_FALSE(f.p.admit(Fixture::post("", client)).has_value());
    switch (i % 3) {
      case 0:
        f.p.call("tessaron_adminTransfer", json::Array{}, wrong, client);
        break;
      case 1:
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
  const HttpResponse r = f.p.handle(Fixture::post(R"({"method":"eth_chainId"})", "new"));
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})");
}

TEST(Processor, OnlyPostsToTheRootMeetTheLimiter) {
  Fixture f;
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(f.p.admit(Fixture::post("")).has_value());
  EXPECT_EQ(f.p.admit(Fixture::post(""))->status, 429);
  EXPECT_EQ(f.p.handle({"GET", "/health", {}, "", "1.1.1.1"}).status, 200);
  EXPECT_EQ(f.p.handle({"OPTIONS", "/", {}, "", "1.1.1.1"}).status, 200);
  EXPECT_EQ(f.p.handle({"GET", "/metrics", {}, "", "1.1.1.1"}).status, 403);
}

TEST(Processor, OversizedBodyIsRefusedBeforeParsing) {
  Fixture f;
  const HttpResponse r = f.p.handle(Fixture::post(std::string(8 * 1024 * 1024 + 1, '[')));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.close);
}

TEST(Processor, ReplyThatCannotBeWrittenBecomesAnInternalError) {
  utils::ManualClock clock;
  ServerServices s;
  s.make_methods = [](RPCAccessControl&) {
    auto t = std::make_unique<FunctionTable>();
    t->add("bad_text", [](const json::Array&) { return json::Value(std::string("\xff")); });
    return std::unique_ptr<MethodTable>(std::move(t));
  };
  s.clock = &clock;
  RequestProcessor p(test::test_options(), std::move(s));
  EXPECT_EQ(p.handle(Fixture::post(R"({"method":"bad_text","id":4})")).body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
}

}  // namespace
}  // namespace tessaron::rpc
