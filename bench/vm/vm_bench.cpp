// Interpreter loops measured beside native code doing the same 256-bit work, in the same
// binary and the same loop so that ratios hold under load: the ADD/MUL loop beside
// written-out limb code (goal "ratio" <= 4.5), the DIV/MULMOD loop beside the module's own
// word arithmetic (goal "ratio" <= 1.1; that arithmetic "speedup" >= 1.4 over the division
// it replaced), memory and storage sweeps beside native code ("ratio" at most 23.5 and 6.4,
// half of the figures before). Times are the thread's CPU time; counters: gas/s and instr/s
// for the machine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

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
  std::int64_t gas = 0;       // used per run, checked when given
};

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Iterations of both arithmetic loops.
constexpr std::uint32_t kLoopIters = 4000000;

// Shared loop end: count down, jump back while non-zero, then return the word.
const std::string kLoopTail = "PUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 loop\nJUMPI\n";
const std::string kLoopEnd = "POP\nPUSH1 0\nMSTORE\nPUSH1 32\nPUSH1 0\nRETURN";

const char* const kAddMulY = "9E3779B97F4A7C15F39CC0605CEDC8341082276BF3A27251F86C6A11D0C18E95";
const char* const kAddMulX0 = "0123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A69788796A5B4C3D2E1F0";

std::string push4(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", n);
  return buf;
}

// x = (x + y) * y, n times: 13 instructions per iteration, 46 gas.
Program add_mul_program() {
  std::string src = std::string("PUSH32 0x") + kAddMulY + "\nPUSH32 0x" + kAddMulX0 + "\nPUSH4 " +
                    push4(kLoopIters) + "\nloop: JUMPDEST\nSWAP1\nDUP3\nADD\nDUP3\nMUL\nSWAP1\n" +
                    kLoopTail + kLoopEnd;
  return {vm::assemble(src), 3 + static_cast<std::int64_t>(kLoopIters) * 13 + 6,
          26 + static_cast<std::int64_t>(kLoopIters) * 46};
}

// The floor: the same recurrence on four 64-bit limbs, carries and the schoolbook
// product written out, with nothing of the module.
struct Limbs {
  u64 w[4];
};

// One add-with-carry chain: GCC turns carries through unsigned __int128 into several
// times as many instructions, which would flatter the machine.
[[gnu::always_inline]] inline Limbs floor_add(const Limbs& a, const Limbs& b) {
#if defined(__x86_64__)
  unsigned long long r0, r1, r2, r3;
  unsigned char c = _addcarry_u64(0, a.w[0], b.w[0], &r0);
  c = _addcarry_u64(c, a.w[1], b.w[1], &r1);
  c = _addcarry_u64(c, a.w[2], b.w[2], &r2);
  _addcarry_u64(c, a.w[3], b.w[3], &r3);
  return Limbs{{r0, r1, r2, r3}};
#else
  Limbs r;
  u128 t = static_cast<u128>(a.w[0]) + b.w[0];
  r.w[0] = static_cast<u64>(t);
  t = static_cast<u128>(a.w[1]) + b.w[1] + static_cast<u64>(t >> 64);
  r.w[1] = static_cast<u64>(t);
  t = static_cast<u128>(a.w[2]) + b.w[2] + static_cast<u64>(t >> 64);
  r.w[2] = static_cast<u64>(t);
  r.w[3] = a.w[3] + b.w[3] + static_cast<u64>(t >> 64);
  return r;
#endif
}

[[gnu::always_inline]] inline Limbs floor_mul(const Limbs& a, const Limbs& b) {
  u128 t;
  u64 r0, r1, r2, r3, c;
  t = static_cast<u128>(a.w[0]) * b.w[0];
  r0 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  t = static_cast<u128>(a.w[0]) * b.w[1] + c;
  r1 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  t = static_cast<u128>(a.w[0]) * b.w[2] + c;
  r2 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  r3 = a.w[0] * b.w[3] + c;
  t = static_cast<u128>(a.w[1]) * b.w[0] + r1;
  r1 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  t = static_cast<u128>(a.w[1]) * b.w[1] + r2 + c;
  r2 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  r3 += a.w[1] * b.w[2] + c;
  t = static_cast<u128>(a.w[2]) * b.w[0] + r2;
  r2 = static_cast<u64>(t);
  c = static_cast<u64>(t >> 64);
  r3 += a.w[2] * b.w[1] + c;
  r3 += a.w[3] * b.w[0];
  return Limbs{{r0, r1, r2, r3}};
}

Limbs limbs_of(const Word& w) { return Limbs{{w.w[0], w.w[1], w.w[2], w.w[3]}}; }
Word word_hex(const char* h) { return Word::from_be(vm::testing::hex(h)); }

// DIV/MULMOD loop: t = x * B mod A, x = t + t / d (mod 2^256); 17 instructions, 63 gas.
const char* const kDivD = "0FEDCBA9876543210FEDCBA98765";
const char* const kDivB = "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF";
const char* const kDivA = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
const char* const kDivX0 = "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89";

Program div_program() {
  std::string src = std::string("PUSH32 0x") + kDivD + "\nPUSH32 0x" + kDivB + "\nPUSH32 0x" +
                    kDivA + "\nPUSH32 0x" + kDivX0 + "\nPUSH4 " + push4(kLoopIters) +
                    "\nloop: JUMPDEST\nSWAP1\nDUP4\nDUP4\nSWAP2\nMULMOD\nDUP5\nDUP2\nDIV\nADD\n"
                    "SWAP1\n" +
                    kLoopTail + kLoopEnd;
  return {vm::assemble(src), 5 + static_cast<std::int64_t>(kLoopIters) * 17 + 6,
          32 + static_cast<std::int64_t>(kLoopIters) * 63};
}

// The division routines as they stood before the reciprocal division, kept to show the
// gain on the same recurrence.
namespace legacy {

int significant_limbs(const u64* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

void udivrem(const u64* u, int m, const u64* v, int n, u64* q, u64* r) {
  if (n == 1) {
    u128 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | u[i];
      q[i] = static_cast<u64>(cur / v[0]);
      rem = cur % v[0];
    }
    r[0] = static_cast<u64>(rem);
    return;
  }
  const int s = __builtin_clzll(v[n - 1]);
  u64 vn[8];
  u64 un[17];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;
  for (int j = m - n; j >= 0; --j) {
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    while (qhat >> 64 || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >> 64) break;
    }
    u64 borrow = 0;
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + carry;
      carry = static_cast<u64>(p >> 64);
      u64 plo = static_cast<u64>(p);
      u64 t = un[i + j] - plo;
      u64 b1 = un[i + j] < plo;
      u64 t2 = t - borrow;
      u64 b2 = t < borrow;
      un[i + j] = t2;
      borrow = b1 + b2;
    }
    u64 t = un[j + n] - carry;
    u64 b1 = un[j + n] < carry;
    u64 t2 = t - borrow;
    u64 b2 = t < borrow;
    un[j + n] = t2;
    if (b1 | b2) {
      --qhat;
      u64 c = 0;
      for (int i = 0; i < n; ++i) {
        u128 sum = static_cast<u128>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<u64>(sum);
        c = static_cast<u64>(sum >> 64);
      }
      un[j + n] += c;
    }
    q[j] = static_cast<u64>(qhat);
  }
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

Word mod_wide(const u64* u, int m, const Word& n) {
  int nl = significant_limbs(n.w, 4);
  int ml = significant_limbs(u, m);
  Word r;
  if (ml < nl) {
    for (int i = 0; i < ml; ++i) r.w[i] = u[i];
    return r;
  }
  u64 q[9];
  udivrem(u, ml, n.w, nl, q, r.w);
  return r;
}

Word div(const Word& a, const Word& b) {
  if (b.fits64() && a.fits64()) return Word(a.w[0] / b.w[0]);
  if (a < b) return Word();
  Word q, r;
  udivrem(a.w, significant_limbs(a.w, 4), b.w, significant_limbs(b.w, 4), q.w, r.w);
  return q;
}

Word mulmod(const Word& a, const Word& b, const Word& n) {
  u64 prod[8] = {0};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a.w[i]) * b.w[j] + prod[i + j];
      prod[i + j] = static_cast<u64>(carry);
      carry >>= 64;
    }
    prod[i + 4] = static_cast<u64>(carry);
  }
  return mod_wide(prod, 8, n);
}

}  // namespace legacy

constexpr std::uint64_t kSweepBytes = 64 * 1024;

// Stores the running offset at every word of 64 KiB, eight stores per round.
Program mstore_program() {
  std::string src = "PUSH1 0\nloop: JUMPDEST\n" + repeat("DUP1\nDUP1\nMSTORE\nPUSH1 32\nADD\n", 8) +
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
  std::string src =
      "PUSH1 1\nPUSH3 " + std::to_string(kSweepBytes - 32) + "\nMSTORE\n" +
      repeat("PUSH3 " + std::to_string(kSweepBytes) + "\nPUSH1 0\nSHA512\nPOP\n", kHashes) + "STOP";
  return {vm::assemble(src), 3 + 4 * kHashes + 1};
}

// The test fake with its slots in a hash map of fixed-size keys: the tests' ordered map of
// heap-allocated keys costs twice what the machine itself spends per SSTORE, and a node's
// state backend is not what these loops measure.
class HashedSlotsState : public vm::testing::FakeState {
 public:
  vm::Bytes32 get_storage(utils::ByteView a, const vm::Bytes32& k) override {
    auto it = slots_.find(slot_key(a, k));
    return it == slots_.end() ? vm::Bytes32{} : it->second;
  }
  void set_storage(utils::ByteView a, const vm::Bytes32& k, const vm::Bytes32& v) override {
    slots_[slot_key(a, k)] = v;
  }

 private:
  using Key = std::array<std::uint8_t, 52>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t h = 0xcbf29ce484222325ULL;
      for (std::size_t i = 0; i < k.size(); i += 4) {
        std::uint32_t v;
        std::memcpy(&v, k.data() + i, 4);
        h = (h ^ v) * 0x100000001b3ULL;
      }
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  static Key slot_key(utils::ByteView a, const vm::Bytes32& k) {
    Key key{};
    std::memcpy(key.data(), a.data(), a.size() < 20 ? a.size() : 20);
    std::memcpy(key.data() + 20, k.data(), 32);
    return key;
  }
  std::unordered_map<Key, vm::Bytes32, KeyHash> slots_;
};

// Runs a program in a fresh frame; a failure or an unexpected gas figure stops the benchmark.
class Runner {
 public:
  Runner(Program p, std::int64_t gas) : p_(std::move(p)), gas_(gas), machine_(world_) {}

  bool run(benchmark::State& state) {
    vm::MessageContext msg;
    msg.gas = gas_;
    vm::ExecutionContext frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self_, p_.code);
    vm::ExecutionResult r = machine_.execute(frame);
    if (!r.success) {
      state.SkipWithError(r.error.c_str());
      return false;
    }
    if (p_.gas != 0 && r.gas_used != p_.gas) {
      state.SkipWithError(("gas used " + std::to_string(r.gas_used)).c_str());
      return false;
    }
    total_gas_ += r.gas_used;
    benchmark::DoNotOptimize(r);
    return true;
  }
  void report(benchmark::State& state) const {
    state.counters["gas/s"] =
        benchmark::Counter(static_cast<double>(total_gas_), benchmark::Counter::kIsRate);
    state.counters["instr/s"] = benchmark::Counter(
        static_cast<double>(p_.instructions) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
  }

 private:
  Program p_;
  std::int64_t gas_;
  HashedSlotsState world_;
  vm::TessaronVM machine_;
  utils::Bytes self_ = vm::testing::addr(0x10);
  std::int64_t total_gas_ = 0;
};

void run_program(benchmark::State& state, const Program& p, std::int64_t gas) {
  Runner runner(p, gas);
  for (auto _ : state)
    if (!runner.run(state)) break;
  runner.report(state);
}

// The thread's CPU time: on a shared machine, time spent descheduled is neither side's.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
template <class F>
double timed(F&& f) {
  const double t0 = cpu_seconds();
  f();
  return cpu_seconds() - t0;
}

// A floor: native code doing the machine's work, and the counter of the machine's time
// over its own.
struct Floor {
  const char* counter;
  std::function<void()> run;
  double seconds = 0.0;
};

// The machine and its floors run alternately in one loop, so load falls on all alike; the
// iteration time is the machine's. The first floor's time per run is "floor_ms".
void paired(benchmark::State& state, Runner& runner, std::vector<Floor> floors) {
  double vm_s = 0.0;
  for (auto _ : state) {
    for (Floor& f : floors) f.seconds += timed(f.run);
    bool ok = true;
    const double t = timed([&] { ok = runner.run(state); });
    if (!ok) break;
    vm_s += t;
    state.SetIterationTime(t);
  }
  runner.report(state);
  for (const Floor& f : floors) state.counters[f.counter] = vm_s / f.seconds;
  state.counters["floor_ms"] =
      floors.front().seconds * 1e3 / static_cast<double>(state.iterations());
}

Word add_mul_floor() {
  const Limbs y = limbs_of(word_hex(kAddMulY));
  Limbs x = limbs_of(word_hex(kAddMulX0));
  for (std::uint32_t i = kLoopIters; i != 0; --i) x = floor_mul(floor_add(x, y), y);
  return Word(x.w[0], x.w[1], x.w[2], x.w[3]);
}
// The module's own word operators on the same recurrence.
Word add_mul_word() {
  const Word y = word_hex(kAddMulY);
  Word x = word_hex(kAddMulX0);
  for (std::uint32_t i = kLoopIters; i != 0; --i) x = (x + y) * y;
  return x;
}
Word div_mulmod_word() {
  const Word d = word_hex(kDivD), b = word_hex(kDivB), a = word_hex(kDivA);
  Word x = word_hex(kDivX0);
  for (std::uint32_t i = kLoopIters; i != 0; --i) {
    const Word t = vm::mulmod(x, b, a);
    x = t + vm::divmod(t, d).quot;
  }
  return x;
}
Word div_mulmod_legacy() {
  const Word d = word_hex(kDivD), b = word_hex(kDivB), a = word_hex(kDivA);
  Word x = word_hex(kDivX0);
  for (std::uint32_t i = kLoopIters; i != 0; --i) {
    const Word t = legacy::mulmod(x, b, a);
    x = t + legacy::div(t, d);
  }
  return x;
}

// Goal: ratio <= 4.5 (the straight-line floor); "vs_word" is the time over the module's
// own operators on the same recurrence.
void BM_AddMulLoop_VM(benchmark::State& s) {
  Runner runner(add_mul_program(), 184000026);
  paired(s, runner,
         {{"ratio", [] { benchmark::DoNotOptimize(add_mul_floor()); }},
          {"vs_word", [] { benchmark::DoNotOptimize(add_mul_word()); }}});
}
void BM_AddMulLoop_Floor(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(add_mul_floor());
}
void BM_AddMulLoop_Word(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(add_mul_word());
}

// Goal: ratio <= 1.1 (the module's own arithmetic on the same recurrence).
void BM_DivMulmodLoop_VM(benchmark::State& s) {
  Runner runner(div_program(), 252000032);
  paired(s, runner, {{"ratio", [] { benchmark::DoNotOptimize(div_mulmod_word()); }}});
}
// Goal: speedup >= 1.4 over the division routines before the reciprocal one.
void BM_DivMulmodLoop_Word(benchmark::State& s) {
  double word_s = 0.0, legacy_s = 0.0;
  for (auto _ : s) {
    legacy_s += timed([] { benchmark::DoNotOptimize(div_mulmod_legacy()); });
    const double t = timed([] { benchmark::DoNotOptimize(div_mulmod_word()); });
    word_s += t;
    s.SetIterationTime(t);
  }
  s.counters["speedup"] = legacy_s / word_s;
}
void BM_DivMulmodLoop_WordLegacy(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(div_mulmod_legacy());
}
// Goal: ratio <= 23.5.
void BM_MstoreSweep_VM(benchmark::State& s) {
  Runner runner(mstore_program(), 10000000);
  utils::Bytes mem;
  paired(s, runner, {{"ratio", [&] {
                        mem.clear();
                        native_mstore(mem);
                      }}});
}
void BM_MstoreSweep_Native(benchmark::State& s) {
  utils::Bytes mem;
  for (auto _ : s) {
    mem.clear();
    native_mstore(mem);
  }
}
// Goal: ratio <= 6.4.
void BM_SstoreSload_VM(benchmark::State& s) {
  Runner runner(storage_program(), 20000000);
  std::unordered_map<Word, Word, vm::WordHash> m;
  paired(s, runner, {{"ratio", [&] { native_storage(m); }}});
}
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
  utils::Bytes code =
      vm::assemble("PUSH2 " + std::to_string(kCalls) +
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
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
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
  state.counters["calls/s"] = benchmark::Counter(256.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CallLoop);
BENCHMARK(BM_Recursion256);
BENCHMARK(BM_AddMulLoop_VM)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AddMulLoop_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMulLoop_Word)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DivMulmodLoop_VM)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DivMulmodLoop_Word)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DivMulmodLoop_WordLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MstoreSweep_VM)->UseManualTime();
BENCHMARK(BM_MstoreSweep_Native);
BENCHMARK(BM_SstoreSload_VM)->UseManualTime();
BENCHMARK(BM_SstoreSload_Native);
BENCHMARK(BM_Sha512Over64KiB_VM);
BENCHMARK(BM_Sha512Over64KiB_Native);
