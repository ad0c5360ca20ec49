/*
 * Times three costs of the tensor engine: a 64 by 64 matrix product, one forward and backward pass
 * of a small autoencoder, and a state round trip through bytes. Inputs, weights and layers are
 * built before each timed loop, and no loop updates the weights, so iterations repeat the same
 * work.
 */
#include <benchmark/benchmark.h>

#include "ai/engine/activations.h"
#include "ai/engine/random.h"
#include "ai/engine/tensor.h"

namespace engine = tessaron::ai::engine;

static void BM_Matmul64(benchmark::State& state) {
  engine::DeterministicRNG rng(1);
  engine::NDArray a = rng.randn({64, 64}), b = rng.randn({64, 64});
  for (auto _ : state) benchmark::DoNotOptimize(engine::matmul(a, b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Matmul64);

// Forward and backward of a 35-16-8-16-35 autoencoder on a batch of 32.
static void BM_Autoencoder35(benchmark::State& state) {
  engine::DeterministicRNG rng(2);
  const std::size_t sizes[] = {35, 16, 8, 16, 35};
  std::vector<engine::Tensor> w, b;
  for (int i = 0; i < 4; ++i) {
    // Shapes chain from 35 down to 8 and back to 35, so the output has the width of x that h - x
    // needs.
    w.emplace_back(rng.randn({sizes[i], sizes[i + 1]}) * 0.3, true);
    b.emplace_back(engine::NDArray({sizes[i + 1]}, 0.0), true);
  }
  engine::Tensor x(rng.randn({32, 35}));
  for (auto _ : state) {
    // Cleared before each pass so no gradient carries over from the iteration before.
    for (auto& p : w) p.zero_grad();
    for (auto& p : b) p.zero_grad();
    engine::Tensor h = x;
    for (int i = 0; i < 4; ++i) {
      h = engine::matmul(h, w[i]) + b[i];
      // The last layer skips ReLU, since x has negative values that a clipped output could not
      // reach.
      if (i < 3) h = engine::ReLU()(h);
    }
    engine::Tensor d = h - x;
    engine::Tensor loss = (d * d).mean();
    loss.backward();
    benchmark::DoNotOptimize(loss.item());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Autoencoder35);

#include "ai/engine/layers.h"
#include "ai/engine/state.h"

// Writing and reading back the state of a 35-16-8-16-35 network of Dense layers.
static void BM_StateDictRoundTrip(benchmark::State& state) {
  engine::DeterministicScope scope(42);
  engine::Dense a(35, 16), b(16, 8), c(8, 16), d(16, 35);
  engine::StateDict sd;
  int i = 0;
  // One counter runs across the four layers, giving layer.0, layer.1 and so on; restarting it per
  // layer would repeat keys.
  for (auto* l : {&a, &b, &c, &d})
    for (const auto& p : l->parameters()) sd.set("layer." + std::to_string(i++), p.data());
  for (auto _ : state) {
    auto bytes = engine::serialize_state(sd);
    benchmark::DoNotOptimize(engine::deserialize_state(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateDictRoundTrip);
