/*
 * Runs real P2PServer instances on loopback and drives them with raw WebSocket clients, plain
 * sockets, HTTP requests or each other. Servers, clients and the test body are coroutines on one
 * io_context, so nothing moves until run_async() runs it, and callbacks set before that miss no
 * event. What the other side does after a reply is not instant, so such effects are awaited with
 * eventually() or wait_closed(). The fixture stops each server after the test.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net_test_util.h"
#include "servers_fixture.h"
#include "utils/logging.h"

namespace tessaron::net {
namespace {

using namespace testing;

constexpr const char* kServerId = "5e5e5e5e5e5e5e5e";

ServerSettings test_settings() {
  ServerSettings s;
  s.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, which the tests read back through port(), so several
  // servers can run at once.
  s.port = 0;
  // Kept short because the test of silent links waits for this timeout to pass.
  s.handshake_timeout = 1.0;
  s.open_timeout = 2.0;
  return s;
}

class ServerTest : public ServersTest {
 protected:
  // The returned reference stays valid when further servers are added, because the vector holds
  // pointers. Each server works on its own table, which has to outlive it, so both are kept in the
  // fixture. Without start() there would be no port to connect to.
  P2PServer& add_server(const std::string& id, ServerSettings s = test_settings()) {
    tables.push_back(std::make_unique<PeerManager>(125));
    servers.push_back(std::make_unique<P2PServer>(io.get_executor(), s, id, *tables.back()));
    servers.back()->start();
    return *servers.back();
  }
  std::string url_of(const P2PServer& s) {
    return "ws://127.0.0.1:" + std::to_string(s.port()) + "/ws";
  }
};

TEST_F(ServerTest, HandshakeAndChainIdRefusal) {
  auto& server = add_server(kServerId);
  std::vector<std::string> connected;
  server.callbacks().on_peer_connected = [&](const std::string& id) { connected.push_back(id); };
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient good(io.get_executor());
    EXPECT_TRUE(co_await good.open(server.port()));
    auto ack = co_await good.handshake("aaaaaaaaaaaaaaaa");
    EXPECT_TRUE(ack && ack->msg_type == MessageType::HELLO_ACK);
    // ASSERT_ macros use a plain return, which a coroutine does not allow. The tests therefore use
    // EXPECT_ and guard by hand before they touch the message.
    if (ack) {
      EXPECT_EQ(text_field(ack->fields(), "node_id"), kServerId);
    }
    EXPECT_EQ(server.peers().get_peer("aaaaaaaaaaaaaaaa")->state, PeerState::CONNECTED);
    EXPECT_EQ(connected, std::vector<std::string>{"aaaaaaaaaaaaaaaa"});

    RawClient wrong(io.get_executor());
    EXPECT_TRUE(co_await wrong.open(server.port()));
    // The second argument is the chain id offered in the HELLO. The refusal arrives as a
    // DISCONNECT with the reason before the link closes.
    auto refusal = co_await wrong.handshake("bbbbbbbbbbbbbbbb", 1);
    EXPECT_TRUE(refusal && refusal->msg_type == MessageType::DISCONNECT);
    if (refusal) {
      EXPECT_EQ(text_field(refusal->fields(), "reason"),
                "Chain ID mismatch: expected 420420, got 1");
    }
    EXPECT_TRUE(co_await wrong.wait_closed(3.0));
    EXPECT_TRUE(co_await eventually([&] { return !server.peers().has_peer("bbbbbbbbbbbbbbbb"); }));
    // A refused link must give back its place among the pending ones as well.
    EXPECT_EQ(server.pending_links(), 0u);
  });
}

TEST_F(ServerTest, OversizedFrameClosesOnlyThatLink) {
  auto& server = add_server(kServerId);
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient a(io.get_executor()), b(io.get_executor());
    co_await a.open(server.port());
    co_await b.open(server.port());
    co_await a.handshake("aaaaaaaaaaaaaaaa");
    co_await b.handshake("bbbbbbbbbbbbbbbb");
    // One byte more than 4 MiB (4 x 1024 x 1024 = 4194304).
    co_await b.send(std::string(4194305, ' '));
    EXPECT_TRUE(co_await b.wait_closed(3.0));
    // The other client's ping shows that the server still serves it after closing b.
    co_await a.send(make_ping("aaaaaaaaaaaaaaaa").serialize());
    auto pong = co_await a.read();
    EXPECT_TRUE(pong && NetworkMessage::deserialize(*pong).msg_type == MessageType::PONG);
  });
}

TEST_F(ServerTest, JunkFramesCostTenUntilTheBan) {
  auto& server = add_server(kServerId);
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient a(io.get_executor());
    co_await a.open(server.port());
    co_await a.handshake("aaaaaaaaaaaaaaaa");
    for (int i = 0; i < 9; ++i) co_await a.send("this is not json");
    // Frames of one link are handled in order, so the pong proves that all nine junk frames have
    // been dealt with before the score is read: 100 - 9 x 10 = 10.
    co_await a.send(make_ping("aaaaaaaaaaaaaaaa").serialize());
    auto pong = co_await a.read();
    EXPECT_TRUE(pong.has_value());  // skipped frames keep the link
    EXPECT_EQ(server.peers().get_peer("aaaaaaaaaaaaaaaa")->score, 10.0);
    // Valid JSON without an envelope costs the same ten. It takes the score from 10 to 0, and that
    // brings the ban.
    co_await a.send("{\"still\": \"no envelope\"}");
    EXPECT_TRUE(co_await a.wait_closed(3.0));
    EXPECT_TRUE(server.peers().is_banned("aaaaaaaaaaaaaaaa"));

    RawClient again(io.get_executor());
    co_await again.open(server.port());
    auto answer = co_await again.handshake("aaaaaaaaaaaaaaaa");
    // The banned id gets no refusal message, just a closed link.
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(again.closed());
  });
}

TEST_F(ServerTest, WrongFieldKindCostsTen) {
  auto& server = add_server(kServerId);
  int statuses = 0;
  server.callbacks().on_status_received = [&](const std::string&, std::int64_t,
                                              const std::string&) { ++statuses; };
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient a(io.get_executor());
    co_await a.open(server.port());
    co_await a.handshake("aaaaaaaaaaaaaaaa");
    json::Object bad;
    bad.set("height", json::Value(std::string("tall")));
    const std::string bad_text =
        NetworkMessage::make(MessageType::STATUS, bad, "aaaaaaaaaaaaaaaa", 0, next_nonce())
            .serialize();
    // The first two frames cost ten each, one for a text where a number belongs and one for a
    // sender that is not this link's peer. Neither reaches the callback, so the score ends at 80
    // and statuses at 1.
    co_await a.send(bad_text);
    co_await a.send(make_status("bbbbbbbbbbbbbbbb", 5, "").serialize());  // foreign sender
    co_await a.send(make_status("aaaaaaaaaaaaaaaa", 5, "").serialize());
    EXPECT_TRUE(co_await eventually([&] { return statuses == 1; }));
    EXPECT_EQ(server.peers().get_peer("aaaaaaaaaaaaaaaa")->score, 80.0);
    EXPECT_EQ(server.peers().get_peer("aaaaaaaaaaaaaaaa")->chain_height, 5);
  });
}

TEST_F(ServerTest, SilentLinksAreBoundedPerAddressAndTimedOut) {
  auto& server = add_server(kServerId);
  run_async(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    const tcp::endpoint target(asio::ip::address_v4::loopback(), server.port());
    for (int i = 0; i < 200; ++i) {
      auto s = std::make_unique<tcp::socket>(io.get_executor());
      co_await s->async_connect(target, kTok);
      // The sockets are kept because destroying one would close it from this side and hide what
      // the server does.
      sockets.push_back(std::move(s));
    }
    // All 200 come from one address, of which the server keeps 8 links and closes the other 192.
    // Those 8 never send a HELLO and go when the handshake timeout of 1 s runs out.
    EXPECT_TRUE(co_await eventually([&] { return server.live_links() == 8; }, 2.0));
    EXPECT_EQ(server.pending_links(), 8u);
    EXPECT_TRUE(co_await eventually([&] { return server.live_links() == 0; }, 3.0));
    EXPECT_EQ(server.pending_links(), 0u);
    // Every socket sees its end.
    int ended = 0;
    std::vector<char> scratch(16);
    for (auto& s : sockets) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(scratch), kTok);
      (void)n;
      // The server sends nothing to a silent link, so each read ends with an error once the link
      // is closed.
      ended += ec ? 1 : 0;
    }
    EXPECT_EQ(ended, 200);
    RawClient later(io.get_executor());
    co_await later.open(server.port());
    // A successful handshake shows that the address got its places back.
    auto later_ack = co_await later.handshake("aaaaaaaaaaaaaaaa");
    EXPECT_TRUE(later_ack.has_value());
  });
}

TEST_F(ServerTest, HelloSpoofingAConnectedIdIsClosed) {
  auto& server = add_server(kServerId);
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient honest(io.get_executor()), spoof(io.get_executor());
    co_await honest.open(server.port());
    co_await honest.handshake("aaaaaaaaaaaaaaaa");
    co_await spoof.open(server.port());
    // The id is already in use by a live link, so the newcomer is closed and the first link keeps
    // its state.
    auto spoof_ack = co_await spoof.handshake("aaaaaaaaaaaaaaaa");
    EXPECT_FALSE(spoof_ack.has_value());
    EXPECT_TRUE(spoof.closed());
    co_await honest.send(make_ping("aaaaaaaaaaaaaaaa").serialize());
    auto honest_pong = co_await honest.read();
    EXPECT_TRUE(honest_pong.has_value());
    EXPECT_EQ(server.peers().get_peer("aaaaaaaaaaaaaaaa")->state, PeerState::CONNECTED);
  });
}

TEST_F(ServerTest, PeerThatNeverReadsIsDroppedOthersGetEveryBroadcast) {
  auto& server = add_server(kServerId);
  run_async(io, [&]() -> asio::awaitable<void> {
    RawClient reader(io.get_executor()), stuck(io.get_executor());
    co_await reader.open(server.port());
    co_await reader.handshake("aaaaaaaaaaaaaaaa");
    co_await stuck.open(server.port());
    co_await stuck.handshake("bbbbbbbbbbbbbbbb");
    int received = 0;
    // The spawned task holds these by reference, and they live in this coroutine's frame, so the
    // frame must not end before reader_done is set.
    bool reading = true;
    bool reader_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (reading) {
            auto frame = co_await reader.read(10.0);
            if (!frame) break;
            if (NetworkMessage::deserialize(*frame).msg_type == MessageType::NEW_TX) ++received;
          }
          reader_done = true;
        },
        asio::detached);
    // 40 broadcasts of 1 MiB are far more than the stuck client's socket and queue take up, so the
    // server has to drop it.
    const std::string blob(1024 * 1024, 'x');
    constexpr int kBroadcasts = 40;
    for (int i = 0; i < kBroadcasts; ++i) {
      server.broadcast(make_new_tx(kServerId, json::Object{{"blob", blob}, {"i", i}}));
      // The reading peer keeps up; the stuck one only fills its socket and queue.
      const bool got = co_await eventually([&] { return received == i + 1; }, 10.0);
      EXPECT_TRUE(got) << "broadcast " << i;
      if (!got) break;
    }
    EXPECT_EQ(received, kBroadcasts);
    EXPECT_FALSE(server.peers().has_peer("bbbbbbbbbbbbbbbb"));
    EXPECT_TRUE(server.peers().has_peer("aaaaaaaaaaaaaaaa"));
    // The flag goes first, then the close ends a read that could otherwise wait up to 10 s.
    reading = false;
    // The reading task uses `reader`: let it end before the frame goes.
    beast::get_lowest_layer(reader.ws()).close();
    co_await eventually([&] { return reader_done; });
  });
}

TEST_F(ServerTest, HttpRoutes) {
  auto settings = test_settings();
  settings.rpc_body_limit = 1024;
  auto& server = add_server(kServerId, settings);
  server.set_chain_state(42, "0xabc");
  run_async(io, [&]() -> asio::awaitable<void> {
    // A body that cannot be parsed still gets HTTP status 200. The failure is in the JSON-RPC
    // error, under id 1 since no id could be read.
    auto [s1, b1] = co_await http_request(server.port(), http::verb::post, "/rpc", "not json");
    EXPECT_EQ(s1, 200u);
    auto r1 = json::from_json(b1);
    EXPECT_EQ(r1.find("id")->as_int64(), 1);
    EXPECT_EQ(r1.find("error")->find("code")->as_int64(), -32603);

    auto [s2, b2] = co_await http_request(server.port(), http::verb::post, "/rpc",
                                          R"({"method":"eth_blockNumber","id":7})");
    // With no RPC callback set, the request's id is echoed and the error text sits inside the
    // result.
    EXPECT_EQ(b2, R"({"jsonrpc":"2.0","id":7,"result":{"error":"RPC not configured"}})");

    auto [s3, b3] =
        co_await http_request(server.port(), http::verb::post, "/rpc", std::string(1025, ' '));
    EXPECT_EQ(s3, 413u);

    auto [s4, b4] = co_await http_request(server.port(), http::verb::get, "/health");
    // The whole text is compared, so the order of the keys is checked too.
    EXPECT_EQ(b4, std::string(R"({"status":"ok","node_id":")") + kServerId +
                      R"(","peers":0,"height":42,"running":true})");
    auto [s5, b5] = co_await http_request(server.port(), http::verb::get, "/peers");
    EXPECT_EQ(json::from_json(b5).find("connected")->as_int64(), 0);
    auto [s6, b6] = co_await http_request(server.port(), http::verb::get, "/nothing");
    EXPECT_EQ(s6, 404u);

    RpcRequest seen;
    // Once set, the callback receives the raw body, the client address and the headers, and its
    // reply body goes out unchanged.
    server.callbacks().on_rpc_request = [&](const RpcRequest& r) {
      seen = r;
      return RpcReply{200, R"({"jsonrpc":"2.0","id":3,"result":"0x1"})"};
    };
    auto [s7, b7] = co_await http_request(server.port(), http::verb::post, "/rpc", R"({"id":3})");
    EXPECT_EQ(b7, R"({"jsonrpc":"2.0","id":3,"result":"0x1"})");
    EXPECT_EQ(seen.body, R"({"id":3})");
    EXPECT_EQ(seen.client, "127.0.0.1");
    bool header = false;
    for (const auto& [k, v] : seen.headers) header |= (k == "X-Test" && v == "yes");
    EXPECT_TRUE(header);
  });
}

TEST_F(ServerTest, DialRelayAndDisconnect) {
  auto& a = add_server("aaaaaaaaaaaaaaaa");
  auto& b = add_server("bbbbbbbbbbbbbbbb");
  std::vector<std::string> txs, gone;
  b.callbacks().on_new_tx = [&](const json::Value& tx, const std::string& sender) {
    txs.push_back(tx.find("n")->as_string() + "@" + sender);
  };
  a.callbacks().on_peer_disconnected = [&](const std::string& id) { gone.push_back(id); };
  std::vector<std::string> peer_urls;
  a.callbacks().on_peers_received = [&](const std::vector<std::string>& urls, const std::string&) {
    peer_urls = urls;
  };
  run_async(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a.connect_to_peer(url_of(b)));
    EXPECT_FALSE(co_await a.connect_to_peer(url_of(b)));  // already linked
    // The dialling side can finish first, so b's view of the link is awaited.
    EXPECT_TRUE(co_await eventually([&] { return b.peers().connected_count() == 1; }));
    EXPECT_EQ(a.peers().get_peer("bbbbbbbbbbbbbbbb")->direction, ConnectionDirection::OUTBOUND);

    const auto tx = make_new_tx(a.node_id(), json::Object{{"n", "t1"}});
    // The result is the number of peers the message was sent to. Repeating the same message gives
    // 0 because its id is already known.
    EXPECT_EQ(a.broadcast(tx), 1u);
    EXPECT_EQ(a.broadcast(tx), 0u);  // same id: sent once
    EXPECT_TRUE(co_await eventually([&] { return txs.size() == 1; }));
    EXPECT_EQ(txs[0], "t1@aaaaaaaaaaaaaaaa");

    EXPECT_TRUE(a.request_peers("bbbbbbbbbbbbbbbb"));
    EXPECT_TRUE(co_await eventually([&] { return !peer_urls.empty(); }));
    // A node's answer to a request for peers includes its own URL.
    EXPECT_NE(std::find(peer_urls.begin(), peer_urls.end(), b.own_url()), peer_urls.end());

    EXPECT_TRUE(a.ping_peer("bbbbbbbbbbbbbbbb"));
    EXPECT_TRUE(co_await eventually(
        [&] { return a.peers().get_peer("bbbbbbbbbbbbbbbb")->last_pong_received > 0; }));

    // A dial that fails to connect reports false rather than throwing into the caller.
    EXPECT_FALSE(co_await a.connect_to_peer("ws://127.0.0.1:1/ws"));
    // The fixture stops b once more after the test, so stop() has to bear being called twice.
    co_await b.stop();
    EXPECT_TRUE(co_await eventually([&] { return gone.size() == 1; }));
    EXPECT_FALSE(a.peers().has_peer("bbbbbbbbbbbbbbbb"));
  });
}

TEST_F(ServerTest, DialingABanningPeerFails) {
  auto& a = add_server("aaaaaaaaaaaaaaaa");
  auto& b = add_server("bbbbbbbbbbbbbbbb");
  // The ban sits in b's table, so a learns of it only when its dial fails. The count of 0 shows
  // that the failed dial leaves no listener task behind in a.
  b.peers().ban_peer("aaaaaaaaaaaaaaaa");
  run_async(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await a.connect_to_peer(url_of(b)));
    EXPECT_EQ(a.get_stats().find("listener_tasks")->as_int64(), 0);
  });
}

}  // namespace
}  // namespace tessaron::net
