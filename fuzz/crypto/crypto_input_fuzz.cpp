// Text and byte inputs that arrive from peers, RPC clients and key files:
// hex addresses, hex private keys and signatures to verify.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "crypto/address.h"
#include "crypto/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaron::crypto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Bytes a = address_from_hex(text);
    if (address_from_hex(address_to_hex(a)) != a) {
      __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  try {
    KeyPair kp = KeyPair::from_private_hex(text);
    if (!KeyPair::verify(kp.public_key_bytes(), kp.sign(kp.address()), kp.address())) {
      __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  // Any split of the input into key, signature and message must simply answer.
  ByteView all(data, size);
  std::size_t k = size > 0 ? data[0] % 40 : 0;
  std::size_t s = size > 1 ? data[1] % 72 : 0;
  if (k + s <= size) {
    (void)KeyPair::verify(all.subspan(0, k), all.subspan(k, s), all.subspan(k + s));
  }
  return 0;
}
