/*
 * Runs bytecode through the interpreter and checks result, error text, gas, logs and final stack.
 * Runner joins a FakeState with a TessaronVM and turns code plus a gas limit into one executed
 * frame. The first tests compare with values worked out by hand. The later ones also compare the
 * interpreter's two loops, chosen by the global internal::g_checked_only: run_both executes the
 * same code in each, and expect_same_at_every_gas repeats that over rising gas limits, so that
 * execution is cut off at many different points. The global has to be put back after use, which
 * small guard objects do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "fake_state.h"
#include "vm/compiler.h"
#include "vm/interpreter.h"
#include "vm/opcodes.h"
#include "vm/vm.h"

namespace tessaron::vm {
namespace {

using testing::addr;
using testing::FakeState;
using testing::hex;

// Reads an expected stack value, either hex after 0x or decimal. Odd-length hex gets a leading
// zero, because hex() works on whole bytes.
Word W(const std::string& s) {
  if (s.rfind("0x", 0) == 0) {
    std::string h = s.substr(2);
    if (h.size() % 2) h = "0" + h;
    return Word::from_be(hex(h));
  }
  return Word::from_bigint(BigInt(s));
}

// One past the largest word: kCeil - 2 is the wrapped result of 3 - 5.
const BigInt kCeil = BigInt(1) << 256;

// The result of a frame together with the stack it left, bottom item first. The stack is filled in
// after failures too, which the exit tests below rely on.
struct Outcome {
  ExecutionResult result;
  std::vector<Word> stack;
};

// A world, a machine on top of it and the address the code runs at. Storage and balances last from
// one run to the next on the same Runner, so tests can seed state, run and look again; a new
// Runner starts empty.
struct Runner {
  FakeState state;
  // Must stay below state: members are initialised in the order they are declared, and the machine
  // is constructed from state.
  TessaronVM vm{state};
  utils::Bytes contract = addr(0x10);

  // Builds a top-level frame with a default block and addr(0x01) as both sender and origin.
  // ai_score is set on the frame directly, and leaving it out means no score. Negative gas makes
  // this throw instead of returning an Outcome.
  Outcome run(const utils::Bytes& code, std::int64_t gas, bool is_static = false,
              std::optional<double> ai_score = std::nullopt, utils::Bytes data = {}) {
    MessageContext msg;
    msg.sender = addr(0x01);
    msg.gas = gas;
    msg.is_static = is_static;
    msg.data = std::move(data);
    TransactionContext tx;
    tx.origin = addr(0x01);
    ExecutionContext frame(msg, BlockContext{}, tx, contract, code);
    frame._ai_score = ai_score;
    Outcome o;
    o.result = vm.execute(frame, &o.stack);
    return o;
  }
};

// One row of the table below. gas is the limit of the frame; the expected stack is written as
// strings for W().
struct Case {
  std::string name;
  std::string code;
  std::int64_t gas;
  std::vector<std::string> stack;  // bottom first; ignored when error is set
  std::int64_t gas_used;           // -1: not checked
  std::string error;               // empty: success expected
};

class BytecodeTable : public ::testing::TestWithParam<Case> {};

// On success the whole stack must match, not just its top. On failure the error text must match,
// the frame's gas must be used up and no data may be returned.
TEST_P(BytecodeTable, StackGasAndError) {
  const Case& c = GetParam();
  Runner r;
  Outcome o = r.run(hex(c.code), c.gas);
  if (c.error.empty()) {
    // Stops here on failure and prints the interpreter's error, which says more than a stack
    // mismatch would.
    ASSERT_TRUE(o.result.success) << o.result.error;
    std::vector<Word> expected;
    for (const auto& s : c.stack) expected.push_back(W(s));
    EXPECT_EQ(o.stack, expected);
  } else {
    EXPECT_FALSE(o.result.success);
    EXPECT_EQ(o.result.error, c.error);
    EXPECT_EQ(o.result.gas_used, c.gas);  // a failure uses the whole frame gas
    EXPECT_TRUE(o.result.return_data.empty());
  }
  if (c.gas_used >= 0) {
    EXPECT_EQ(o.result.gas_used, c.gas_used);
  }
}

// Uses kCeil, which therefore has to be defined above: constants in one file are initialised from
// top to bottom.
const std::string kMax = BigInt(kCeil - 1).str();
// PUSH32 of 2^256 - 1. In addmod_exact_sum it is added to 2, and the exact sum 2^256 + 1 leaves 2
// modulo 3. A sum cut to 256 bits would be 1 and leave 1.
const std::string P32_MAX = "7f" + std::string(64, 'f');
// PUSH32 of 2^255, the top bit alone. In mulmod_exact_product, doubling it gives 2^256, which
// leaves 1 modulo 3, while a product cut to 256 bits would be 0. In shr_255 that bit ends up as 1.
const std::string P32_HIGH = "7f80" + std::string(62, '0');
// PUSH9 of 2^64, the first value that does not fit in 64 bits. Cut to its low limb it would turn
// into offset 0, so it shows whether far offsets are compared in full.
const std::string P9_2POW64 = "68010000000000000000";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Interpreter, BytecodeTable,
    ::testing::Values(
        Case{"exp", "6003600206", 100000, {"8"}, 66, ""},
        Case{"sub_wraps", "6005600302", 100000, {BigInt(kCeil - 2).str()}, 9, ""},
        Case{"jump_to_dest", "600456fe5b6001", 100000, {"1"}, 15, ""},
        Case{"jump_into_push_data", "605b600156", 100000, {}, -1,
             "Invalid jump: Invalid jump destination: 1"},
        Case{"jump_far", "7f01" + std::string(62, '0') + "56",
             1000, {}, -1,
             "Invalid jump: Invalid jump destination: "
             "452312848583266388373324160190187140051835877600158453279131187530910662656"},
        Case{"out_of_gas_at_start", "5b", 0, {}, -1,
             "Out of gas: Out of gas: need 1, have 0 remaining (used 0 of 0)"},
        Case{"out_of_gas_midway", "6001600201", 5, {}, -1,
             "Out of gas: Out of gas: need 3, have 2 remaining (used 3 of 5)"},
        Case{"stop_with_zero_gas", "00", 0, {}, 0, ""},
        Case{"empty_code", "", 1000, {}, 0, ""},
        Case{"single_push", "6001", 1000, {"1"}, 3, ""},
        Case{"add_underflow", "600101", 1000, {}, -1,
             "Stack error: Stack underflow: cannot pop from empty stack"},
        Case{"dup_underflow", "80", 1000, {}, -1,
             "Stack error: Stack underflow: DUP1 requires 1 items, have 0"},
        Case{"swap_underflow", "600190", 1000, {}, -1,
             "Stack error: Stack underflow: SWAP1 requires 2 items, have 1"},
        Case{"undefined_opcode", "0c", 777, {}, -1, "Invalid opcode 0x0c at PC=0"},
        Case{"invalid_at_5", "6001600250fe", 777, {}, -1, "INVALID opcode at PC=5"},
        Case{"memory_limit", "6000620fffe152", 3000000, {}, -1,
             "Memory error: Memory expansion to 1048577 bytes exceeds limit of 1048576 bytes"},
        Case{"memory_limit_mstore8", "60016210000053", 3000000, {}, -1,
             "Memory error: Memory expansion to 1048577 bytes exceeds limit of 1048576 bytes"},
        Case{"memory_full", "6001620fffe05259", 3000000, {"1048576"}, -1, ""},
        Case{"div_mod_by_zero", "600060070460006007056000600106", 1000, {"0", "0", "1"}, -1, ""},
        Case{"addmod_exact_sum", "60036002" + P32_MAX + "07", 1000,
             {"2"}, 3 + 3 + 3 + 8, ""},
        Case{"mulmod_exact_product", "60036002" + P32_HIGH + "08", 1000,
             {"1"}, -1, ""},
        Case{"undefined_0b", "60ff60000b", 1000, {}, -1, "Invalid opcode 0x0b at PC=4"},
        Case{"signextend_neg", "60ff600009", 1000, {kMax}, 11, ""},
        Case{"signextend_pos", "607f600009", 1000, {"127"}, 11, ""},
        Case{"signextend_big_b", "607f61010009", 1000, {"127"}, 11, ""},
        Case{"byte_top", "7fab" + std::string(60, '0') + "cd" + "60001a",
             1000, {"171"}, 9, ""},
        Case{"byte_past_end", "60ff60201a", 1000, {"0"}, 9, ""},
        Case{"shl_256", "60016101001b", 1000, {"0"}, 9, ""},
        Case{"shr_255", P32_HIGH + "60ff1c",
             1000, {"1"}, 9, ""},
        Case{"sar_256_negative", P32_MAX + "6101001d", 1000,
             {kMax}, 9, ""},
        Case{"sar_1", "7f" + std::string(62, 'f') + "fe" + "60011d",
             1000, {kMax}, 9, ""},
        Case{"slt_sgt", "6001" + P32_MAX + "12" + "6001" + P32_MAX + "13",
             1000, {"1", "0"}, -1, ""},
        Case{"lt_gt_eq_iszero", "6002600110" "6002600111" "6002600214" "600015" "600019", 1000,
             {"1", "0", "1", "1", kMax}, -1, ""},
        Case{"bit_ops", "600c600a16" "600c600a17" "600c600a18", 1000, {"8", "14", "6"}, -1, ""},
        Case{"push32_truncated", "7f", 1000, {"0"}, 3, ""},
        Case{"push2_one_byte", "61ab", 1000, {"43776"}, 3, ""},
        Case{"jumpi_not_taken", "6000606357" "6007", 1000, {"7"}, 3 + 3 + 10 + 3, ""},
        Case{"jumpi_taken", "6001600657" "fe" "5b6007", 1000, {"7"}, 3 + 3 + 10 + 1 + 3, ""},
        Case{"gas_after_base", "5a", 100000, {"99998"}, 2, ""},
        Case{"exp_zero_exponent", "6000600506", 1000, {"1"}, 16, ""},
        Case{"exp_255", "60ff600206", 1000, {(BigInt(1) << 255).str()}, 66, ""},
        Case{"exp_256", "610100600206", 1000, {"0"}, 116, ""},
        Case{"exp_max", P32_MAX + "600206", 2000,
             {"0"}, 1616, ""},
        Case{"mstore8_sizes", "6001601f5359" "6001602053" "59", 1000, {"32", "64"}, -1, ""},
        Case{"pc_msize", "5858" "59", 1000, {"0", "1", "0"}, 6, ""},
        Case{"mload_after_mstore", "602a600052600051", 1000, {"42"}, 3 + 3 + 6 + 3 + 3, ""},
        Case{"calldataload_far", P9_2POW64 + "35", 1000, {"0"}, 6, ""},
        Case{"sstore_set", "6001600055", 100000, {}, 20006, ""},
        Case{"sha256_per_word", "6040600020", 1000,
             {"0xf5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"}, 6 + 60 + 6 + 24,
             ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });
// clang-format on

TEST(Interpreter, EveryUndefinedByteAndInvalidUseAllGas) {
  int undefined = 0;
  for (int b = 0; b < 256; ++b) {
    // 0xFE is in the opcode table but always fails when executed, so it is tested along with the
    // undefined bytes and left out of their count.
    if (is_defined_opcode(static_cast<std::uint8_t>(b)) && b != 0xFE) continue;
    if (b != 0xFE) ++undefined;
    Runner r;
    Outcome o = r.run({static_cast<std::uint8_t>(b)}, 12345);
    EXPECT_FALSE(o.result.success);
    EXPECT_EQ(o.result.gas_used, 12345);
  }
  // The 256 byte values less the 139 in the opcode table.
  EXPECT_EQ(undefined, 117);
}

TEST(Interpreter, StackOverflowTexts) {
  utils::Bytes code;
  // 1024 pushes of 3 gas each, 3072 in all, fill the stack exactly. The code must succeed as it
  // stands and fail with one more push or DUP.
  for (int i = 0; i < 1024; ++i) code.insert(code.end(), {0x60, 0x01});
  utils::Bytes push = code;
  push.insert(push.end(), {0x60, 0x01});
  utils::Bytes dup = code;
  dup.push_back(0x80);
  Runner r;
  EXPECT_TRUE(r.run(code, 10000).result.success);
  EXPECT_EQ(r.run(push, 10000).result.error, "Stack error: Stack overflow: depth 1024 >= max 1024");
  EXPECT_EQ(r.run(dup, 10000).result.error,
            "Stack error: Stack overflow: cannot DUP, depth 1024 >= max 1024");
}

TEST(Interpreter, FarMemoryOffsetFailsOutOfGasWithExactNeed) {
  // MLOAD at 2^200: the cost is astronomically large and must not wrap.
  Runner r;
  // PUSH26 of a 1 followed by 25 zero bytes, which is 2^200, and then MLOAD.
  utils::Bytes code = hex("7901" + std::string(50, '0') + "51");
  Outcome o = r.run(code, 100000);
  // Words needed for a 32-byte read at 2^200, rounded up. The quadratic term alone goes far beyond
  // 64 bits, so the message can match only if the cost was worked out exactly.
  BigInt w = ((BigInt(1) << 200) + 32 + 31) / 32;
  BigInt need = 3 * w + w * w / 512;
  // The 6 already used are PUSH26 and the base charge of MLOAD; memory is charged separately after
  // that.
  EXPECT_EQ(o.result.error, "Out of gas: Out of gas: need " + need.str() +
                                ", have 99994 remaining (used 6 of 100000)");
}

TEST(Interpreter, HashInstructionsChargePerWord) {
  Runner r;
  // 1 KiB hashed: SHA512 80 + 12 * 32, BLAKE2B 40 + 8 * 32, plus memory for 32 words (98).
  Outcome sha = r.run(hex("610400600021"), 100000);
  ASSERT_TRUE(sha.result.success);
  EXPECT_EQ(sha.result.gas_used, 6 + 98 + 80 + 12 * 32);
  utils::Bytes zeros(1024, 0);
  // SHA-512 yields 64 bytes and a word holds 32, so the first half of the digest is pushed.
  EXPECT_EQ(sha.stack.at(0), Word::from_be32(crypto::sha512(zeros).data()));
  Outcome b2 = r.run(hex("610400600022"), 100000);
  EXPECT_EQ(b2.result.gas_used, 6 + 98 + 40 + 8 * 32);
  EXPECT_EQ(b2.stack.at(0), Word::from_be32(crypto::blake2b_256(zeros).data()));
  // With length zero there are no words to charge and no memory to grow; the base of 40 remains
  // and the digest of empty input is pushed.
  Outcome empty = r.run(hex("6000600022"), 100000);
  EXPECT_EQ(empty.result.gas_used, 6 + 40);
  EXPECT_EQ(empty.stack.at(0), Word::from_be32(crypto::blake2b_256({}).data()));
}

TEST(Interpreter, VerifySigChargesEachRegionAgainstSizeBeforeAndMessageWords) {
  // A fixed seed gives the same key on each run.
  crypto::KeyPair kp = crypto::KeyPair::from_seed(utils::Bytes(32, 7));
  utils::Bytes msg = utils::to_bytes("hello");
  utils::Bytes sig = kp.sign(msg);
  // Memory: pk at 0 (32), sig at 32 (64), msg at 96 (5).
  std::string code;
  code += "7f" + utils::to_hex(kp.public_key_bytes()) + "600052";
  // The signature has 64 bytes and a push carries 32, so it is stored in two halves next to each
  // other.
  code += "7f" + utils::to_hex(utils::ByteView(sig).subspan(0, 32)) + "602052";
  code += "7f" + utils::to_hex(utils::ByteView(sig).subspan(32, 32)) + "604052";
  // MSTORE writes a whole word, so the five message bytes are padded on the right with 27 zero
  // bytes to make them start at offset 96.
  code += "7f" + utils::to_hex(msg) + std::string(54, '0') + "606052";
  // VERIFY_SIG(pk_off 0, sig_off 32, msg_off 96, msg_len 5)
  code +=
      "6005"
      "6060"
      "6020"
      "6000"
      "23";
  Runner r;
  Outcome o = r.run(hex(code), 100000);
  ASSERT_TRUE(o.result.success) << o.result.error;
  EXPECT_EQ(o.stack, std::vector<Word>{Word(1)});
  // Each of the four stores costs two pushes and an MSTORE, 9 in all. Memory ends at 128 bytes,
  // four words, where the quadratic term is still 0.
  std::int64_t setup = 4 * (3 + 3 + 3) + 3 * 4;  // pushes, stores, 4 words of memory
  // Four pushes, the base of 3000, and 12 for the one word the five-byte message occupies. No
  // memory charge is added, as the three regions lie within the 128 bytes already paid for.
  EXPECT_EQ(o.result.gas_used, setup + 12 + 3000 + 12);

  // Regions beyond memory are each paid against the size before the instruction.
  Outcome fresh = r.run(hex("6000"
                            "6000"
                            "6000"
                            "6000"
                            "23"),
                        100000);
  ASSERT_TRUE(fresh.result.success);
  EXPECT_EQ(fresh.stack, std::vector<Word>{Word(0)});
  // Memory is empty here, so the 32-byte key region pays 3 for one word and the 64-byte signature
  // region pays 6 for two, although they overlap. An empty message adds neither words nor memory.
  EXPECT_EQ(fresh.result.gas_used, 12 + 3000 + 3 + 6);
}

TEST(Interpreter, LogChargesBaseTopicsAndData) {
  Runner r;
  // Grow memory to 32 bytes first, then LOG2 over 10 bytes with topics 7 (first) and 9.
  Outcome o = r.run(hex("600051"
                        "6009"
                        "6007"
                        "600a"
                        "6000"
                        "a2"),
                    100000);
  ASSERT_TRUE(o.result.success);
  // The first 9 are PUSH1, MLOAD and one word of memory, and 12 pays for four pushes. The 10
  // logged bytes lie inside that word, so the LOG2 charge contains no memory growth.
  EXPECT_EQ(o.result.gas_used, 9 + 12 + 1955);
  ASSERT_EQ(o.result.logs.size(), 1u);
  EXPECT_EQ(o.result.logs[0].address, r.contract);
  // Topics are stored in the order they are popped, so the 7, pushed last, comes first. Each is a
  // full 32-byte word.
  EXPECT_EQ(o.result.logs[0].topics,
            (std::vector<utils::Bytes>{Word(7).to_bytes(), Word(9).to_bytes()}));
  EXPECT_EQ(o.result.logs[0].data, utils::Bytes(10, 0));
}

TEST(Interpreter, StorageRefundCapAndRevertKeepsSlot) {
  Runner r;
  r.state.set_slot(r.contract, Word(0), Word(5));
  Outcome o = r.run(hex("6000600055"), 100000);
  ASSERT_TRUE(o.result.success);
  EXPECT_EQ(o.result.gas_refund, 15000);
  // Two pushes and a 5000 store make 5006. The refund is reported as 15000, but what comes off is
  // capped at a fifth: 5006 / 5 = 1001, leaving 4005.
  EXPECT_EQ(o.result.gas_used, 5006 - 5006 / 5);
  EXPECT_EQ(r.state.slot(r.contract, Word(0)), Word(0));

  r.state.set_slot(r.contract, Word(0), Word(5));
  Outcome rev = r.run(hex("6000600055"
                          "60006000fd"),
                      100000);
  EXPECT_FALSE(rev.result.success);
  EXPECT_TRUE(rev.result.reverted);
  EXPECT_TRUE(rev.result.error.empty());
  // A revert puts the slot back but still reports the refund and takes off its capped share: 5012
  // - 1002 = 4010. Unlike a failure, it does not use up the frame's gas.
  EXPECT_EQ(rev.result.gas_refund, 15000);
  EXPECT_EQ(rev.result.gas_used, 5012 - 5012 / 5);
  EXPECT_EQ(r.state.slot(r.contract, Word(0)), Word(5));

  // Out of gas after a write: the slot keeps its value, refund 0, all gas used.
  Outcome fail = r.run(hex("6009600155"
                           "5b"),
                       20006);
  EXPECT_EQ(fail.result.gas_used, 20006);
  EXPECT_EQ(fail.result.gas_refund, 0);
  EXPECT_EQ(r.state.slot(r.contract, Word(1)), Word(0));
}

TEST(Interpreter, StaticFrameRefusesStateChanges) {
  Runner r;
  EXPECT_EQ(r.run(hex("6001600055"), 100000, true).result.error,
            "Static call violation: SSTORE in static call");
  // LOG1 is refused although its offset, length and topic are all on the stack, and the refusal
  // takes the whole frame gas.
  Outcome log = r.run(hex("600060006000a1"), 100000, true);
  EXPECT_EQ(log.result.error, "Static call violation: LOG in static call");
  EXPECT_EQ(log.result.gas_used, 100000);
  EXPECT_EQ(r.run(hex("6000ff"), 100000, true).result.error,
            "Static call violation: SELFDESTRUCT in static call");
  // The stack is empty here and for CREATE2 below, yet the static error is reported, so that check
  // has to come before the operands are read.
  EXPECT_EQ(r.run(hex("f0"), 100000, true).result.error,
            "Static call violation: CREATE in static call");
  EXPECT_EQ(r.run(hex("f5"), 100000, true).result.error,
            "Static call violation: CREATE2 in static call");
}

TEST(Interpreter, AiScore) {
  Runner r;
  EXPECT_EQ(r.run(hex("b0"), 1000).stack, std::vector<Word>{Word(0)});
  // The score is scaled by 10000 and cut, not rounded: 0.12345 gives 1234.
  EXPECT_EQ(r.run(hex("b0"), 1000, false, 0.12345).stack, std::vector<Word>{Word(1234)});
}

TEST(Interpreter, AddressLayouts) {
  Runner r;
  // Twenty different bytes, so that a shifted or reversed layout would show.
  for (int i = 0; i < 20; ++i)
    r.contract[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  Outcome o = r.run(hex("30"), 1000);
  utils::Bytes expected(32, 0);
  for (int i = 0; i < 20; ++i)
    expected[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  // ADDRESS places the 20 bytes at the high end of the word, followed by 12 zero bytes.
  EXPECT_EQ(o.stack.at(0), Word::from_be32(expected.data()));
  // The same word as a BALANCE operand names bytes 13..20 followed by 12 zero bytes.
  utils::Bytes named(20, 0);
  for (int i = 0; i < 8; ++i)
    named[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(13 + i);
  r.state.set_balance(named, 99);
  // BALANCE takes the low 20 bytes of its operand. ADDRESS followed by BALANCE therefore looks up
  // the account set above and not the running contract.
  EXPECT_EQ(r.run(hex("3031"), 1000).stack.at(0), Word(99));
}

TEST(Interpreter, SelfdestructMovesBalanceOnlyWhenDebited) {
  Runner r;
  utils::Bytes ben = addr(0x77);
  // PUSH20 of the beneficiary, then SELFDESTRUCT.
  std::string code = "73" + utils::to_hex(ben) + "ff";
  Outcome none = r.run(hex(code), 100000);
  EXPECT_TRUE(none.result.success);
  // With nothing to move the instruction costs 5000; with a balance of 50 below it costs 30000.
  EXPECT_EQ(none.result.gas_used, 3 + 5000);

  r.state.set_balance(r.contract, 50);
  Outcome paid = r.run(hex(code), 100000);
  EXPECT_EQ(paid.result.gas_used, 3 + 30000);
  EXPECT_EQ(r.state.get_balance(ben), 50);
  EXPECT_EQ(r.state.get_balance(r.contract), 0);

  // Staked coins cannot be debited: nothing may be credited either.
  r.state.set_balance(r.contract, 40);
  r.state.set_stake(r.contract, 10);
  // The debit asks for the whole 40 while 30 are free, so sub_balance refuses. The instruction
  // still succeeds, and crediting the beneficiary regardless would create coins out of nothing.
  Outcome staked = r.run(hex(code), 100000);
  EXPECT_TRUE(staked.result.success);
  EXPECT_EQ(r.state.get_balance(ben), 50);
  EXPECT_EQ(r.state.get_balance(r.contract), 40);
}

TEST(Interpreter, CopiesZeroFillAndChargePerWord) {
  Runner r;
  // CALLDATACOPY(mem 0, data 2^64, len 33): zeros, memory 64 bytes.
  Outcome o = r.run(hex("6021" + P9_2POW64 +
                        "6000"
                        "37"
                        "59"),
                    1000, false, std::nullopt, hex("aabb"));
  ASSERT_TRUE(o.result.success) << o.result.error;
  EXPECT_EQ(o.stack, std::vector<Word>{Word(64)});
  // Three pushes and the base of CALLDATACOPY make 12. 33 bytes round up to two words, which cost
  // 6 for copying and 6 for memory, and MSIZE adds 2.
  EXPECT_EQ(o.result.gas_used, 3 + 3 + 3 + 3 + 6 + 6 + 2);
  // CODECOPY of the code itself.
  Outcome c = r.run(hex("6005600060003960005100"), 1000);
  ASSERT_TRUE(c.result.success);
  // The copy takes the first five bytes of the program. MLOAD then reads a full word, so 27 zero
  // bytes follow them.
  EXPECT_EQ(c.stack.at(0), Word::from_be(hex("6005600060" + std::string(54, '0'))));
}

TEST(Interpreter, ReturnAndRevertData) {
  Runner r;
  // The INVALID after RETURN would fail the frame if execution went on.
  Outcome ret = r.run(hex("602a60005260206000f3"
                          "fe"),
                      1000);
  ASSERT_TRUE(ret.result.success);
  EXPECT_EQ(ret.result.return_data, Word(42).to_bytes());
  Outcome rev = r.run(hex("602a60005260206000fd"), 1000);
  EXPECT_TRUE(rev.result.reverted);
  EXPECT_EQ(rev.result.return_data, Word(42).to_bytes());
  EXPECT_EQ(rev.result.to_string(),
            "ExecutionResult(REVERT, gas_used=" + std::to_string(rev.result.gas_used) +
                ", return_size=32, logs=0)");
}

TEST(Interpreter, NegativeGasThrowsAndExecuteCodeDefaults) {
  Runner r;
  // Negative gas is an error of the caller, so it comes out as an exception and not as a failed
  // result.
  EXPECT_THROW(r.run({}, -1), std::invalid_argument);
  // The call passes the code alone, so gas and context come from the defaults. Two instructions of
  // 2 gas each make the 4 below.
  ExecutionResult res =
      r.vm.execute_code(hex("3a"
                            "5a"));
  EXPECT_TRUE(res.success);
  EXPECT_EQ(res.gas_used, 4);
}

// Empty code has no data pointer: the second analysis lookup must not hand one to memcmp
// (undefined behaviour that stopped the sanitizer build of the bytecode fuzzer).
TEST(Interpreter, EmptyCodeAnalysedTwice) {
  Runner r;
  for (int i = 0; i < 2; ++i) {
    Outcome o = r.run(utils::Bytes{}, 1000);
    EXPECT_TRUE(o.result.success);
    EXPECT_EQ(o.result.gas_used, 0);
  }
  // Both runs share one cache entry, so the second one really went through the lookup.
  EXPECT_EQ(r.vm.analysis_cache_size(), 1u);
}

// Runs code once in the block-checked loop and once one step at a time.
std::array<Outcome, 2> run_both(const utils::Bytes& code, std::int64_t gas, bool is_static) {
  // The destructor clears the global even when a run throws. Left set, it would put the tests that
  // follow into single steps, and their comparisons would set that loop against itself.
  struct Reset {
    ~Reset() { internal::g_checked_only = false; }
  } reset;
  std::array<Outcome, 2> out;
  for (int mode = 0; mode < 2; ++mode) {
    // Index 0 holds the block-checked loop and index 1 the single steps; the callers rely on this
    // order.
    internal::g_checked_only = mode == 1;
    // A new world for each loop, or the second would start from slots the first had written. Slot
    // 1 begins at 9 so that loads and stores also meet a value that is not zero.
    Runner r;
    r.state.set_slot(r.contract, Word(1), Word(9));
    out[mode] = r.run(code, gas, is_static);
  }
  return out;
}

// The outcomes of both loops at every gas limit from 0 to a little past what the code
// needs (every step up to 200, then every 97th); returns the number compared.
int expect_same_at_every_gas(const utils::Bytes& code, const std::string& what,
                             bool is_static = false) {
  // What the single steps use with ample gas. Code that fails reports the whole 100000, and the
  // loop below then ends at 30000.
  const std::int64_t full = run_both(code, 100000, is_static)[1].result.gas_used;
  int compared = 0;
  // Going up to full + 3 covers the last limits that are too low as well as the first ones that
  // suffice. The wide steps above 200 keep long loops affordable: up to 30000 there are about 500
  // limits.
  for (std::int64_t gas = 0; gas <= std::min<std::int64_t>(full + 3, 30000);
       gas += gas < 200 ? 1 : 97) {
    auto [fast, checked] = run_both(code, gas, is_static);
    EXPECT_EQ(fast.result.success, checked.result.success) << what << " gas " << gas;
    EXPECT_EQ(fast.result.error, checked.result.error) << what << " gas " << gas;
    EXPECT_EQ(fast.result.gas_used, checked.result.gas_used) << what << " gas " << gas;
    EXPECT_EQ(fast.result.reverted, checked.result.reverted) << what;
    EXPECT_EQ(fast.result.return_data, checked.result.return_data) << what;
    EXPECT_EQ(fast.result.logs, checked.result.logs) << what;
    EXPECT_EQ(fast.stack, checked.stack) << what << " gas " << gas;
    // Stops at the first limit that differs, since the ones after it would probably repeat the
    // same failure many times.
    if (::testing::Test::HasFailure()) return compared;
    ++compared;
  }
  return compared;
}

// Random programs at every gas limit up to what they need: the block-checked loop must give
// the result, error text, gas, logs, output and final stack of the one-step-at-a-time loop.
TEST(Interpreter, BlockCheckedLoopMatchesSingleSteps) {
  // A mix of pushes, stack, arithmetic, memory, hash, storage, log and jump instructions with
  // undefined bytes and different ways to stop. Some jumps have fixed targets 0, 1 and 2, which
  // are valid when a JUMPDEST happens to be there. Loops that arise this way end when the gas runs
  // out.
  static const std::vector<std::string> kPieces = {
      "6001", "6003", "6007", "600d", "6020",   "61ffff", "7f" + std::string(64, 'e'),
      "80",   "81",   "82",   "83",   "90",     "91",     "92",
      "01",   "02",   "03",   "04",   "06",     "10",     "15",
      "16",   "50",   "5b",   "56",   "57",     "5a",     "58",
      "59",   "51",   "52",   "53",   "20",     "54",     "55",
      "a0",   "35",   "fe",   "0c",   "f3",     "fd",     "00",
      "5b5b", "8f",   "9f",   "0a",   "600056", "600257", "61000157",
      "0d",   "0e",   "0f"};
  // The engine's sequence is fixed by the C++ standard, and taking remainders avoids the library's
  // own distributions. The same programs therefore come up on every platform.
  std::mt19937 rng(2024);
  int compared = 0;
  for (int p = 0; p < 400; ++p) {
    std::string src;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) src += kPieces[rng() % kPieces.size()];
    // About one program in four runs in a static frame, which adds refused stores and logs to the
    // comparison.
    const bool is_static = rng() % 4 == 0;
    compared += expect_same_at_every_gas(hex(src), src, is_static);
    ASSERT_FALSE(HasFailure()) << src;
  }
  // Guards against passing with hardly anything compared, as would happen if the programs or
  // limits shrank.
  EXPECT_GT(compared, 10000);
}

// The stack as each way out leaves it: the top item travels in registers and must be back
// in its slot after pushes onto an empty stack, pops to one, deep DUP and SWAP, calls out of
// the loop and every failure.
TEST(Interpreter, FinalStackOnEveryWayOut) {
  struct Exit {
    std::string name, source;
    std::int64_t gas;
    std::vector<Word> stack;
    std::string error;  // empty: success
  };
  std::string seventeen;
  // Seventeen items are the fewest for which SWAP16 is valid. 1 is at the bottom and 17 on top.
  for (int i = 1; i <= 17; ++i) seventeen += "PUSH1 " + std::to_string(i) + "\n";
  std::vector<Word> dup16, swap16;
  for (int i = 1; i <= 17; ++i) dup16.emplace_back(static_cast<std::uint64_t>(i));
  // DUP16 copies the sixteenth item from the top, which is 2 when 17 is on top.
  dup16.emplace_back(2);
  for (int i = 1; i <= 17; ++i) swap16.emplace_back(static_cast<std::uint64_t>(i));
  // SWAP16 exchanges the top with the item sixteen below it, here the two ends.
  std::swap(swap16.front(), swap16.back());
  // The program hashes 32 bytes of memory nobody has written, which read as zeros.
  const Word hash = Word::from_be32(crypto::sha256(utils::Bytes(32, 0)).data());
  // The failing rows fix what an instruction has taken from the stack by the time it gives up. A
  // bad jump has consumed its target, and JUMPI its condition too. ADD without enough gas or
  // operands, and MSTORE beyond the memory limit, leave their operands in place. With 8 gas, two
  // pushes use 6 and ADD lacks 1 of its 3.
  const std::vector<Exit> exits = {
      {"pop_to_empty_then_push", "PUSH1 1\nPOP\nPUSH1 2", 1000, {Word(2)}, ""},
      {"dup16", seventeen + "DUP16", 1000, dup16, ""},
      {"swap16", seventeen + "SWAP16", 1000, swap16, ""},
      {"hash_between",
       "PUSH1 5\nPUSH1 32\nPUSH1 0\nSHA256\nPUSH1 6",
       1000,
       {Word(5), hash, Word(6)},
       ""},
      {"mstore_mload",
       "PUSH1 9\nPUSH1 42\nPUSH1 0\nMSTORE\nPUSH1 0\nMLOAD",
       1000,
       {Word(9), Word(42)},
       ""},
      {"return_keeps_rest", "PUSH1 7\nPUSH1 0\nPUSH1 0\nRETURN", 1000, {Word(7)}, ""},
      {"bad_jump",
       "PUSH1 1\nPUSH1 2\nPUSH1 0\nJUMP",
       1000,
       {Word(1), Word(2)},
       "Invalid jump: Invalid jump destination: 0"},
      {"bad_jumpi",
       "PUSH1 3\nPUSH1 1\nPUSH1 0\nJUMPI",
       1000,
       {Word(3)},
       "Invalid jump: Invalid jump destination: 0"},
      {"out_of_gas_in_block",
       "PUSH1 1\nPUSH1 2\nADD",
       8,
       {Word(1), Word(2)},
       "Out of gas: Out of gas: need 3, have 2 remaining (used 6 of 8)"},
      {"underflow",
       "PUSH1 4\nADD",
       1000,
       {Word(4)},
       "Stack error: Stack underflow: cannot pop from empty stack"},
      {"memory_limit",
       "PUSH1 8\nPUSH3 0x0FFFE1\nMSTORE",
       3000000,
       {Word(8), Word(0x0FFFE1)},
       "Memory error: Memory expansion to 1048577 bytes exceeds limit of 1048576 bytes"},
      {"invalid", "PUSH1 1\nINVALID", 1000, {Word(1)}, "INVALID opcode at PC=2"},
  };
  for (const Exit& e : exits) {
    const utils::Bytes code = assemble(e.source);
    // Both loops are checked against the written-out stack. Comparing them with each other would
    // not notice an error they share.
    for (bool single : {false, true}) {
      // Clears the global at the end of each pass, before the next pass sets it again.
      struct Reset {
        ~Reset() { internal::g_checked_only = false; }
      } reset;
      internal::g_checked_only = single;
      Runner r;
      const Outcome o = r.run(code, e.gas);
      EXPECT_EQ(o.result.success, e.error.empty()) << e.name << ": " << o.result.error;
      EXPECT_EQ(o.result.error, e.error) << e.name;
      EXPECT_EQ(o.stack, e.stack) << e.name << (single ? " one step at a time" : "");
    }
  }
}

// PUSH1 or PUSH2 of a jump destination followed by JUMP or JUMPI jumps without pushing;
// every other push, destination and undefined byte behaves as written.
TEST(Interpreter, StaticJumps) {
  // A program in assembler text with its final stack and gas. For failing rows, stack and gas_used
  // are not looked at; the error text and the use of all gas are checked instead.
  struct Program {
    std::string name, source;
    std::vector<Word> stack;
    std::int64_t gas_used;  // with ample gas
    std::string error;
  };
  // Labels make the targets easy to check by hand. In push2_jump_over_invalid, PUSH2 fills bytes 0
  // to 2, JUMP is 3, INVALID 4 and t is 5. The loop in push1_jumpi_loop costs 26 per round, so
  // three rounds after the first push use 81. PUSH1 4 in push1_to_non_dest points at a PUSH1 just
  // after the JUMPDEST, and PC in push3_dest_stays_a_push sits at offset 7.
  const std::vector<Program> programs = {
      {"push1_jumpi_loop",
       "PUSH1 3\nloop: JUMPDEST\nPUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 loop\nJUMPI\nSTOP",
       {Word(0)},
       3 + 3 * (1 + 3 + 3 + 3 + 3 + 3 + 10),
       ""},
      {"push2_jump_over_invalid",
       "PUSH2 t\nJUMP\nINVALID\nt: JUMPDEST\nPUSH1 7",
       {Word(7)},
       3 + 8 + 1 + 3,
       ""},
      {"push2_jumpi_taken_and_not",
       "PUSH1 1\nPUSH2 t\nJUMPI\nINVALID\nt: JUMPDEST\n"
       "PUSH1 0\nPUSH2 t\nJUMPI\nPUSH1 9",
       {Word(9)},
       3 + 3 + 10 + 1 + 3 + 3 + 10 + 3,
       ""},
      {"push1_to_non_dest",
       "PUSH1 4\nJUMP\nJUMPDEST\nPUSH1 2",
       {},
       -1,
       "Invalid jump: Invalid jump destination: 4"},
      {"push1_past_end",
       "PUSH1 200\nJUMP\nJUMPDEST",
       {},
       -1,
       "Invalid jump: Invalid jump destination: 200"},
      {"push3_dest_stays_a_push",
       "PUSH3 t\nJUMP\nINVALID\nt: JUMPDEST\nPC",
       {Word(7)},
       3 + 8 + 1 + 2,
       ""},
      {"jump_target_underflows",
       "PUSH1 t\nJUMP\nt: JUMPDEST\nADD",
       {},
       -1,
       "Stack error: Stack underflow: cannot pop from empty stack"},
      {"jumpi_without_condition",
       "PUSH1 t\nJUMPI\nt: JUMPDEST",
       {},
       -1,
       "Stack error: Stack underflow: cannot pop from empty stack"},
      {"undefined_0c", "PUSH1 t\nJUMP\nt: JUMPDEST\nPUSH1 0x0c\nPOP", {}, 3 + 8 + 1 + 3 + 2, ""},
  };
  for (const Program& p : programs) {
    const utils::Bytes code = assemble(p.source);
    Runner r;
    Outcome o = r.run(code, 100000);
    if (p.error.empty()) {
      EXPECT_TRUE(o.result.success) << p.name << ": " << o.result.error;
      EXPECT_EQ(o.stack, p.stack) << p.name;
      EXPECT_EQ(o.result.gas_used, p.gas_used) << p.name;
    } else {
      EXPECT_EQ(o.result.error, p.error) << p.name;
      // Every failing row must use up the 100000 given.
      EXPECT_EQ(o.result.gas_used, 100000) << p.name;
    }
    // Also repeats each program at rising gas limits in both loops; more than ten limits must have
    // been compared.
    EXPECT_GT(expect_same_at_every_gas(code, p.name), 10) << p.name;
  }
  // The bytes the fast loop uses for static jumps are undefined instructions in code.
  for (std::uint8_t b : {0x0C, 0x0D, 0x0E, 0x0F}) {
    Runner r;
    char text[64];
    std::snprintf(text, sizeof text, "Invalid opcode 0x%02x at PC=3", b);
    // Placed after PUSH1 and JUMPDEST, the byte is at offset 3 and must be refused like any
    // undefined instruction.
    EXPECT_EQ(r.run({0x60, 0x03, 0x5B, b}, 1000).result.error, text);
    // The same byte, jumped over: PUSH1 4 and JUMP land on the JUMPDEST behind it. Its presence in
    // the code alone must not cause an error.
    Outcome over = r.run({0x60, 0x04, 0x56, b, 0x5B}, 1000);
    EXPECT_TRUE(over.result.success) << over.result.error;
    EXPECT_EQ(over.result.gas_used, 3 + 8 + 1);
  }
}

// Runs the fast loop takes in one step (see kDupDup): the analysis writes the run's byte,
// the result is the one worked out by hand, and every gas limit ends as single steps do.
TEST(Interpreter, FusedRuns) {
  // fused is the byte the analysis is expected to write for the run. Where the constants take an
  // offset, it is the depth of the run's first instruction less one: DUP3 followed by a DUP gives
  // kDupDup + 2, whatever the depth of the second.
  struct Program {
    std::string name, source;
    std::uint8_t fused;
    std::vector<Word> stack;  // bottom first
  };
  std::string seventeen;
  for (int i = 1; i <= 17; ++i) seventeen += "PUSH1 " + std::to_string(i) + "\n";
  std::vector<Word> dup16_dup16;
  for (int i = 1; i <= 17; ++i) dup16_dup16.emplace_back(static_cast<std::uint64_t>(i));
  // The first DUP16 copies 2. It adds an item, so the second one reaches one place higher and
  // copies 3.
  dup16_dup16.emplace_back(2);
  dup16_dup16.emplace_back(3);
  const std::string three = "PUSH1 1\nPUSH1 2\nPUSH1 3\n";
  // Brings the counter up from under the top, takes 1 from it and leaves a copy for the JUMPI that
  // follows. SUB computes top minus next, so the second SWAP1 is needed to get counter - 1 and not
  // 1 - counter.
  const std::string swap_count = "SWAP1\nPUSH1 1\nSWAP1\nSUB\nDUP1\n";
  const Word max = Word::max();
  // Rows aim at the places where a combined step could differ from its parts: carries and borrows
  // between 64-bit limbs, wrapping, division by zero, and a second instruction that reads what the
  // first has moved. For example 2^64 - 1 plus 2 is 2^64 + 1, a 1 in each of the two low limbs.
  // For dup3_swap2_mulmod, the items 11, 7, 9 become 11, 11, 9, 7, and 7 * 9 modulo 11 is 8. In
  // dup2_dup4_div_add, 100 / 3 + 20 is 53.
  const std::vector<Program> programs = {
      {"dup1_dup1", "PUSH1 5\nDUP1\nDUP1", internal::kDupDup, {Word(5), Word(5), Word(5)}},
      {"dup3_dup1",
       three + "DUP3\nDUP1",
       internal::kDupDup + 2,
       {Word(1), Word(2), Word(3), Word(1), Word(1)}},
      {"dup3_dup2",
       three + "DUP3\nDUP2",
       internal::kDupDup + 2,
       {Word(1), Word(2), Word(3), Word(1), Word(3)}},
      {"dup2_dup4",
       three + "DUP2\nDUP4",
       internal::kDupDup + 1,
       {Word(1), Word(2), Word(3), Word(2), Word(1)}},
      {"dup16_dup16", seventeen + "DUP16\nDUP16", internal::kDupDup + 15, dup16_dup16},
      {"swap1_dup1",
       "PUSH1 1\nPUSH1 2\nSWAP1\nDUP1",
       internal::kSwapDup,
       {Word(2), Word(1), Word(1)}},
      {"swap2_dup3_old_top",
       three + "SWAP2\nDUP3",
       internal::kSwapDup + 1,
       {Word(3), Word(2), Word(1), Word(3)}},
      {"swap1_dup3",
       three + "SWAP1\nDUP3",
       internal::kSwapDup,
       {Word(1), Word(3), Word(2), Word(1)}},
      {"swap2_dup2",
       three + "SWAP2\nDUP2",
       internal::kSwapDup + 1,
       {Word(3), Word(2), Word(1), Word(2)}},
      {"dup2_swap1",
       "PUSH1 1\nPUSH1 2\nDUP2\nSWAP1",
       internal::kDupSwap + 1,
       {Word(1), Word(1), Word(2)}},
      {"dup3_swap2",
       three + "DUP3\nSWAP2",
       internal::kDupSwap + 2,
       {Word(1), Word(1), Word(3), Word(2)}},
      {"dup1_swap3",
       three + "DUP1\nSWAP3",
       internal::kDupSwap,
       {Word(3), Word(2), Word(3), Word(1)}},
      {"dup3_swap3",
       three + "DUP3\nSWAP3",
       internal::kDupSwap + 2,
       {Word(1), Word(2), Word(3), Word(1)}},
      {"push1_add_carries",
       "PUSH8 0xFFFFFFFFFFFFFFFF\nPUSH1 2\nADD",
       internal::kPush1Add,
       {Word(1, 1, 0, 0)}},
      {"push1_add_wraps",
       "PUSH32 0x" + std::string(64, 'F') + "\nPUSH1 3\nADD",
       internal::kPush1Add,
       {Word(2)}},
      {"push1_swap1_sub_borrows",
       "PUSH9 0x010000000000000000\nPUSH1 1\nSWAP1\nSUB",
       internal::kPush1SwapSub,
       {Word(~0ULL)}},
      {"push1_swap1_sub_wraps", "PUSH1 0\nPUSH1 1\nSWAP1\nSUB", internal::kPush1SwapSub, {max}},
      {"div_add", "PUSH1 7\nPUSH1 2\nPUSH1 9\nDIV\nADD", internal::kDivAdd, {Word(11)}},
      {"div_add_by_zero", "PUSH1 7\nPUSH1 0\nPUSH1 9\nDIV\nADD", internal::kDivAdd, {Word(7)}},
      {"div_add_wraps",
       "PUSH32 0x" + std::string(64, 'F') + "\nPUSH1 3\nPUSH1 7\nDIV\nADD",
       internal::kDivAdd,
       {Word(1)}},
      {"dup1_push1_jumpi_loop",
       "PUSH1 3\nloop: JUMPDEST\nPUSH1 1\nSWAP1\nSUB\nPUSH1 0\nADD\nDUP1\nPUSH1 loop\nJUMPI",
       internal::kDup1Push1Jumpi,
       {Word(0)}},
      {"count_push1_jumpi_loop",
       "PUSH1 3\nloop: JUMPDEST\nPUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 loop\nJUMPI",
       internal::kCountPush1Jumpi,
       {Word(0)}},
      {"count_push1_jumpi_borrows",
       "PUSH9 0x010000000000000000\nPUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH1 t\nJUMPI\nPUSH1 7\n"
       "t: JUMPDEST",
       internal::kCountPush1Jumpi,
       {Word(~0ULL)}},
      {"count_push2_jumpi_wraps",
       "PUSH1 0\nPUSH1 1\nSWAP1\nSUB\nDUP1\nPUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kCountPush2Jumpi,
       {max}},
      {"count_push2_jumpi_not_taken",
       "PUSH1 5\nPUSH1 5\nSWAP1\nSUB\nDUP1\nPUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kCountPush2Jumpi,
       {Word(0), Word(7)}},
      {"count_push2_jumpi_loop",
       "PUSH1 4\nloop: JUMPDEST\nPUSH1 2\nSWAP1\nSUB\nDUP1\nPUSH2 loop\nJUMPI\nPUSH1 7",
       internal::kCountPush2Jumpi,
       {Word(0), Word(7)}},
      {"dup1_push2_jumpi_not_taken",
       "PUSH1 0\nDUP1\nPUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kDup1Push2Jumpi,
       {Word(0), Word(7)}},
      {"dup1_push2_jumpi_taken",
       "PUSH1 4\nDUP1\nPUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kDup1Push2Jumpi,
       {Word(4)}},
      // The loop's SWAP1 skipped on the way back (a plain one, then one fused with a DUP),
      // and a loop starting otherwise.
      {"swap_count_push1_jumpi_loop",
       "PUSH1 0\nPUSH1 3\nloop: JUMPDEST\nSWAP1\nPUSH1 5\nADD\n" + swap_count + "PUSH1 loop\nJUMPI",
       internal::kSwapCountPush1Jumpi,
       {Word(15), Word(0)}},
      {"swap_count_push1_jumpi_swap_dup_loop",
       "PUSH1 7\nPUSH1 0\nPUSH1 3\nloop: JUMPDEST\nSWAP1\nDUP3\nADD\n" + swap_count +
           "PUSH1 loop\nJUMPI",
       internal::kSwapCountPush1Jumpi,
       {Word(7), Word(21), Word(0)}},
      {"swap_count_push2_jumpi_other_loop",
       "PUSH1 0\nPUSH1 3\nloop: JUMPDEST\nDUP1\nPOP\nSWAP1\nPUSH1 5\nADD\n" + swap_count +
           "PUSH2 loop\nJUMPI",
       internal::kSwapCountPush2Jumpi,
       {Word(15), Word(0)}},
      {"swap_count_push2_jumpi_not_taken",
       "PUSH1 1\nPUSH1 9\n" + swap_count + "PUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kSwapCountPush2Jumpi,
       {Word(9), Word(0), Word(7)}},
      {"swap_count_push1_jumpi_borrows",
       "PUSH9 0x010000000000000000\nPUSH1 9\n" + swap_count +
           "PUSH1 t\nJUMPI\nPUSH1 7\nt: JUMPDEST",
       internal::kSwapCountPush1Jumpi,
       {Word(9), Word(~0ULL)}},
      {"swap_count_push2_jumpi_wraps_to_swap1",
       "PUSH1 0\nPUSH1 9\n" + swap_count + "PUSH2 t\nJUMPI\nPUSH1 7\nt: JUMPDEST\nSWAP1",
       internal::kSwapCountPush2Jumpi,
       {max, Word(9)}},
      {"dup3_swap1_mulmod",
       "PUSH1 11\nPUSH1 7\nPUSH1 9\nDUP3\nSWAP1\nMULMOD",
       internal::kDupSwap1Mulmod,
       {Word(11), Word(1)}},
      {"dup1_swap1_mulmod",
       "PUSH1 11\nPUSH1 7\nPUSH1 9\nDUP1\nSWAP1\nMULMOD",
       internal::kDupSwap1Mulmod,
       {Word(11), Word(4)}},
      {"dup3_swap1_mulmod_by_zero",
       "PUSH1 11\nPUSH1 0\nPUSH1 9\nDUP3\nSWAP1\nMULMOD",
       internal::kDupSwap1Mulmod,
       {Word(11), Word(0)}},
      {"dup3_swap2_mulmod",
       "PUSH1 11\nPUSH1 7\nPUSH1 9\nDUP3\nSWAP2\nMULMOD",
       internal::kDupSwap2Mulmod,
       {Word(11), Word(8)}},
      {"dup3_swap2_mulmod_by_zero",
       "PUSH1 0\nPUSH1 7\nPUSH1 9\nDUP3\nSWAP2\nMULMOD",
       internal::kDupSwap2Mulmod,
       {Word(0), Word(0)}},
      {"dup3_swap2_mulmod_wide_product",
       "PUSH2 12345\nPUSH32 0x" + std::string(64, 'F') + "\nPUSH32 0x" + std::string(64, 'F') +
           "\nDUP3\nSWAP2\nMULMOD",
       internal::kDupSwap2Mulmod,
       {Word(12345), Word(315)}},
      {"dup2_dup2_div_add",
       "PUSH1 3\nPUSH1 20\nDUP2\nDUP2\nDIV\nADD",
       internal::kDupDupDivAdd,
       {Word(3), Word(26)}},
      {"dup2_dup4_div_add",
       "PUSH1 100\nPUSH1 3\nPUSH1 20\nDUP2\nDUP4\nDIV\nADD",
       internal::kDupDupDivAdd,
       {Word(100), Word(3), Word(53)}},
      {"dup1_dup2_div_add", "PUSH1 20\nDUP1\nDUP2\nDIV\nADD", internal::kDupDupDivAdd, {Word(21)}},
      {"dup2_dup2_div_add_by_zero",
       "PUSH1 0\nPUSH1 20\nDUP2\nDUP2\nDIV\nADD",
       internal::kDupDupDivAdd,
       {Word(0), Word(20)}},
      {"dup2_dup2_div_add_wraps",
       "PUSH1 1\nPUSH32 0x" + std::string(64, 'F') + "\nDUP2\nDUP2\nDIV\nADD",
       internal::kDupDupDivAdd,
       {Word(1), max - Word(1)}},
      {"dup2_dup1_div_add_as_pair",
       "PUSH1 3\nPUSH1 20\nDUP2\nDUP1\nDIV\nADD",
       internal::kDivAdd,
       {Word(3), Word(21)}},
  };
  for (const Program& p : programs) {
    const utils::Bytes code = assemble(p.source);
    const auto analysis = internal::analyze_code(code);
    // Makes sure the run was really combined. Without this, a row would still pass on its stack
    // alone if the analysis stopped recognising the pattern. The search covers the entries for the
    // code's own bytes.
    EXPECT_NE(std::find(analysis->ops.begin(), analysis->ops.begin() + code.size(), p.fused),
              analysis->ops.begin() + code.size())
        << p.name;
    Runner r;
    Outcome o = r.run(code, 100000);
    EXPECT_TRUE(o.result.success) << p.name << ": " << o.result.error;
    EXPECT_EQ(o.stack, p.stack) << p.name;
    // Rising gas limits make the run end between its instructions too, where the combined step has
    // to give the same error, gas and stack as the separate ones.
    EXPECT_GT(expect_same_at_every_gas(code, p.name), 10) << p.name;
  }
  // The bytes are undefined instructions in code, and operands elsewhere.
  for (int b = 0; b < 256; ++b) {
    // Tries the byte values that the analysis may write but that are not instructions in code.
    if (!internal::is_dispatch_only(static_cast<std::uint8_t>(b))) continue;
    Runner r;
    char text[64];
    std::snprintf(text, sizeof text, "Invalid opcode 0x%02x at PC=3", b);
    // As an instruction at offset 3, the byte must be reported under its own value.
    EXPECT_EQ(r.run({0x60, 0x03, 0x5B, static_cast<std::uint8_t>(b)}, 1000).result.error, text);
    // As the operand of a PUSH1 the byte is plain data: pushing b and then 1 and adding them gives
    // b + 1.
    Outcome pushed = r.run({0x60, static_cast<std::uint8_t>(b), 0x60, 0x01, 0x01}, 1000);
    EXPECT_EQ(pushed.stack, std::vector<Word>{Word(static_cast<std::uint64_t>(b) + 1)});
  }
}

// Random programs of stack instructions and the runs built from them, at every gas limit.
TEST(Interpreter, FusedRunsMatchSingleSteps) {
  // Two pieces, 8060 and 8061, end in the opcode of a push, so the start of the next piece becomes
  // its operand and the bytes after it are read differently. Others hold whole runs or parts of
  // them. The built-in jumps go to 0, which is a destination when the program begins with 5b.
  static const std::vector<std::string> kPieces = {"6001",       "6002",
                                                   "60ff",       "7f" + std::string(64, 'f'),
                                                   "80",         "81",
                                                   "82",         "83",
                                                   "8f",         "90",
                                                   "91",         "92",
                                                   "9f",         "600101",
                                                   "60019003",   "50",
                                                   "01",         "02",
                                                   "5b",         "8060",
                                                   "8061",       "57",
                                                   "600057",     "80600057",
                                                   "8061000057", "00",
                                                   "04",         "0401",
                                                   "60019002",   "6001900280600057"};
  // A fixed seed of its own, so a failing program comes up again on the next run.
  std::mt19937 rng(7);
  int compared = 0;
  for (int p = 0; p < 300; ++p) {
    std::string src;
    const int len = 1 + static_cast<int>(rng() % 28);
    for (int i = 0; i < len; ++i) src += kPieces[rng() % kPieces.size()];
    compared += expect_same_at_every_gas(hex(src), src);
    ASSERT_FALSE(HasFailure()) << src;
  }
  EXPECT_GT(compared, 10000);
}

// The same for the runs that read their operands in place and the counted loop with its
// counter under the top: five distinct items, then a JUMPDEST (at 10) that the loop
// pieces jump back to, then random pieces.
TEST(Interpreter, OperandRunsMatchSingleSteps) {
  // The last two pieces count down the item under the top, by 1 with a PUSH1 target and by 2 with
  // a PUSH2 target, both jumping to 10. An odd counter lowered by 2 never reaches zero, even after
  // wrapping, so such a loop runs until the gas is gone.
  static const std::vector<std::string> kPieces = {"6000",
                                                   "6003",
                                                   "7f" + std::string(64, 'f'),
                                                   "80",
                                                   "81",
                                                   "82",
                                                   "83",
                                                   "90",
                                                   "91",
                                                   "08",
                                                   "04",
                                                   "01",
                                                   "50",
                                                   "00",
                                                   "809008",
                                                   "829008",
                                                   "819108",
                                                   "839108",
                                                   "81810401",
                                                   "83810401",
                                                   "80810401",
                                                   "906001900280600a5790",
                                                   "90600290028061000a57"};
  std::mt19937 rng(11);
  int compared = 0;
  for (int p = 0; p < 300; ++p) {
    // Pushes 5, 11, 13, 17 and 29 in ten bytes, then the JUMPDEST. As the values differ, a run
    // that reads the wrong stack slot is likely to change the result.
    std::string src = "6005600b600d6011601d5b";
    const int len = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < len; ++i) src += kPieces[rng() % kPieces.size()];
    compared += expect_same_at_every_gas(hex(src), src);
    ASSERT_FALSE(HasFailure()) << src;
  }
  // As in the other random tests, a floor on the number of comparisons keeps the test from passing
  // on almost no work.
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace tessaron::vm
