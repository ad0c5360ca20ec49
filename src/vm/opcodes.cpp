/*
 * Looks instructions up by byte and by name and lists their base gas; both maps are generated from
 * TESSARON_VM_OPCODES on first use, so a new entry there reaches them unaided.
 */
#include "vm/opcodes.h"

#include <string>
#include <unordered_map>

namespace tessaron::vm {

std::string_view opcode_name(std::uint8_t b) {
  // An undefined byte has a null name, from which a string_view must not be built.
  const char* n = opcode_table()[b].name;
  return n ? std::string_view(n) : std::string_view();
}

std::optional<Opcode> opcode_from_name(std::string_view name) {
  static const std::unordered_map<std::string, Opcode> by_name = [] {
    std::unordered_map<std::string, Opcode> m;
#define TESSARON_VM_NAME(name, num, gas, pops, pushes) m.emplace(#name, Opcode::name);
    TESSARON_VM_OPCODES(TESSARON_VM_NAME)
#undef TESSARON_VM_NAME
    return m;
  }();
  auto it = by_name.find(std::string(name));
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

const std::map<Opcode, std::int64_t>& GAS_COSTS() {
  static const std::map<Opcode, std::int64_t> costs = {
#define TESSARON_VM_GAS(name, num, gas, pops, pushes) {Opcode::name, gas},
      TESSARON_VM_OPCODES(TESSARON_VM_GAS)
#undef TESSARON_VM_GAS
  };
  return costs;
}

}  // namespace tessaron::vm
