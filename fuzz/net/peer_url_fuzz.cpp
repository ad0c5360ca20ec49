// Announced URLs: the check and the host/port split agree and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto a = tessaron::net::parse_peer_address(url);
  if (tessaron::net::is_valid_peer_url(url)) {
    if (a.host.empty() || a.host.size() > 253 || a.port < 1 || a.port > 65535 || a.path != "/ws") {
      std::abort();
    }
  }
  return 0;
}
