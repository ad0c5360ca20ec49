// The machine: code analyses cached, frames pooled, one frame executed or simulated.
#include "vm/vm.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "utils/logging.h"
#include "vm/gas.h"
#include "vm/interpreter.h"
#include "vm/memory.h"
#include "vm/opcodes.h"
#include "vm/stack.h"
#include "vm/storage.h"

namespace tessaron::vm {

const BigInt& UINT256_MAX() {
  static const BigInt v = (BigInt(1) << 256) - 1;
  return v;
}
const BigInt& UINT256_CEIL() {
  static const BigInt v = BigInt(1) << 256;
  return v;
}
const BigInt& INT256_MAX() {
  static const BigInt v = (BigInt(1) << 255) - 1;
  return v;
}
const BigInt& INT256_MIN() {
  static const BigInt v = -(BigInt(1) << 255);
  return v;
}
// Expects w in 0..2^256-1. The upper half maps to the negatives: 2^255 gives -2^255 and 2^256-1
// gives -1.
BigInt to_signed(const BigInt& w) { return w > INT256_MAX() ? w - UINT256_CEIL() : w; }
// A negative x must be no lower than -2^256, because 2^256 is added just once: -1 gives 2^256-1.
// Other values keep their low 256 bits.
BigInt to_unsigned(const BigInt& x) {
  if (x < 0) return x + UINT256_CEIL();
  return x & UINT256_MAX();
}

std::string ExecutionResult::to_string() const {
  const char* status = success ? "SUCCESS" : (reverted ? "REVERT" : "FAIL");
  return std::string("ExecutionResult(") + status + ", gas_used=" + std::to_string(gas_used) +
         ", return_size=" + std::to_string(return_data.size()) +
         ", logs=" + std::to_string(logs.size()) + ")";
}

namespace {

utils::Logger& vm_log() {
  static utils::Logger& log = utils::get_logger("vm.vm");
  return log;
}

// Bounds of the analysis cache.
constexpr std::size_t kCacheMaxEntries = 4096;
// 64 MiB, measured by the footprint() of each analysis.
constexpr std::size_t kCacheMaxBytes = 64u << 20;
// Memory kept by a pooled frame between executions.
constexpr std::size_t kKeepMemory = 256u << 10;

}  // namespace

using namespace internal;

// The slots pool[0..active) belong to frames now running, and pool[active] is the next free one.
// The unique_ptr elements keep each FrameResources at a fixed address while a nested frame grows
// the vector.
struct TessaronVM::Impl {
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<const CodeAnalysis>>> cache;
  std::size_t cache_entries = 0;
  std::size_t cache_bytes = 0;
  std::vector<std::unique_ptr<FrameResources>> pool;
  std::size_t active = 0;

  // The key only picks a bucket. Size and bytes are compared as well, so two codes that share a
  // key keep separate analyses.
  std::shared_ptr<const CodeAnalysis> analysis(utils::ByteView code) {
    std::uint64_t key = code_key(code);
    auto& bucket = cache[key];
    // Empty code has no data pointer to compare (memcmp must not see a null one).
    for (const auto& a : bucket)
      if (a->size == code.size() &&
          (code.empty() || std::memcmp(a->padded.data(), code.data(), code.size()) == 0))
        return a;
    auto a = analyze_code(code);
    // A full cache is emptied as a whole: with 4096 entries held, the next new code leaves one.
    // Frames still running keep their analysis through their own shared_ptr.
    if (cache_entries >= kCacheMaxEntries || cache_bytes + a->footprint() > kCacheMaxBytes) {
      cache.clear();
      cache_entries = 0;
      cache_bytes = 0;
    }
    // Looked up again because clear() above may have destroyed what bucket refers to.
    cache[key].push_back(a);
    ++cache_entries;
    cache_bytes += a->footprint();
    return a;
  }
};

namespace {

std::string error_text(Fail kind, const std::string& msg) {
  switch (kind) {
    case Fail::OutOfGas:
      return "Out of gas: " + msg;
    case Fail::Stack:
      return "Stack error: " + msg;
    case Fail::Memory:
      return "Memory error: " + msg;
    case Fail::Static:
      return "Static call violation: " + msg;
    case Fail::Jump:
      return "Invalid jump: " + msg;
    case Fail::VM:
      return msg;
    case Fail::Internal:
    case Fail::None:
      break;
  }
  return "Internal VM error: " + msg;
}

}  // namespace

TessaronVM::TessaronVM(WorldState& state) : state_(&state), impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
TessaronVM::~TessaronVM() = default;

std::size_t TessaronVM::analysis_cache_size() const { return impl_->cache_entries; }

std::set<std::uint64_t> TessaronVM::_scan_jumpdests(utils::ByteView code) {
  std::set<std::uint64_t> out;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    if (code[pc] == 0x5B) out.insert(pc);
    // Skips the push operand, and the loop's own increment then moves to the next opcode. With a
    // one-byte push at 0, a 0x5B at 1 is data and a 0x5B at 2 is recorded.
    pc += static_cast<std::size_t>(get_push_size(code[pc]));
  }
  return out;
}

ExecutionResult TessaronVM::execute(ExecutionContext& frame, std::vector<Word>* final_stack) {
  if (frame.msg.gas < 0) throw std::invalid_argument("Gas limit cannot be negative");
  std::shared_ptr<const CodeAnalysis> analysis = impl_->analysis(frame.code);

  // Pooled per-depth resources keep nested frames off the native stack.
  if (impl_->active == impl_->pool.size())
    impl_->pool.push_back(std::make_unique<FrameResources>());
  FrameResources& res = *impl_->pool[impl_->active];
  ++impl_->active;
  // Runs on every way out, so active stays right after early returns and exceptions. Nested frames
  // end before their caller, which makes a plain counter enough to find the free slot.
  struct Release {
    Impl* impl;
    FrameResources* res;
    ~Release() {
      --impl->active;
      res->memory.clear();
      if (res->memory.capacity() > kKeepMemory) res->memory.release();
    }
  } release{impl_.get(), &res};
  if (!res.storage)
    res.storage = std::make_unique<ContractStorage>(*state_, frame.contract_address);
  else
    res.storage->reset(*state_, frame.contract_address);

  // Stack base and top start equal, and the gas left starts at the gas limit.
  Run r{
      this, state_,        &frame,        &res, analysis.get(), res.stack_base(), res.stack_base(),
      0,    frame.msg.gas, frame.msg.gas, 0,    false,          Fail::None,       std::string()};
  try {
    // A frame already marked stopped or reverted runs no code but is still settled below, with
    // zero gas used.
    if (!frame.stopped && !frame.reverted) interpret(r);
  } catch (const std::exception& e) {
    r.fail = Fail::Internal;
    r.msg = e.what();
  }

  // Copied before the failure check, so a failed frame's stack is reported too.
  if (final_stack) final_stack->assign(r.base, r.sp);
  ExecutionResult result;
  if (r.fail != Fail::None) {
    if (r.fail == Fail::Internal)
      vm_log().error(utils::strprintf("internal_vm_error: %s", r.msg.c_str()));
    // An error while undoing storage is dropped so that the result still carries the failure that
    // ended the frame.
    try {
      res.storage->revert();
    } catch (const std::exception&) {
    }
    result.success = false;
    // A failure costs the whole gas limit, unlike a revert, which pays for what it used.
    result.gas_used = r.gas_limit;
    result.error = error_text(r.fail, r.msg);
    return result;
  }
  std::int64_t used = r.gas_limit - r.gas;
  // The refund is capped at a fifth of the gas used: used 1000 and refund 300 give 800, refund 100
  // gives 900. gas_refund reports the uncapped figure.
  std::int64_t capped = r.refund < used / 5 ? r.refund : used / 5;
  result.gas_used = used - capped;
  result.gas_refund = r.refund;
  result.return_data = frame.return_data;
  // A revert keeps its return data and its net gas charge, but drops storage writes and reports no
  // logs.
  if (frame.reverted) {
    res.storage->revert();
    result.reverted = true;
    return result;
  }
  try {
    res.storage->commit();
  } catch (const std::exception& e) {
    vm_log().error(utils::strprintf("internal_vm_error: %s", e.what()));
    // Starts afresh so that no return data or refund from the finished run remains beside the
    // error.
    result = ExecutionResult();
    result.gas_used = r.gas_limit;
    result.error = error_text(Fail::Internal, e.what());
    return result;
  }
  result.success = true;
  result.logs = frame.logs;
  return result;
}

// Exceptions from execute, such as the one for negative gas, become a failed result, so control
// still reaches the state revert. Only the world state is restored; the frame keeps what the run
// wrote to it.
ExecutionResult TessaronVM::simulate(ExecutionContext& frame) {
  std::int64_t snap = state_->snapshot();
  ExecutionResult result;
  try {
    result = execute(frame);
  } catch (const std::exception& e) {
    vm_log().debug(utils::strprintf("vm_simulation_error: %s", e.what()));
    result = ExecutionResult();
    result.gas_used = frame.msg.gas;
    result.error = std::string("Simulation error: ") + e.what();
  }
  state_->revert(snap);
  return result;
}

ExecutionResult TessaronVM::execute_code(utils::Bytes code, utils::Bytes sender,
                                         utils::Bytes contract_address, BigInt value,
                                         utils::Bytes data, std::int64_t gas_limit,
                                         std::int64_t block_height, std::int64_t block_timestamp,
                                         BigInt gas_price) {
  MessageContext msg;
  // Copied here because the same bytes are moved into tx.origin below.
  msg.sender = sender;
  msg.value = std::move(value);
  msg.data = std::move(data);
  msg.gas = gas_limit;
  BlockContext block;
  block.height = block_height;
  block.timestamp = block_timestamp;
  TransactionContext tx;
  tx.origin = std::move(sender);
  tx.gas_price = std::move(gas_price);
  ExecutionContext frame(std::move(msg), std::move(block), std::move(tx),
                         std::move(contract_address), std::move(code), 0);
  return execute(frame);
}

}  // namespace tessaron::vm
