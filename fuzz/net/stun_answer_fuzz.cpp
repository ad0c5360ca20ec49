// Any datagram as a STUN answer: an address or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/nat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessaron::net::StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto r = tessaron::net::parse_stun_response(tessaron::utils::ByteView(data, size), id);
  if (r && r->first.size() > 15) std::abort();
  return 0;
}
