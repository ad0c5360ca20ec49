// One emergency action end to end (propose, two co-signs, execute) beside its
// floor, the three bare libsodium verifies it cannot avoid. Goal: within
// 1.15x; BM_ActionOverFloor times both alternately and reports the ratio.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "crypto/random.h"
#include "emergency/multisig.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace {

using namespace tessaron::emergency;
namespace utils = tessaron::utils;
namespace crypto = tessaron::crypto;

// Both the number of actions signed ahead and the number one manager may take before it must be
// replaced, since a prepared entry fits a manager only at its own place in the id sequence.
constexpr std::size_t kBatch = 512;

// Ids follow from a counting source (the call count, big-endian), so
// co-signatures can be made ahead.
crypto::RandomSource counting() {
  // Copies of the returned source share this one count, while each call of counting() starts a new
  // count at zero.
  auto calls = std::make_shared<std::uint64_t>(0);
  return [calls](std::span<std::uint8_t> out) {
    std::uint64_t k = (*calls)++;
    // Filling from the last byte back puts the low byte last: count 258 ends in 01 02. After eight
    // bytes k is 0, so longer outputs are padded with zeros in front.
    for (std::size_t j = out.size(); j-- > 0;) {
      out[j] = static_cast<std::uint8_t>(k);
      k >>= 8;
    }
  };
}

struct Prepared {
  utils::json::Object params;
  utils::Bytes proposer_sig;
  std::string id;
  utils::Bytes sig1, sig2;
  utils::Bytes msg0, msg1;  // for the floor: the id-free and the id message
};

struct Fixture {
  Fixture() {
    crypto::ensure_sodium();
    utils::get_logger("emergency").set_level(utils::LogLevel::ERROR);
    for (int i = 0; i < 5; ++i) {
      // Fixed seeds give the same five keys in each run. Key 0 proposes, keys 1 and 2 co-sign, and
      // keys 3 and 4 are registered but sign nothing.
      keys.push_back(crypto::KeyPair::from_seed(utils::to_bytes("bench-" + std::to_string(i))));
      pubkeys.push_back(keys.back().public_key_bytes());
    }
    const auto type = MultiSigAction::EMERGENCY_HALT;
    crypto::RandomSource ids = counting();
    for (std::size_t i = 0; i < kBatch; ++i) {
      Prepared p;
      // The nonce makes the params differ from entry to entry, and with them the data being
      // signed.
      p.params = utils::json::Object{{"nonce", static_cast<std::int64_t>(i)},
                                     {"reason", "benchmark halt"}};
      p.msg0 = MultiSigManager::get_signing_message("", type, p.params);
      p.proposer_sig = keys[0].sign(p.msg0);
      // One draw per entry, in loop order. A manager from fresh() counts from zero too, so its
      // i-th action must get this same id, which the two co-signatures below cover.
      p.id = crypto::uuid4(ids);
      p.msg1 = MultiSigManager::get_signing_message(p.id, type, p.params);
      p.sig1 = keys[1].sign(p.msg1);
      p.sig2 = keys[2].sign(p.msg1);
      prepared.push_back(std::move(p));
    }
  }

  // Restarts the id sequence, so the caller must go back to prepared[0] and take the entries in
  // order without skipping one.
  std::unique_ptr<MultiSigManager> fresh() {
    auto m = std::make_unique<MultiSigManager>(clock, counting());
    m->register_keys(pubkeys);
    return m;
  }

  // The whole road of one action; false when any step was refused.
  bool action(MultiSigManager& m, const Prepared& p) {
    // The id check comes before the co-signs: a manager out of step with the prepared entries ends
    // here, and the && chain runs no step after a failed one.
    auto id = m.create_action(MultiSigAction::EMERGENCY_HALT, p.params, pubkeys[0], p.proposer_sig);
    return id && *id == p.id && m.sign_action(p.id, pubkeys[1], p.sig1) &&
           m.sign_action(p.id, pubkeys[2], p.sig2) && m.execute(p.id);
  }

  // Checks the same signatures, messages and keys that action() hands to the manager. libsodium
  // answers 0 for a valid signature, and the chain stops at the first bad one.
  bool floor(const Prepared& p) {
    return crypto_sign_verify_detached(p.proposer_sig.data(), p.msg0.data(), p.msg0.size(),
                                       pubkeys[0].data()) == 0 &&
           crypto_sign_verify_detached(p.sig1.data(), p.msg1.data(), p.msg1.size(),
                                       pubkeys[1].data()) == 0 &&
           crypto_sign_verify_detached(p.sig2.data(), p.msg1.data(), p.msg1.size(),
                                       pubkeys[2].data()) == 0;
  }

  // Shared by the managers that fresh() makes. Nothing here advances it.
  utils::ManualClock clock;
  std::vector<crypto::KeyPair> keys;
  std::vector<utils::Bytes> pubkeys;
  std::vector<Prepared> prepared;
};

// Built on the first call and then shared, so the 3 x 512 signatures are made once. Callers fetch
// it ahead of their timing loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CreateCosignExecute(benchmark::State& state) {
  Fixture& f = fixture();
  auto m = f.fresh();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {  // every prepared proposal is used now
      // Building a manager and registering its keys is no part of an action, so the timer stands
      // still meanwhile.
      state.PauseTiming();
      m = f.fresh();
      i = 0;
      state.ResumeTiming();
    }
    if (!f.action(*m, f.prepared[i++])) state.SkipWithError("action refused");
  }
}
BENCHMARK(BM_CreateCosignExecute)->Unit(benchmark::kMicrosecond);

void BM_ThreeBareVerifies(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // A bare verify keeps no state, so the entries can be used again in a circle, without the
    // reset the manager needs.
    if (!f.floor(f.prepared[i++ % kBatch])) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_ThreeBareVerifies)->Unit(benchmark::kMicrosecond);

// Both in turn, so load on the machine weighs on them alike.
void BM_ActionOverFloor(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  Fixture& f = fixture();
  auto m = f.fresh();
  std::size_t i = 0;
  clk::duration ours{}, floor{};
  for (auto _ : state) {
    if (i == kBatch) {
      m = f.fresh();
      i = 0;
    }
    const Prepared& p = f.prepared[i++];
    // The manager was swapped before this point, so its cost stays out of the ratio. t1 closes one
    // span and opens the next.
    const auto t0 = clk::now();
    const bool ok = f.action(*m, p);
    const auto t1 = clk::now();
    const bool fl = f.floor(p);
    const auto t2 = clk::now();
    if (!ok || !fl) state.SkipWithError("refused");
    ours += t1 - t0;
    floor += t2 - t1;
  }
  // Divides total by total, so long runs weigh more than short ones: 330 us over 300 us gives 1.1.
  const double ratio =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 1.15;
}
BENCHMARK(BM_ActionOverFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
