// Signatures and public keys arrive from peers. Mode byte 0: raw key,
// signature and message; 1: changes XORed onto one valid signature, which
// must then be refused; 2: split absorbing and squeezing of the sponge must
// match the one-shot output.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mldsa.h"

namespace {

using namespace tessaron;
namespace ml = crypto::mldsa44;

struct Fixture {
  ml::KeyPairBytes kp = ml::keygen_internal(utils::Bytes(32, 0x11));
  utils::Bytes msg = utils::to_bytes("fuzz");
  utils::Bytes sig = ml::sign_deterministic(kp.secret_key, msg);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const utils::ByteView in(data + 1, size - 1);

  if (mode == 0) {
    const std::size_t pk_len = std::min(in.size(), ml::kPublicKeySize);
    const utils::ByteView pk = in.first(pk_len);
    const utils::ByteView rest = in.subspan(pk_len);
    const std::size_t sig_len = std::min(rest.size(), ml::kSignatureSize);
    (void)ml::verify(pk, rest.subspan(sig_len), rest.first(sig_len));
    return 0;
  }

  if (mode == 1) {
    const Fixture& f = fixture();
    utils::Bytes sig = f.sig;
    bool changed = false;
    // Pairs of (2-byte position, xor value).
    for (std::size_t i = 0; i + 3 <= in.size(); i += 3) {
      const std::size_t pos = ((std::size_t{in[i]} << 8) | in[i + 1]) % sig.size();
      sig[pos] ^= in[i + 2];
    }
    changed = sig != f.sig;
    if (changed && ml::verify(f.kp.public_key, f.msg, sig)) std::abort();
    return 0;
  }

  const utils::Bytes want = crypto::shake256(in, 300);
  crypto::Shake256 s;
  const std::size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
  s.absorb(in.first(cut));
  s.absorb(in.subspan(cut));
  utils::Bytes got(300);
  const std::size_t out_cut = size % 301;
  s.squeeze(std::span<std::uint8_t>(got).first(out_cut));
  s.squeeze(std::span<std::uint8_t>(got).subspan(out_cut));
  if (got != want) std::abort();
  return 0;
}
