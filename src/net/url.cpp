#include "net/url.h"

#include <charconv>

#include "protocol/network.h"

namespace tessaron::net {

PeerAddress parse_peer_address(std::string_view url) {
  PeerAddress a;
  a.port = protocol::DEFAULT_P2P_PORT;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    a.host = "localhost";
    return a;
  }
  a.tls = url.substr(0, scheme_end) == "wss";
  std::string_view rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  const auto colon = authority.find(':');
  a.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    const auto second = port.find(':');
    port = port.substr(0, second);
    std::int64_t value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (r.ec == std::errc() && r.ptr == port.data() + port.size() && !port.empty()) a.port = value;
  }
  return a;
}

}  // namespace tessaron::net
