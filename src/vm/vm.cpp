#include "vm/vm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "utils/logging.h"
#include "vm/errors.h"
#include "vm/gas.h"
#include "vm/interpreter.h"
#include "vm/memory.h"
#include "vm/opcodes.h"
#include "vm/precompiles.h"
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
BigInt to_signed(const BigInt& w) { return w > INT256_MAX() ? w - UINT256_CEIL() : w; }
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
constexpr std::size_t kCacheMaxBytes = 64u << 20;
// Memory kept by a pooled frame between executions.
constexpr std::size_t kKeepMemory = 256u << 10;

utils::Bytes address_operand(const Word& w) {
  std::uint8_t be[32];
  w.to_be(be);
  return utils::Bytes(be + 12, be + 32);
}

Word word_from_digest(const utils::Bytes& d) { return Word::from_be32(d.data()); }

std::int64_t words_of(std::uint64_t len) { return static_cast<std::int64_t>((len + 31) / 32); }

std::int64_t clamp_gas(const Word& w) {
  if (!w.fits64() || w.w[0] > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(w.w[0]);
}

}  // namespace

using namespace internal;

struct TessaronVM::Impl {
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<const CodeAnalysis>>> cache;
  std::size_t cache_entries = 0;
  std::size_t cache_bytes = 0;
  std::vector<std::unique_ptr<FrameResources>> pool;
  std::size_t active = 0;

  std::shared_ptr<const CodeAnalysis> analysis(utils::ByteView code) {
    std::uint64_t key = code_key(code);
    auto& bucket = cache[key];
    // Empty code has no data pointer to compare (memcmp must not see a null one).
    for (const auto& a : bucket)
      if (a->size == code.size() &&
          (code.empty() || std::memcmp(a->padded.data(), code.data(), code.size()) == 0))
        return a;
    auto a = analyze_code(code);
    if (cache_entries >= kCacheMaxEntries || cache_bytes + a->footprint() > kCacheMaxBytes) {
      cache.clear();
      cache_entries = 0;
      cache_bytes = 0;
    }
    cache[key].push_back(a);
    ++cache_entries;
    cache_bytes += a->footprint();
    return a;
  }
};

namespace internal {

void Run::out_of_gas(const std::string& need) {
  msg = out_of_gas_message(need, gas, gas_limit - gas, gas_limit);
  gas = 0;
  fail = Fail::OutOfGas;
}
void Run::out_of_gas(std::int64_t need) { out_of_gas(std::to_string(need)); }
bool Run::failure(Fail kind, std::string text) {
  fail = kind;
  msg = std::move(text);
  return false;
}
bool Run::charge_memory_slow(const Word& off, const Word& len) {
  BigInt cost = mem().expansion_cost(off, len);
  if (cost > gas) {
    out_of_gas(cost.str());
    return false;
  }
  gas -= static_cast<std::int64_t>(cost);
  return true;
}
bool Run::memory_limit(const Word& off, const Word& len) {
  return failure(Fail::Memory, mem().limit_message(region_end(off, len)));
}

Word address_result(utils::ByteView a) {
  std::uint8_t buf[32] = {0};
  std::memcpy(buf, a.data(), a.size() < 20 ? a.size() : 20);
  return Word::from_be32(buf);
}

Word word_from_int64(std::int64_t v) {
  if (v >= 0) return Word(static_cast<std::uint64_t>(v));
  return Word(static_cast<std::uint64_t>(v), ~0ULL, ~0ULL, ~0ULL);
}

namespace {

// Copies len bytes of src from src_off into dst, zero-filled past the end of src.
void copy_padded(std::uint8_t* dst, utils::ByteView src, const Word& src_off, std::uint64_t len) {
  std::uint64_t avail = 0;
  if (src_off.fits64() && src_off.w[0] < src.size()) avail = src.size() - src_off.w[0];
  std::uint64_t n = avail < len ? avail : len;
  if (n) std::memcpy(dst, src.data() + src_off.w[0], n);
  if (n < len) std::memset(dst + n, 0, len - n);
}

// CALLDATACOPY, CODECOPY, EXTCODECOPY after their operands are popped.
bool copy_to_memory(Run& r, const Word& mem_off, utils::ByteView src, const Word& src_off,
                    const Word& len) {
  if (!r.charge_memory(mem_off, len)) return false;
  if (len.is_zero()) return true;
  if (!r.charge(COPY_GAS_PER_WORD * words_of(len.w[0]))) return false;
  if (!r.grow(mem_off, len)) return false;
  copy_padded(r.mem().data() + mem_off.w[0], src, src_off, len.w[0]);
  return true;
}

// Writes up to ret_len bytes of output at ret_off; memory grows as needed.
bool write_output(Run& r, const Word& ret_off, const Word& ret_len, const utils::Bytes& out) {
  std::uint64_t n = out.size();
  if (ret_len.fits64() && ret_len.w[0] < n) n = ret_len.w[0];
  if (n == 0) return true;
  if (!r.grow(ret_off, Word(n))) return false;
  std::memcpy(r.mem().data() + ret_off.w[0], out.data(), n);
  return true;
}

}  // namespace

bool op_hash(Run& r, std::uint8_t op) {
  if (!r.need(2)) return false;
  Word off = r.pop(), len = r.pop();
  if (!r.charge_memory(off, len)) return false;
  std::uint64_t n = len.is_zero() ? 0 : len.w[0];
  std::int64_t per_word = op == 0x22 ? BLAKE2B_WORD_GAS : SHA_WORD_GAS;
  if (!r.charge(per_word * words_of(n))) return false;
  if (!r.grow(off, len)) return false;
  utils::ByteView data(n ? r.mem().data() + off.w[0] : nullptr, n);
  utils::Bytes d = op == 0x20 ? crypto::sha256(data)
                   : op == 0x21 ? crypto::sha512(data)
                                : crypto::blake2b_256(data);
  r.push(word_from_digest(d));
  return true;
}

bool op_verify_sig(Run& r) {
  if (!r.need(4)) return false;
  Word pk_off = r.pop(), sig_off = r.pop(), msg_off = r.pop(), msg_len = r.pop();
  if (!r.charge_memory(pk_off, Word(32)) || !r.charge_memory(sig_off, Word(64)) ||
      !r.charge_memory(msg_off, msg_len))
    return false;
  if (!msg_len.is_zero() && !r.charge(SHA_WORD_GAS * words_of(msg_len.w[0]))) return false;
  utils::Bytes pk, sig, message;
  if (!r.read_memory(pk_off, Word(32), pk) || !r.read_memory(sig_off, Word(64), sig) ||
      !r.read_memory(msg_off, msg_len, message))
    return false;
  r.push(Word(crypto::KeyPair::verify(pk, sig, message) ? 1 : 0));
  return true;
}

bool op_sstore(Run& r) {
  if (r.ctx->msg.is_static) return r.static_violation("SSTORE in static call");
  if (!r.need(2)) return false;
  Word key = r.pop(), value = r.pop();
  Word current = r.storage().load(key);
  if (current != value) {
    if (current.is_zero()) {
      if (!r.charge(SSTORE_SET_GAS - SSTORE_RESET_GAS)) return false;
    } else if (value.is_zero()) {
      r.refund += SSTORE_REFUND_GAS;
    }
  }
  r.storage().store(key, value);
  return true;
}

bool op_log(Run& r, int topics) {
  if (r.ctx->msg.is_static) return r.static_violation("LOG in static call");
  if (!r.need(2 + topics)) return false;
  Word off = r.pop(), len = r.pop();
  std::vector<utils::Bytes> t;
  t.reserve(static_cast<std::size_t>(topics));
  for (int i = 0; i < topics; ++i) t.push_back(r.pop().to_bytes());
  if (!r.charge_memory(off, len)) return false;
  std::uint64_t n = len.is_zero() ? 0 : len.w[0];
  if (!r.charge(LOG_DATA_GAS * static_cast<std::int64_t>(n))) return false;
  if (!r.charge(LOG_TOPIC_GAS * topics)) return false;
  utils::Bytes data;
  if (!r.read_memory(off, len, data)) return false;
  r.ctx->logs.push_back(LogEntry{r.ctx->contract_address, std::move(t), std::move(data)});
  return true;
}

bool op_return(Run& r, bool revert) {
  if (!r.need(2)) return false;
  Word off = r.pop(), len = r.pop();
  if (!r.charge_memory(off, len)) return false;
  if (!r.read_memory(off, len, r.ctx->return_data)) return false;
  r.ctx->stopped = true;
  if (revert) r.ctx->reverted = true;
  r.halted = true;
  return true;
}

bool op_selfdestruct(Run& r) {
  if (r.ctx->msg.is_static) return r.static_violation("SELFDESTRUCT in static call");
  if (!r.need(1)) return false;
  utils::Bytes beneficiary = address_operand(r.pop());
  const utils::Bytes& self = r.ctx->contract_address;
  BigInt balance = r.ws->get_balance(self);
  if (balance > 0) {
    if (!r.ws->account_exists(beneficiary) && !r.charge(CALL_NEW_ACCOUNT_GAS)) return false;
    // Debit first: a refused debit must not leave a credit behind.
    if (r.ws->sub_balance(self, balance)) r.ws->add_balance(beneficiary, balance);
  }
  r.ctx->selfdestruct_set.insert(self);
  r.ctx->stopped = true;
  r.halted = true;
  return true;
}

bool op_env(Run& r, std::uint8_t op) {
  ExecutionContext& c = *r.ctx;
  switch (op) {
    case 0x31: {  // BALANCE
      if (!r.need(1)) return false;
      utils::Bytes a = address_operand(r.pop());
      r.push(Word::from_bigint(r.ws->get_balance(a)));
      return true;
    }
    case 0x37: {  // CALLDATACOPY
      if (!r.need(3)) return false;
      Word mo = r.pop(), doff = r.pop(), len = r.pop();
      return copy_to_memory(r, mo, c.msg.data, doff, len);
    }
    case 0x39: {  // CODECOPY
      if (!r.need(3)) return false;
      Word mo = r.pop(), coff = r.pop(), len = r.pop();
      return copy_to_memory(r, mo, utils::ByteView(c.code), coff, len);
    }
    case 0x3B: {  // EXTCODESIZE
      if (!r.need(1)) return false;
      utils::Bytes a = address_operand(r.pop());
      r.push(Word(r.ws->get_code(a).size()));
      return true;
    }
    case 0x3C: {  // EXTCODECOPY
      if (!r.need(4)) return false;
      utils::Bytes a = address_operand(r.pop());
      Word mo = r.pop(), coff = r.pop(), len = r.pop();
      if (!r.charge_memory(mo, len)) return false;
      if (len.is_zero()) return true;
      if (!r.charge(COPY_GAS_PER_WORD * words_of(len.w[0]))) return false;
      if (!r.grow(mo, len)) return false;
      utils::Bytes ext = r.ws->get_code(a);
      copy_padded(r.mem().data() + mo.w[0], ext, coff, len.w[0]);
      return true;
    }
    case 0x40: {  // BLOCKHASH
      if (!r.need(1)) return false;
      Word n = r.pop();
      utils::Bytes h = c.block().get_block_hash(n.to_bigint());
      r.push(Word::from_be32(h.data()));
      return true;
    }
    case 0xB0: {  // AI_SCORE
      double score = c._ai_score.value_or(0.0) * 10000.0;
      if (!std::isfinite(score)) score = 0.0;
      r.push(Word::from_bigint(BigInt(std::trunc(score))));
      return true;
    }
    case 0xB1: {  // AI_QUARANTINE_STATUS
      if (!r.need(1)) return false;
      Word h = r.pop();
      std::int64_t status = c._quarantine_status_fn ? c._quarantine_status_fn(h) : 0;
      r.push(word_from_int64(status));
      return true;
    }
    default:
      return r.failure(Fail::Internal, "unhandled instruction");
  }
}

bool op_call(Run& r, CallKind kind) {
  ExecutionContext& c = *r.ctx;
  const bool delegate = kind == CallKind::DelegateCall;
  if (!r.need(delegate ? 6 : 7)) return false;
  Word gas_w = r.pop();
  utils::Bytes target = address_operand(r.pop());
  Word value = delegate ? Word() : r.pop();
  Word args_off = r.pop(), args_len = r.pop(), ret_off = r.pop(), ret_len = r.pop();
  const bool has_value = !value.is_zero();
  if (has_value && (kind == CallKind::StaticCall || c.msg.is_static))
    return r.static_violation("Value transfer in static call");
  if (!r.charge_memory(args_off, args_len) || !r.charge_memory(ret_off, ret_len)) return false;
  if (has_value) {
    std::int64_t cost = CALL_VALUE_TRANSFER_GAS;
    if (!r.ws->account_exists(target)) cost += CALL_NEW_ACCOUNT_GAS;
    if (!r.charge(cost)) return false;
  }
  std::int64_t rem = r.gas;
  std::int64_t forwarded = std::min(clamp_gas(gas_w), rem - rem / 64);
  r.gas -= forwarded;
  utils::Bytes args;
  if (!r.read_memory(args_off, args_len, args)) return false;

  auto refuse = [&](bool pushed) {
    r.give_back(forwarded);
    c.last_return_data.clear();
    r.push(Word(pushed ? 1 : 0));
    return true;
  };

  if (!delegate && is_precompile(target)) {
    // The cost is known from the input, so it is compared before anything runs.
    std::optional<std::int64_t> cost = precompile_gas(target, args);
    if (cost && *cost > forwarded) return refuse(false);
    PrecompileOutput out;
    try {
      out = get_precompile(target)(args);  // an input refused up front throws here at once
    } catch (const std::exception& e) {
      vm_log().debug(utils::strprintf("Precompile execution failed: %s", e.what()));
      return refuse(false);
    }
    if (!cost) return refuse(false);
    r.give_back(forwarded - *cost);
    if (!write_output(r, ret_off, ret_len, out.output)) return false;
    c.last_return_data = std::move(out.output);
    r.push(Word(1));
    return true;
  }
  BigInt amount = has_value ? value.to_bigint() : BigInt(0);
  if (has_value && !r.ws->transfer(c.contract_address, target, amount)) return refuse(false);
  utils::Bytes code = r.ws->get_code(target);
  if (code.empty()) return refuse(true);
  if (c.call_depth + 1 > MAX_CALL_DEPTH) return refuse(false);

  std::unique_ptr<ExecutionContext> child;
  switch (kind) {
    case CallKind::Call:
    case CallKind::StaticCall:
      child = c.create_sub_context(c.contract_address, target, std::move(amount), std::move(args),
                                   forwarded, std::move(code), kind == CallKind::StaticCall);
      break;
    case CallKind::CallCode:
      child = c.create_sub_context(c.msg.sender, c.contract_address, std::move(amount),
                                   std::move(args), forwarded, std::move(code));
      break;
    case CallKind::DelegateCall:
      child = c.create_sub_context(c.msg.sender, target, c.msg.value, std::move(args), forwarded,
                                   std::move(code), false, true);
      break;
  }
  ExecutionResult res = r.vm->execute(*child);
  r.give_back(forwarded - res.gas_used);
  c.last_return_data = std::move(res.return_data);
  if (!write_output(r, ret_off, ret_len, c.last_return_data)) return false;
  if (res.success)
    for (auto& log : res.logs) c.logs.push_back(std::move(log));
  r.push(Word(res.success ? 1 : 0));
  return true;
}

bool op_create(Run& r, bool create2) {
  ExecutionContext& c = *r.ctx;
  if (c.msg.is_static)
    return r.static_violation(create2 ? "CREATE2 in static call" : "CREATE in static call");
  if (!r.need(create2 ? 4 : 3)) return false;
  Word value = r.pop(), off = r.pop(), len = r.pop();
  Word salt = create2 ? r.pop() : Word();
  if (!r.charge_memory(off, len)) return false;
  utils::Bytes init;
  if (!r.read_memory(off, len, init)) return false;
  if (init.size() > MAX_CODE_SIZE) {
    r.push(Word());
    return true;
  }
  const utils::Bytes self = c.contract_address;
  utils::Bytes addr;
  if (create2) {
    if (!r.charge(COPY_GAS_PER_WORD * words_of(init.size()))) return false;
    addr = create2_address(self, salt, init);
    if (!r.ws->get_code(addr).empty()) {
      r.push(Word());
      return true;
    }
    r.ws->increment_nonce(self);
  } else {
    addr = create_address(self, r.ws->get_nonce(self));
    r.ws->increment_nonce(self);
  }
  BigInt amount = value.to_bigint();
  if (amount > 0 && !r.ws->transfer(self, addr, amount)) {
    r.push(Word());
    return true;
  }
  std::int64_t forwarded = r.gas - r.gas / 64;
  r.gas -= forwarded;
  if (c.call_depth + 1 > MAX_CALL_DEPTH) {
    r.give_back(forwarded);
    r.push(Word());
    return true;
  }
  auto child = c.create_sub_context(self, addr, std::move(amount), {}, forwarded, std::move(init));
  ExecutionResult res = r.vm->execute(*child);
  r.give_back(forwarded - res.gas_used);
  if (!res.success || res.return_data.size() > MAX_CODE_SIZE) {
    r.push(Word());
    return true;
  }
  std::int64_t deposit = CREATE_DATA_GAS * static_cast<std::int64_t>(res.return_data.size());
  if (deposit > r.gas) {
    // The meter is left empty; the frame fails at its next charged instruction.
    r.gas = 0;
    r.push(Word());
    return true;
  }
  r.gas -= deposit;
  r.ws->deploy_contract(addr, res.return_data);
  for (auto& log : res.logs) c.logs.push_back(std::move(log));
  r.push(address_result(addr));
  return true;
}

}  // namespace internal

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
TessaronVM::~TessaronVM() = default;

std::size_t TessaronVM::analysis_cache_size() const { return impl_->cache_entries; }

std::set<std::uint64_t> TessaronVM::_scan_jumpdests(utils::ByteView code) {
  std::set<std::uint64_t> out;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    if (code[pc] == 0x5B) out.insert(pc);
    pc += static_cast<std::size_t>(get_push_size(code[pc]));
  }
  return out;
}

ExecutionResult TessaronVM::execute(ExecutionContext& frame, std::vector<Word>* final_stack) {
  if (frame.msg.gas < 0) throw std::invalid_argument("Gas limit cannot be negative");
  std::shared_ptr<const CodeAnalysis> analysis = impl_->analysis(frame.code);

  // Pooled per-depth resources keep nested frames off the native stack.
  if (impl_->active == impl_->pool.size()) impl_->pool.push_back(std::make_unique<FrameResources>());
  FrameResources& res = *impl_->pool[impl_->active];
  ++impl_->active;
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

  Run r{this, state_, &frame, &res, analysis.get(), res.stack.get(), res.stack.get(), 0,
        frame.msg.gas, frame.msg.gas, 0, false, Fail::None, std::string()};
  try {
    if (!frame.stopped && !frame.reverted) interpret(r);
  } catch (const std::exception& e) {
    r.fail = Fail::Internal;
    r.msg = e.what();
  }

  if (final_stack) final_stack->assign(r.base, r.sp);
  ExecutionResult result;
  if (r.fail != Fail::None) {
    if (r.fail == Fail::Internal)
      vm_log().error(utils::strprintf("internal_vm_error: %s", r.msg.c_str()));
    try {
      res.storage->revert();
    } catch (const std::exception&) {
    }
    result.success = false;
    result.gas_used = r.gas_limit;
    result.error = error_text(r.fail, r.msg);
    return result;
  }
  std::int64_t used = r.gas_limit - r.gas;
  std::int64_t capped = r.refund < used / 5 ? r.refund : used / 5;
  result.gas_used = used - capped;
  result.gas_refund = r.refund;
  result.return_data = frame.return_data;
  if (frame.reverted) {
    res.storage->revert();
    result.reverted = true;
    return result;
  }
  try {
    res.storage->commit();
  } catch (const std::exception& e) {
    vm_log().error(utils::strprintf("internal_vm_error: %s", e.what()));
    result = ExecutionResult();
    result.gas_used = r.gas_limit;
    result.error = error_text(Fail::Internal, e.what());
    return result;
  }
  result.success = true;
  result.logs = frame.logs;
  return result;
}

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

utils::Bytes create_address(utils::ByteView creator, std::uint64_t nonce) {
  utils::Bytes buf(creator.begin(), creator.end());
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  utils::Bytes h = crypto::sha512(buf);
  return utils::Bytes(h.begin(), h.begin() + 20);
}

utils::Bytes create2_address(utils::ByteView creator, const Word& salt, utils::ByteView init_code) {
  utils::Bytes buf;
  buf.reserve(1 + creator.size() + 32 + 64);
  buf.push_back(0xFF);
  buf.insert(buf.end(), creator.begin(), creator.end());
  std::uint8_t s[32];
  salt.to_be(s);
  buf.insert(buf.end(), s, s + 32);
  utils::Bytes ih = crypto::sha512(init_code);
  buf.insert(buf.end(), ih.begin(), ih.end());
  utils::Bytes h = crypto::sha512(buf);
  return utils::Bytes(h.begin(), h.begin() + 20);
}

}  // namespace tessaron::vm
