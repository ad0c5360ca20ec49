// Message calls and contract creation: gas forwarding, precompiles, value transfer and
// the child frame.
#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "utils/logging.h"
#include "vm/gas.h"
#include "vm/interpreter.h"
#include "vm/precompiles.h"
#include "vm/vm.h"

namespace tessaron::vm {

namespace internal {

namespace {

utils::Logger& calls_log() {
  static utils::Logger& log = utils::get_logger("vm.vm");
  return log;
}

// A request that does not fit a signed 64-bit number saturates at INT64_MAX instead of failing, so
// op_call can take the smaller of it and the gas it may forward.
std::int64_t clamp_gas(const Word& w) {
  if (!w.fits64() || w.w[0] > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(w.w[0]);
}

// Writes up to ret_len bytes of output at ret_off; memory grows as needed.
bool write_output(Run& r, const Word& ret_off, const Word& ret_len, const utils::Bytes& out) {
  // The shorter of the output and ret_len wins: 10 bytes of output with ret_len 4 write 4 bytes,
  // and with ret_len 64 they write 10 and leave the other 54 untouched.
  std::uint64_t n = out.size();
  if (ret_len.fits64() && ret_len.w[0] < n) n = ret_len.w[0];
  // With nothing to copy, ret_off is not looked at and memory does not grow.
  if (n == 0) return true;
  if (!r.grow(ret_off, Word(n))) return false;
  std::memcpy(r.mem().data() + ret_off.w[0], out.data(), n);
  return true;
}

}  // namespace

// False is returned when this frame itself cannot go on. A call that is refused, or whose callee
// fails, still returns true and reports 0 on the stack.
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
  // Both memory regions, and below them the value costs, are charged before the remaining gas is
  // read, so the share kept back is worked out from what is really left.
  if (!r.charge_memory(args_off, args_len) || !r.charge_memory(ret_off, ret_len)) return false;
  if (has_value) {
    std::int64_t cost = CALL_VALUE_TRANSFER_GAS;
    if (!r.ws->account_exists(target)) cost += CALL_NEW_ACCOUNT_GAS;
    if (!r.charge(cost)) return false;
  }
  std::int64_t rem = r.gas;
  // At least a 64th of the gas stays here: with 6400 left, at most 6400 - 100 = 6300 goes on,
  // while a request for 1000 gets 1000. Below 64 the division gives 0 and everything may go.
  std::int64_t forwarded = std::min(clamp_gas(gas_w), rem - rem / 64);
  // The forwarded gas leaves the meter now, so each later path that keeps this frame running has
  // to give back the part that was not used.
  r.gas -= forwarded;
  utils::Bytes args;
  if (!r.read_memory(args_off, args_len, args)) return false;

  // Ends a call without running a child: all forwarded gas comes back, the old return data is
  // dropped, and the flag becomes the 1 or 0 on the stack.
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
      calls_log().debug(utils::strprintf("Precompile execution failed: %s", e.what()));
      return refuse(false);
    }
    if (!cost) return refuse(false);
    r.give_back(forwarded - *cost);
    if (!write_output(r, ret_off, ret_len, out.output)) return false;
    // The move comes after write_output, which still reads the bytes.
    c.last_return_data = std::move(out.output);
    r.push(Word(1));
    return true;
  }
  BigInt amount = has_value ? value.to_bigint() : BigInt(0);
  if (has_value && !r.ws->transfer(c.contract_address, target, amount)) return refuse(false);
  utils::Bytes code = r.ws->get_code(target);
  // An account without code has nothing to run, so the call counts as a success and costs none of
  // the forwarded gas.
  if (code.empty()) return refuse(true);
  // create_sub_context throws past this depth; testing here first turns that into a 0 on the
  // stack.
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
      // The last flag makes create_sub_context keep this frame's address instead of target, so the
      // borrowed code runs as this contract. Sender and value are those of the message this frame
      // received.
      child = c.create_sub_context(c.msg.sender, target, c.msg.value, std::move(args), forwarded,
                                   std::move(code), false, true);
      break;
  }
  ExecutionResult res = r.vm->execute(*child);
  r.give_back(forwarded - res.gas_used);
  c.last_return_data = std::move(res.return_data);
  // Return data is kept and copied out for a failed child too, so the caller can read why it
  // failed; logs are taken over only on success.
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
    // CREATE2 also hashes the init code to get the address, hence this extra charge by its length.
    if (!r.charge(COPY_GAS_PER_WORD * words_of(init.size()))) return false;
    addr = create2_address(self, salt, init);
    // A CREATE2 address does not depend on the nonce, so the same salt and init code lead to it
    // again; if code is already there, 0 is pushed and the nonce stays as it was.
    if (!r.ws->get_code(addr).empty()) {
      r.push(Word());
      return true;
    }
    r.ws->increment_nonce(self);
  } else {
    // The address uses the nonce before the increment, and the increment gives the next creation a
    // different one.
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
  // The init code runs as the child's code with empty call data, and what it returns becomes the
  // contract's code.
  auto child = c.create_sub_context(self, addr, std::move(amount), {}, forwarded, std::move(init));
  ExecutionResult res = r.vm->execute(*child);
  r.give_back(forwarded - res.gas_used);
  if (!res.success || res.return_data.size() > MAX_CODE_SIZE) {
    r.push(Word());
    return true;
  }
  // The deposit is paid from this frame's gas, after the child's unused gas has come back.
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

utils::Bytes create_address(utils::ByteView creator, std::uint64_t nonce) {
  utils::Bytes buf(creator.begin(), creator.end());
  // The nonce is written as 8 big-endian bytes, so 258 ends in 01 02. The fixed width keeps
  // different nonces of one creator from giving the same buffer.
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  utils::Bytes h = crypto::sha512(buf);
  return utils::Bytes(h.begin(), h.begin() + 20);
}

utils::Bytes create2_address(utils::ByteView creator, const Word& salt, utils::ByteView init_code) {
  utils::Bytes buf;
  // With a 20-byte creator this is 1 + 20 + 32 + 64 = 117 bytes.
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
