// Training costs that land inside a block import: one contrastive pre-training run over 1,000
// samples (goal: under 2 s here), and one 64-of-10,000 replay-buffer sample beside a plain
// pass over the 10,000 priorities (the floor).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "ai/engine/random.h"
#include "ai/models/vae.h"
#include "ai/training/pretrainer.h"
#include "ai/training/replay_buffer.h"
#include "paired.h"

namespace engine = tessaron::ai::engine;
namespace models = tessaron::ai::models;
namespace training = tessaron::ai::training;

namespace {

std::vector<training::FeatureVector> rows(std::size_t n) {
  engine::DeterministicRNG rng(5);
  std::vector<training::FeatureVector> out;
  for (std::size_t i = 0; i < n; ++i) {
    training::FeatureVector v(35);
    for (auto& x : v) x = static_cast<float>(rng.rand() * 0.5);
    out.push_back(std::move(v));
  }
  return out;
}

// Goal: under 2 s ("goal_ratio" below 1), with the same weights' bits as ever.
void BM_PretrainOver1000Samples(benchmark::State& state) {
  using C = std::chrono::steady_clock;
  auto samples = rows(1000);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = C::now();
    auto vae = std::make_shared<models::VAE>();
    training::ContrastivePretrainer p(vae);
    p.add_samples(samples);
    benchmark::DoNotOptimize(p.pretrain());
    seconds += std::chrono::duration<double>(C::now() - t0).count();
  }
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["run_s"] = per_run;
  state.counters["goal_ratio"] = per_run / 2.0;
}
BENCHMARK(BM_PretrainOver1000Samples)->Unit(benchmark::kMillisecond)->Iterations(1);

training::PriorityReplayBuffer& full_buffer() {
  static training::PriorityReplayBuffer b = [] {
    training::PriorityReplayBuffer buf(10000);
    auto rs = rows(10000);
    for (std::size_t i = 0; i < rs.size(); ++i) buf.add(rs[i], 1.0 + static_cast<double>(i % 7));
    return buf;
  }();
  return b;
}

// Floor: one pass computing priority^alpha over the buffer; subject: one 64-of-10,000 sample.
void BM_BufferSample64Of10k(benchmark::State& state) {
  const auto& b = full_buffer();
  tessaron::bench::paired(
      state, 5,
      [&] {
        double s = 0.0;
        for (double p : b.priorities()) s += std::pow(p, b.alpha());
        benchmark::DoNotOptimize(s);
      },
      [&] { benchmark::DoNotOptimize(b.sample(64)); });
}
BENCHMARK(BM_BufferSample64Of10k)->Unit(benchmark::kMicrosecond);

}  // namespace
