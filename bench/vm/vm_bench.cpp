// Interpreter loops measured beside native loops doing the same 256-bit work on the
// same four-limb words. Counters: gas/s and instr/s for the machine.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "crypto/hash.h"
#include "fake_state.h"
#include "vm/compiler.h"
#include "vm/vm.h"

using namespace tessaron;
using vm::Word;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Program {
  utils::Bytes code;
  std::int64_t instructions;  // executed per run
};

constexpr int kIters = 1000;
constexpr int kUnroll = 16;

// Stack [counter, y, x]; each round x = x * y + y, sixteen times, then the counter.
const std::string kLoopTail =
    "SWAP2\nPUSH1 1\nSWAP1\nSUB\nDUP1\nSWAP3\nSWAP1\nPUSH1 loop\nJUMPI\n";

Program add_mul_program() {
  std::string src = "PUSH2 " + std::to_string(kIters) +
                    "\nPUSH32 0x9e3779b97f4a7c15f39cc0605cedc8341082276bf3a27251f86c6a11d0c18e95"
                    "\nPUSH32 0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                    "\nloop: JUMPDEST\n" +
                    repeat("DUP2\nMUL\nDUP2\nADD\n", kUnroll) + kLoopTail + "STOP";
  return {vm::assemble(src), 3 + static_cast<std::int64_t>(kIters) * (1 + 4 * kUnroll + 9) + 1};
}

void native_add_mul(Word& x, const Word& y) {
  for (int i = kIters; i > 0; --i) {
    for (int k = 0; k < kUnroll; ++k) {
      x = x * y;
      x = x + y;
    }
    benchmark::DoNotOptimize(x);
  }
}

// Stack [counter, n, y, x]: x = x * y mod n, then x / y and x ^ 257 (discarded).
constexpr int kDivIters = 200;
constexpr int kDivUnroll = 4;
const std::string kDivTail =
    "SWAP3\nPUSH1 1\nSWAP1\nSUB\nDUP1\nSWAP4\nSWAP1\nPUSH1 loop\nJUMPI\n";

Program div_program() {
  std::string body =
      "DUP3\nDUP3\nDUP3\nMULMOD\nSWAP1\nPOP\n"
      "DUP2\nDUP2\nDIV\nPOP\n"
      "PUSH2 0x0101\nDUP2\nEXP\nPOP\n";
  std::string src = "PUSH2 " + std::to_string(kDivIters) +
                    "\nPUSH32 0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"
                    "\nPUSH16 0xd1b54a32d192ed03a24c6f27b3e7d1e5"
                    "\nPUSH32 0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                    "\nloop: JUMPDEST\n" +
                    repeat(body, kDivUnroll) + kDivTail + "STOP";
  return {vm::assemble(src),
          4 + static_cast<std::int64_t>(kDivIters) * (1 + 14 * kDivUnroll + 9) + 1};
}

void native_div(Word& x, const Word& y, const Word& n) {
  for (int i = kDivIters; i > 0; --i) {
    for (int k = 0; k < kDivUnroll; ++k) {
      x = vm::mulmod(x, y, n);
      Word q = vm::divmod(x, y).quot;
      benchmark::DoNotOptimize(q);
      Word e = vm::exp(x, Word(0x0101));
      benchmark::DoNotOptimize(e);
    }
  }
}

constexpr std::uint64_t kSweepBytes = 64 * 1024;

// Stores the running offset at every word of 64 KiB, eight stores per round.
Program mstore_program() {
  std::string src = "PUSH1 0\nloop: JUMPDEST\n" +
                    repeat("DUP1\nDUP1\nMSTORE\nPUSH1 32\nADD\n", 8) +
                    "DUP1\nPUSH3 " + std::to_string(kSweepBytes) + "\nGT\nPUSH1 loop\nJUMPI\nSTOP";
  std::int64_t rounds = kSweepBytes / 32 / 8;
  return {vm::assemble(src), 1 + rounds * (1 + 40 + 5) + 1};
}

void native_mstore(utils::Bytes& mem) {
  if (mem.size() < kSweepBytes) mem.resize(kSweepBytes);
  for (std::uint64_t off = 0; off < kSweepBytes; off += 32) Word(off).to_be(mem.data() + off);
  benchmark::DoNotOptimize(mem.data());
}

constexpr int kSlots = 500;

// SSTORE(k, k + 1) then SLOAD(k), for k = counter down to 1.
Program storage_program() {
  std::string src = "PUSH2 " + std::to_string(kSlots) +
                    "\nloop: JUMPDEST\nDUP1\nPUSH1 1\nADD\nDUP2\nSSTORE\nDUP1\nSLOAD\nPOP\n"
                    "PUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 loop\nJUMPI\nSTOP";
  return {vm::assemble(src), 1 + static_cast<std::int64_t>(kSlots) * 15 + 1};
}

void native_storage(std::unordered_map<Word, Word, vm::WordHash>& m) {
  m.clear();
  for (int k = kSlots; k > 0; --k) {
    m[Word(static_cast<std::uint64_t>(k))] = Word(static_cast<std::uint64_t>(k + 1));
    benchmark::DoNotOptimize(m.find(Word(static_cast<std::uint64_t>(k)))->second);
  }
}

constexpr int kHashes = 4;

Program hash_program() {
  std::string src = "PUSH1 1\nPUSH3 " + std::to_string(kSweepBytes - 32) + "\nMSTORE\n" +
                    repeat("PUSH3 " + std::to_string(kSweepBytes) + "\nPUSH1 0\nSHA512\nPOP\n",
                           kHashes) +
                    "STOP";
  return {vm::assemble(src), 3 + 4 * kHashes + 1};
}

void run_program(benchmark::State& state, const Program& p, std::int64_t gas) {
  vm::testing::FakeState world;
  vm::TessaronVM machine(world);
  utils::Bytes self = vm::testing::addr(0x10);
  std::int64_t total_gas = 0;
  for (auto _ : state) {
    vm::MessageContext msg;
    msg.gas = gas;
    vm::ExecutionContext frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self, p.code);
    vm::ExecutionResult r = machine.execute(frame);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    total_gas += r.gas_used;
    benchmark::DoNotOptimize(r);
  }
  state.counters["gas/s"] = benchmark::Counter(static_cast<double>(total_gas),
                                               benchmark::Counter::kIsRate);
  state.counters["instr/s"] = benchmark::Counter(
      static_cast<double>(p.instructions) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_AddMulLoop_VM(benchmark::State& s) { run_program(s, add_mul_program(), 10000000); }
void BM_AddMulLoop_Native(benchmark::State& s) {
  Word y = Word::from_be(vm::testing::hex(
      "9e3779b97f4a7c15f39cc0605cedc8341082276bf3a27251f86c6a11d0c18e95"));
  for (auto _ : s) {
    Word x(0x0123456789abcdefULL, 0x0123456789abcdefULL, 0x0123456789abcdefULL,
           0x0123456789abcdefULL);
    native_add_mul(x, y);
  }
}
void BM_DivMulmodExpLoop_VM(benchmark::State& s) { run_program(s, div_program(), 10000000); }
void BM_DivMulmodExpLoop_Native(benchmark::State& s) {
  Word n = Word::from_be(vm::testing::hex(
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"));
  Word y = Word::from_be(vm::testing::hex("d1b54a32d192ed03a24c6f27b3e7d1e5"));
  for (auto _ : s) {
    Word x(0x0123456789abcdefULL, 0x0123456789abcdefULL, 0x0123456789abcdefULL,
           0x0123456789abcdefULL);
    native_div(x, y, n);
  }
}
void BM_MstoreSweep_VM(benchmark::State& s) { run_program(s, mstore_program(), 10000000); }
void BM_MstoreSweep_Native(benchmark::State& s) {
  utils::Bytes mem;
  for (auto _ : s) {
    mem.clear();
    native_mstore(mem);
  }
}
void BM_SstoreSload_VM(benchmark::State& s) { run_program(s, storage_program(), 20000000); }
void BM_SstoreSload_Native(benchmark::State& s) {
  std::unordered_map<Word, Word, vm::WordHash> m;
  for (auto _ : s) native_storage(m);
}
void BM_Sha512Over64KiB_VM(benchmark::State& s) { run_program(s, hash_program(), 10000000); }
void BM_Sha512Over64KiB_Native(benchmark::State& s) {
  utils::Bytes data(kSweepBytes, 0);
  data.back() = 1;
  for (auto _ : s)
    for (int i = 0; i < kHashes; ++i) benchmark::DoNotOptimize(crypto::sha512(data));
}

constexpr int kCalls = 200;

// A loop of CALLs to a contract whose code returns one word.
void BM_CallLoop(benchmark::State& state) {
  vm::testing::FakeState world;
  vm::TessaronVM machine(world);
  utils::Bytes self = vm::testing::addr(0x10), callee = vm::testing::addr(0x20);
  world.set_code(callee, vm::assemble("PUSH1 7\nPUSH1 0\nMSTORE\nPUSH1 32\nPUSH1 0\nRETURN"));
  utils::Bytes code = vm::assemble(
      "PUSH2 " + std::to_string(kCalls) +
      "\nloop: JUMPDEST\nPUSH1 32\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH20 0x" +
      utils::to_hex(callee) +
      "\nGAS\nCALL\nPOP\nPUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 loop\nJUMPI\nSTOP");
  for (auto _ : state) {
    vm::MessageContext msg;
    msg.gas = 10000000;
    vm::ExecutionContext frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self, code);
    vm::ExecutionResult r = machine.execute(frame);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      break;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(
      static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// A contract that calls itself until the depth limit refuses: 256 nested calls per run.
void BM_Recursion256(benchmark::State& state) {
  vm::testing::FakeState world;
  vm::TessaronVM machine(world);
  utils::Bytes self = vm::testing::addr(0x10);
  utils::Bytes code = vm::assemble(
      "PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nADDRESS\nPUSH1 96\nSHR\nGAS\nCALL\nSTOP");
  world.set_code(self, code);
  for (auto _ : state) {
    vm::MessageContext msg;
    msg.gas = 100000000;
    vm::ExecutionContext frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self, code);
    vm::ExecutionResult r = machine.execute(frame);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      break;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(
      256.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CallLoop);
BENCHMARK(BM_Recursion256);
BENCHMARK(BM_AddMulLoop_VM);
BENCHMARK(BM_AddMulLoop_Native);
BENCHMARK(BM_DivMulmodExpLoop_VM);
BENCHMARK(BM_DivMulmodExpLoop_Native);
BENCHMARK(BM_MstoreSweep_VM);
BENCHMARK(BM_MstoreSweep_Native);
BENCHMARK(BM_SstoreSload_VM);
BENCHMARK(BM_SstoreSload_Native);
BENCHMARK(BM_Sha512Over64KiB_VM);
BENCHMARK(BM_Sha512Over64KiB_Native);
