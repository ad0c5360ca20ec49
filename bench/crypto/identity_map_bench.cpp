// Maps keyed by the fixed-size identities beside the same maps keyed by Bytes,
// at 10^6 entries: heap allocations per insert (counters "allocs_per_insert")
// and lookup time, in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/types.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// g++ takes free() of a pointer from operator new for a mismatch, not seeing
// that this operator new is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every heap allocation of the program (the benchmark's own included,
// which is why the counters take differences around the measured work).
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tessaron::crypto::Address;
using tessaron::crypto::Hash;
using tessaron::utils::Bytes;

constexpr std::size_t kEntries = 1'000'000;

// The usual hash for byte strings held as Bytes.
struct BytesHasher {
  std::size_t operator()(const Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// Hash-spread keys, as addresses and digests are (splitmix64 output).
template <typename Fixed>
const std::vector<Fixed>& fixed_keys() {
  static const std::vector<Fixed> keys = [] {
    std::vector<Fixed> out(kEntries);
    std::uint64_t x = 0;
    for (Fixed& key : out) {
      for (std::size_t at = 0; at < Fixed::size(); at += 8) {
        x += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(key.data() + at, &z, std::min<std::size_t>(8, Fixed::size() - at));
      }
    }
    return out;
  }();
  return keys;
}

template <typename Fixed>
const std::vector<Bytes>& bytes_keys() {
  static const std::vector<Bytes> keys = [] {
    std::vector<Bytes> out;
    out.reserve(kEntries);
    for (const Fixed& k : fixed_keys<Fixed>()) out.push_back(k.to_bytes());
    return out;
  }();
  return keys;
}

// Lookups in a fixed pseudo-random order over every key.
const std::vector<std::uint32_t>& probe_order() {
  static const std::vector<std::uint32_t> order = [] {
    std::vector<std::uint32_t> out(kEntries);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& v : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<std::uint32_t>(x % kEntries);
    }
    return out;
  }();
  return order;
}

// The map over every key, built once, with the heap allocations its inserts
// took (the key copies are what a Bytes key allocates).
template <typename Map>
struct Filled {
  Map map;
  double allocs_per_insert = 0;
};

// Only the map of the benchmark running is kept (each takes 50-100 MB).
std::shared_ptr<void> g_current_map;
const void* g_current_tag = nullptr;

template <typename Map, typename Key>
const Filled<Map>& filled_map(const std::vector<Key>& keys) {
  static const char tag = 0;
  if (g_current_tag != &tag) {
    g_current_map.reset();
    auto f = std::make_shared<Filled<Map>>();
    const std::uint64_t before = g_allocations.load();
    if constexpr (requires { typename Map::key_compare; }) {
      // In key order with a hint: the same tree, built in a fraction of the time.
      std::vector<std::uint32_t> order(keys.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
      std::sort(order.begin(), order.end(),
                [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
      for (std::uint32_t i : order) f->map.emplace_hint(f->map.end(), keys[i], i);
    } else {
      for (std::size_t i = 0; i < keys.size(); ++i) f->map.emplace(keys[i], i);
    }
    f->allocs_per_insert =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(keys.size());
    g_current_map = f;
    g_current_tag = &tag;
  }
  return *static_cast<const Filled<Map>*>(g_current_map.get());
}

template <typename Map, typename Key>
void lookups(benchmark::State& state, const std::vector<Key>& keys) {
  const Filled<Map>& filled = filled_map<Map, Key>(keys);
  const auto& order = probe_order();
  std::size_t next = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto it = filled.map.find(keys[order[next]]);
    found += it != filled.map.end() ? 1 : 0;
    if (++next == order.size()) next = 0;
  }
  benchmark::DoNotOptimize(found);
  state.counters["allocs_per_insert"] = filled.allocs_per_insert;
}

void BM_AddressUnorderedMap_Fixed(benchmark::State& state) {
  lookups<std::unordered_map<Address, std::size_t>>(state, fixed_keys<Address>());
}
void BM_AddressUnorderedMap_Bytes(benchmark::State& state) {
  lookups<std::unordered_map<Bytes, std::size_t, BytesHasher>>(state, bytes_keys<Address>());
}
void BM_AddressOrderedMap_Fixed(benchmark::State& state) {
  lookups<std::map<Address, std::size_t>>(state, fixed_keys<Address>());
}
void BM_AddressOrderedMap_Bytes(benchmark::State& state) {
  lookups<std::map<Bytes, std::size_t>>(state, bytes_keys<Address>());
}
void BM_HashUnorderedMap_Fixed(benchmark::State& state) {
  lookups<std::unordered_map<Hash, std::size_t>>(state, fixed_keys<Hash>());
}
void BM_HashUnorderedMap_Bytes(benchmark::State& state) {
  lookups<std::unordered_map<Bytes, std::size_t, BytesHasher>>(state, bytes_keys<Hash>());
}

BENCHMARK(BM_AddressUnorderedMap_Fixed);
BENCHMARK(BM_AddressUnorderedMap_Bytes);
BENCHMARK(BM_AddressOrderedMap_Fixed);
BENCHMARK(BM_AddressOrderedMap_Bytes);
BENCHMARK(BM_HashUnorderedMap_Fixed);
BENCHMARK(BM_HashUnorderedMap_Bytes);

}  // namespace
