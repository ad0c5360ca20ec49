/*
 * Computes SHA-512 and SHA-256 with OpenSSL and BLAKE2b with libsodium. The one-shot SHA functions
 * pass their input as a list of parts to digest, which feeds them in order into a context owned by
 * the calling thread, so a concatenation is hashed without building a joined buffer. A Sha512
 * object owns a separate context, so one-shot calls made between its updates do not disturb it.
 * OpenSSL failures surface as exceptions.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "crypto/keys.h"
#include "utils/logging.h"

namespace tessaron::crypto {
namespace {

// Fetched once: an implicit fetch on every digest call costs more than
// hashing a transaction.
const EVP_MD* md_sha512() {
  // If the fetch throws, the static stays uninitialised and the next call tries again. After
  // success the pointer is kept and not freed.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (m == nullptr) {
      throw std::runtime_error("SHA-512 is not available");
    }
    utils::get_logger("crypto.hashing").debug("Using the plain hash implementation");
    return m;
  }();
  return md;
}

const EVP_MD* md_sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) {
      throw std::runtime_error("SHA-256 is not available");
    }
    return m;
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One reusable context per thread spares an allocation per digest.
EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    throw std::bad_alloc();
  }
  return ctx.get();
}

// Init restarts the thread's context, so leftovers of an earlier or failed call are dropped. Parts
// are joined without separators or lengths: {"ab", "c"} and {"a", "bc"} give the same digest. out
// must have room for the whole digest of md, because its size is not passed.
void digest(const EVP_MD* md, std::span<const ByteView> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = thread_ctx();
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (ByteView p : parts) {
    ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  if (!ok) {
    throw std::runtime_error("digest failed");
  }
}

// BLAKE2b mixes the output length into its initial state, so the 20-byte digest is not a prefix of
// the 32-byte one.
Bytes blake2b(ByteView data, std::size_t out_len) {
  ensure_sodium();
  Bytes out(out_len);
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace

void Sha512::CtxFree::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

void sha512_into(ByteView data, std::span<std::uint8_t, kSha512Size> out) {
  ByteView parts[] = {data};
  digest(md_sha512(), parts, out.data());
}

Bytes sha512(ByteView data) {
  Bytes out(kSha512Size);
  ByteView parts[] = {data};
  digest(md_sha512(), parts, out.data());
  return out;
}

std::string sha512_hex(ByteView data) {
  std::uint8_t out[kSha512Size];
  ByteView parts[] = {data};
  digest(md_sha512(), parts, out);
  return utils::to_hex(out);
}

Bytes sha256(ByteView data) {
  Bytes out(kSha256Size);
  ByteView parts[] = {data};
  digest(md_sha256(), parts, out.data());
  return out;
}

Bytes double_hash(ByteView data) {
  std::uint8_t inner[kSha512Size];
  ByteView parts[] = {data};
  digest(md_sha512(), parts, inner);
  return sha512(inner);
}

Bytes hash_pair(ByteView left, ByteView right) {
  Bytes out(kSha512Size);
  ByteView parts[] = {left, right};
  digest(md_sha512(), parts, out.data());
  return out;
}

Bytes merkle_root(const std::vector<Bytes>& items) {
  if (items.empty()) {
    return Bytes(kSha512Size, 0x00);
  }
  // The loop below does not run for one item, which would leave level empty at the final front().
  if (items.size() == 1) {
    return sha512(items.front());
  }
  // The first level is the items themselves; later levels are digests.
  std::vector<Bytes> level;
  const std::vector<Bytes>* current = &items;
  while (current->size() > 1) {
    const std::vector<Bytes>& nodes = *current;
    std::size_t n = nodes.size();
    std::vector<Bytes> next;
    next.reserve((n + 1) / 2);
    // Three items a, b, c give H(a||b) and H(c||c), then the root is the hash of those two.
    for (std::size_t i = 0; i < n; i += 2) {
      const Bytes& left = nodes[i];
      const Bytes& right = (i + 1 < n) ? nodes[i + 1] : nodes[i];  // odd: repeat the last
      next.push_back(hash_pair(left, right));
    }
    // From the second pass on, nodes refers to level itself, so level may be replaced only after
    // its last read.
    level = std::move(next);
    current = &level;
  }
  return level.front();
}

Bytes blake2b_160(ByteView data) { return blake2b(data, 20); }

Bytes blake2b_256(ByteView data) { return blake2b(data, 32); }

void blake2b_160_into(ByteView data, std::span<std::uint8_t, 20> out) {
  ensure_sodium();
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
}

// Bytes after the 32nd are ignored and empty input gives 0. The bytes 01 02 give 258.
utils::BigInt hash_to_int(ByteView data) {
  ByteView head = data.first(std::min<std::size_t>(data.size(), 32));
  utils::BigInt value;
  if (!head.empty()) {
    boost::multiprecision::import_bits(value, head.begin(), head.end(), 8, true);
  }
  return value;
}

Bytes target_hash(ByteView data, std::uint64_t nonce) {
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) {
    be[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  }
  Bytes out(kSha512Size);
  ByteView parts[] = {data, ByteView(be, 8)};
  digest(md_sha512(), parts, out.data());
  return out;
}

Bytes target_hash(ByteView data, const utils::BigInt& nonce) {
  // The range must be checked before the cast, since a 64-bit integer cannot hold other values.
  if (nonce < 0 || nonce > std::numeric_limits<std::uint64_t>::max()) {
    throw std::invalid_argument("nonce must be in 0..2^64-1");
  }
  return target_hash(data, static_cast<std::uint64_t>(nonce));
}

Sha512::Sha512() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) {
    throw std::bad_alloc();
  }
  reset();
}

void Sha512::reset() {
  if (EVP_DigestInit_ex2(ctx_.get(), md_sha512(), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
}

Sha512& Sha512::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest failed");
  }
  return *this;
}

void Sha512::final_into(std::span<std::uint8_t, kSha512Size> out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) {
    throw std::runtime_error("digest failed");
  }
  // A finalised context accepts no more data until it is initialised again, so this readies the
  // object for the next message. It is not reached when finalising throws.
  reset();
}

Bytes Sha512::final() {
  Bytes out(kSha512Size);
  final_into(std::span<std::uint8_t, kSha512Size>(out.data(), kSha512Size));
  return out;
}

}  // namespace tessaron::crypto
