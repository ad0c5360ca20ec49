// Feeds arbitrary bytes to the state-dict reader. Most inputs fail the digest, so half of the
// runs append a correct digest to reach the parser itself.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "ai/engine/state.h"

namespace engine = tessaron::ai::engine;

static void check(const tessaron::utils::Bytes& data) {
  try {
    engine::TypedStateDict m = engine::deserialize_state(data);
    // What was read must write back and read again to the same map.
    tessaron::utils::Bytes again = engine::serialize_state(m);
    if (!(engine::deserialize_state(again) == m)) __builtin_trap();
    for (const auto& [k, v] : m) (void)v.to_ndarray();
    (void)engine::compute_checksum(m);
  } catch (const std::invalid_argument&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tessaron::utils::Bytes raw(data + 1, data + size);
  if (data[0] & 1) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr);
    raw.insert(raw.end(), md, md + 32);
  }
  check(raw);
  return 0;
}
