// Whole-file encryption at rest: encrypt_file_to then decrypt_file of one
// database file, beside its floor in the same run, a bare AES-256-GCM
// encryption and decryption of the same bytes in memory plus two plain file
// copies through a buffer (each synced, as ours are). Goal: within 2x at
// 256 MiB.
//
// TESSARON_BENCH_MIB sets the file size (default 16 so the smoke run stays
// small, where the two key derivations weigh more; 256 for the figure).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "storage/encryption.h"
#include "utils/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaron;

constexpr std::size_t kChunk = 1 << 20;

std::size_t bench_mib() {
  const char* v = std::getenv("TESSARON_BENCH_MIB");
  const long n = v == nullptr ? 0 : std::strtol(v, nullptr, 10);
  return n > 0 && n <= 4096 ? static_cast<std::size_t>(n) : 16;
}

struct Files {
  fs::path dir;
  fs::path plain;
  std::vector<std::uint8_t> chunk;
  std::size_t mib = bench_mib();

  Files() : chunk(kChunk) {
    dir = fs::temp_directory_path() / ("tessaron-enc-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    plain = dir / "tessaron.db";
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::ofstream out(plain, std::ios::binary);
    for (std::size_t m = 0; m < mib; ++m) {
      out.write(reinterpret_cast<const char*>(chunk.data()), kChunk);
    }
    utils::get_logger("tessaron.storage").set_level(utils::LogLevel::ERROR);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

// Byte by byte, as an encryption must write (no shared extents), then synced.
void copy_synced(const fs::path& from, const fs::path& to, std::vector<std::uint8_t>& buf) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in >= 0 && out >= 0) {
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0 || ::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::fsync(out);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

// The floor: both cipher passes over the bytes, with no file, and two copies.
bool floor_pass(Files& f) {
  const utils::Bytes key(32, 0x11), nonce(12, 0x22);
  const auto aad = utils::as_view(storage::DatabaseEncryption::kMagic);
  std::vector<std::uint8_t> enc(kChunk), dec(kChunk);
  crypto::AesGcmStream e(crypto::AesGcmStream::Direction::kEncrypt, key, nonce, aad);
  for (std::size_t m = 0; m < f.mib; ++m) e.update(f.chunk, enc.data());
  const utils::Bytes tag = e.finish_encrypt();
  crypto::AesGcmStream d(crypto::AesGcmStream::Direction::kDecrypt, key, nonce, aad);
  for (std::size_t m = 0; m < f.mib; ++m) d.update(enc, dec.data());
  benchmark::DoNotOptimize(dec.data());
  copy_synced(f.plain, f.dir / "copy1", enc);
  copy_synced(f.dir / "copy1", f.dir / "copy2", enc);
  return tag.size() == 16;
}

bool our_pass(Files& f) {
  const fs::path enc = f.dir / "enc.db";
  storage::DatabaseEncryption::encrypt_file_to(f.plain, enc, "bench password");
  const fs::path dec = storage::DatabaseEncryption::decrypt_file(enc, "bench password");
  const bool ok = fs::file_size(dec) == f.mib * kChunk;
  fs::remove(dec);
  return ok;
}

void BM_EncryptDecryptOverFloor(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  Files& f = files();
  clk::duration ours{}, floor{};
  for (auto _ : state) {
    const auto t0 = clk::now();
    const bool ok = our_pass(f);
    const auto t1 = clk::now();
    const bool fl = floor_pass(f);
    const auto t2 = clk::now();
    if (!ok || !fl) state.SkipWithError("round trip failed");
    ours += t1 - t0;
    floor += t2 - t1;
  }
  state.counters["MiB"] = static_cast<double>(f.mib);
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() /
                              static_cast<double>(state.iterations());
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() /
                               static_cast<double>(state.iterations());
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
  state.counters["goal"] = 2.0;
}
BENCHMARK(BM_EncryptDecryptOverFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
