/*
 * Keeps one receive pending on a loopback UDP socket: each datagram is counted, perhaps answered,
 * and then the next receive is armed. Nothing happens until the io_context runs, and the
 * constructor starts the loop.
 */
#pragma once

// A STUN server on 127.0.0.1 for tests: it answers Binding requests with a
// fixed mapped address, echoing the request's id.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "net/nat.h"
#include "utils/bytes.h"

namespace tessaron::net::testing {

// Answers Binding requests with a mapped address, echoing the request's id.
class FakeStun {
 public:
  // Port 0 takes any free port; server() reports the one chosen.
  explicit FakeStun(boost::asio::io_context& io)
      : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    receive();
  }
  std::string server() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  std::uint32_t ip = 0xCB007105;  // 203.0.113.5
  std::uint16_t port = 40000;
  int requests = 0;

 private:
  void receive() {
    socket_.async_receive_from(
        boost::asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
          // Returns before touching any member, since a cancelled receive may complete after this
          // object is gone.
          if (ec) return;
          ++requests;
          // 20 bytes is a bare STUN header. Other sizes are counted but get no answer.
          if (n == 20) {
            // Success response header: the length 0x000c covers the 12-byte attribute, and bytes 8
            // to 19 of the request are its transaction id.
            utils::Bytes a = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
            a.insert(a.end(), buf_.begin() + 8, buf_.begin() + 20);
            // The port is XORed with the cookie's top half: 40000 is 0x9C40, sent as 0xBD52.
            const std::uint16_t xp = port ^ 0x2112;
            const std::uint32_t xa = ip ^ kStunMagicCookie;
            const utils::Bytes attr = {0x00,
                                       0x20,
                                       0x00,
                                       0x08,
                                       0x00,
                                       0x01,
                                       static_cast<std::uint8_t>(xp >> 8),
                                       static_cast<std::uint8_t>(xp),
                                       static_cast<std::uint8_t>(xa >> 24),
                                       static_cast<std::uint8_t>(xa >> 16),
                                       static_cast<std::uint8_t>(xa >> 8),
                                       static_cast<std::uint8_t>(xa)};
            a.insert(a.end(), attr.begin(), attr.end());
            boost::system::error_code ignored;
            socket_.send_to(boost::asio::buffer(a), from_, 0, ignored);
          }
          receive();
        });
  }
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  std::array<std::uint8_t, 512> buf_{};
};

}  // namespace tessaron::net::testing
