// Any datagram from the network gives an offset or nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "utils/network_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto off = tessaron::utils::NetworkTimeSynchronizer::offset_from_reply(
      tessaron::utils::ByteView(data, size), 1750000000.0, 1750000000.25);
  if (off && !std::isfinite(*off)) std::abort();
  return 0;
}
