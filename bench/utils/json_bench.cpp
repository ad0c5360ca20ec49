// Our JSON reader and writers against nlohmann::json on the same texts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "samples.h"

namespace {

using namespace tessaron;

// The text is built on the first call and kept until the process ends, so later callers get the
// same string and references to it stay valid.
const std::string& tx_text() {
  static const std::string s = utils::json::to_json(bench::sample_transaction(5));
  return s;
}
const std::string& block_text() {
  static const std::string s = utils::json::to_json(bench::sample_block(100));
  return s;
}

// The text exists before the loop starts, so an iteration covers parsing and freeing the result.
// Bytes are iterations times text size: 1000 iterations over 900 characters report 900000 bytes.
void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::json::from_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Parsing once before the loop keeps it out of the timing. Throughput counts the length of the
// source text, not of each output, so both writers are credited with the same bytes per iteration.
void write_ours(benchmark::State& state, const std::string& text) {
  const auto v = utils::json::from_json(text);
  for (auto _ : state) benchmark::DoNotOptimize(utils::json::to_json(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void write_nlohmann(benchmark::State& state, const std::string& text) {
  const auto v = nlohmann::json::parse(text);
  // Without an indent argument, dump() writes compact text, so no time goes into line breaks or
  // padding.
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseTx_Ours(benchmark::State& s) { parse_ours(s, tx_text()); }
void BM_ParseTx_Nlohmann(benchmark::State& s) { parse_nlohmann(s, tx_text()); }
void BM_ParseBlock_Ours(benchmark::State& s) { parse_ours(s, block_text()); }
void BM_ParseBlock_Nlohmann(benchmark::State& s) { parse_nlohmann(s, block_text()); }
// Ours writes canonical text (sorting keys of insertion-ordered objects);
// nlohmann's objects are already sorted maps.
void BM_WriteTx_Ours(benchmark::State& s) { write_ours(s, tx_text()); }
void BM_WriteTx_Nlohmann(benchmark::State& s) { write_nlohmann(s, tx_text()); }
void BM_WriteBlock_Ours(benchmark::State& s) { write_ours(s, block_text()); }
void BM_WriteBlock_Nlohmann(benchmark::State& s) { write_nlohmann(s, block_text()); }

BENCHMARK(BM_ParseTx_Ours);
BENCHMARK(BM_ParseTx_Nlohmann);
BENCHMARK(BM_ParseBlock_Ours);
BENCHMARK(BM_ParseBlock_Nlohmann);
BENCHMARK(BM_WriteTx_Ours);
BENCHMARK(BM_WriteTx_Nlohmann);
BENCHMARK(BM_WriteBlock_Ours);
BENCHMARK(BM_WriteBlock_Nlohmann);

}  // namespace

// The same comparisons interleaved in one loop, so that a busy machine slows
// both sides alike; the counters give the time per call and the speed-up.
namespace {

// The callables are template parameters, so their calls can be inlined. The library's own time per
// iteration covers both batches and the clock reads; only the counters separate the two sides.
template <class Ours, class Theirs>
void paired(benchmark::State& state, Ours ours, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  Clock::duration t_ours{}, t_theirs{};
  // Batching spreads the cost of the clock reads over 20 calls, which matters when a single call
  // is short.
  constexpr int kBatch = 20;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    // This one reading ends the first batch and starts the second, leaving no untimed gap between
    // them.
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) theirs();
    auto t2 = Clock::now();
    t_ours += t1 - t0;
    t_theirs += t2 - t1;
    calls += kBatch;
  }
  // The divisor is the number of calls per side, not the sum of both: 500 iterations make 10000
  // calls, and 30 ms in total then gives 3000 ns per call.
  const double o = std::chrono::duration<double, std::nano>(t_ours).count() / calls;
  const double t = std::chrono::duration<double, std::nano>(t_theirs).count() / calls;
  state.counters["ours_ns"] = o;
  state.counters["nlohmann_ns"] = t;
  // Above 1 means ours is faster: 6000 ns against 3000 ns gives 2.
  state.counters["speedup"] = t / o;
}

void BM_Paired_ParseTx(benchmark::State& s) {
  const std::string& text = tx_text();
  paired(
      s, [&] { benchmark::DoNotOptimize(utils::json::from_json(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
void BM_Paired_ParseBlock(benchmark::State& s) {
  const std::string& text = block_text();
  paired(
      s, [&] { benchmark::DoNotOptimize(utils::json::from_json(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
// Both trees are parsed before timing starts and captured by reference, which holds because
// paired() finishes before they go out of scope.
void BM_Paired_WriteTx(benchmark::State& s) {
  const auto ours = utils::json::from_json(tx_text());
  const auto theirs = nlohmann::json::parse(tx_text());
  paired(
      s, [&] { benchmark::DoNotOptimize(utils::json::to_json(ours)); },
      [&] { benchmark::DoNotOptimize(theirs.dump()); });
}
void BM_Paired_WriteBlock(benchmark::State& s) {
  const auto ours = utils::json::from_json(block_text());
  const auto theirs = nlohmann::json::parse(block_text());
  paired(
      s, [&] { benchmark::DoNotOptimize(utils::json::to_json(ours)); },
      [&] { benchmark::DoNotOptimize(theirs.dump()); });
}

BENCHMARK(BM_Paired_ParseTx);
BENCHMARK(BM_Paired_ParseBlock);
BENCHMARK(BM_Paired_WriteTx);
BENCHMARK(BM_Paired_WriteBlock);

}  // namespace
