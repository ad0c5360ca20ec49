/*
 * Tests the parts the interpreter is built from, without running bytecode: stack, memory, gas
 * meter, opcode tables, contexts and contract storage, plus the jump destination scan. Limits are
 * approached from both sides and error texts are compared in full. The storage tests place a
 * ContractStorage over a FakeState and follow a slot from the world into the cache and back
 * through commit, revert and reset. FakeState's read counter shows when the cache answered.
 */
#include <gtest/gtest.h>

#include "fake_state.h"
#include "support/refusals.h"
#include "vm/context.h"
#include "vm/errors.h"
#include "vm/gas.h"
#include "vm/memory.h"
#include "vm/opcodes.h"
#include "vm/stack.h"
#include "vm/storage.h"
#include "vm/vm.h"

namespace tessaron::vm {
namespace {

using testing::addr;
using testing::FakeState;
using testing::hex;

using test_support::error_text;

TEST(VMStackTest, PushPopLimitsAndTexts) {
  VMStack s;
  // Pushed integers are reduced modulo 2^256: 2^256 + 5 becomes 5 and -1 becomes the largest word.
  s.push((BigInt(1) << 256) + 5);
  s.push(BigInt(-1));
  EXPECT_EQ(s.peek(), Word::max());
  EXPECT_EQ(s.peek(1), Word(5));
  EXPECT_EQ(error_text<StackUnderflowError>([&] { s.peek(2); }),
            "Stack underflow: peek depth 2 >= stack size 2");
  EXPECT_EQ(error_text<StackUnderflowError>([&] { s.pop_n(3); }),
            "Stack underflow: need 3 items, have 2");
  s.clear();
  s.push(Word(3));
  s.push(Word(255));
  EXPECT_EQ(s.to_string(), "VMStack(depth=2, top=['0x00ff', '0x0003'])");
  EXPECT_EQ(s.pop_n(2), (std::vector<Word>{Word(255), Word(3)}));
  EXPECT_EQ(error_text<StackUnderflowError>([&] { s.pop(); }),
            "Stack underflow: cannot pop from empty stack");
  EXPECT_EQ(error_text<StackUnderflowError>([&] { s.dup(1); }),
            "Stack underflow: DUP1 requires 1 items, have 0");
  s.push(Word(1));
  EXPECT_EQ(error_text<StackUnderflowError>([&] { s.swap(1); }),
            "Stack underflow: SWAP1 requires 2 items, have 1");
  s.clear();
  // Values equal their index, so the top is 1023 and the stack is exactly at its limit.
  for (int i = 0; i < 1024; ++i) s.push(Word(static_cast<std::uint64_t>(i)));
  EXPECT_TRUE(s.is_full());
  EXPECT_EQ(error_text<StackOverflowError>([&] { s.push(Word(1)); }),
            "Stack overflow: depth 1024 >= max 1024");
  // DUP has enough items here, so the limit alone refuses it.
  EXPECT_EQ(error_text<StackOverflowError>([&] { s.dup(1); }),
            "Stack overflow: cannot DUP, depth 1024 >= max 1024");
  // SWAP3 exchanges the top with the item three below it: 1023 and 1020 change places, and a full
  // stack is no obstacle because the depth stays the same.
  s.swap(3);
  EXPECT_EQ(s.peek(), Word(1020));
  EXPECT_EQ(s.peek(3), Word(1023));
}

TEST(VMMemoryTest, GrowthCostAndLimits) {
  // The cost is 3 per word plus the square of the words divided by 512, rounded down: 32 words
  // give 96 + 2 = 98, and 32768 words give 98304 + 2097152.
  EXPECT_EQ(VMMemory::memory_cost(1), 3);
  EXPECT_EQ(VMMemory::memory_cost(32), 98);
  EXPECT_EQ(VMMemory::memory_cost(32768), 2195456);
  VMMemory m;
  // 1048544 + 32 is exactly the 1048576-byte limit; one byte further is refused below.
  m.store(Word(1048544), Word(7));
  EXPECT_EQ(m.size(), 1048576u);
  VMMemory m2;
  EXPECT_EQ(error_text<MemoryLimitError>([&] { m2.store(Word(1048545), Word(7)); }),
            "Memory expansion to 1048577 bytes exceeds limit of 1048576 bytes");
  // A refused store must leave the size as it was.
  EXPECT_EQ(m2.size(), 0u);
  // A zero length touches no memory, so even the highest offset neither grows it nor costs
  // anything.
  EXPECT_TRUE(m2.load_bytes(Word::max(), Word(0)).empty());
  EXPECT_EQ(m2.expansion_cost(Word::max(), Word(0)), 0);
  EXPECT_EQ(m2.size(), 0u);
  // About 2^195 words squared and divided by 512 is about 2^381. The BigInt form gives this
  // exactly, while the fast form stops at its saturation value instead of wrapping to something
  // affordable.
  BigInt far = m2.expansion_cost(Word(1) << 200, Word(1));
  EXPECT_GT(far, BigInt(1) << 380);
  EXPECT_EQ(m2.expansion_cost_fast(Word(1) << 200, Word(1)), VMMemory::COST_SATURATED);
  // MSTORE8 keeps the low byte, 0xff. Byte 31 ends the first word; byte 32 opens the second and
  // brings the size to 64.
  m2.store8(Word(31), Word(0x1ff));
  EXPECT_EQ(m2.size(), 32u);
  m2.store8(Word(32), Word(1));
  EXPECT_EQ(m2.size(), 64u);
  EXPECT_EQ(m2.load_bytes(Word(31), Word(2)), (utils::Bytes{0xff, 0x01}));
  EXPECT_EQ(m2.to_string(), "VMMemory(size=64, words=2)");
}

TEST(VMMemoryTest, OverlappingCopy) {
  VMMemory m;
  utils::Bytes data(64);
  for (int i = 0; i < 64; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  m.store_bytes(Word(0), data);
  // Source 0 to 63 and target 32 to 95 overlap. A plain forward copy would overwrite bytes 32 to
  // 63 before reading them.
  m.copy(Word(32), Word(0), Word(64));
  EXPECT_EQ(m.load_bytes(Word(32), Word(64)), data);
  EXPECT_EQ(m.size(), 96u);
}

TEST(GasMeterTest, ChargeRefundAndForwarding) {
  GasMeter g(1000);
  g.consume(960);
  EXPECT_EQ(error_text<OutOfGasError>([&] { g.consume(100); }),
            "Out of gas: need 100, have 40 remaining (used 960 of 1000)");
  // The refused charge has taken the remaining 40 as well, so a failed meter reads as fully used.
  EXPECT_EQ(g.gas_used(), 1000);
  GasMeter h(1000);
  h.consume(960);
  h.consume(40);
  EXPECT_EQ(h.gas_remaining(), 0);
  EXPECT_EQ(error_text<std::invalid_argument>([] { GasMeter bad(-1); }),
            "Gas limit cannot be negative");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { h.consume(-1); }),
            "Cannot consume negative gas");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { h.return_gas(-1); }),
            "Cannot return negative gas");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { h.add_refund(-1); }),
            "Cannot add negative refund");
  GasMeter f(6400);
  // One 64th is held back: 6400 - 100 = 6300. With 63 the division gives 0 and all of it may be
  // forwarded; with 64 one unit stays.
  EXPECT_EQ(f.gas_for_call(INT64_MAX), 6300);
  GasMeter f63(63), f64(64);
  EXPECT_EQ(f63.gas_for_call(1000), 63);
  EXPECT_EQ(f64.gas_for_call(1000), 63);
  GasMeter r(1000);
  r.consume(100);
  r.add_refund(30);
  // The refund is capped at a fifth of the gas used: 100 / 5 = 20, although 30 was added.
  EXPECT_EQ(r.effective_refund(), 20);
  EXPECT_EQ(r.effective_gas_used(), 80);
  // Returning more than was used stops at zero rather than going negative.
  r.return_gas(500);
  EXPECT_EQ(r.gas_used(), 0);
  GasMeter s(100);
  s.consume(4);
  s.add_refund(15000);
  // 4 / 5 rounds down to 0, so even a large refund changes nothing here.
  EXPECT_EQ(s.effective_gas_used(), 4);
  EXPECT_EQ(s.to_string(), "GasMeter(limit=100, used=4, remaining=96, refund=15000)");
}

TEST(OpcodesTest, TableShapeAndHelpers) {
  int defined = 0;
  for (int b = 0; b < 256; ++b) defined += is_defined_opcode(static_cast<std::uint8_t>(b));
  EXPECT_EQ(defined, 139);
  EXPECT_EQ(GAS_COSTS().size(), 139u);
  EXPECT_EQ(static_cast<int>(Opcode::SUB), 0x02);
  EXPECT_EQ(static_cast<int>(Opcode::STATICCALL), 0xF6);
  EXPECT_EQ(GAS_COSTS().at(Opcode::LOG4), 1875);
  EXPECT_EQ(get_push_size(0x7F), 32);
  EXPECT_EQ(get_push_size(0x5F), 0);
  EXPECT_EQ(get_dup_depth(0x8F), 16);
  EXPECT_EQ(get_swap_depth(0x90), 1);
  EXPECT_EQ(get_log_topic_count(0xA4), 4);
  // -1 marks a byte that is not a LOG, since 0 is a possible topic count.
  EXPECT_EQ(get_log_topic_count(0xA5), -1);
}

TEST(ContextTest, CalldataBlockHashesAndChildren) {
  MessageContext msg;
  msg.data = utils::Bytes(33, 0);
  msg.data[32] = 0xAB;
  BlockContext block;
  block.height = 1000;
  // At height 1000, block 744 is the oldest of the 256 that can be seen. 743 is stored too, but
  // lookup answers with zeros, as it does for the current height and for negative ones.
  block.set_block_hash(744, utils::Bytes(64, 1));
  block.set_block_hash(743, utils::Bytes(64, 2));
  ExecutionContext c(msg, block, TransactionContext{}, addr(1));
  // One data byte is left at offset 32. It becomes the highest byte of the word and zeros fill the
  // rest, hence the shift by 248.
  EXPECT_EQ(c.calldataload(Word(32)), Word(0xAB) << 248);
  EXPECT_EQ(c.calldataload(Word(33)), Word());
  EXPECT_EQ(c.calldataload(Word(1) << 255), Word());
  EXPECT_EQ(c.block().get_block_hash(744), utils::Bytes(64, 1));
  EXPECT_EQ(c.block().get_block_hash(743), utils::Bytes(64, 0));
  EXPECT_EQ(c.block().get_block_hash(1000), utils::Bytes(64, 0));
  EXPECT_EQ(c.block().get_block_hash(-1), utils::Bytes(64, 0));

  // The children below must inherit the static flag from their parent.
  c.msg.is_static = true;
  auto child = c.create_sub_context(addr(1), addr(2), 0, {}, 100, {});
  EXPECT_TRUE(child->is_static());
  EXPECT_EQ(child->block_ptr(), c.block_ptr());
  EXPECT_EQ(child->call_depth, 1);
  // With the last argument true, the child keeps addr(1) as its contract address even though
  // addr(2) is passed too.
  auto delegate = c.create_sub_context(addr(1), addr(2), 0, {}, 100, {}, false, true);
  EXPECT_EQ(delegate->contract_address, addr(1));
  EXPECT_EQ(error_text<WriteInStaticCallError>([&] { c.add_log({}, {}); }),
            "Cannot emit logs in static call");
  // 256 is the deepest frame allowed; its child would be at 257.
  c.call_depth = 256;
  EXPECT_EQ(error_text<VMError>([&] { c.create_sub_context(addr(1), addr(2), 0, {}, 1, {}); }),
            "Call depth limit exceeded: 257 > 256");
  EXPECT_EQ(c.to_string(),
            "ExecutionContext(contract=0xaaaaaaaaaa..., caller=0x0000000000..., value=0, "
            "depth=256, data_size=33, code_size=0)");
}

TEST(ContractStorageTest, CacheRefundCommitRevert) {
  FakeState st;
  utils::Bytes a = addr(9);
  st.set_slot(a, Word(1), Word(5));
  ContractStorage s(st, a);
  s.store(Word(1), Word(7));
  s.store(Word(1), Word(0));
  // The refund compares the original 5 with the final 0; the 7 written in between does not count.
  EXPECT_EQ(s.calculate_refund(), 15000);
  EXPECT_EQ(s.get_original_value(Word(1)), Word(5));
  s.commit();
  EXPECT_EQ(st.slot(a, Word(1)), Word(0));
  EXPECT_EQ(st.data().storage.count({a, Word(1).to_bytes32()}), 1u);  // explicit zero
  // After commit the slot is no longer a pending change, so the same clearing is not refunded
  // twice.
  EXPECT_EQ(s.calculate_refund(), 0);

  ContractStorage t(st, a);
  st.set_slot(a, Word(2), Word(11));
  // A store to an untouched slot also fetches the world's 11 as the original. This is why the load
  // after revert needs no further world read.
  t.store(Word(2), Word(3));
  EXPECT_EQ(t.dirty_count(), 1u);
  t.revert();
  int reads = st.storage_reads;
  EXPECT_EQ(t.load(Word(2)), Word(11));
  EXPECT_EQ(st.storage_reads, reads);  // answered from the cache
  EXPECT_TRUE(t.is_slot_warm(Word(2)));
  EXPECT_EQ(st.slot(a, Word(2)), Word(11));
  EXPECT_EQ(t.to_string(), "ContractStorage(contract=0xaaaaaaaaaa..., cached=1, dirty=0)");
}

// Enough slots to grow the slot table several times, keys that collide in its low bits,
// then a reset that must forget every slot while keeping the table.
TEST(ContractStorageTest, ManySlotsSurviveGrowthAndReset) {
  FakeState st;
  utils::Bytes a = addr(9), b = addr(10);
  ContractStorage s(st, a);
  for (std::uint64_t k = 0; k < 3000; ++k) {
    const Word key = Word(k) << 128;  // low limbs all zero
    // exchange returns the previous value, which is zero for a slot that was never written.
    EXPECT_EQ(s.exchange(key, Word(k + 1)), Word());
  }
  for (std::uint64_t k = 0; k < 3000; ++k) EXPECT_EQ(s.load(Word(k) << 128), Word(k + 1));
  EXPECT_EQ(s.exchange(Word(5) << 128, Word(0)), Word(6));
  // The slot set back to zero still counts as dirty, although zero is also what the world holds.
  EXPECT_EQ(s.dirty_count(), 3000u);
  s.commit();
  EXPECT_EQ(st.slot(a, Word(7) << 128), Word(8));
  EXPECT_EQ(st.slot(a, Word(5) << 128), Word(0));

  // reset rebinds the object to b. A slot that survived from a would show up below as a cached 8.
  s.reset(st, b);
  EXPECT_EQ(s.cache_size(), 0u);
  EXPECT_FALSE(s.is_slot_warm(Word(7) << 128));
  EXPECT_EQ(s.load(Word(7) << 128), Word());  // b's slot, read from the world
  s.store(Word(7) << 128, Word(1));
  // The uncommitted 1 is dropped and never reaches b in the world.
  s.revert();
  EXPECT_EQ(s.load(Word(7) << 128), Word());
  EXPECT_EQ(st.slot(b, Word(7) << 128), Word());
}

TEST(ScanJumpdests, SkipsPushData) {
  // The 5b at offset 2 is the operand of PUSH1 and so no destination. The final PUSH32 has no
  // operand bytes, and the scan has to end there cleanly.
  EXPECT_EQ(TessaronVM::_scan_jumpdests(hex("5b605b5b7f")), (std::set<std::uint64_t>{0, 3}));
}

}  // namespace
}  // namespace tessaron::vm
