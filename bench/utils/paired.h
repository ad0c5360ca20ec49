#pragma once
// Times a floor and a subject alternately in one loop, so load on the machine falls on both
// alike; "ratio" is subject time over floor time.

#include <benchmark/benchmark.h>

#include <chrono>

namespace tessaron::bench {

template <class Floor, class Subject>
void paired(benchmark::State& state, int batch, Floor floor, Subject subject) {
  using C = std::chrono::steady_clock;
  double floor_s = 0.0;
  double subject_s = 0.0;
  for (auto _ : state) {
    const auto t0 = C::now();
    for (int k = 0; k < batch; ++k) floor();
    const auto t1 = C::now();
    for (int k = 0; k < batch; ++k) subject();
    const auto t2 = C::now();
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    subject_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  state.counters["ratio"] = subject_s / floor_s;
  state.counters["floor_us"] = floor_s * 1e6 / calls;
  state.counters["subject_us"] = subject_s * 1e6 / calls;
  state.counters["subject_per_s"] = calls / subject_s;
}

}  // namespace tessaron::bench
