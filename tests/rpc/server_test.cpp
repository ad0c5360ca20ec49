/*
 * Runs an RPC server on a real port, talks to it through a small HTTP client, and compares replies
 * with exact JSON text, status codes and header sets. Tests that need time to pass either advance
 * the server's clock by hand, as for the limiter, the ban and the key lock-out, or shorten real
 * time-outs in the options. Admission counts and lock-outs carry over between requests, even in
 * one batch, so each test builds its own server and the order of calls inside a test matters. The
 * last tests go below HTTP: they run the server on their own io_context to check start, stop and
 * bind failure, or invoke its call entry directly.
 */
#include "rpc/server.h"

#include <gtest/gtest.h>

#include <set>

#include "server_fixture.h"
#include "test_support.h"

namespace tessaron::rpc {
namespace {

using test::Client;
using test::kAdminKey;
using test::Reply;
using test::TestServer;
namespace asio = test::asio;
namespace http = test::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// All three arguments are pasted in as raw JSON text with no escaping. An id of 7 goes out as a
// number, while a string id would have to bring its own quotes, and params must already be valid
// JSON. call("echo", "[1]") gives {"jsonrpc":"2.0","id":1,"method":"echo","params":[1]}.
std::string call(std::string_view method, std::string_view params = "[]",
                 std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Reduces a reply to its set of header names, so order and repetition do not matter. Names are
// lowercased because HTTP treats them without regard to case. Content-length and connection are
// left out, as they describe the message and the connection and vary with the reply.
std::set<std::string> names(const Reply& r) {
  std::set<std::string> out;
  for (const auto& [n, v] : r.fields) {
    std::string lower = n;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "content-length" && lower != "connection") out.insert(lower);
  }
  return out;
}

// Must stay in lower case to match what names() returns. It is compared as a whole set, so an
// extra header fails a test just as a missing one does.
const std::set<std::string> kPostFields = {"content-type",
                                           "access-control-allow-origin",
                                           "access-control-allow-methods",
                                           "access-control-allow-headers",
                                           "x-tessaron-api-version",
                                           "x-content-type-options",
                                           "x-frame-options",
                                           "content-security-policy",
                                           "strict-transport-security",
                                           "cache-control"};

TEST(Server, PostRepliesCarryExactlyTheNineHeaders) {
  TestServer s(test::test_options(), [] { return std::int64_t{-1}; });  // an empty chain
  Client c(s.port());
  // An id other than the default 1 shows that the reply echoes the request's id.
  const Reply r = c.post(call("eth_chainId", "[]", "7"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":"0x66a44"})");
  EXPECT_EQ(names(r), kPostFields);
  EXPECT_EQ(r.field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.field("Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(r.field("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(r.field("Access-Control-Allow-Headers"), "Content-Type, X-Admin-Key");
  EXPECT_EQ(r.field("X-Tessaron-API-Version"), "1.0");
  EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.field("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.field("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(r.field("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(r.field("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_TRUE(r.keep_alive);
  // The same connection serves the next request; errors carry the same set.
  const Reply e = c.post("{");
  EXPECT_EQ(names(e), kPostFields);

  // A preflight gets an empty body and just the three access-control fields. Its method list
  // includes OPTIONS, where a POST reply names POST alone, and the allowed origin is echoed back
  // instead of "null".
  const Reply pre = c.send(http::verb::options, "/", "", {{"origin", "http://localhost"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(names(pre),
            (std::set<std::string>{"access-control-allow-origin", "access-control-allow-methods",
                                   "access-control-allow-headers"}));
  EXPECT_EQ(pre.field("Access-Control-Allow-Origin"), "http://localhost");
  EXPECT_EQ(pre.field("Access-Control-Allow-Methods"), "POST, OPTIONS");

  // The -1 from the height callback is reported as it stands; the field is not dropped for an
  // empty chain.
  const Reply h = c.get("/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok","chain":"Tessaron","block_height":-1})");
  EXPECT_EQ(names(h), std::set<std::string>{"content-type"});
  // No admin key is sent, so this is the refusal, and it too carries nothing but a content type.
  const Reply m = c.get("/metrics");
  EXPECT_EQ(names(m), std::set<std::string>{"content-type"});
}

TEST(Server, RepliesEscapeNonAsciiAndWriteBigIntegersInFull) {
  TestServer s;
  Client c(s.port());
  EXPECT_EQ(c.post(call("unicode")).body, R"({"jsonrpc":"2.0","id":1,"result":"caf\u00e9"})");
  EXPECT_EQ(c.post(call("big")).body,
            R"({"jsonrpc":"2.0","id":1,"result":1000000000000000000000000000000})");
  EXPECT_EQ(c.post(call("echo", "[\"\xe2\x82\xac\", 1.0]")).body,
            R"({"jsonrpc":"2.0","id":1,"result":["\u20ac",1.0]})");
}

// Fixes how loose requests are read. A missing id counts as 1 but an explicit null stays null, the
// jsonrpc version is not checked, and a missing method acts as an empty name. The HTTP status is
// 200 throughout, even for a body that does not parse.
TEST(Server, RequestElements) {
  TestServer s;
  Client c(s.port());
  struct Case {
    std::string body;
    std::string reply;
  };
  // Order of checks shows in the pairs: echo with object params fails inside the call, but no_such
  // with the same params is still "Method not found". In a batch a bad element gets its own error
  // in its own place and the rest are answered. The 257 brackets are balanced, so it is the
  // nesting depth that makes them a parse error.
  const Case cases[] = {
      {R"({"method":"eth_chainId"})", R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})"},
      {R"({"method":"eth_chainId","id":null})",
       R"({"jsonrpc":"2.0","id":null,"result":"0x66a44"})"},
      {R"({"jsonrpc":"1.0","method":"eth_chainId","id":"a"})",
       R"({"jsonrpc":"2.0","id":"a","result":"0x66a44"})"},
      {R"({"id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: "}})"},
      {call("no_such"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: no_such"}})"},
      {call("null_result"), R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {call("key_error"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error"}})"},
      {call("first_param"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error"}})"},
      {call("echo", R"({"a":1})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error"}})"},
      {call("no_such", R"({"a":1})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: no_such"}})"},
      {call("tessaron_adminTransfer"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32403,"message":"Admin API key required. Provide X-Admin-Key header."}})"},
      {call("tessaron_faucetDrip", R"({"a":1})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32403,"message":"Internal error"}})"},
      {"5", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"[]", "[]"},
      {R"([1,"x",{"method":"eth_chainId","id":9}])",
       R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}},)"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}},)"
       R"({"jsonrpc":"2.0","id":9,"result":"0x66a44"}])"},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {std::string(257, '[') + std::string(257, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"{\"method\":\"\xff\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  // Has to exist before the requests are sent, so that it sees what is logged while key_error is
  // being answered.
  test::LogCapture logs;
  for (const auto& k : cases) {
    const Reply r = c.post(k.body);
    EXPECT_EQ(r.status, 200) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  // The method's own error text is logged, never sent.
  EXPECT_TRUE(logs.contains("RPC error for method key_error: secret internal detail 'x'"));
}

// The header's name matches in either case, but its value must be the key itself. A wrong key gets
// a different message from a missing one, which is answered with "Admin API key required".
TEST(Server, AdminKeyHeaderInAnyCase) {
  TestServer s;
  Client c(s.port());
  const auto ok = R"({"jsonrpc":"2.0","id":1,"result":"admin done"})";
  EXPECT_EQ(c.post(call("tessaron_emergencyHalt"), {{"x-admin-key", kAdminKey}}).body, ok);
  EXPECT_EQ(c.post(call("tessaron_emergencyHalt"), {{"X-ADMIN-KEY", kAdminKey}}).body, ok);
  EXPECT_EQ(
      c.post(call("tessaron_emergencyHalt"), {{"x-admin-key", "nope"}}).body,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32403,"message":"Invalid admin API key."}})");
}

TEST(Server, BatchOfWrongKeysCountsEveryElement) {
  TestServer s;
  Client c(s.port());
  std::string batch = "[";
  // Twenty is the largest batch the server takes, so the whole batch gets as far as the key check.
  for (int i = 0; i < 20; ++i) batch += (i ? "," : "") + call("tessaron_adminGetPeers");
  batch += "]";
  const json::Value r = c.post(batch, {{"x-admin-key", "wrong"}}).json();
  ASSERT_EQ(r.as_array().size(), 20u);
  // Indexes start at zero: element 4 is the fifth wrong key and still gets the ordinary refusal,
  // while element 5 is the first to meet the lock-out.
  EXPECT_EQ(r.as_array()[4].find("error")->find("message")->as_string(), "Invalid admin API key.");
  EXPECT_EQ(r.as_array()[5].find("error")->find("message")->as_string(),
            "Too many failed attempts. Try again later.");
  // Each element is its own check: the fifth wrong key locked the address, so
  // the other fifteen were refused by the lock-out before any comparison.
  EXPECT_EQ(c.post(call("tessaron_adminGetPeers"), {{"x-admin-key", kAdminKey}})
                .json()
                .find("error")
                ->find("message")
                ->as_string(),
            "Too many failed attempts. Try again later.");
  // The lock-out follows the server's clock, so a minute passes here without waiting. Until then
  // even the right key is refused.
  s.clock().advance(61.0);
  EXPECT_EQ(c.post(call("tessaron_adminGetPeers"), {{"x-admin-key", kAdminKey}}).body,
            R"({"jsonrpc":"2.0","id":1,"result":"admin done"})");
}

TEST(Server, LimiterAndBatches) {
  TestServer s;
  Client c(s.port());
  // Uses up the whole allowance of 100 admissions, so the next request is the first to be refused.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.post(call("eth_chainId")).status, 200) << i;
  // The refusal has id null although the request had id 1, and unlike an oversized body it leaves
  // the connection open.
  const Reply refused = c.post(call("eth_chainId"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32099,"message":"Rate limit exceeded"}})");
  EXPECT_EQ(names(refused), kPostFields);
  EXPECT_TRUE(refused.keep_alive);

  // A fresh second: a batch of 20 costs 20 admissions.
  s.clock().advance(1.5);
  std::string b20 = "[", b21 = "[";
  for (int i = 0; i < 20; ++i) b20 += (i ? "," : "") + call("eth_chainId");
  // Copies b20 while it still lacks its closing bracket, then adds one more element and the
  // bracket. Closing b20 first would leave a bracket in the middle of b21.
  b21 = b20.substr(0, b20.size()) + "," + call("eth_chainId") + "]";
  b20 += "]";
  EXPECT_EQ(c.post(b20).json().as_array().size(), 20u);
  // The batch took 20 admissions and these take 80, so the allowance of 100 is gone and the next
  // call is refused.
  for (int i = 0; i < 80; ++i) ASSERT_EQ(c.post(call("eth_chainId")).status, 200) << i;
  EXPECT_EQ(c.post(call("eth_chainId")).status, 429);

  // A batch of 21 is refused after costing one admission.
  s.clock().advance(1.5);
  const Reply big = c.post(b21);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(
      big.body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch too large: max 20 requests"}})");
  // One admission for the oversized batch plus these 99 makes 100. Had the batch been charged per
  // element, this loop would fail early.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(c.post(call("eth_chainId")).status, 200) << i;
  EXPECT_EQ(c.post(call("eth_chainId")).status, 429);

  // A batch that overruns the limit mid-way: 429 "(batch)", nothing processed.
  s.clock().advance(1.5);
  // Leaves 10 admissions for a batch that needs 20. The reply is one error object, not an array
  // with some elements answered.
  for (int i = 0; i < 90; ++i) c.post(call("eth_chainId"));
  const Reply mid = c.post(b20);
  EXPECT_EQ(mid.status, 429);
  // The raw string uses the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too soon.
  EXPECT_EQ(
      mid.body,
      R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32099,"message":"Rate limit exceeded (batch)"}})j");
}

// The first 100 calls spend the allowance and the next ten are the refusals that bring on the ban.
// A client that is merely limited is served again after 1.5 seconds, as the limiter test shows, so
// a 429 after two seconds can come from the ban alone.
TEST(Server, TenthRefusalBansAndTheBanEnds) {
  TestServer s;
  Client c(s.port());
  for (int i = 0; i < 100; ++i) c.post(call("eth_chainId"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.post(call("eth_chainId")).status, 429);
  s.clock().advance(2.0);
  EXPECT_EQ(c.post(call("eth_chainId")).status, 429);  // banned, not merely limited
  s.clock().advance(900.0);
  EXPECT_EQ(c.post(call("eth_chainId")).status, 200);
}

// Three hundred calls with no clock advance is three times what a server with the default test
// options admits. The network type is set before the server is built, since the options are handed
// over at construction.
TEST(Server, RelaxedModeOnLocalNetworks) {
  auto o = test::test_options();
  o.network_type = "local";
  TestServer s(o);
  Client c(s.port());
  for (int i = 0; i < 300; ++i) ASSERT_EQ(c.post(call("eth_chainId")).status, 200) << i;
  EXPECT_TRUE(s.server().processor().relaxed());
}

TEST(Server, Origins) {
  struct Case {
    std::optional<std::vector<std::string>> list;
    std::string origin;  // "" sends no Origin header
    std::string allowed;
  };
  // A "*" entry answers "*" whatever the origin, even when it is not first in the list. A star
  // after a host stands for an optional numeric port, not for any text: localhost and
  // localhost:8080 match, while a longer host name, port 80x and a bare colon do not. An origin
  // that does not match gets the literal text "null", not a missing header.
  const Case cases[] = {
      {std::vector<std::string>{"*"}, "", "*"},
      {std::vector<std::string>{"http://a.example", "*"}, "http://b.example", "*"},
      {std::nullopt, "", "null"},
      {std::nullopt, "http://localhost", "http://localhost"},
      {std::nullopt, "http://localhost:3000", "http://localhost:3000"},
      {std::nullopt, "http://localhost:3001", "null"},
      {std::nullopt, "http://127.0.0.1", "http://127.0.0.1"},
      {std::vector<std::string>{"http://localhost*"}, "http://localhost:8080",
       "http://localhost:8080"},
      {std::vector<std::string>{"http://localhost*"}, "http://localhost", "http://localhost"},
      {std::vector<std::string>{"http://localhost*"}, "http://localhost.evil.example", "null"},
      {std::vector<std::string>{"http://localhost*"}, "http://localhost:80x", "null"},
      {std::vector<std::string>{"http://localhost*"}, "http://localhost:", "null"},
  };
  for (const auto& k : cases) {
    auto o = test::test_options();
    o.cors_origins = k.list;
    // The origin list is part of the options given at construction, so each case needs a server of
    // its own.
    TestServer s(o);
    Client c(s.port());
    Fields h;
    if (!k.origin.empty()) h.emplace_back("origin", k.origin);
    EXPECT_EQ(c.post(call("eth_chainId"), h).field("Access-Control-Allow-Origin"), k.allowed)
        << k.origin;
  }
}

TEST(Server, HealthShowsTheHeightOrLeavesItOut) {
  {
    // The query string in the request below must not keep the path from matching /health.
    TestServer s(test::test_options(), [] { return std::int64_t{42}; });
    EXPECT_EQ(Client(s.port()).get("/health?x=1").body,
              R"({"status":"ok","chain":"Tessaron","block_height":42})");
  }
  {
    // A height callback that throws costs the reply its block_height field and nothing else; the
    // server still reports ok.
    TestServer s(test::test_options(),
                 []() -> std::int64_t { throw std::runtime_error("closed"); });
    EXPECT_EQ(Client(s.port()).get("/health").body, R"({"status":"ok","chain":"Tessaron"})");
  }
  TestServer s;  // no chain attached
  EXPECT_EQ(Client(s.port()).get("/health").body, R"({"status":"ok","chain":"Tessaron"})");
}

TEST(Server, MetricsNeedTheAdminKey) {
  TestServer s;
  Client c(s.port());
  const Reply no = c.get("/metrics");
  EXPECT_EQ(no.status, 403);
  EXPECT_EQ(no.body, R"({"error":"Admin key required for /metrics"})");
  // Ten bad keys are twice the five that lock out admin calls over RPC. The good key works
  // straight afterwards, so failures on this route do not add up to a lock-out.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.get("/metrics", {{"x-admin-key", "bad"}}).status, 403);
  const Reply yes = c.get("/metrics", {{"x-admin-key", kAdminKey}});  // no lock-out here
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.field("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The text exposition format requires the last line to end with a newline, so the final \n is
  // part of the check.
  EXPECT_EQ(yes.body, "# HELP test_gauge A test gauge\n# TYPE test_gauge gauge\ntest_gauge 42\n");
}

// An unknown path gives 404, while a known path with the wrong verb gives 405. The closing call
// runs on the same connection and shows that it outlives these errors.
TEST(Server, OtherRoutesAndMethods) {
  TestServer s;
  Client c(s.port());
  EXPECT_EQ(c.get("/nope").status, 404);
  EXPECT_EQ(c.get("/").status, 405);
  EXPECT_EQ(c.send(http::verb::post, "/health", "{}").status, 405);
  EXPECT_EQ(c.post(call("eth_chainId")).status, 200);
}

TEST(Server, BadInputGetsExactRepliesAndTheServerGoesOn) {
  TestServer s;
  {
    Client c(s.port());
    // One byte over the 8 MiB bound. Body bytes left unread on a kept connection could be taken
    // for the start of another request, so the reply announces a close and the connection ends.
    const Reply r = c.post(std::string(8 * 1024 * 1024 + 1, ' '));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(
        r.body,
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request body too large"}})");
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(s.port());
    // 8 MiB minus 2 spaces plus the 2 brackets is exactly the bound. Leading spaces are valid
    // JSON, so the body parses as an empty batch.
    EXPECT_EQ(c.post(std::string(8 * 1024 * 1024 - 2, ' ') + "[]").body, "[]");  // at the bound
    std::string batch = "[";
    // At about 60 bytes an element this is roughly 600 KB, well inside the body bound, so it is
    // the element count that refuses it. The connection stays usable afterwards.
    for (int i = 0; i < 10000; ++i) batch += (i ? "," : "") + call("eth_chainId");
    batch += "]";
    const Reply r = c.post(batch);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().find("error")->find("message")->as_string(),
              "Batch too large: max 20 requests");
    EXPECT_EQ(c.post(call("eth_chainId")).status, 200);
  }
  {
    Client c(s.port());
    // The 17 KiB field makes the header too large, which has its own status, 431, apart from the
    // 413 for a large body.
    const Reply r =
        c.send(http::verb::post, "/", "[]", {{"x-filler", std::string(17 * 1024, 'a')}});
    EXPECT_EQ(r.status, 431);
  }
  Client after(s.port());
  EXPECT_EQ(after.post(call("eth_chainId")).status, 200);
}

// A chunked request announces no total length, so the bound cannot be checked from a header and
// has to be applied as the data arrives. Here 2000 bytes meet a limit of 1000.
TEST(Server, ChunkedBodiesAreBoundedToo) {
  auto o = test::test_options();
  o.max_body_bytes = 1000;
  TestServer s(o);
  Client c(s.port());
  // The 11 is Beast's way of writing HTTP/1.1, the version that has chunked transfer.
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set("host", "x");
  req.chunked(true);
  req.body() = std::string(2000, ' ');
  http::write(c.stream(), req);
  const Reply r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(c.closed());
}

TEST(Server, IdleAndTricklingClientsDoNotStopANewOne) {
  auto o = test::test_options();
  o.request_timeout = 1.0;
  TestServer s(o);
  std::vector<std::unique_ptr<Client>> idle;
  // The clients are kept in the vector on purpose. Letting them go would close their sockets, and
  // the server would not have to make room under its cap of 512.
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Client>(s.port()));
  // A header sent a byte at a time.
  Client trickle(s.port());
  const std::string head = "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n";
  for (int i = 0; i < 5; ++i) {
    // Sends just the five bytes "POST ", so the request has begun but its header is never
    // completed. That leaves it to the request time-out, set to one second above.
    asio::write(trickle.stream().socket(), asio::buffer(head.data() + i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Client fresh(s.port());
  EXPECT_EQ(fresh.post(call("eth_chainId")).status, 200);
  EXPECT_LE(s.connections(), 512u);
  // The longest-idle connections were closed to make room; the trickler is cut
  // at its request time-out.
  EXPECT_TRUE(idle.front()->closed());
  EXPECT_TRUE(trickle.closed(std::chrono::seconds(5)));
  EXPECT_EQ(fresh.post(call("eth_chainId")).status, 200);
}

// The connection has finished a request and sits unused, so the idle time-out of 0.2 seconds
// applies. The five seconds are an upper limit on the wait, not the expected time.
TEST(Server, IdleKeptAliveConnectionsTimeOut) {
  auto o = test::test_options();
  o.idle_timeout = 0.2;
  TestServer s(o);
  Client c(s.port());
  EXPECT_EQ(c.post(call("eth_chainId")).status, 200);
  EXPECT_TRUE(c.closed(std::chrono::seconds(5)));
}

// The first read may return the interim 100 or the real reply. In either case the final answer has
// to be the ordinary 200 with the usual body.
TEST(Server, ExpectContinueIsAnswered) {
  TestServer s;
  Client c(s.port());
  const Reply cont =
      c.send(http::verb::post, "/", call("eth_chainId"), {{"expect", "100-continue"}});
  // Beast's client reads the interim reply first; the real one follows.
  const Reply r = cont.status == 100 ? c.read() : cont;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":"0x66a44"})");
}

TEST(Server, StopClosesEverythingAndIsSafeTwice) {
  asio::io_context io;
  auto o = test::test_options();
  // Built without TestServer because this test has to own the io_context and decide itself when
  // the server starts and stops.
  RPCServer server(io, o, {});
  // Never started: nothing to do.
  asio::co_spawn(io, server.stop(), asio::detached);
  io.run();
  // run() returned because there was no work left, which leaves the context stopped. Without
  // restart() the later run_for() would return at once and serve nobody.
  io.restart();
  server.start();
  const auto port = server.port();
  EXPECT_NE(port, 0);
  // The client blocks while it waits for replies, and the server is served by run_for() on this
  // thread, so the client needs a thread of its own.
  std::thread client([port] {
    Client c(port);
    (void)c.post(R"({"method":"x"})");
    EXPECT_TRUE(c.closed());
  });
  // The delay gives the client time to get its reply, so that stop() finds an open, idle
  // connection to close.
  asio::steady_timer later(io, std::chrono::milliseconds(200));
  bool stopped = false;
  later.async_wait([&](auto) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The flag is set after both calls, so a second stop() that hangs or throws leaves it
          // false and fails the test.
          co_await server.stop();
          co_await server.stop();
          stopped = true;
        },
        asio::detached);
  });
  // Returns as soon as no work is left; the ten seconds merely cap a hang. The join has to come
  // after it, because the client needs the loop running to get its reply and see the close.
  io.run_for(std::chrono::seconds(10));
  client.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.connections(), 0u);
}

// The port is already held by the first server. start() has to throw to its caller directly, as
// this io_context is never run and an error raised later on the loop would not be seen.
TEST(Server, BindFailureReachesTheCaller) {
  TestServer first;
  asio::io_context io;
  auto o = test::test_options();
  o.port = first.port();
  RPCServer second(io, o, {});
  EXPECT_THROW(second.start(), boost::system::system_error);
}

TEST(Server, CallEntryForThePeerRoute) {
  TestServer s;
  // The call goes through on_loop so that the server is used on its own loop and not from the
  // test's thread.
  auto outcome = s.on_loop(
      [&] { return s.server().call("tessaron_adminTransfer", json::Array{}, Headers{}, "peer"); });
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::Denied);
  EXPECT_EQ(outcome.error().code, -32403);
  EXPECT_EQ(outcome.error().message, "Admin API key required. Provide X-Admin-Key header.");
  outcome =
      s.on_loop([&] { return s.server().call("key_error", json::Array{}, Headers{}, "peer"); });
  // Denied and Failed let a route tell a refusal from a method that threw. error() gives the
  // wording fit for a client, while text keeps the method's own message.
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::Failed);
  EXPECT_EQ(outcome.text, "secret internal detail 'x'");  // for the route's own reply rules
  EXPECT_EQ(outcome.error().message, "Internal error");
  outcome = s.on_loop([&] { return s.server().call("eth_chainId", json::Array{}, {}, "peer"); });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.result.as_string(), "0x66a44");
  // An unknown name comes back as an outcome with an error, not as an exception.
  outcome = s.on_loop([&] { return s.server().call("zzz", json::Array{}, {}, "peer"); });
  EXPECT_EQ(outcome.error().message, "Method not found: zzz");
}

}  // namespace
}  // namespace tessaron::rpc
