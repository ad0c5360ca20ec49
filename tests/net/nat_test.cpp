/*
 * Checks how a node learns its external address, first against fixed STUN byte vectors, then with
 * NATTraversal and PeerDiscovery talking to local fakes. The fixture puts an HTTP gateway and a
 * STUN responder on one io_context, and with() turns their addresses into NatSettings. A test
 * drives a coroutine with run_async, then compares the result with what the fakes recorded. The
 * fakes answer on that same io_context, so they make progress only while run_async is running it.
 */
#include "net/nat.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "fake_stun.h"
#include "net/discovery.h"
#include "net_test_util.h"
#include "utils/logging.h"

namespace tessaron::net {
namespace {

using namespace testing;
using asio::ip::udp;

utils::Bytes hex(const std::string& h) {
  utils::Bytes b;
  EXPECT_TRUE(utils::try_from_hex(h, b));
  return b;
}

TEST(Stun, RequestAndAnswerVectors) {
  const StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(utils::to_hex(make_stun_request(id)),
            "000100002112a442"
            "0102030405060708090a0b0c");
  // The header length 000c counts the 12 bytes after the 20-byte header. Attribute 0020 stores the
  // endpoint XORed with the magic cookie: port bd52 ^ 2112 = 9c40 = 40000, and address ea12d547 ^
  // 2112a442 = cb007105 = 203.0.113.5.
  const auto answer = hex("0101000c2112a4420102030405060708090a0b0c002000080001bd52ea12d547");
  const auto r = parse_stun_response(answer, id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "203.0.113.5");
  EXPECT_EQ(r->second, 40000);
  // MAPPED-ADDRESS alone, in the clear.
  const auto plain = hex("0101000c2112a4420102030405060708090a0b0c000100080001ea60cb007105");
  // Attribute 0001 is not XORed, so ea60 reads directly as 60000 and cb007105 as the same address
  // as above.
  EXPECT_EQ(parse_stun_response(plain, id)->first, "203.0.113.5");
  EXPECT_EQ(parse_stun_response(plain, id)->second, 60000);
  struct Bad {
    const char* name;
    std::string text;
  };
  // Rows before the last change one field of the good answer: an error-response type, a cookie
  // ending in 43, an id starting with ff, a header that claims 16 bytes where 12 follow, an
  // attribute that claims 16 where 8 remain. The last row ends after 8 bytes, inside the header.
  const Bad bad[] = {
      {"type", "0111000c2112a4420102030405060708090a0b0c002000080001bd52ea12d547"},
      {"cookie", "0101000c2112a4430102030405060708090a0b0c002000080001bd52ea12d547"},
      {"id", "0101000c2112a442ff02030405060708090a0b0c002000080001bd52ea12d547"},
      {"length", "010100102112a4420102030405060708090a0b0c002000080001bd52ea12d547"},
      {"attribute length", "0101000c2112a4420102030405060708090a0b0c002000100001bd52ea12d547"},
      {"short", "0101000c2112a442"},
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_stun_response(hex(b.text), id)) << b.name;
}

// A gateway on 127.0.0.1: its root description, and SOAP answers (or a
// SOAP fault for AddPortMapping when told to refuse).
class FakeGateway {
 public:
  // Port 0 lets the system pick a free port, which root_url() reads back from the acceptor. The
  // spawned coroutine uses this, so the gateway must stay alive while io runs.
  explicit FakeGateway(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string root_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/rootDesc.xml";
  }
  bool refuse_mapping = false;
  std::vector<std::string> actions;

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTok);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(sock)), asio::detached);
    }
  }
  // Serves one request per connection, then closes the sending side. Anything but the description
  // is taken as a SOAP call and added to actions before the reply is chosen, so refused calls are
  // recorded too.
  asio::awaitable<void> answer(tcp::socket sock) {
    beast::tcp_stream s(std::move(sock));
    beast::flat_buffer b;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, b, req, kTok);
    (void)n;
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/xml");
    res.set(http::field::connection, "close");
    if (req.target() == "/rootDesc.xml") {
      res.body() = kDescription;
    } else {
      std::string action(req["SOAPAction"]);
      // The header value is a quoted "service#action", so the text after # still ends in a quote,
      // which the next line removes. Without a #, npos + 1 wraps to 0 and the whole value is kept.
      action = action.substr(action.find('#') + 1);
      if (!action.empty() && action.back() == '"') action.pop_back();
      actions.push_back(action);
      if (action == "GetExternalIPAddress") {
        res.body() = envelope(
            "<u:GetExternalIPAddressResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>"
            "</u:GetExternalIPAddressResponse>");
      } else if (action == "AddPortMapping" && refuse_mapping) {
        res.result(http::status::internal_server_error);
        res.body() = envelope(
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
            "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></"
            "s:Fault>");
      } else {
        res.body() = envelope("<u:" + action +
                              "Response xmlns:u=\"urn:schemas-upnp-org:service:"
                              "WANIPConnection:1\"></u:" +
                              action + "Response>");
      }
    }
    res.prepare_payload();
    co_await http::async_write(s, res, kTok);
    beast::error_code ignored;
    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  static std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
  }
  static constexpr const char* kDescription =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<friendlyName>Fake gateway</friendlyName><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL>"
      "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>"
      "</serviceList></device></deviceList></device></deviceList></device></root>";
  tcp::acceptor acceptor_;
};

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::get_logger("test");
    utils::set_level(utils::LogLevel::CRITICAL);
  }
  // Declared first because both fakes take io in their initialisers, and members are built in
  // declaration order.
  asio::io_context io;
  asio::thread_pool pool{1};
  FakeGateway gateway{io};
  FakeStun stun{io};

  NatSettings with(bool upnp, bool use_stun) {
    NatSettings s;
    s.upnp = upnp;
    if (upnp) s.upnp_root_url = gateway.root_url();
    if (use_stun) s.stun_servers = {stun.server()};
    s.stun_timeout = 0.5;
    return s;
  }
};

TEST_F(NatTest, NoClientsNoAddress) {
  NATTraversal nat(io.get_executor(), pool, 9000, with(false, false));
  std::optional<ExternalAddress> r;
  // A lambda coroutine reaches its captures through the closure object, not its own frame.
  // run_async keeps the closure as a parameter while it runs io, so a temporary is enough here.
  run_async(io, [&]() -> asio::awaitable<void> { r = co_await nat.setup(); });
  EXPECT_FALSE(r);
  EXPECT_FALSE(nat.external_address());
}

// With both clients on, a successful mapping wins and STUN is not contacted, as the zero request
// count shows. cleanup() must clear has_mapping() and also send the delete to the gateway.
TEST_F(NatTest, UpnpMapsAndCleansUp) {
  NATTraversal nat(io.get_executor(), pool, 9000, with(true, true));
  std::optional<ExternalAddress> r;
  run_async(io, [&]() -> asio::awaitable<void> { r = co_await nat.setup(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, "198.51.100.7");
  EXPECT_EQ(r->port, 9000);
  EXPECT_EQ(r->method, "upnp");
  EXPECT_TRUE(nat.has_mapping());
  EXPECT_EQ(stun.requests, 0);
  run_async(io, [&]() -> asio::awaitable<void> { co_await nat.cleanup(); });
  EXPECT_FALSE(nat.has_mapping());
  EXPECT_EQ(gateway.actions.back(), "DeletePortMapping");
}

TEST_F(NatTest, RefusedMappingFallsBackToStun) {
  gateway.refuse_mapping = true;
  NATTraversal nat(io.get_executor(), pool, 9000, with(true, true));
  std::optional<ExternalAddress> r;
  run_async(io, [&]() -> asio::awaitable<void> { r = co_await nat.setup(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "stun");
  EXPECT_EQ(r->ip, "203.0.113.5");
  EXPECT_EQ(r->port, 40000);
  EXPECT_FALSE(nat.has_mapping());
  const auto n = gateway.actions.size();
  run_async(io, [&]() -> asio::awaitable<void> { co_await nat.cleanup(); });
  EXPECT_EQ(gateway.actions.size(), n);  // no mapping: nothing to delete
}

TEST_F(NatTest, StunWithoutPortAndASecondSetupReplaces) {
  // A reply with port 0 supplies an address but no usable port, so the local 9100 is expected
  // instead.
  stun.port = 0;
  NATTraversal nat(io.get_executor(), pool, 9100, with(false, true));
  run_async(io, [&]() -> asio::awaitable<void> { co_await nat.setup(); });
  ASSERT_TRUE(nat.external_address());
  EXPECT_EQ(nat.external_address()->port, 9100);
  stun.ip = 0xC6336408;  // 198.51.100.8
  run_async(io, [&]() -> asio::awaitable<void> { co_await nat.setup(); });
  EXPECT_EQ(nat.external_address()->ip, "198.51.100.8");
}

TEST_F(NatTest, DiscoveryStopRemovesTheMapping) {
  PeerManager table(125);
  DiscoverySettings s;
  s.nat = with(true, false);
  PeerDiscovery d(io.get_executor(), table, std::vector<std::string>{"ws://127.0.0.1:1/ws"},
                  "local", std::nullopt, s);
  run_async(io, [&]() -> asio::awaitable<void> {
    auto r = co_await d.setup_nat(9000);
    // EXPECT rather than ASSERT: a failing ASSERT executes a plain return, which a coroutine
    // cannot contain.
    EXPECT_TRUE(r.has_value());
    co_await d.stop();
  });
  // Read after stop(): the URL built from the mapped address and port 9000 stays in place although
  // the mapping is gone.
  EXPECT_EQ(d.own_url(), std::optional<std::string>("ws://198.51.100.7:9000/ws"));
  ASSERT_FALSE(gateway.actions.empty());
  EXPECT_EQ(gateway.actions.back(), "DeletePortMapping");
}

}  // namespace
}  // namespace tessaron::net
