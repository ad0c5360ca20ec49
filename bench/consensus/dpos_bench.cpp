// The engine at scale, each beside a floor measured in the same run:
// - an attestation at 100,000 registered validators (10,000 elected) against
//   the bare Ed25519 verifies it contains (goal: within 1.1x);
// - the per-block work (on_block_proposed, fee routing, a reward split) at
//   1,000 and at 100,000 validators (goal: the larger within 1.2x);
// - the epoch change against the bare election over the same registry
//   (goal: within 1.1x).

#include <benchmark/benchmark.h>

#include <cstdint>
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
// Real keys only where signatures are made: the elected set is the
// MAX_VALIDATORS largest stakes, so the keyed validators get the largest.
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
// path.
struct Batch {
  std::int64_t slot = 0;
  std::vector<crypto::Address> who;
  std::vector<Bytes> sig;
};

Batch sign_batch(Fixture& f, std::int64_t slot, std::size_t count) {
  Batch b;
  b.slot = slot;
  const crypto::Address proposer = propose(f, slot);
  const Bytes message = FinalityTracker::compute_attestation_message(slot, block_hash(slot));
  for (const auto& v : f.engine->state().election->active_set) {
    if (b.who.size() == count) break;
    const crypto::Address a = *crypto::Address::from_bytes(v->address);
    if (a == proposer) continue;
    b.who.push_back(a);
    b.sig.push_back(f.keys.at(f.key_index.at(a)).sign(message));
  }
  return b;
}

constexpr std::size_t kBatch = 512;  // well below two thirds of any elected set here

// The floor: verifies of kBatch signatures by as many keys over one message,
// in turn. The verify runs in variable time, so one fixed signature would
// be a floor of whatever cost its scalars happen to have.
void BM_BareVerify(benchmark::State& state) {
  Fixture& f = fixture_of(1000);
  const Bytes message = FinalityTracker::compute_attestation_message(7, block_hash(7));
  std::vector<Bytes> pubkeys, sigs;
  for (std::size_t k = 0; k < kBatch; ++k) {
    pubkeys.push_back(f.keys[k].public_key_bytes());
    sigs.push_back(f.keys[k].sign(message));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::KeyPair::verify(pubkeys[i], sigs[i], message));
    if (++i == kBatch) i = 0;
  }
}

void BM_SubmitAttestation(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  Batch batch;
  std::size_t i = 0;
  bool ok = true;
  for (auto _ : state) {
    if (i == batch.who.size()) {
      state.PauseTiming();
      batch = sign_batch(f, f.next_slot(), kBatch);
      i = 0;
      state.ResumeTiming();
    }
    ok = f.engine->submit_attestation(batch.slot, block_hash(batch.slot), batch.who[i],
                                      batch.sig[i]) &&
         ok;
    ++i;
  }
  if (!ok) state.SkipWithError("an attestation was refused");
}

// One block's engine work: take the block, route its fees, split the
// proposer's pool between it and its delegators.
void BM_BlockWork(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  const BigInt fees = protocol::BASE_UNIT / 1000;
  // The slots of one epoch over and over (a slot taken again replaces its
  // finality record), so no election runs inside the loop.
  const std::int64_t first = f.next_slot();
  const std::int64_t epoch_start = first - first % kSlots;
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t slot = epoch_start + (first - epoch_start + i++) % kSlots;
    const crypto::Address proposer = propose(f, slot);
    benchmark::DoNotOptimize(f.engine->distribute_block_fees(proposer, fees));
    benchmark::DoNotOptimize(f.engine->staking().distribute_rewards(proposer));
  }
  f.last_slot = epoch_start + kSlots - 1;
}

void BM_Election(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  ValidatorElection& election = f.engine->election();
  std::int64_t epoch = 1000000;
  for (auto _ : state) {
    Bytes seed = ValidatorElection::derive_epoch_seed(block_hash(epoch), epoch);
    benchmark::DoNotOptimize(election.run_election(epoch++, seed).proposer_order.size());
  }
}

void BM_EpochBoundary(benchmark::State& state) {
  Fixture& f = fixture_of(static_cast<int>(state.range(0)));
  std::int64_t epoch = f.engine->state().current_epoch;
  for (auto _ : state) {
    ++epoch;
    benchmark::DoNotOptimize(
        f.engine->on_epoch_boundary(epoch, block_hash(epoch), slot_start(epoch * kSlots)));
  }
  f.last_slot = epoch * kSlots;
}

BENCHMARK(BM_BareVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitAttestation)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockWork)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Election)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochBoundary)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
