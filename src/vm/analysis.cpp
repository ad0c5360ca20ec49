// Code analysis: jump destinations and the blocks the dispatch loop checks at once.
#include <algorithm>
#include <array>
#include <cstring>

#include "vm/interpreter.h"
#include "vm/opcodes.h"

namespace tessaron::vm::internal {

namespace {

constexpr std::array<bool, 256> kEndsBlock = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = OPCODE_TABLE[b].name == nullptr;  // undefined: fails
  for (Opcode op :
       {Opcode::STOP,        Opcode::EXP,          Opcode::SHA256,       Opcode::SHA512,
        Opcode::BLAKE2B,     Opcode::VERIFY_SIG,   Opcode::CALLDATACOPY, Opcode::CODECOPY,
        Opcode::EXTCODECOPY, Opcode::MLOAD,        Opcode::MSTORE,       Opcode::MSTORE8,
        Opcode::SSTORE,      Opcode::JUMP,         Opcode::JUMPI,        Opcode::GAS,
        Opcode::LOG0,        Opcode::LOG1,         Opcode::LOG2,         Opcode::LOG3,
        Opcode::LOG4,        Opcode::CREATE,       Opcode::CALL,         Opcode::CALLCODE,
        Opcode::RETURN,      Opcode::DELEGATECALL, Opcode::CREATE2,      Opcode::STATICCALL,
        Opcode::REVERT,      Opcode::INVALID,      Opcode::SELFDESTRUCT})
    t[static_cast<std::uint8_t>(op)] = true;
  return t;
}();

}  // namespace

std::uint64_t code_key(utils::ByteView code) {
  // FNV-style mixing over 8-byte chunks; equality is always confirmed on lookup.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ code.size();
  std::size_t i = 0;
  for (; i + 8 <= code.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, code.data() + i, 8);
    h = (h ^ v) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  for (; i < code.size(); ++i) h = (h ^ code[i]) * 0x100000001b3ULL;
  return h ^ (h >> 32);
}

namespace {

// The block's bounds in bytes: entry depths in [need, max_entry] pass; none when empty.
Block block_bounds(std::int64_t gas, std::int32_t need, std::int32_t max_entry) {
  Block b;
  b.gas = gas;
  constexpr auto kWord = static_cast<std::uint32_t>(sizeof(Word));
  if (max_entry < need) {
    b.low = ~0u;  // every depth fails the comparison
    b.span = 0;
  } else {
    b.low = static_cast<std::uint32_t>(need) * kWord;
    b.span = static_cast<std::uint32_t>(max_entry - need) * kWord;
  }
  return b;
}

// Writes the static jumps into the dispatch copy (see kPush1Jump).
void write_static_jumps(CodeAnalysis& a, utils::ByteView code) {
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const std::uint8_t op = code[pc];
    const int n = get_push_size(op);
    if (is_dispatch_only(op)) a.ops[pc] = kUndefinedOp;
    if ((n == 1 || n == 2) && pc + 1 + n < code.size()) {
      const std::uint8_t next = code[pc + 1 + n];
      const std::uint64_t dest = n == 1 ? code[pc + 1] : (code[pc + 1] << 8) | code[pc + 2];
      if ((next == 0x56 || next == 0x57) && a.is_jumpdest(Word(dest))) {
        const bool cond = next == 0x57;
        a.ops[pc] = n == 1 ? (cond ? kPush1Jumpi : kPush1Jump) : (cond ? kPush2Jumpi : kPush2Jump);
      }
    }
    pc += static_cast<std::size_t>(n);
  }
}

constexpr bool is_dup(std::uint8_t op) { return op >= 0x80 && op <= 0x8F; }
constexpr bool is_swap(std::uint8_t op) { return op >= 0x90 && op <= 0x9F; }

// Writes the fused runs into the dispatch copy (see kDupDup), after the static jumps, left
// to right: an instruction taken into a run starts none of its own, so the bytes a fused
// handler reads after its first are the code's own. No run holds a JUMPDEST, so none is
// entered in the middle, and each lies inside one block.
void write_fused_runs(CodeAnalysis& a, utils::ByteView code) {
  const std::size_t size = code.size();
  for (std::size_t pc = 0; pc < size; ++pc) {
    const std::uint8_t op = code[pc];
    if (op == 0x90 && pc + 6 < size && code[pc + 1] == 0x60 && code[pc + 3] == 0x90 &&
        code[pc + 4] == 0x02 && code[pc + 5] == 0x80 &&
        (a.ops[pc + 6] == kPush1Jumpi || a.ops[pc + 6] == kPush2Jumpi)) {
      const bool two = a.ops[pc + 6] == kPush2Jumpi;
      a.ops[pc] = two ? kSwapCountPush2Jumpi : kSwapCountPush1Jumpi;
      pc += two ? 9 : 8;
    } else if (is_dup(op) && pc + 2 < size && (code[pc + 1] == 0x90 || code[pc + 1] == 0x91) &&
               code[pc + 2] == 0x08) {
      a.ops[pc] = code[pc + 1] == 0x90 ? kDupSwap1Mulmod : kDupSwap2Mulmod;
      pc += 2;
    } else if (is_dup(op) && pc + 3 < size && is_dup(code[pc + 1]) && code[pc + 1] != 0x80 &&
               code[pc + 2] == 0x04 && code[pc + 3] == 0x01) {
      a.ops[pc] = kDupDupDivAdd;
      pc += 3;
    } else if (op == 0x60 && pc + 5 < size && code[pc + 2] == 0x90 && code[pc + 3] == 0x02 &&
               code[pc + 4] == 0x80 &&
               (a.ops[pc + 5] == kPush1Jumpi || a.ops[pc + 5] == kPush2Jumpi)) {
      const bool two = a.ops[pc + 5] == kPush2Jumpi;
      a.ops[pc] = two ? kCountPush2Jumpi : kCountPush1Jumpi;
      pc += two ? 8 : 7;
    } else if (op == 0x60 && pc + 2 < size && code[pc + 2] == 0x01) {
      a.ops[pc] = kPush1Add;
      pc += 2;
    } else if (op == 0x60 && pc + 3 < size && code[pc + 2] == 0x90 && code[pc + 3] == 0x02) {
      a.ops[pc] = kPush1SwapSub;
      pc += 3;
    } else if (op == 0x80 && pc + 1 < size && a.ops[pc + 1] == kPush1Jumpi) {
      a.ops[pc] = kDup1Push1Jumpi;
      pc += 3;
    } else if (op == 0x80 && pc + 1 < size && a.ops[pc + 1] == kPush2Jumpi) {
      a.ops[pc] = kDup1Push2Jumpi;
      pc += 4;
    } else if (op == 0x04 && pc + 1 < size && code[pc + 1] == 0x01) {
      a.ops[pc] = kDivAdd;
      pc += 1;
    } else if (is_dup(op) && pc + 1 < size && (is_dup(code[pc + 1]) || is_swap(code[pc + 1]))) {
      const bool dup = is_dup(code[pc + 1]);
      a.ops[pc] = static_cast<std::uint8_t>((dup ? kDupDup : kDupSwap) + (op - 0x80));
      pc += 1;
    } else if (is_swap(op) && pc + 1 < size && is_dup(code[pc + 1])) {
      a.ops[pc] = static_cast<std::uint8_t>(kSwapDup + (op - 0x90));
      pc += 1;
    } else {
      pc += static_cast<std::size_t>(get_push_size(op));
    }
  }
}

}  // namespace

std::shared_ptr<const CodeAnalysis> analyze_code(utils::ByteView code) {
  auto a = std::make_shared<CodeAnalysis>();
  a->size = code.size();
  a->padded.assign(code.begin(), code.end());
  a->padded.resize(code.size() + kCodePadding, 0);
  a->jumpdest.assign(code.size() / 64 + 1, 0);
  a->block_at.assign(code.size() + 1, 0);

  std::int64_t gas = 0;
  std::int32_t need = 0;
  std::int32_t height = 0, highest = 0;  // relative to the depth on entry
  bool open = false;
  auto close = [&] {
    a->blocks.push_back(block_bounds(gas, need, static_cast<std::int32_t>(kMaxStack) - highest));
    open = false;
  };
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const std::uint8_t op = code[pc];
    if (op == 0x5B) {
      a->jumpdest[pc / 64] |= 1ULL << (pc % 64);
      if (open) close();
    }
    if (!open) {
      a->block_at[pc] = static_cast<std::uint32_t>(a->blocks.size());
      gas = 0;
      need = height = highest = 0;
      open = true;
    }
    const OpcodeInfo& info = OPCODE_TABLE[op];
    gas += info.base_gas;
    need = std::max(need, info.pops - height);
    height += info.pushes - info.pops;
    highest = std::max(highest, height);
    if (kEndsBlock[op]) close();
    pc += static_cast<std::size_t>(get_push_size(op));
  }
  if (open) close();
  // Entered when the last instruction ends a block: the zero padding's STOP.
  a->block_at[code.size()] = static_cast<std::uint32_t>(a->blocks.size());
  a->blocks.push_back(block_bounds(0, 0, static_cast<std::int32_t>(kMaxStack)));

  a->ops = a->padded;
  write_static_jumps(*a, code);
  write_fused_runs(*a, code);
  return a;
}

}  // namespace tessaron::vm::internal
