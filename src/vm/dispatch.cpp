// The dispatch loop. Each block's base gas and stack bounds are checked once on entry;
// a block that would fail on either runs instruction by instruction in the checked copy
// of the handlers, which fails exactly where and how a single-step machine does.
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "vm/gas.h"
#include "vm/interpreter.h"
#include "vm/opcodes.h"

namespace tessaron::vm::internal {

namespace {

// Memory regions ending below this stay on the 64-bit fast path.
constexpr std::uint64_t kMemFastEnd = 1ULL << 32;

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The PUSHn operand read in place from the padded code: whole limbs, then the partial top
// limb, without a staging buffer. Reads at most 32 bytes past p, inside the padding.
template <int N>
[[gnu::always_inline]] inline Word push_value(const std::uint8_t* p) {
  constexpr int kFull = N / 8, kPart = N % 8;
  Word w;
  if constexpr (kPart != 0) w.w[kFull] = load_be64(p) >> (64 - 8 * kPart);
  const std::uint8_t* q = p + kPart;
  if constexpr (kFull > 0) w.w[kFull - 1] = load_be64(q);
  if constexpr (kFull > 1) w.w[kFull - 2] = load_be64(q + 8);
  if constexpr (kFull > 2) w.w[kFull - 3] = load_be64(q + 16);
  if constexpr (kFull > 3) w.w[kFull - 4] = load_be64(q + 24);
  return w;
}

// t += c and t -= c on the limbs of the top item, for a one-limb constant c.
[[gnu::always_inline]] inline void add_limb(std::uint64_t& t0, std::uint64_t& t1, std::uint64_t& t2,
                                            std::uint64_t& t3, std::uint64_t c) {
#if defined(__x86_64__)
  asm("addq %4, %0\n\tadcq $0, %1\n\tadcq $0, %2\n\tadcq $0, %3"
      : "+r"(t0), "+r"(t1), "+r"(t2), "+r"(t3)
      : "r"(c)
      : "cc");
#else
  const Word v = Word(t0, t1, t2, t3) + Word(c);
  t0 = v.w[0], t1 = v.w[1], t2 = v.w[2], t3 = v.w[3];
#endif
}
[[gnu::always_inline]] inline void sub_limb(std::uint64_t& t0, std::uint64_t& t1, std::uint64_t& t2,
                                            std::uint64_t& t3, std::uint64_t c) {
#if defined(__x86_64__)
  asm("subq %4, %0\n\tsbbq $0, %1\n\tsbbq $0, %2\n\tsbbq $0, %3"
      : "+r"(t0), "+r"(t1), "+r"(t2), "+r"(t3)
      : "r"(c)
      : "cc");
#else
  const Word v = Word(t0, t1, t2, t3) - Word(c);
  t0 = v.w[0], t1 = v.w[1], t2 = v.w[2], t3 = v.w[3];
#endif
}

// w -= c on a word in memory, through registers that die at once: the counted-loop run
// keeps its counter in its slot.
[[gnu::always_inline]] inline void sub_limb_in_place(Word& w, std::uint64_t c) {
  std::uint64_t w0 = w.w[0], w1 = w.w[1], w2 = w.w[2], w3 = w.w[3];
  sub_limb(w0, w1, w2, w3, c);
  w.w[0] = w0, w.w[1] = w1, w.w[2] = w2, w.w[3] = w3;
}

[[gnu::cold, gnu::noinline]] void dup_failure(Run& r, int n) {
  const std::ptrdiff_t depth = r.sp - r.base;
  if (depth < n)
    r.failure(Fail::Stack, "Stack underflow: DUP" + std::to_string(n) + " requires " +
                               std::to_string(n) + " items, have " + std::to_string(depth));
  else
    r.failure(Fail::Stack, "Stack overflow: cannot DUP, depth " + std::to_string(depth) +
                               " >= max " + std::to_string(kMaxStack));
}

[[gnu::cold, gnu::noinline]] void swap_failure(Run& r, int n) {
  const std::ptrdiff_t depth = r.sp - r.base;
  r.failure(Fail::Stack, "Stack underflow: SWAP" + std::to_string(n) + " requires " +
                             std::to_string(n + 1) + " items, have " + std::to_string(depth));
}

[[gnu::cold, gnu::noinline]] void undefined_failure(Run& r, std::uint8_t b) {
  static const char* kHex = "0123456789abcdef";
  r.failure(Fail::VM, std::string("Invalid opcode 0x") + kHex[b >> 4] + kHex[b & 15] +
                          " at PC=" + std::to_string(r.pc));
}

}  // namespace

void interpret(Run& r) {
  // Instruction byte to handler, one table per mode, both from the instruction list.
  static constexpr std::array<std::uint8_t, 256> index = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& e : t) e = OPCODE_COUNT;
    std::uint8_t i = 0;
#define TESSARON_VM_INDEX(name, num, gas, pops, pushes) t[num] = i++;
    TESSARON_VM_OPCODES(TESSARON_VM_INDEX)
#undef TESSARON_VM_INDEX
    return t;
  }();
#define TESSARON_VM_FAST(name, num, gas, pops, pushes) &&f_##name,
#define TESSARON_VM_CHECKED(name, num, gas, pops, pushes) &&c_##name,
  static void* const fast_dense[] = {TESSARON_VM_OPCODES(TESSARON_VM_FAST) && f_UNDEFINED};
  static void* const checked_dense[] = {TESSARON_VM_OPCODES(TESSARON_VM_CHECKED) && c_UNDEFINED};
#undef TESSARON_VM_FAST
#undef TESSARON_VM_CHECKED
  static_assert(kPush1Jumpi == kPush1Jump + 1 && kPush2Jump == kPush1Jump + 2 &&
                kPush2Jumpi == kPush1Jump + 3);
  static void* const static_fast[] = {&&f_PUSH1_JUMP, &&f_PUSH1_JUMPI, &&f_PUSH2_JUMP,
                                      &&f_PUSH2_JUMPI};
  static void* const static_checked[] = {&&c_PUSH1, &&c_PUSH1, &&c_PUSH2, &&c_PUSH2};
#define TESSARON_VM_16(X) \
  X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16)
#define TESSARON_VM_FAST_PAIRS(n) &&f_DUP##n##_DUP, &&f_SWAP##n##_DUP, &&f_DUP##n##_SWAP,
#define TESSARON_VM_CHECKED_PAIRS(n) &&c_DUP##n, &&c_SWAP##n, &&c_DUP##n,
  static void* const pairs_fast[] = {TESSARON_VM_16(TESSARON_VM_FAST_PAIRS)};
  static void* const pairs_checked[] = {TESSARON_VM_16(TESSARON_VM_CHECKED_PAIRS)};
#undef TESSARON_VM_FAST_PAIRS
#undef TESSARON_VM_CHECKED_PAIRS
  static_assert(kPush1SwapSub == kPush1Add + 1 && kDup1Push1Jumpi == kPush1Add + 2 &&
                kDup1Push2Jumpi == kPush1Add + 3);
  static void* const runs_fast[] = {&&f_PUSH1_ADD, &&f_PUSH1_SWAP1_SUB, &&f_DUP1_PUSH1_JUMPI,
                                    &&f_DUP1_PUSH2_JUMPI};
  static void* const runs_checked[] = {&&c_PUSH1, &&c_PUSH1, &&c_DUP1, &&c_DUP1};
  static void* const div_add[] = {&&f_DIV_ADD, &&c_DIV};
  static_assert(kCountPush2Jumpi == kCountPush1Jumpi + 1);
  static void* const count_fast[] = {&&f_COUNT_PUSH1_JUMPI, &&f_COUNT_PUSH2_JUMPI};
  // An array like the others: clang puts the value of a constant scalar straight into the
  // lambda below, and a label's address outside its own function cannot be assembled.
  static void* const count_checked[] = {&&c_PUSH1, &&c_PUSH1};
  static_assert(kSwapCountPush2Jumpi == kSwapCountPush1Jumpi + 1 &&
                kDupSwap1Mulmod == kSwapCountPush1Jumpi + 2 &&
                kDupSwap2Mulmod == kSwapCountPush1Jumpi + 3 &&
                kDupDupDivAdd == kSwapCountPush1Jumpi + 4);
  static void* const operand_fast[] = {&&f_SWAP_COUNT_PUSH1_JUMPI, &&f_SWAP_COUNT_PUSH2_JUMPI,
                                       &&f_DUP_SWAP1_MULMOD, &&f_DUP_SWAP2_MULMOD,
                                       &&f_DUP_DUP_DIV_ADD};
  static void* const operand_checked[] = {&&c_SWAP1, &&c_SWAP1, &&c_AS_WRITTEN, &&c_AS_WRITTEN,
                                          &&c_AS_WRITTEN};
  static void* fast_table[256];
  static void* checked_table[256];
  static const bool filled = [] {
    for (int b = 0; b < 256; ++b) {
      fast_table[b] = fast_dense[index[b]];
      checked_table[b] = checked_dense[index[b]];
    }
    for (int i = 0; i < 4; ++i) {
      fast_table[kPush1Jump + i] = static_fast[i];
      checked_table[kPush1Jump + i] = static_checked[i];
      fast_table[kPush1Add + i] = runs_fast[i];
      checked_table[kPush1Add + i] = runs_checked[i];
    }
    fast_table[kDivAdd] = div_add[0];
    checked_table[kDivAdd] = div_add[1];
    for (int i = 0; i < 2; ++i) {
      fast_table[kCountPush1Jumpi + i] = count_fast[i];
      checked_table[kCountPush1Jumpi + i] = count_checked[i];
    }
    for (int i = 0; i < 5; ++i) {
      fast_table[kSwapCountPush1Jumpi + i] = operand_fast[i];
      checked_table[kSwapCountPush1Jumpi + i] = operand_checked[i];
    }
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t first[] = {kDupDup, kSwapDup, kDupSwap};
      for (int k = 0; k < 3; ++k) {
        fast_table[first[k] + i] = pairs_fast[3 * i + k];
        checked_table[first[k] + i] = pairs_checked[3 * i + k];
      }
    }
    return true;
  }();
  (void)filled;

  const std::uint8_t* const code = r.code->ops.data();
  const std::uint8_t* const written = r.code->padded.data();  // the code as written
  const Block* const blocks = r.code->blocks.data();
  const std::uint32_t* const block_at = r.code->block_at.data();
  const std::uint64_t* const jumpdest = r.code->jumpdest.data();
  const std::uint64_t code_size = r.code->size;
  // Held in a register: GCC would otherwise form the table's address again at every
  // dispatch. The empty asm hides where it comes from.
  void* const* fast = fast_table;
  asm("" : "+r"(fast));
  Word* const base = r.base;
  Word* sp = r.sp;
  std::int64_t gas = r.gas;
  std::uint64_t pc = r.pc;
  std::int64_t need = 0;
  std::uint64_t limit_width = 32;
  Word bad_dest;
  bool taken = false;  // a JUMPI's condition, read before its pop
  // The top item lives in t0..t3 (registers): its slot sp[-1] is written only when the whole
  // stack must be in memory, for calls out and on leaving. The slot below the base (see
  // FrameResources) takes the write and the read of an empty stack's top. No call out
  // holds the top in these registers (it is written back first), so they can be ones a
  // call clobbers and the callee-saved ones keep the loop's other state over calls.
  std::uint64_t t0, t1, t2, t3;
#define TOP() Word(t0, t1, t2, t3)
#define RELOAD_FROM(p)    \
  do {                    \
    const Word* p_ = (p); \
    t0 = p_->w[0];        \
    t1 = p_->w[1];        \
    t2 = p_->w[2];        \
    t3 = p_->w[3];        \
  } while (0)
#define RELOAD() RELOAD_FROM(sp - 1)
#define FLUSH_TO(p) \
  do {              \
    Word* q_ = (p); \
    q_->w[0] = t0;  \
    q_->w[1] = t1;  \
    q_->w[2] = t2;  \
    q_->w[3] = t3;  \
  } while (0)
#define FLUSH()       \
  do {                \
    sp[-1].w[0] = t0; \
    sp[-1].w[1] = t1; \
    sp[-1].w[2] = t2; \
    sp[-1].w[3] = t3; \
  } while (0)
#define SET_TOP(expr)       \
  do {                      \
    const Word v_ = (expr); \
    t0 = v_.w[0];           \
    t1 = v_.w[1];           \
    t2 = v_.w[2];           \
    t3 = v_.w[3];           \
  } while (0)
  // The old top is written back before the new one is made (which may call out).
#define PUSH_TOP(expr) \
  do {                 \
    FLUSH();           \
    ++sp;              \
    SET_TOP(expr);     \
  } while (0)
  // The top and the item at p change places.
#define EXCHANGE_TOP(p)                                                             \
  do {                                                                              \
    Word* p_ = (p);                                                                 \
    const std::uint64_t x0 = p_->w[0], x1 = p_->w[1], x2 = p_->w[2], x3 = p_->w[3]; \
    p_->w[0] = t0;                                                                  \
    p_->w[1] = t1;                                                                  \
    p_->w[2] = t2;                                                                  \
    p_->w[3] = t3;                                                                  \
    t0 = x0;                                                                        \
    t1 = x1;                                                                        \
    t2 = x2;                                                                        \
    t3 = x3;                                                                        \
  } while (0)
  RELOAD();

#define CHARGE(c)                         \
  do {                                    \
    if (__builtin_expect(gas < (c), 0)) { \
      need = (c);                         \
      goto out_of_gas;                    \
    }                                     \
    gas -= (c);                           \
  } while (0)
#define COLD(expr)           \
  do {                       \
    FLUSH();                 \
    r.sp = sp;               \
    r.gas = gas;             \
    r.pc = pc;               \
    bool ok_ = (expr);       \
    sp = r.sp;               \
    gas = r.gas;             \
    RELOAD();                \
    if (!ok_) goto failed;   \
    if (r.halted) goto done; \
  } while (0)
  // After a call out, sp comes from its register (callee-saved): GCC would otherwise keep
  // the address of an operand that equals the new sp across the call in a stack slot.
#define AFTER_CALL() asm("" : "+r"(sp))
#define IS_JUMPDEST(d)                                                \
  ((((d).w[1] | (d).w[2] | (d).w[3]) == 0 && (d).w[0] < code_size) && \
   ((jumpdest[(d).w[0] / 64] >> ((d).w[0] % 64)) & 1))
  // Takes the block starting at pc in the fast handlers, or hands it to the checked ones.
#define ENTER_BLOCK()                                                                              \
  do {                                                                                             \
    const Block& b_ = blocks[block_at[pc]];                                                        \
    const auto h_ = static_cast<std::uint64_t>(reinterpret_cast<const char*>(sp) -                 \
                                               reinterpret_cast<const char*>(base));               \
    if (__builtin_expect(gas < b_.gas || h_ - b_.low > b_.span, 0)) goto* checked_table[code[pc]]; \
    gas -= b_.gas;                                                                                 \
  } while (0)

  if (__builtin_expect(g_checked_only, 0)) goto* checked_table[code[pc]];
  if (code[pc] != 0x5B) ENTER_BLOCK();
  goto* fast[code[pc]];

  // Fast handlers: base gas and stack bounds were checked for the whole block.
#define L(name) f_##name
#define DISPATCH() goto* fast[code[pc]]
#define NEXT(n) \
  do {          \
    pc += (n);  \
    DISPATCH(); \
  } while (0)
#define NEXT_BLOCK(n)                    \
  do {                                   \
    pc += (n);                           \
    if (code[pc] != 0x5B) ENTER_BLOCK(); \
    DISPATCH();                          \
  } while (0)
// A jump lands on a JUMPDEST: its block is entered here and run from the next instruction.
#define TAKE_JUMP() \
  do {              \
    ENTER_BLOCK();  \
    NEXT(1);        \
  } while (0)
#define SCHARGE(op) (void)0
#define NEED(n) (void)0
#define ROOM() (void)0
#define BLOCK_START() ENTER_BLOCK()
#define CHECKED(...)
#include "vm/instructions.inc"

  // The static jumps (see kPush1Jump): the analysis found a JUMPDEST at the destination.
f_PUSH1_JUMP:
  pc = code[pc + 1];
  TAKE_JUMP();
f_PUSH2_JUMP:
  pc = (std::uint64_t{code[pc + 1]} << 8) | code[pc + 2];
  TAKE_JUMP();
f_PUSH1_JUMPI:
  taken = (t0 | t1 | t2 | t3) != 0;
  --sp;
  RELOAD();
  if (taken) {
    pc = code[pc + 1];
    TAKE_JUMP();
  }
  NEXT_BLOCK(3);
f_PUSH2_JUMPI:
  taken = (t0 | t1 | t2 | t3) != 0;
  --sp;
  RELOAD();
  if (taken) {
    pc = (std::uint64_t{code[pc + 1]} << 8) | code[pc + 2];
    TAKE_JUMP();
  }
  NEXT_BLOCK(4);

  // The fused runs (see kDupDup); the block's checks cover every instruction in them.
  // Words move limb by limb through one register each, so that a handler holds no more
  // than the top and a limb or two: with more, GCC spills its pointers or the new sp to
  // the frame (and a Word copy would go through vector moves).
#define TESSARON_VM_LIMBS(X, ...) \
  X(0, __VA_ARGS__) X(1, __VA_ARGS__) X(2, __VA_ARGS__) X(3, __VA_ARGS__)
  // Limb i of item n to the slot at s_, the top's limb written back below it; kept as the
  // new top's limb when keep.
#define TESSARON_VM_DUP_LIMB(i, n, keep)    \
  {                                         \
    const std::uint64_t c_ = s_[-(n)].w[i]; \
    s_[-1].w[i] = t##i;                     \
    s_->w[i] = c_;                          \
    if (keep) t##i = c_;                    \
  }
  // The top's limb i and the one of the item below it at deep_ change places, and the
  // latter goes to the slot below the new top.
#define TESSARON_VM_SWAP_LIMB(i, keep)    \
  {                                       \
    const std::uint64_t x_ = deep_->w[i]; \
    deep_->w[i] = t##i;                   \
    s_[-1].w[i] = x_;                     \
    if (keep) t##i = x_;                  \
  }
  // DUPn then SWAPm (m > 1) on limb i: the top written back, the item at to_ brought up
  // and the copy of item n put in its place.
#define TESSARON_VM_DUP_SWAP_LIMB(i, n)                       \
  {                                                           \
    const std::uint64_t c_ = (n) == 1 ? t##i : s_[-(n)].w[i]; \
    const std::uint64_t x_ = to_->w[i];                       \
    s_[-1].w[i] = t##i;                                       \
    to_->w[i] = c_;                                           \
    t##i = x_;                                                \
  }
#define TESSARON_VM_COPY_LIMB(i, n) s_[-1].w[i] = s_[-(n)].w[i];
// The second copy is taken from where the item was before the first, not from the slot
// just written: DUPn DUP1 copies item n twice, DUPn DUP2 leaves the old top in registers.
#define TESSARON_VM_DUP_DUP(n)                          \
  f_DUP##n##_DUP : {                                    \
    const std::uint64_t m_ = code[pc + 1] - 0x7Fu;      \
    Word* const s_ = sp;                                \
    if ((n) == 1) {                                     \
      FLUSH_TO(s_ - 1);                                 \
      FLUSH_TO(s_);                                     \
      if (m_ > 2) RELOAD_FROM(s_ - (m_ - 1));           \
    } else if (m_ == 1) {                               \
      TESSARON_VM_LIMBS(TESSARON_VM_DUP_LIMB, n, true)  \
    } else {                                            \
      TESSARON_VM_LIMBS(TESSARON_VM_DUP_LIMB, n, false) \
      if (m_ != 2) RELOAD_FROM(s_ - (m_ - 1));          \
    }                                                   \
    sp = s_ + 2;                                        \
    NEXT(2);                                            \
  }
  // SWAPn DUPm: the item brought up is written below the new top; a copy of it or of the
  // old top comes from registers.
#define TESSARON_VM_SWAP_DUP(n)                       \
  f_SWAP##n##_DUP : {                                 \
    const std::uint64_t m_ = code[pc + 1] - 0x7Fu;    \
    Word* const s_ = sp;                              \
    Word* const deep_ = s_ - 1 - (n);                 \
    if (m_ == 1) {                                    \
      TESSARON_VM_LIMBS(TESSARON_VM_SWAP_LIMB, true)  \
    } else {                                          \
      TESSARON_VM_LIMBS(TESSARON_VM_SWAP_LIMB, false) \
      if (m_ != (n) + 1) RELOAD_FROM(s_ - m_);        \
    }                                                 \
    sp = s_ + 1;                                      \
    NEXT(2);                                          \
  }
  // DUPn SWAPm: the copy goes straight to its place m deep; after SWAP1 the top stays.
#define TESSARON_VM_DUP_SWAP(n)                       \
  f_DUP##n##_SWAP : {                                 \
    const std::uint64_t m_ = code[pc + 1] - 0x8Fu;    \
    Word* const s_ = sp;                              \
    if (m_ != 1) {                                    \
      Word* const to_ = s_ - m_;                      \
      TESSARON_VM_LIMBS(TESSARON_VM_DUP_SWAP_LIMB, n) \
    } else if ((n) == 1) {                            \
      FLUSH_TO(s_ - 1);                               \
    } else {                                          \
      TESSARON_VM_LIMBS(TESSARON_VM_COPY_LIMB, n)     \
    }                                                 \
    sp = s_ + 1;                                      \
    NEXT(2);                                          \
  }
  TESSARON_VM_16(TESSARON_VM_DUP_DUP)
  TESSARON_VM_16(TESSARON_VM_SWAP_DUP)
  TESSARON_VM_16(TESSARON_VM_DUP_SWAP)
#undef TESSARON_VM_DUP_DUP
#undef TESSARON_VM_SWAP_DUP
#undef TESSARON_VM_DUP_SWAP
#undef TESSARON_VM_LIMBS
#undef TESSARON_VM_DUP_LIMB
#undef TESSARON_VM_SWAP_LIMB
#undef TESSARON_VM_DUP_SWAP_LIMB
#undef TESSARON_VM_COPY_LIMB
f_PUSH1_ADD:
  add_limb(t0, t1, t2, t3, code[pc + 1]);
  NEXT(3);
f_PUSH1_SWAP1_SUB:
  sub_limb(t0, t1, t2, t3, code[pc + 1]);
  NEXT(4);
f_DIV_ADD:
  // The quotient (zero for a zero divisor) goes from the return slot into the sum.
  if (sp[-2].is_zero()) {
    RELOAD_FROM(sp - 3);
  } else {
    FLUSH();
    const DivResult d_ = divmod(sp[-1], sp[-2]);
    AFTER_CALL();
    SET_TOP(d_.quot + sp[-3]);
  }
  sp -= 2;
  NEXT(2);
f_DUP1_PUSH1_JUMPI:
  if ((t0 | t1 | t2 | t3) != 0) {
    pc = code[pc + 2];
    TAKE_JUMP();
  }
  NEXT_BLOCK(4);
f_DUP1_PUSH2_JUMPI:
  if ((t0 | t1 | t2 | t3) != 0) {
    pc = (std::uint64_t{code[pc + 2]} << 8) | code[pc + 3];
    TAKE_JUMP();
  }
  NEXT_BLOCK(5);
f_COUNT_PUSH1_JUMPI:
  sub_limb(t0, t1, t2, t3, code[pc + 1]);
  if ((t0 | t1 | t2 | t3) != 0) {
    pc = code[pc + 6];
    TAKE_JUMP();
  }
  NEXT_BLOCK(8);
f_COUNT_PUSH2_JUMPI:
  sub_limb(t0, t1, t2, t3, code[pc + 1]);
  if ((t0 | t1 | t2 | t3) != 0) {
    pc = (std::uint64_t{code[pc + 6]} << 8) | code[pc + 7];
    TAKE_JUMP();
  }
  NEXT_BLOCK(9);
  // SWAP1 then a counted loop's end: the counter is counted down where it lies, below the
  // top. When the loop's first instruction is a SWAP1 (the two swaps cancel), the jump
  // enters the block, skips that SWAP1 and leaves the top in registers; otherwise the
  // swap is made (also before a block that runs in the checked handlers).
#define TESSARON_VM_SWAP_COUNT(dest, len)                                              \
  do {                                                                                 \
    Word* const c_ = sp - 2;                                                           \
    sub_limb_in_place(*c_, code[pc + 2]);                                              \
    if ((c_->w[0] | c_->w[1] | c_->w[2] | c_->w[3]) != 0) {                            \
      pc = (dest);                                                                     \
      const Block& b_ = blocks[block_at[pc]];                                          \
      const auto h_ = static_cast<std::uint64_t>(reinterpret_cast<const char*>(sp) -   \
                                                 reinterpret_cast<const char*>(base)); \
      if (__builtin_expect(gas >= b_.gas && h_ - b_.low <= b_.span, 1)) {              \
        gas -= b_.gas;                                                                 \
        if (written[pc + 1] == 0x90) NEXT(2);                                          \
        EXCHANGE_TOP(c_);                                                              \
        NEXT(1);                                                                       \
      }                                                                                \
      EXCHANGE_TOP(c_);                                                                \
      goto* checked_table[code[pc]];                                                   \
    }                                                                                  \
    FLUSH_TO(c_);                                                                      \
    t0 = t1 = t2 = t3 = 0;                                                             \
    NEXT_BLOCK(len);                                                                   \
  } while (0)
f_SWAP_COUNT_PUSH1_JUMPI:
  TESSARON_VM_SWAP_COUNT(code[pc + 7], 9);
f_SWAP_COUNT_PUSH2_JUMPI:
  TESSARON_VM_SWAP_COUNT((std::uint64_t{code[pc + 7]} << 8) | code[pc + 8], 10);
#undef TESSARON_VM_SWAP_COUNT
// DUPn SWAP1 MULMOD and DUPn SWAP2 MULMOD with the operands read where they lie: the copy
// is never made, and the items the run consumes are left below the new sp.
#define TESSARON_VM_DUP_SWAP_MULMOD(name, a, b, n)     \
  name : {                                             \
    const Word* const c_ = sp - (written[pc] - 0x7Fu); \
    FLUSH();                                           \
    if ((n)->is_zero()) {                              \
      t0 = t1 = t2 = t3 = 0;                           \
    } else {                                           \
      const Word m_ = mulmod(*(a), *(b), *(n));        \
      AFTER_CALL();                                    \
      RELOAD_FROM(&m_);                                \
    }                                                  \
    --sp;                                              \
    NEXT(3);                                           \
  }
  TESSARON_VM_DUP_SWAP_MULMOD(f_DUP_SWAP1_MULMOD, sp - 1, c_, sp - 2)
  TESSARON_VM_DUP_SWAP_MULMOD(f_DUP_SWAP2_MULMOD, sp - 2, sp - 1, c_)
#undef TESSARON_VM_DUP_SWAP_MULMOD
  // DUPn DUPm DIV ADD (m > 1): the top plus item m - 1 over item n, the copies never made.
f_DUP_DUP_DIV_ADD:
  FLUSH();
  if (const Word* const d_ = sp - (written[pc] - 0x7Fu); !d_->is_zero()) {
    const DivResult q_ = divmod(*(sp - (code[pc + 1] - 0x80u)), *d_);
    AFTER_CALL();
    SET_TOP(q_.quot + sp[-1]);
  }
  NEXT(4);

#undef L
#undef DISPATCH
#undef NEXT_BLOCK
#undef TAKE_JUMP
#undef SCHARGE
#undef NEED
#undef ROOM
#undef BLOCK_START
#undef CHECKED

  // Checked handlers: every instruction charges and checks for itself.
#define L(name) c_##name
#define DISPATCH() goto* checked_table[code[pc]]
#define NEXT_BLOCK(n) NEXT(n)
#define TAKE_JUMP() DISPATCH()
#define SCHARGE(op) CHARGE(base_gas(Opcode::op))
#define NEED(n)                                               \
  do {                                                        \
    if (__builtin_expect(sp - base < (n), 0)) goto underflow; \
  } while (0)
#define ROOM()                                                      \
  do {                                                              \
    if (__builtin_expect(sp - base >= kMaxStack, 0)) goto overflow; \
  } while (0)
#define BLOCK_START() SCHARGE(JUMPDEST)
#define CHECKED(...) __VA_ARGS__
#include "vm/instructions.inc"
#undef L
#undef DISPATCH
#undef NEXT
#undef NEXT_BLOCK
#undef TAKE_JUMP
#undef SCHARGE
#undef NEED
#undef ROOM
#undef BLOCK_START
#undef CHECKED
#undef ENTER_BLOCK
#undef IS_JUMPDEST
#undef AFTER_CALL
#undef COLD
#undef CHARGE

  // A fused run's first instruction as written, alone (the runs whose byte does not say it).
c_AS_WRITTEN:
  goto* checked_table[written[pc]];

  // Every way out leaves the whole stack in memory.
invalid:
  FLUSH();
  r.sp = sp;
  r.gas = 0;
  r.failure(Fail::VM, "INVALID opcode at PC=" + std::to_string(pc));
  return;
undefined:
  FLUSH();
  r.sp = sp;
  r.gas = 0;
  r.pc = pc;
  undefined_failure(r, r.code->padded[pc]);
  return;
out_of_gas:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.out_of_gas(need);
  return;
underflow:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.underflow();
  return;
overflow:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.failure(Fail::Stack, "Stack overflow: depth " + std::to_string(sp - base) + " >= max " +
                             std::to_string(kMaxStack));
  return;
bad_jump:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.failure(Fail::Jump, "Invalid jump destination: " + bad_dest.to_decimal());
  return;
memory_limit_32:
  limit_width = 32;
memory_limit:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.memory_limit(sp[-1], Word(limit_width));
  return;
failed:
  FLUSH();
failed_flushed:
  r.sp = sp;
  return;
done:
  FLUSH();
  r.sp = sp;
  r.gas = gas;
  r.ctx->stopped = true;
  return;
#undef TESSARON_VM_16
#undef TOP
#undef RELOAD_FROM
#undef RELOAD
#undef FLUSH
#undef FLUSH_TO
#undef SET_TOP
#undef PUSH_TOP
#undef EXCHANGE_TOP
}

}  // namespace tessaron::vm::internal
