// Instruction numbers, base gas and small classification helpers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "vm/opcode_list.h"

namespace tessaron::vm {

enum class Opcode : std::uint8_t {
#define TESSARON_VM_ENUM(name, num, gas, pops, pushes) name = num,
  TESSARON_VM_OPCODES(TESSARON_VM_ENUM)
#undef TESSARON_VM_ENUM
};

inline constexpr int OPCODE_COUNT = 139;

struct OpcodeInfo {
  const char* name;  // nullptr for an undefined byte
  std::int64_t base_gas;
  std::uint8_t pops;
  std::uint8_t pushes;
};

// Indexed by instruction byte: the one source of every instruction's base gas and stack use.
inline constexpr std::array<OpcodeInfo, 256> OPCODE_TABLE = [] {
  std::array<OpcodeInfo, 256> t{};
  for (auto& e : t) e = OpcodeInfo{nullptr, 0, 0, 0};
#define TESSARON_VM_INFO(name, num, gas, pops, pushes) \
  t[num] = OpcodeInfo{#name, gas, pops, pushes};
  TESSARON_VM_OPCODES(TESSARON_VM_INFO)
#undef TESSARON_VM_INFO
  return t;
}();

inline const std::array<OpcodeInfo, 256>& opcode_table() { return OPCODE_TABLE; }
constexpr std::int64_t base_gas(Opcode op) {
  return OPCODE_TABLE[static_cast<std::uint8_t>(op)].base_gas;
}

inline bool is_defined_opcode(std::uint8_t b) { return opcode_table()[b].name != nullptr; }
// Name of a defined byte, or empty for an undefined one.
std::string_view opcode_name(std::uint8_t b);
// The instruction whose name is exactly `name` (upper case), if any.
std::optional<Opcode> opcode_from_name(std::string_view name);

// Base gas of every instruction.
const std::map<Opcode, std::int64_t>& GAS_COSTS();

inline int get_push_size(std::uint8_t b) { return (b >= 0x60 && b <= 0x7F) ? b - 95 : 0; }
inline int get_dup_depth(std::uint8_t b) { return (b >= 0x80 && b <= 0x8F) ? b - 127 : 0; }
inline int get_swap_depth(std::uint8_t b) { return (b >= 0x90 && b <= 0x9F) ? b - 143 : 0; }
inline int get_log_topic_count(std::uint8_t b) { return (b >= 0xA0 && b <= 0xA4) ? b - 160 : -1; }
inline bool is_push(std::uint8_t b) { return b >= 0x60 && b <= 0x7F; }
inline bool is_dup(std::uint8_t b) { return b >= 0x80 && b <= 0x8F; }
inline bool is_swap(std::uint8_t b) { return b >= 0x90 && b <= 0x9F; }
inline bool is_log(std::uint8_t b) { return b >= 0xA0 && b <= 0xA4; }

}  // namespace tessaron::vm
