/*
 * Splits peer URLs and checks them as plain text. Parsing is lenient: each piece that is absent or
 * unreadable falls back to a default, so it yields an address for whatever text it gets.
 * Validation is strict and separate; neither function calls the other, so a successful parse says
 * nothing about validity.
 */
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
    // The number must use up the whole text. "90x", an empty port or a value beyond 64 bits leaves
    // the default in place.
    if (r.ec == std::errc() && r.ptr == port.data() + port.size() && !port.empty()) a.port = value;
  }
  return a;
}

bool is_valid_peer_url(std::string_view url) {
  std::string_view rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    rest = url.substr(6);
  } else {
    return false;
  }
  constexpr std::string_view kPath = "/ws";
  if (rest.size() < kPath.size() || rest.substr(rest.size() - kPath.size()) != kPath) return false;
  rest.remove_suffix(kPath.size());
  // Splitting at the last colon leaves an earlier one in the host, where the character check
  // rejects it. The same check stops a slash or '@'.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  // Five characters cannot overflow an int. from_chars takes a leading minus, so the lower bound
  // is what rejects "-1".
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size()) return false;
  return value >= 1 && value <= 65535;
}

}  // namespace tessaron::net
