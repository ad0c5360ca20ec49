// Our wrappers beside the bare library calls they sit on, in the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"

namespace {

using tessaron::crypto::KeyPair;
using tessaron::utils::Bytes;

// Fixed contents, so both sides of each comparison work on equal input. The narrowing keeps the
// value modulo 256: bytes 0, 1 and 2 are 7, 38 and 69, and byte 9 is 286 - 256 = 30.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return b;
}

// With other work on the machine the fastest repetition is the fairest
// comparison (run with --benchmark_repetitions=N).
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A signing message is a 64-byte SHA-512 digest.
const Bytes kMessage = filled(64);
// SHA-512 padding needs at least 17 more bytes, so 500 bytes become 517 and take five 128-byte
// blocks.
const Bytes kTx = filled(500);

// Starts from the same seed as BM_Sign_Sodium, with the key pair built outside the loop, so only
// signing is timed.
void BM_Sign_KeyPair(benchmark::State& state) {
  KeyPair kp = KeyPair::from_seed(filled(32));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kp.sign(kMessage));
  }
}
BENCHMARK(BM_Sign_KeyPair)->ComputeStatistics("min", min_of);

void BM_Sign_Sodium(benchmark::State& state) {
  // libsodium has to be initialised before its functions are used, and this benchmark calls them
  // directly.
  tessaron::crypto::ensure_sodium();
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, filled(32).data());
  for (auto _ : state) {
    // The null argument drops the signature length, which is always 64 bytes for Ed25519.
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign_Sodium)->ComputeStatistics("min", min_of);

void BM_Verify_KeyPair(benchmark::State& state) {
  KeyPair kp = KeyPair::from_seed(filled(32));
  // The signature matches the message, so the loop times a full verification and not an early
  // rejection.
  Bytes sig = kp.sign(kMessage);
  const Bytes& pk = kp.public_key_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyPair::verify(pk, sig, kMessage));
  }
}
BENCHMARK(BM_Verify_KeyPair)->ComputeStatistics("min", min_of);

void BM_Verify_Sodium(benchmark::State& state) {
  tessaron::crypto::ensure_sodium();
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, filled(32).data());
  crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk));
  }
}
BENCHMARK(BM_Verify_Sodium)->ComputeStatistics("min", min_of);

void BM_Sha512_500_Ours(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaron::crypto::sha512(kTx));
  }
}
BENCHMARK(BM_Sha512_500_Ours)->ComputeStatistics("min", min_of);

// Writes into one reused stack buffer. The gap to BM_Sha512_500_Ours is the cost of returning a
// new digest from each call.
void BM_Sha512_500_OursNoAlloc(benchmark::State& state) {
  std::uint8_t out[64];
  for (auto _ : state) {
    tessaron::crypto::sha512_into(kTx, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha512_500_OursNoAlloc)->ComputeStatistics("min", min_of);

// Bare EVP one-shot with the digest fetched once.
void BM_Sha512_500_EvpFetched(benchmark::State& state) {
  // The null arguments select OpenSSL's default library context and properties. The fetched digest
  // is owned here, so it is freed once, after the last EVP_Digest call.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  std::uint8_t out[64];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(kTx.data(), kTx.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
}
BENCHMARK(BM_Sha512_500_EvpFetched)->ComputeStatistics("min", min_of);

// Bare EVP one-shot the common way, with an implicit fetch per call.
void BM_Sha512_500_EvpImplicit(benchmark::State& state) {
  std::uint8_t out[64];
  unsigned int len = 0;
  for (auto _ : state) {
    // Same call as in BM_Sha512_500_EvpFetched except for the digest argument, so the difference
    // between the two is the price of the lookup.
    EVP_Digest(kTx.data(), kTx.size(), out, &len, EVP_sha512(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha512_500_EvpImplicit)->ComputeStatistics("min", min_of);

}  // namespace
