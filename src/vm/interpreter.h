// Inside the contract machine: the analysed code, the state of a running frame and the
// instructions the dispatch loop calls out of line. Not for use outside the module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vm/context.h"
#include "vm/memory.h"
#include "vm/stack.h"
#include "vm/storage.h"
#include "vm/uint256.h"
#include "vm/world_state.h"

namespace tessaron::vm {

class TessaronVM;

namespace internal {

inline constexpr std::ptrdiff_t kMaxStack = static_cast<std::ptrdiff_t>(MAX_STACK_DEPTH);
// PUSH32 at the last byte reads zeros, then STOP.
inline constexpr std::size_t kCodePadding = 33;

// A straight run of instructions entered only at its first one. When the frame has the
// block's static gas and stack room on entry, no instruction inside can fail on either,
// so the loop checks them once per block. Depths are in bytes of stack, and the entry
// depth h passes when h - low <= span as unsigned numbers (one comparison for both ends).
struct Block {
  std::int64_t gas = 0;    // base gas of every instruction in the block
  std::uint32_t low = 0;   // bytes of stack items required on entry
  std::uint32_t span = 0;  // largest entry depth that cannot overflow inside, less low
};

// Instruction bytes the analysis writes into its dispatch copy of the code over a PUSH1 or
// PUSH2 that a JUMP or JUMPI follows and whose operand is a jump destination: the fast
// loop jumps to it without pushing it and checking it again. The one-step handlers run
// them as the push they replace. Undefined instructions in the code that share these
// bytes are written as kUndefinedOp there; their failure reports the original byte.
inline constexpr std::uint8_t kPush1Jump = 0x0C, kPush1Jumpi = 0x0D, kPush2Jump = 0x0E,
                              kPush2Jumpi = 0x0F, kUndefinedOp = 0x0B;
// Bytes for common runs that the fast loop takes in one step, written the same way over
// the run's first instruction (the one-step handlers run that instruction alone): pairs of
// stack instructions, DUPn DUPm, SWAPn DUPm and DUPn SWAPm (the pair's byte plus n - 1, m
// read from the next byte); PUSH1 c ADD; PUSH1 c SWAP1 SUB (the decrement of a loop
// counter); DUP1 before a static JUMPI (test the counter and loop, the counter staying
// on the stack); both of these in one run, PUSH1 c SWAP1 SUB DUP1 PUSHn dest JUMPI (a
// counted loop's end), also after a SWAP1 (the counter under the loop's value); DIV ADD
// (the quotient added to the item below the divisor), also after DUPn DUPm with m > 1
// (both operands copies); and DUPn SWAP1 MULMOD, DUPn SWAP2 MULMOD. The runs starting with
// DUPn take n from the code as written (CodeAnalysis::padded).
inline constexpr std::uint8_t kPush1Add = 0xB4, kPush1SwapSub = 0xB5, kDup1Push1Jumpi = 0xB6,
                              kDup1Push2Jumpi = 0xB7, kDivAdd = 0xB8, kCountPush1Jumpi = 0xB9,
                              kCountPush2Jumpi = 0xBA, kSwapCountPush1Jumpi = 0xBB,
                              kSwapCountPush2Jumpi = 0xBC, kDupSwap1Mulmod = 0xBD,
                              kDupSwap2Mulmod = 0xBE, kDupDupDivAdd = 0xBF, kDupDup = 0xC0,
                              kSwapDup = 0xD0, kDupSwap = 0xE0;
// True for the bytes above and the static jumps.
constexpr bool is_dispatch_only(std::uint8_t b) {
  return (b >= kPush1Jump && b <= kPush2Jumpi) || (b >= kPush1Add && b <= kDupSwap + 15);
}

struct CodeAnalysis {
  utils::Bytes padded;                  // the code followed by zero bytes
  utils::Bytes ops;                     // the same with the static jumps written in
  std::vector<std::uint64_t> jumpdest;  // bitmap over code positions
  std::vector<Block> blocks;
  std::vector<std::uint32_t> block_at;  // index into blocks, valid where a block starts
  std::size_t size = 0;

  bool is_jumpdest(const Word& d) const {
    if (!d.fits64() || d.w[0] >= size) return false;
    return (jumpdest[d.w[0] / 64] >> (d.w[0] % 64)) & 1;
  }
  // Bytes held, for the cache bound.
  std::size_t footprint() const {
    return padded.size() + ops.size() + jumpdest.size() * 8 + blocks.size() * sizeof(Block) +
           block_at.size() * 4;
  }
};

// Blocks end after every instruction that ends the frame, jumps, reads the gas left or
// charges gas that depends on its operands, and before every JUMPDEST.
std::shared_ptr<const CodeAnalysis> analyze_code(utils::ByteView code);
std::uint64_t code_key(utils::ByteView code);

struct FrameResources {
  // The operand stack starts at stack[1]: the slot below it takes the dispatch loop's
  // write-back of the top of an empty stack.
  std::unique_ptr<Word[]> stack{new Word[MAX_STACK_DEPTH + 1]};
  Word* stack_base() { return stack.get() + 1; }
  VMMemory memory;
  std::unique_ptr<ContractStorage> storage;
};

// Stack slots are read and written as 64-bit limbs only: a limb stored and loaded again
// through a general register is forwarded at once (x86-64 cores rename such pairs), while
// 16-byte vector moves take several cycles each way and a read spanning two stores waits
// for both to reach the cache. The module's hot files are built without the vectorizers
// that would pair these moves.
[[gnu::always_inline]] inline void put_word(Word* p, const Word& v) {
  p->w[0] = v.w[0];
  p->w[1] = v.w[1];
  p->w[2] = v.w[2];
  p->w[3] = v.w[3];
}

enum class Fail { None, OutOfGas, Stack, Memory, Static, Jump, VM, Internal };

// State of one running frame, shared by the dispatch loop and its out-of-line helpers.
struct Run {
  TessaronVM* vm;
  WorldState* ws;
  ExecutionContext* ctx;
  FrameResources* res;
  const CodeAnalysis* code;
  Word* base;
  Word* sp;
  std::uint64_t pc = 0;
  std::int64_t gas_limit;
  std::int64_t gas;
  std::int64_t refund = 0;
  bool halted = false;
  Fail fail = Fail::None;
  std::string msg;

  VMMemory& mem() { return res->memory; }
  ContractStorage& storage() { return *res->storage; }

  [[gnu::cold, gnu::noinline]] void out_of_gas(const std::string& need);
  [[gnu::cold, gnu::noinline]] void out_of_gas(std::int64_t need);
  [[gnu::cold, gnu::noinline]] bool failure(Fail kind, std::string text);
  bool charge(std::int64_t amount) {
    if (__builtin_expect(amount > gas, 0)) {
      out_of_gas(amount);
      return false;
    }
    gas -= amount;
    return true;
  }
  void give_back(std::int64_t amount) {
    gas += amount;
    if (gas > gas_limit) gas = gas_limit;
  }

  [[gnu::noinline]] bool charge_memory_slow(const Word& off, const Word& len);
  // Charges the expansion cost of a region against the current memory size.
  bool charge_memory(const Word& off, const Word& len) {
    std::int64_t cost = mem().expansion_cost_fast(off, len);
    if (__builtin_expect(cost == VMMemory::COST_SATURATED, 0)) return charge_memory_slow(off, len);
    return charge(cost);
  }
  [[gnu::noinline]] bool memory_limit(const Word& off, const Word& len);
  // Grows memory over a region (after its charge); fails past the limit.
  bool grow(const Word& off, const Word& len) {
    if (len.is_zero()) return true;
    if (!off.fits64() || !len.fits64() || off.w[0] > MAX_MEMORY || len.w[0] > MAX_MEMORY ||
        off.w[0] + len.w[0] > mem().max_size())
      return memory_limit(off, len);
    mem().grow_to(off.w[0] + len.w[0]);
    return true;
  }
  bool read_memory(const Word& off, const Word& len, utils::Bytes& out) {
    out.clear();
    if (len.is_zero()) return true;
    if (!grow(off, len)) return false;
    const std::uint8_t* p = mem().data() + off.w[0];
    out.assign(p, p + len.w[0]);
    return true;
  }
  bool touch(const Word& off, const Word& len) { return charge_memory(off, len) && grow(off, len); }

  bool underflow() { return failure(Fail::Stack, "Stack underflow: cannot pop from empty stack"); }
  bool need(std::ptrdiff_t n) { return sp - base >= n ? true : underflow(); }
  Word pop() { return *--sp; }
  void push(const Word& w) { put_word(sp++, w); }
  bool static_violation(const char* text) { return failure(Fail::Static, text); }
};

// Runs the frame's code from r.pc until it halts or fails.
void interpret(Run& r);
// Tests set this to run every instruction in the checked handlers, the reference the
// block-checked ones must match exactly.
inline bool g_checked_only = false;

// Instructions run out of line; each pops its operands from r and returns false on failure.
bool op_hash(Run& r, std::uint8_t op);
bool op_verify_sig(Run& r);
bool op_env(Run& r, std::uint8_t op);
bool op_sstore(Run& r);
bool op_log(Run& r, int topics);
bool op_return(Run& r, bool revert);
bool op_selfdestruct(Run& r);
enum class CallKind { Call, CallCode, StaticCall, DelegateCall };
bool op_call(Run& r, CallKind kind);
bool op_create(Run& r, bool create2);

Word address_result(utils::ByteView a);
Word word_from_int64(std::int64_t v);
// The low 20 bytes of an operand word as an address.
utils::Bytes address_operand(const Word& w);
// 32-byte words covering len bytes.
std::int64_t words_of(std::uint64_t len);

}  // namespace internal
}  // namespace tessaron::vm
