// The one HTTP request of the tool against loopback stubs: replies, HTTP
// errors, closed ports, oversized and missing answers, all bounded.

#include "cli/rpc_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"

namespace tessaron::cli::testing {
namespace {

using namespace std::chrono_literals;

TEST(HttpTransport, PostsJsonAndReadsTheReply) {
  HttpStub stub(HttpStub::reply(200, R"({"result": 1})"));
  auto t = make_http_transport(2000ms);
  const HttpReply r = t->post_json(stub.url(), R"({"a": 1})");
  EXPECT_TRUE(r.reached) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result": 1})");
  const std::string req = stub.last_request();
  EXPECT_EQ(req.rfind("POST / HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\n\r\n{\"a\": 1}"), std::string::npos);
}

TEST(HttpTransport, PathAndQueryOfTheUrlAreKept) {
  HttpStub stub(HttpStub::reply(200, "{}"));
  auto t = make_http_transport(2000ms);
  EXPECT_TRUE(
      t->post_json("http://127.0.0.1:" + std::to_string(stub.port()) + "/rpc?x=1", "{}").reached);
  EXPECT_EQ(stub.last_request().rfind("POST /rpc?x=1 HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpTransport, AnErrorStatusIsAReply) {
  HttpStub stub(HttpStub::reply(429, "slow down", "text/plain"));
  const HttpReply r = make_http_transport(2000ms)->post_json(stub.url(), "{}");
  EXPECT_TRUE(r.reached);
  EXPECT_EQ(r.status, 429);
}

TEST(HttpTransport, WhatIsNotReached) {
  auto t = make_http_transport(300ms, 1024);
  // A closed port.
  EXPECT_FALSE(
      t->post_json("http://127.0.0.1:" + std::to_string(closed_port()) + "/", "{}").reached);
  // A node that never answers: the deadline ends the wait.
  {
    HttpStub silent("", true);
    const auto t0 = std::chrono::steady_clock::now();
    const HttpReply r = t->post_json(silent.url(), "{}");
    EXPECT_FALSE(r.reached);
    EXPECT_EQ(r.error, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  // A reply larger than the limit.
  {
    HttpStub big(HttpStub::reply(200, std::string(4096, 'x')));
    EXPECT_FALSE(t->post_json(big.url(), "{}").reached);
  }
  // Not HTTP at all.
  {
    HttpStub garbage("SSH-2.0-OpenSSH\r\n\r\n");
    EXPECT_FALSE(t->post_json(garbage.url(), "{}").reached);
  }
  // No URL, another scheme, no host.
  for (const char* url : {"not a url", "https://127.0.0.1:1/", "http:///x", ""}) {
    const HttpReply r = t->post_json(url, "{}");
    EXPECT_FALSE(r.reached) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

}  // namespace
}  // namespace tessaron::cli::testing
