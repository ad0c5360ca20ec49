// The engine at scale, each beside its floor, with the ratio as a counter:
// - "vs_verify": an attestation at 100,000 registered validators against
//   the bare Ed25519 verify of the same signature (goal: within 1.1x);
// - "vs_1k": the per-block work (on_block_proposed, fee routing, a reward
//   split) at 100,000 validators against the same at 1,000 (goal: within
//   1.2x);
// - "vs_election": the epoch change against the bare election over the same
//   registry (goal: within 1.1x).
// Engine and floor run in alternating chunks of one benchmark, the order
// swapped every time, each chunk timed by the thread's CPU clock: on a
// shared machine the time a thread waits for a core would otherwise land on
// whichever side was running, and a load that comes and goes weighs on both
// alike. For figures, run e.g. --benchmark_min_time=20
// --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "consensus/dpos.h"
#include "consensus/finality.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "protocol/amounts.h"
#include "protocol/genesis.h"
#include "utils/clock.h"
#include "utils/numeric.h"

namespace {

using namespace tessaron;
using consensus::DPoSConsensus;
using consensus::FinalityTracker;
using consensus::GenesisValidator;
using consensus::ValidatorElection;
using utils::BigInt;
using utils::Bytes;

constexpr double kGenesis = protocol::GENESIS_TIMESTAMP;
constexpr std::int64_t kSlots = protocol::SLOTS_PER_EPOCH;
// Real keys only where signatures are made: the keyed validators hold the
// largest stakes, so they lead the rank order batches take signers from.
constexpr int kKeyed = static_cast<int>(protocol::MAX_VALIDATORS);

double slot_start(std::int64_t slot) { return kGenesis + 12.0 * static_cast<double>(slot); }

crypto::Hash block_hash(std::int64_t slot) {
  crypto::Hash h;
  for (std::size_t i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  h[63] = 0xb1;
  return h;
}

struct Fixture {
  utils::ManualClock clock{kGenesis};
  std::vector<crypto::KeyPair> keys;  // of the keyed validators, index = validator
  std::map<crypto::Address, std::size_t> key_index;
  std::unique_ptr<DPoSConsensus> engine;
  std::int64_t last_slot = 0;  // of the last block taken

  // The next slot, its epoch opened when it starts one.
  std::int64_t next_slot() {
    const std::int64_t slot = ++last_slot;
    const std::int64_t epoch = slot / protocol::SLOTS_PER_EPOCH;
    if (epoch > engine->state().current_epoch) {
      engine->on_epoch_boundary(epoch, block_hash(slot - 1), slot_start(slot));
    }
    return slot;
  }
};

// One engine per size, built once. Validator i < kKeyed has a real key and
// 64 + i % 7 coins; the rest stand-in keys and 32 + i % 29 coins. Three are
// neural validator nodes at every size, so fee routing does equal work.
Fixture& fixture_of(int n) {
  static std::map<int, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.engine = std::make_unique<DPoSConsensus>(kGenesis, f.clock);
  std::vector<GenesisValidator> list;
  list.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    GenesisValidator g;
    if (i < kKeyed) {
      f.keys.push_back(crypto::KeyPair::from_seed(utils::as_view("bench-" + std::to_string(i))));
      g.pubkey = *crypto::PublicKey::from_bytes(f.keys.back().public_key_bytes());
      f.key_index[crypto::address_from_pubkey(f.keys.back().public_key_bytes())] =
          f.keys.size() - 1;
      g.stake = protocol::BASE_UNIT * (64 + i % 7);
    } else {
      Bytes key(32, 0x5a);
      key[0] = static_cast<std::uint8_t>(i);
      key[1] = static_cast<std::uint8_t>(i >> 8);
      key[2] = static_cast<std::uint8_t>(i >> 16);
      g.pubkey = *crypto::PublicKey::from_bytes(key);
      g.stake = protocol::BASE_UNIT * (32 + i % 29);
    }
    g.is_nvn = i < 3;
    list.push_back(std::move(g));
  }
  f.engine->initialize(list);
  return f;
}

// Registers the block of a slot by its elected proposer.
crypto::Address propose(Fixture& f, std::int64_t slot) {
  const crypto::Address proposer = *f.engine->get_proposer(slot);
  f.engine->on_block_proposed(slot, proposer, block_hash(slot), slot_start(slot));
  return proposer;
}

// Attestations of one block: elected validators other than the proposer, in
// election order, stopping short of finality so every one takes the full
// path; with each signer's key for the floor.
struct Batch {
  std::int64_t slot = 0;
  Bytes message;
  std::vector<crypto::Address> who;
  std::vector<Bytes> pubkey;
  std::vector<Bytes> sig;
};

Batch sign_batch(Fixture& f, std::int64_t slot, std::size_t count) {
  Batch b;
  b.slot = slot;
  const crypto::Address proposer = propose(f, slot);
  b.message = FinalityTracker::compute_attestation_message(slot, block_hash(slot));
  for (const auto& v : f.engine->state().election->active_set) {
    if (b.who.size() == count) break;
    const crypto::Address a = *crypto::Address::from_bytes(v->address);
    if (a == proposer) continue;
    const crypto::KeyPair& key = f.keys.at(f.key_index.at(a));
    b.who.push_back(a);
    b.pubkey.push_back(key.public_key_bytes());
    b.sig.push_back(key.sign(b.message));
  }
  return b;
}

constexpr std::size_t kBatch = 512;  // well below two thirds of any elected set here

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class F>
double seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

// Sums of the two sides of a benchmark and their ratio as counters.
struct Sides {
  double engine = 0.0;
  double floor = 0.0;
  std::int64_t items = 0;
  bool engine_first = true;  // swapped every chunk

  template <class E, class F>
  double run(E&& engine_chunk, F&& floor_chunk) {
    double e = 0.0;
    if (engine_first) {
      e = seconds_of(engine_chunk);
      floor += seconds_of(floor_chunk);
    } else {
      floor += seconds_of(floor_chunk);
      e = seconds_of(engine_chunk);
    }
    engine_first = !engine_first;
    engine += e;
    return e;
  }

  void report(benchmark::State& state, const char* engine_name, const char* floor_name,
              const char* ratio_name, double unit) const {
    const double n = static_cast<double>(items);
    state.counters[engine_name] = engine / n * unit;
    state.counters[floor_name] = floor / n * unit;
    state.counters[ratio_name] = engine / floor;
  }
};

// The engine takes a batch of attestations; the floor verifies the same
// signatures by the same keys over the same message, in turn.
void BM_SubmitAttestation(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  Sides sides;
  bool ok = true;
  constexpr std::size_t kChunk = 64;
  for (auto _ : state) {
    const Batch b = sign_batch(f, f.next_slot(), kBatch);
    double engine = 0.0;
    for (std::size_t from = 0; from < b.who.size(); from += kChunk) {
      const std::size_t to = std::min(from + kChunk, b.who.size());
      engine += sides.run(
          [&] {
            for (std::size_t i = from; i < to; ++i) {
              ok = f.engine->submit_attestation(b.slot, block_hash(b.slot), b.who[i], b.sig[i]) &&
                   ok;
            }
          },
          [&] {
            for (std::size_t i = from; i < to; ++i) {
              benchmark::DoNotOptimize(crypto::KeyPair::verify(b.pubkey[i], b.sig[i], b.message));
            }
          });
    }
    state.SetIterationTime(engine);
    sides.items += static_cast<std::int64_t>(b.who.size());
  }
  if (!ok) state.SkipWithError("an attestation was refused");
  sides.report(state, "attestation_us", "verify_us", "vs_verify", 1e6);
}

// One block's engine work: take the block, route its fees, split the
// proposer's pool between it and its delegators. The slots of one epoch
// over and over (a slot taken again replaces its finality record), so no
// election runs inside.
struct BlockLoop {
  Fixture* f;
  std::int64_t epoch_start;
  std::int64_t next;

  explicit BlockLoop(Fixture& fixture) : f(&fixture) {
    const std::int64_t first = f->next_slot();
    epoch_start = first - first % kSlots;
    next = first;
  }
  ~BlockLoop() { f->last_slot = epoch_start + kSlots - 1; }

  void blocks(int count) {
    const BigInt fees = protocol::BASE_UNIT / 1000;
    for (int i = 0; i < count; ++i) {
      const std::int64_t slot = next;
      next = next + 1 == epoch_start + kSlots ? epoch_start : next + 1;
      const crypto::Address proposer = propose(*f, slot);
      benchmark::DoNotOptimize(f->engine->distribute_block_fees(proposer, fees));
      benchmark::DoNotOptimize(f->engine->staking().distribute_rewards(proposer));
    }
  }
};

void BM_BlockWork(benchmark::State& state) {
  BlockLoop large(fixture_of(100000));
  BlockLoop small(fixture_of(1000));
  constexpr int kChunk = 256;
  Sides sides;
  for (auto _ : state) {
    state.SetIterationTime(sides.run([&] { large.blocks(kChunk); }, [&] { small.blocks(kChunk); }));
    sides.items += kChunk;
  }
  sides.report(state, "block_us_100k", "block_us_1k", "vs_1k", 1e6);
}

// The epoch change against the bare election over the same registry: a
// second election object, so the engine's history stays its own. The floor
// elects the same epoch with the same seed; its history is compacted between
// chunks, untimed, as the engine compacts its own.
void BM_EpochBoundary(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  ValidatorElection floor(f.engine->registry());
  std::int64_t epoch = f.engine->state().current_epoch;
  Sides sides;
  for (auto _ : state) {
    ++epoch;
    const double engine = sides.run(
        [&] {
          benchmark::DoNotOptimize(
              f.engine->on_epoch_boundary(epoch, block_hash(epoch), slot_start(epoch * kSlots)));
        },
        [&] {
          const Bytes seed = ValidatorElection::derive_epoch_seed(block_hash(epoch), epoch);
          benchmark::DoNotOptimize(floor.run_election(epoch, seed).proposer_order.size());
        });
    floor.compact_before(epoch + 1);
    state.SetIterationTime(engine);
    sides.items += 1;
  }
  f.last_slot = epoch * kSlots;
  sides.report(state, "boundary_ms", "election_ms", "vs_election", 1e3);
}

BENCHMARK(BM_SubmitAttestation)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockWork)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EpochBoundary)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
