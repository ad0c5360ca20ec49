// Our JSON reader and writers against nlohmann::json on the same texts.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "samples.h"

namespace {

using namespace tessaron;

const std::string& tx_text() {
  static const std::string s = utils::json::to_json(bench::sample_transaction(5));
  return s;
}
const std::string& block_text() {
  static const std::string s = utils::json::to_json(bench::sample_block(100));
  return s;
}

void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::json::from_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void parse_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void write_ours(benchmark::State& state, const std::string& text) {
  const auto v = utils::json::from_json(text);
  for (auto _ : state) benchmark::DoNotOptimize(utils::json::to_json(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void write_nlohmann(benchmark::State& state, const std::string& text) {
  const auto v = nlohmann::json::parse(text);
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
