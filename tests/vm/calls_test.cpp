/*
 * Runs small bytecode programs to check calls between contracts, contract creation, simulation and
 * the gas each one costs. World joins a fake state to a VM, and run() builds a top-level frame for
 * the contract self, executes it and can hand back the final stack and the frame. Programs are raw
 * hex or assembler text whose operands are pushed last argument first. Effects are then read from
 * the state, the stack, the logs and gas_used. State persists between runs in one World, which the
 * creation tests rely on.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "crypto/hash.h"
#include "fake_state.h"
#include "vm/compiler.h"
#include "vm/revert_decoder.h"
#include "vm/vm.h"

namespace tessaron::vm {
namespace {

using testing::addr;
using testing::FakeState;
using testing::hex;

std::string push_addr(const utils::Bytes& a) { return "PUSH20 0x" + utils::to_hex(a) + "\n"; }

struct World {
  FakeState state;
  // Built from state, so it must be declared after it.
  TessaronVM vm{state};
  utils::Bytes self = addr(0x10);
  utils::Bytes caller = addr(0x01);

  // value goes into the message just as given; no balance is set up for the sender here. Pass
  // stack to receive the final operand stack, and keep to inspect the frame afterwards.
  ExecutionResult run(const utils::Bytes& code, std::int64_t gas = 1000000, BigInt value = 0,
                      std::vector<Word>* stack = nullptr, ExecutionContext** keep = nullptr) {
    MessageContext msg;
    msg.sender = caller;
    msg.gas = gas;
    msg.value = std::move(value);
    TransactionContext tx;
    tx.origin = caller;
    frame = std::make_unique<ExecutionContext>(msg, BlockContext{}, tx, self, code);
    if (keep) *keep = frame.get();
    return vm.execute(*frame, stack);
  }
  // Holds the frame of the latest run. The next run() replaces it, so a pointer obtained through
  // keep is good until then.
  std::unique_ptr<ExecutionContext> frame;
};

TEST(Calls, ValueToEmptyAccountCosts34700AndPushesOne) {
  World w;
  w.state.set_balance(w.self, 100);
  utils::Bytes target = addr(0x55);
  std::vector<Word> stack;
  ExecutionResult r = w.run(hex("6000600060006000600a73" + utils::to_hex(target) + "61fffff1"),
                            1000000, 0, &stack);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(stack, std::vector<Word>{Word(1)});
  // Seven pushes at 3 gas make 21. The call costs 700, plus 9000 for sending value and 25000 for a
  // new account, which is 34700.
  EXPECT_EQ(r.gas_used, 21 + 34700);
  EXPECT_EQ(w.state.get_balance(target), 10);
  EXPECT_EQ(w.state.get_balance(w.self), 90);
}

TEST(Calls, Sha512PrecompileWritesDigest) {
  World w;
  std::vector<Word> stack;
  ExecutionContext* f = nullptr;
  ExecutionResult r = w.run(hex("604060006000600060006001" "61ffff" "f1" "600051" "602051"),
                            1000000, 0, &stack, &f);
  ASSERT_TRUE(r.success) << r.error;
  utils::Bytes digest = crypto::sha512({});
  // The call's result comes first, then the two halves of the 64-byte digest loaded from memory at
  // 0 and 32.
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0], Word(1));
  EXPECT_EQ(stack[1], Word::from_be32(digest.data()));
  EXPECT_EQ(stack[2], Word::from_be32(digest.data() + 32));
  // 787 is 21 for the pushes, 700 for the call, 60 for the precompile and 6 for two words of
  // memory. Each PUSH1 and MLOAD pair then adds 6.
  EXPECT_EQ(r.gas_used, 787 + 2 * 6);
  EXPECT_EQ(f->last_return_data, digest);

  // With a value the charge stays and nothing moves.
  w.state.set_balance(w.self, 5);
  ExecutionResult v = w.run(hex("604060006000600060016001" "61ffff" "f1"), 1000000, 0, &stack);
  EXPECT_EQ(stack, std::vector<Word>{Word(1)});
  // The value and new-account charges of 9000 and 25000 apply to a precompile as well, although
  // the balance below is still 5.
  EXPECT_EQ(v.gas_used, 787 + 9000 + 25000);
  EXPECT_EQ(w.state.get_balance(w.self), 5);
}

TEST(Calls, PrecompileCostAboveForwardedGasFailsWithoutRunning) {
  World w;
  std::vector<Word> stack;
  // Forward only 59 gas to SHA512, which needs 60: 0 is pushed and all 59 come back.
  ExecutionResult r = w.run(hex("604060006000600060006001603bf1"), 100000, 0, &stack);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(stack, std::vector<Word>{Word(0)});
  // The 6 is for the two words of output memory, which are charged before the call is refused; the
  // 59 forwarded gas is not counted as used.
  EXPECT_EQ(r.gas_used, 21 + 700 + 6);
}

TEST(Calls, DelegateCallKeepsAddressCallerAndValue) {
  World w;
  utils::Bytes lib = addr(0x77);
  // Stores ADDRESS, CALLER and CALLVALUE in slots 0, 1 and 2, so the slots show which identity the
  // library code saw and whose storage it wrote.
  w.state.set_code(lib, assemble("ADDRESS\nPUSH1 0\nSSTORE\nCALLER\nPUSH1 1\nSSTORE\n"
                                 "CALLVALUE\nPUSH1 2\nSSTORE\nSTOP"));
  std::vector<Word> stack;
  ExecutionResult r =
      w.run(assemble("PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" + push_addr(lib) + "GAS\nDELEGATECALL"),
            1000000, 42, &stack);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(stack, std::vector<Word>{Word(1)});
  utils::Bytes self32 = w.self, caller32 = w.caller;
  // ADDRESS and CALLER push the 20 address bytes at the high end of the word, so the expected word
  // is padded with 12 zeros after the address, not before it.
  self32.resize(32, 0);
  caller32.resize(32, 0);
  EXPECT_EQ(w.state.slot(w.self, Word(0)), Word::from_be32(self32.data()));
  EXPECT_EQ(w.state.slot(w.self, Word(1)), Word::from_be32(caller32.data()));
  EXPECT_EQ(w.state.slot(w.self, Word(2)), Word(42));
  // The library's own storage stays empty because the writes went to self.
  EXPECT_EQ(w.state.slot(lib, Word(0)), Word());
}

TEST(Calls, CallCodeRunsOnCallerStorageAndDelegateToPrecompileIsEmpty) {
  World w;
  utils::Bytes lib = addr(0x78);
  w.state.set_code(lib, assemble("CALLER\nPUSH1 5\nSSTORE"));
  std::vector<Word> stack;
  ASSERT_TRUE(w.run(assemble("PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" + push_addr(lib) +
                             "GAS\nCALLCODE"),
                    1000000, 0, &stack)
                  .success);
  utils::Bytes caller32 = w.caller;
  caller32.resize(32, 0);
  // The write lands in self's slot, and CALLER inside the borrowed code is the outer frame's
  // sender.
  EXPECT_EQ(w.state.slot(w.self, Word(5)), Word::from_be32(caller32.data()));
  ExecutionContext* f = nullptr;
  // Asks for 64 bytes of output and ends with MSIZE, whose 0 on the stack shows that memory did
  // not grow.
  w.run(hex("604060006000600060016161fff4" "59"), 100000, 0, &stack, &f);
  EXPECT_EQ(stack, (std::vector<Word>{Word(1), Word(0)}));  // charged, never grown
  EXPECT_TRUE(f->last_return_data.empty());
}

TEST(Calls, StaticCallRefusesValueAndStateChanges) {
  World w;
  // A nonzero value fails the frame that issues the call. A forbidden write inside the callee,
  // tested next, fails just the callee, and the caller sees a 0.
  EXPECT_EQ(w.run(hex("6000600060006000600160aa61fffff6")).error,
            "Static call violation: Value transfer in static call");
  utils::Bytes writer = addr(0x66);
  w.state.set_code(writer, assemble("PUSH1 1\nPUSH1 0\nSSTORE"));
  std::vector<Word> stack;
  ExecutionResult r = w.run(
      assemble("PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" + push_addr(writer) + "GAS\nSTATICCALL"),
      1000000, 0, &stack);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(stack, std::vector<Word>{Word(0)});
  EXPECT_EQ(w.state.slot(writer, Word(0)), Word());
}

TEST(Calls, RevertDataReachesCallerLogsDoNot) {
  World w;
  utils::Bytes callee = addr(0x99);
  utils::Bytes reason = RevertDecoder::encode_revert("no");  // 100 bytes; revert the first 36
  std::string store;
  // Two 32-byte stores cover bytes 0 to 63, which is enough for the 36 that are reverted.
  for (std::size_t i = 0; i < 64; i += 32)
    store += "PUSH32 0x" + utils::to_hex(utils::ByteView(reason).subspan(i, 32)) + "\nPUSH1 " +
             std::to_string(i) + "\nMSTORE\n";
  w.state.set_code(callee, assemble(store + "PUSH1 0\nPUSH1 0\nLOG0\nPUSH1 36\nPUSH1 0\nREVERT"));
  std::vector<Word> stack;
  ExecutionContext* f = nullptr;
  ExecutionResult r = w.run(assemble("PUSH1 4\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" +
                                     push_addr(callee) + "GAS\nCALL\nPUSH1 0\nMLOAD\nMSIZE"),
                            1000000, 0, &stack, &f);
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0], Word(0));
  // The caller asked for 4 output bytes, so the loaded word is those 4 followed by zeros.
  utils::Bytes first4(reason.begin(), reason.begin() + 4);
  first4.resize(32, 0);
  EXPECT_EQ(stack[1], Word::from_be32(first4.data()));
  // Memory grows in whole words, so 4 bytes of output make MSIZE 32.
  EXPECT_EQ(stack[2], Word(32));
  // The return data keeps all 36 bytes even though only 4 were copied into memory.
  EXPECT_EQ(f->last_return_data, utils::Bytes(reason.begin(), reason.begin() + 36));
  EXPECT_TRUE(r.logs.empty());
}

TEST(Calls, LogsOfSuccessfulCalleesAreAdopted) {
  World w;
  utils::Bytes callee = addr(0x98);
  w.state.set_code(callee, assemble("PUSH1 7\nPUSH1 0\nPUSH1 0\nLOG1"));
  ExecutionResult r = w.run(assemble("PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" +
                                     push_addr(callee) + "GAS\nCALL\nPUSH1 0\nPUSH1 0\nLOG0"));
  // The callee's log comes first because the caller emits its own after the call returns.
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0].address, callee);
  EXPECT_EQ(r.logs[0].topics, std::vector<utils::Bytes>{Word(7).to_bytes()});
  EXPECT_EQ(r.logs[1].address, w.self);
}

// Returns `n` bytes of code from init code: MSTORE8 ones and RETURN(0, n).
std::string init_returning(std::uint64_t n) {
  // Writing one byte at offset n - 1 is enough to grow memory: the code returned is n - 1 zeros
  // and then a 1, for example 0, 0, 1 for n = 3. For n = 0 the offset stays 0 so that the unsigned
  // subtraction cannot wrap. PUSH3 leaves room for sizes above 65535.
  return "PUSH1 1\nPUSH3 " + std::to_string(n > 0 ? n - 1 : 0) + "\nMSTORE8\nPUSH3 " +
         std::to_string(n) + "\nPUSH1 0\nRETURN";
}

// Copies init into memory one byte at a time from offset 0, then pushes size, offset and value for
// the create instruction. The salt has to be pushed before them because CREATE2 takes it last. It
// goes through PUSH1, so it must fit in one byte.
std::string create_from_memory(const utils::Bytes& init, bool create2, int salt = 0) {
  std::string src;
  for (std::size_t i = 0; i < init.size(); ++i)
    src += "PUSH1 " + std::to_string(init[i]) + "\nPUSH2 " + std::to_string(i) + "\nMSTORE8\n";
  if (create2) src += "PUSH1 " + std::to_string(salt) + "\n";
  src += "PUSH2 " + std::to_string(init.size()) + "\nPUSH1 0\nPUSH1 0\n";
  src += create2 ? "CREATE2\n" : "CREATE\n";
  return src;
}

TEST(Create, AddressFromSenderAndNonceAndCodeDeposit) {
  World w;
  utils::Bytes init = assemble(init_returning(100));
  std::vector<Word> stack;
  ExecutionResult r = w.run(assemble(create_from_memory(init, false)), 1000000, 0, &stack);
  ASSERT_TRUE(r.success) << r.error;
  utils::Bytes buf = w.self;
  buf.resize(28, 0);  // nonce 0 as 8 bytes
  utils::Bytes h = crypto::sha512(buf);
  // The address is the first 20 bytes of the SHA-512 of sender and nonce.
  utils::Bytes expected(h.begin(), h.begin() + 20);
  EXPECT_EQ(create_address(w.self, 0), expected);
  utils::Bytes word = expected;
  word.resize(32, 0);
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack[0], Word::from_be32(word.data()));
  EXPECT_EQ(w.state.get_code(expected).size(), 100u);
  EXPECT_EQ(w.state.get_nonce(w.self), 1u);

  // The same creation with exactly the deposit missing pushes 0 and empties the meter.
  ExecutionResult big = w.run(assemble(create_from_memory(assemble(init_returning(65537)), false)),
                              3000000, 0, &stack);
  ASSERT_TRUE(big.success);
  EXPECT_EQ(stack, std::vector<Word>{Word(0)});
  // The nonce has moved on again although the creation pushed 0, so a failed deposit still uses
  // one up.
  EXPECT_EQ(w.state.get_nonce(w.self), 2u);
}

TEST(Create, Create2TwiceOverExistingCodePushesZero) {
  World w;
  utils::Bytes init = assemble(init_returning(3));
  std::vector<Word> first, second;
  ASSERT_TRUE(w.run(assemble(create_from_memory(init, true, 9)), 1000000, 0, &first).success);
  ASSERT_TRUE(w.run(assemble(create_from_memory(init, true, 9)), 1000000, 0, &second).success);
  // The address depends on the sender, the salt and the init code but not on the nonce, so
  // repeating the creation aims at the same account.
  utils::Bytes a = create2_address(w.self, Word(9), init);
  utils::Bytes word = a;
  word.resize(32, 0);
  EXPECT_EQ(first, std::vector<Word>{Word::from_be32(word.data())});
  EXPECT_EQ(second, std::vector<Word>{Word(0)});
  EXPECT_EQ(w.state.get_code(a), utils::Bytes({0, 0, 1}));

  // Init code that deploys nothing can be created again at the same address.
  utils::Bytes empty_init = assemble("STOP");
  std::vector<Word> e1, e2;
  w.run(assemble(create_from_memory(empty_init, true, 1)), 1000000, 0, &e1);
  w.run(assemble(create_from_memory(empty_init, true, 1)), 1000000, 0, &e2);
  EXPECT_EQ(e1, e2);
  // Two failures would also compare equal above, so this makes sure that an address was really
  // pushed.
  EXPECT_NE(e1, std::vector<Word>{Word(0)});
}

// Each frame records its depth d in slot d, calls itself with d + 1 and records the call's
// outcome in slot 1000 + d.
utils::Bytes recursive_code() {
  // The outermost frame has no call data and therefore reads d as 0. It stores 1 in slot d, puts d
  // + 1 in memory as the 32-byte input and calls itself. ADDRESS gives the address at the high end
  // of the word while CALL wants it at the low end, so it is shifted right by 96 bits. SWAP1 then
  // brings d above the call's result so that 1000 + d can be the key.
  return assemble(
      "PUSH1 0\nCALLDATALOAD\n"
      "PUSH1 1\nDUP2\nSSTORE\n"
      "DUP1\nPUSH1 1\nADD\nPUSH1 0\nMSTORE\n"
      "PUSH1 0\nPUSH1 0\nPUSH1 32\nPUSH1 0\nPUSH1 0\nADDRESS\nPUSH1 96\nSHR\nGAS\nCALL\n"
      "SWAP1\nPUSH2 1000\nADD\nSSTORE\nSTOP");
}

void* run_deep(void* arg) {
  auto* w = static_cast<World*>(arg);
  utils::Bytes code = recursive_code();
  w->state.set_code(w->self, code);
  // Plenty of gas, so that the depth limit is what stops the recursion.
  ExecutionResult r = w->run(code, 100000000);
  // EXPECT is required here: ASSERT returns without a value, which does not compile in a function
  // returning void*.
  EXPECT_TRUE(r.success) << r.error;
  return nullptr;
}

TEST(Calls, RecursionToDepth256OnDefaultThreadStack) {
  World w;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8 MiB, set explicitly so that the test does not depend on the stack limit of the machine it
  // runs on.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run_deep, &w), 0);
  // The thread works on w, a local of this function, so it must have finished before the slots are
  // read or w goes away.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(w.state.slot(w.self, Word(256)), Word(1));
  // No frame ran at depth 257, so its slot was not written, and the frame at 256 recorded a 0 for
  // that call.
  EXPECT_EQ(w.state.slot(w.self, Word(257)), Word(0));
  EXPECT_EQ(w.state.slot(w.self, Word(1000 + 255)), Word(1));
  EXPECT_EQ(w.state.slot(w.self, Word(1000 + 256)), Word(0));  // refused at depth 257
  EXPECT_EQ(w.state.slot(w.self, Word(1000)), Word(1));
}

TEST(Simulate, AlwaysRestoresState) {
  World w;
  w.state.set_balance(w.self, 1000);
  w.state.set_slot(w.self, Word(3), Word(4));
  // A copy taken before the run, to compare the whole state afterwards.
  const FakeState::Data before = w.state.data();
  // Touches many kinds of state in one run: an existing slot, balances, a new contract with its
  // nonce, and a self-destruct at the end.
  utils::Bytes code = assemble(
      "PUSH1 9\nPUSH1 3\nSSTORE\n"
      "PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 50\n" +
      push_addr(addr(0x33)) + "GAS\nCALL\n" + create_from_memory(assemble(init_returning(4)), false) +
      "PUSH20 0x" + utils::to_hex(addr(0x34)) + "\nSELFDESTRUCT");
  MessageContext msg;
  msg.sender = w.caller;
  msg.gas = 1000000;
  ExecutionContext frame(msg, BlockContext{}, TransactionContext{}, w.self, code);
  ExecutionResult r = w.vm.simulate(frame);
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_TRUE(w.state.data() == before);
  // The same code really changes the state when executed.
  ExecutionContext live(msg, BlockContext{}, TransactionContext{}, w.self, code);
  ASSERT_TRUE(w.vm.execute(live).success);
  // Shows that the code does have lasting effects, so the equality after simulate() was not
  // trivially true.
  EXPECT_FALSE(w.state.data() == before);

  MessageContext neg = msg;
  neg.gas = -5;
  ExecutionContext bad(neg, BlockContext{}, TransactionContext{}, w.self, code);
  ExecutionResult s = w.vm.simulate(bad);
  EXPECT_FALSE(s.success);
  // The failure comes back as a result instead of an exception, with the given limit reported as
  // the gas used.
  EXPECT_EQ(s.gas_used, -5);
  EXPECT_EQ(s.error, "Simulation error: Gas limit cannot be negative");
}

TEST(Calls, ChildGasUsedAfterRefundComesBack) {
  World w;
  utils::Bytes callee = addr(0x44);
  // The slot must start nonzero, since clearing it is what earns the refund.
  w.state.set_slot(callee, Word(0), Word(1));
  w.state.set_code(callee, assemble("PUSH1 0\nPUSH1 0\nSSTORE"));  // 5006 used, refund 15000
  std::vector<Word> stack;
  ExecutionResult r = w.run(assemble("PUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\nPUSH1 0\n" +
                                     push_addr(callee) + "PUSH2 0xffff\nCALL"),
                            1000000, 0, &stack);
  ASSERT_TRUE(r.success);
  // The refund is capped at a fifth of the gas used: 5006 / 5 is 1001, so the call costs 4005 and
  // the total is 4726. The rest of the forwarded 65535 returns to the caller.
  EXPECT_EQ(r.gas_used, 21 + 700 + (5006 - 5006 / 5));
}

}  // namespace
}  // namespace tessaron::vm
