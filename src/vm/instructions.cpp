// Instructions the dispatch loop runs out of line: hashing and signatures, environment
// reads and copies, storage, logs, and the frame's ends.
#include <cmath>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "vm/gas.h"
#include "vm/interpreter.h"

namespace tessaron::vm::internal {

// Fails the frame without throwing. The message is built while gas still holds the remainder,
// since the next step empties it. The need arrives as text so that costs too wide for 64 bits can
// be reported too.
void Run::out_of_gas(const std::string& need) {
  msg = out_of_gas_message(need, gas, gas_limit - gas, gas_limit);
  gas = 0;
  fail = Fail::OutOfGas;
}
void Run::out_of_gas(std::int64_t need) { out_of_gas(std::to_string(need)); }
// Always returns false, so an instruction can record the failure and leave in a single return
// statement.
bool Run::failure(Fail kind, std::string text) {
  fail = kind;
  msg = std::move(text);
  return false;
}
bool Run::charge_memory_slow(const Word& off, const Word& len) {
  BigInt cost = mem().expansion_cost(off, len);
  // The cost is compared at full width first. Once it is known not to exceed gas, the narrowing
  // cast below cannot lose digits.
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

// Sign-extends into 256 bits by filling the three upper limbs with ones, so -1 becomes a word with
// every bit set.
Word word_from_int64(std::int64_t v) {
  if (v >= 0) return Word(static_cast<std::uint64_t>(v));
  return Word(static_cast<std::uint64_t>(v), ~0ULL, ~0ULL, ~0ULL);
}

// Keeps the low 20 bytes of the word and ignores the upper 12, so words differing only there name
// the same account.
utils::Bytes address_operand(const Word& w) {
  std::uint8_t be[32];
  w.to_be(be);
  return utils::Bytes(be + 12, be + 32);
}

// Rounds up to whole 32-byte words: 0 gives 0, 1 and 32 give 1, 33 gives 2.
std::int64_t words_of(std::uint64_t len) { return static_cast<std::int64_t>((len + 31) / 32); }

namespace {

// Copies len bytes of src from src_off into dst, zero-filled past the end of src.
void copy_padded(std::uint8_t* dst, utils::ByteView src, const Word& src_off, std::uint64_t len) {
  std::uint64_t avail = 0;
  // An offset wider than 64 bits or past the end leaves avail at 0, so its truncated low limb is
  // never used to form a pointer. With a 10-byte source, offset 8 and len 5, two bytes are copied
  // and three are zeroed.
  if (src_off.fits64() && src_off.w[0] < src.size()) avail = src.size() - src_off.w[0];
  std::uint64_t n = avail < len ? avail : len;
  if (n) std::memcpy(dst, src.data() + src_off.w[0], n);
  if (n < len) std::memset(dst + n, 0, len - n);
}

// CALLDATACOPY, CODECOPY, EXTCODECOPY after their operands are popped.
bool copy_to_memory(Run& r, const Word& mem_off, utils::ByteView src, const Word& src_off,
                    const Word& len) {
  if (!r.charge_memory(mem_off, len)) return false;
  // A zero length ends here, before the offset's low limb is used to address memory.
  if (len.is_zero()) return true;
  if (!r.charge(COPY_GAS_PER_WORD * words_of(len.w[0]))) return false;
  // Both charges come before the growth, and the destination pointer is taken only after it, when
  // the region exists.
  if (!r.grow(mem_off, len)) return false;
  copy_padded(r.mem().data() + mem_off.w[0], src, src_off, len.w[0]);
  return true;
}

// Takes only a pointer and fills one word, so a 64-byte SHA-512 digest contributes just its first
// 32 bytes.
Word word_from_digest(const utils::Bytes& d) { return Word::from_be32(d.data()); }

}  // namespace

bool op_hash(Run& r, std::uint8_t op) {
  if (!r.need(2)) return false;
  Word off = r.pop(), len = r.pop();
  if (!r.charge_memory(off, len)) return false;
  // With a zero length the offset is never used and the hash runs over an empty view. Otherwise
  // the price follows the rounded word count: 33 bytes cost 2 * 12 = 24 for the SHA variants and 2
  // * 8 = 16 for BLAKE2b.
  std::uint64_t n = len.is_zero() ? 0 : len.w[0];
  std::int64_t per_word = op == 0x22 ? BLAKE2B_WORD_GAS : SHA_WORD_GAS;
  if (!r.charge(per_word * words_of(n))) return false;
  if (!r.grow(off, len)) return false;
  utils::ByteView data(n ? r.mem().data() + off.w[0] : nullptr, n);
  utils::Bytes d = op == 0x20   ? crypto::sha256(data)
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
  // A signature that does not verify is a normal result, pushed as 0. Only stack, gas or memory
  // trouble makes the instruction return false.
  r.push(Word(crypto::KeyPair::verify(pk, sig, message) ? 1 : 0));
  return true;
}

bool op_sstore(Run& r) {
  if (r.ctx->msg.is_static) return r.static_violation("SSTORE in static call");
  if (!r.need(2)) return false;
  Word key = r.pop(), value = r.pop();
  // Stored before the charge: a failed charge fails the frame, which drops every write.
  const Word current = r.storage().exchange(key, value);
  // Rewriting the same value costs nothing more here. Zero to nonzero adds 20000 - 5000 = 15000
  // gas, nonzero to zero earns a refund, and one nonzero value to another does neither.
  if (current != value) {
    if (current.is_zero()) {
      if (!r.charge(SSTORE_SET_GAS - SSTORE_RESET_GAS)) return false;
    } else if (value.is_zero()) {
      // Collected separately from gas, so clearing a slot does not give the running frame more to
      // spend.
      r.refund += SSTORE_REFUND_GAS;
    }
  }
  return true;
}

bool op_log(Run& r, int topics) {
  if (r.ctx->msg.is_static) return r.static_violation("LOG in static call");
  if (!r.need(2 + topics)) return false;
  Word off = r.pop(), len = r.pop();
  std::vector<utils::Bytes> t;
  t.reserve(static_cast<std::size_t>(topics));
  // Topics sit below the offset and length on the stack, and the first one popped becomes the
  // first in the entry.
  for (int i = 0; i < topics; ++i) t.push_back(r.pop().to_bytes());
  if (!r.charge_memory(off, len)) return false;
  std::uint64_t n = len.is_zero() ? 0 : len.w[0];
  // Data is priced per byte, not per word: 10 bytes with 2 topics cost 80 + 750 = 830 before any
  // memory growth.
  if (!r.charge(LOG_DATA_GAS * static_cast<std::int64_t>(n))) return false;
  if (!r.charge(LOG_TOPIC_GAS * topics)) return false;
  utils::Bytes data;
  if (!r.read_memory(off, len, data)) return false;
  // Appended only after every step that can fail, so a failing log leaves no entry.
  r.ctx->logs.push_back(LogEntry{r.ctx->contract_address, std::move(t), std::move(data)});
  return true;
}

// Serves both normal return and revert, which differ only in the reverted flag. A revert still
// returns true and leaves fail untouched, and its memory region becomes the return data just the
// same.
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
    // The new-account charge applies only when there is a balance to move and the beneficiary does
    // not exist yet. It comes before any balance changes, so running out of gas here moves
    // nothing.
    if (!r.ws->account_exists(beneficiary) && !r.charge(CALL_NEW_ACCOUNT_GAS)) return false;
    // Debit first: a refused debit must not leave a credit behind.
    if (r.ws->sub_balance(self, balance)) r.ws->add_balance(beneficiary, balance);
  }
  // Reached with a zero balance too, so the contract is marked whether or not funds moved.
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
      // The account's code is fetched only once the copy is paid for and memory has grown. A zero
      // length returns earlier without looking it up.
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
      // Fixed point with four decimals, cut toward zero: 0.5 gives 5000 and 0.12345 gives 1234. A
      // missing score counts as 0.
      double score = c._ai_score.value_or(0.0) * 10000.0;
      // Tested after scaling, so a product that overflows to infinity is caught as well as NaN.
      // Neither has an integer value to convert.
      if (!std::isfinite(score)) score = 0.0;
      r.push(Word::from_bigint(BigInt(std::trunc(score))));
      return true;
    }
    case 0xB1: {  // AI_QUARANTINE_STATUS
      if (!r.need(1)) return false;
      Word h = r.pop();
      // Without a callback the status is 0. A negative status is sign-extended over the whole
      // word.
      std::int64_t status = c._quarantine_status_fn ? c._quarantine_status_fn(h) : 0;
      r.push(word_from_int64(status));
      return true;
    }
    default:
      return r.failure(Fail::Internal, "unhandled instruction");
  }
}

}  // namespace tessaron::vm::internal
