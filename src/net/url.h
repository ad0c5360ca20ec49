#pragma once

// Host and port of a peer URL, by the protocol's own split rule.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron::net {

struct PeerAddress {
  std::string host;
  std::int64_t port = 9000;
  bool tls = false;          // "wss://"
  std::string path = "/ws";  // what follows host:port, "/" when nothing does
};

// The text after "://" up to the next "/" is split at ":": host, then the
// port when it is a number (9000 otherwise). Without "://": the loopback host
// and 9000.
PeerAddress parse_peer_address(std::string_view url);

// A URL peers may announce: "ws://" or "wss://", a host of 1 to 253
// characters (letters, digits, '-', '.', or an IPv4 address), ":", a port of
// 1 to 65535 and the path "/ws"; nothing else.
bool is_valid_peer_url(std::string_view url);

}  // namespace tessaron::net
