// Runs random bytecode with a gas cap: it must never crash, never use more than its
// gas, and a failed or reverted frame without calls, creations or self-destruction
// must leave the world state exactly as it was; a simulation always does. The same
// frame run one instruction at a time must end exactly as the block-checked run.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_state.h"
#include "vm/interpreter.h"
#include "vm/vm.h"

using namespace tessaron;

namespace {

bool has_outside_effects(const utils::Bytes& code) {
  for (std::uint8_t b : code)
    if ((b >= 0xF0 && b <= 0xF6 && b != 0xF3) || b == 0xFF) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First two bytes choose the gas (up to 2^16 * 16) and the frame's flags.
  std::int64_t gas = static_cast<std::int64_t>(data[0]) * 4096 + 16;
  bool is_static = data[1] & 1;
  utils::Bytes code(data + 2, data + size);

  utils::Bytes self = vm::testing::addr(0x42);
  auto prepare = [&](vm::testing::FakeState& s) {
    s.set_balance(self, 1000000);
    s.set_slot(self, vm::Word(1), vm::Word(5));
    s.set_code(vm::testing::addr(0x43), code);  // a callee that runs the same code
  };
  vm::testing::FakeState state;
  prepare(state);
  vm::TessaronVM machine(state);
  const auto before = state.data();

  vm::MessageContext msg;
  msg.sender = vm::testing::addr(0x01);
  msg.gas = gas;
  msg.is_static = is_static;
  msg.data = utils::Bytes(data, data + (size < 40 ? size : 40));
  vm::ExecutionContext frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self, code);
  std::vector<vm::Word> stack;
  vm::ExecutionResult r = machine.execute(frame, &stack);

  vm::testing::FakeState single_state;
  prepare(single_state);
  vm::TessaronVM single_machine(single_state);
  vm::ExecutionContext single_frame(msg, vm::BlockContext{}, vm::TransactionContext{}, self, code);
  std::vector<vm::Word> single_stack;
  vm::internal::g_checked_only = true;
  vm::ExecutionResult single = single_machine.execute(single_frame, &single_stack);
  vm::internal::g_checked_only = false;
  if (single.success != r.success || single.error != r.error || single.gas_used != r.gas_used ||
      single.gas_refund != r.gas_refund || single.reverted != r.reverted ||
      single.return_data != r.return_data || !(single.logs == r.logs) || single_stack != stack ||
      !(single_state.data() == state.data()))
    std::abort();
  if (r.gas_used < 0 || r.gas_used > gas) std::abort();
  if (!r.success && !r.logs.empty()) std::abort();
  if (!r.success && !r.reverted && !r.return_data.empty()) std::abort();
  if (!r.success && !has_outside_effects(code) && !(state.data() == before)) std::abort();

  const auto after_execute = state.data();
  vm::ExecutionContext again(msg, vm::BlockContext{}, vm::TransactionContext{}, self, code);
  vm::ExecutionResult s = machine.simulate(again);
  if (s.gas_used > gas) std::abort();
  if (!(state.data() == after_execute)) std::abort();
  return 0;
}
