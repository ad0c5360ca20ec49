/*
 * Checks the assembler, the disassembler and the revert decoder against exact bytes and exact
 * message texts. Failing sources go through one helper that turns a thrown CompilerError into its
 * text. The round trip ties assembler and disassembler together: source is assembled, listed,
 * stripped of its offsets and assembled again. The decoder is fed both payloads from its own
 * encoder and hand-built ones that are cut short or altered.
 */
#include <gtest/gtest.h>

#include "fake_state.h"
#include "vm/compiler.h"
#include "vm/opcodes.h"
#include "vm/revert_decoder.h"

namespace tessaron::vm {
namespace {

using testing::hex;

// A source that assembles without error yields a marker that matches no expected text, so the
// comparison fails visibly. Exceptions other than CompilerError pass through and fail the test.
std::string compile_error(const std::string& src) {
  try {
    assemble(src);
  } catch (const CompilerError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Compiler, LabelsAndForwardReferences) {
  EXPECT_EQ(assemble("start: PUSH1 start"), hex("6000"));
  TessaronCompiler c;
  // PUSH2 fills bytes 0 to 2 and JUMP byte 3, so end is 4, although it is used before it is
  // defined. It is written at the full operand width, as 0004.
  EXPECT_EQ(c.compile("PUSH2 end\nJUMP\nend: JUMPDEST"), hex("610004565b"));
  EXPECT_EQ(c.get_labels().at("end"), 4u);
  // A lower-case mnemonic is accepted, 0x without digits means zero, and the 5 after ADD is
  // dropped because ADD takes no operand.
  EXPECT_EQ(c.compile_to_hex("loop:\n  push1 0x   ; zero\n  ADD 5\n  PUSH1 loop"), "6000016000");
  // An odd digit count is padded (0xa gives 0a), 258 is decimal 0x0102, and a short PUSH32 value
  // is filled with 31 zero bytes on the left.
  EXPECT_EQ(assemble("PUSH1 0xa\nPUSH2 258\nPUSH32 0X01"),
            hex("600a610102" "7f" + std::string(62, '0') + "01"));
}

TEST(Compiler, ErrorTexts) {
  EXPECT_EQ(compile_error("\n\nFOO"), "Line 1: Unknown opcode 'FOO' -> 'FOO'");
  EXPECT_EQ(compile_error("PUSH1 0x123"),
            "Line 1: Value 0x123 too large for PUSH1 (max 1 bytes) -> 'PUSH1 0x123'");
  EXPECT_EQ(compile_error("push1 256"),
            "Line 1: Value 0x100 too large for push1 (max 1 bytes) -> 'push1 256'");
  EXPECT_EQ(compile_error("PUSH1 -5"), "Line 1: Invalid PUSH argument '-5' -> 'PUSH1 -5'");
  EXPECT_EQ(compile_error("PUSH1 nowhere"),
            "Line 1: Unresolved label 'nowhere' -> 'PUSH1 nowhere'");
  EXPECT_EQ(compile_error("PUSH1"), "Line 1: PUSH1 requires a data argument -> 'PUSH1'");
  EXPECT_EQ(compile_error("PUSH1 0xzz"), "Line 1: Invalid hex literal '0xzz' -> 'PUSH1 0xzz'");
  EXPECT_EQ(compile_error("push1: 0x01"), "Line 1: Unknown opcode 'PUSH1:' -> 'push1: 0x01'");
  EXPECT_EQ(compile_error("a: STOP\na: STOP"), "Line 2: Duplicate label 'a'");
  EXPECT_EQ(assemble("ADD 5"), hex("01"));
  // A listing's offset prefix is no valid label, so listings need their offsets removed before
  // they are assembled.
  EXPECT_EQ(compile_error("0000: PUSH1 0x01"),
            "Line 1: Unknown opcode '0000:' -> '0000: PUSH1 0x01'");
  try {
    assemble("x\n  BAD");
  } catch (const CompilerError& e) {
    // Both lines are bad; the first is the one reported.
    EXPECT_EQ(e.line_number(), 1);
  }
}

TEST(Compiler, ListingShapes) {
  EXPECT_EQ(disassemble(hex("600160")), "0000: PUSH1 0x01\n0002: PUSH1 0x");
  EXPECT_EQ(disassemble(hex("0c")), "0000: UNKNOWN(0x0c)");
  EXPECT_EQ(disassemble({}), "");
  // The last of 65537 bytes sits at 0x10000, which shows that offsets widen past four digits
  // instead of being cut.
  utils::Bytes big(65537, 0x5b);
  std::string listing = disassemble(big);
  EXPECT_NE(listing.find("\n10000: JUMPDEST"), std::string::npos);
}

TEST(Compiler, RoundTripOverEveryOpcode) {
  std::string src;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    std::string_view name = opcode_name(static_cast<std::uint8_t>(b));
    if (name.empty()) continue;
    ++n;
    src += std::string(name);
    int push = get_push_size(static_cast<std::uint8_t>(b));
    // Two digits per operand byte fill the push completely, so the result does not depend on
    // padding.
    if (push) src += " 0x" + std::string(static_cast<std::size_t>(2 * push), 'a');
    src += "\n";
  }
  EXPECT_EQ(n, 139);
  utils::Bytes code = assemble(src);
  std::string listing = disassemble(code);
  // Strip the offsets and assemble the listing again.
  std::string again;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    // When no newline is left, npos as the length takes the rest of the string.
    std::string line = listing.substr(start, nl == std::string::npos ? nl : nl - start);
    again += line.substr(line.find(": ") + 2) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(assemble(again), code);
}

TEST(RevertDecoderTest, Layouts) {
  EXPECT_EQ(RevertDecoder::decode(RevertDecoder::encode_revert("boom")), "Error: boom");
  utils::Bytes empty = RevertDecoder::encode_revert("");
  // 4 selector bytes, a 32-byte offset and a 32-byte length, with no data after them.
  EXPECT_EQ(empty.size(), 68u);
  EXPECT_EQ(RevertDecoder::decode(empty), "Error: (empty message)");
  // 33 bytes of text are padded to two words, hence 64.
  EXPECT_EQ(RevertDecoder::encode_revert(std::string(33, 'x')).size(), 68u + 64u);
  auto panic = [](std::uint64_t code) {
    utils::Bytes d = RevertDecoder::PANIC_SELECTOR;
    utils::Bytes w = Word(code).to_bytes();
    d.insert(d.end(), w.begin(), w.end());
    return RevertDecoder::decode(d);
  };
  EXPECT_EQ(panic(0x11), "Panic(0x11): Arithmetic overflow or underflow");
  EXPECT_EQ(panic(0x100), "Panic(0x100): Unknown panic code");
  EXPECT_EQ(panic(1), "Panic(0x01): Assert condition failed");
  EXPECT_EQ(RevertDecoder::decode(hex("010203")), "0x010203");
  EXPECT_EQ(RevertDecoder::decode(hex("deadbeef")), "Custom error: 0xdeadbeef");
  EXPECT_EQ(RevertDecoder::decode({}), "Unknown error");
  utils::Bytes short_err = RevertDecoder::ERROR_SELECTOR;
  // 63 bytes is one short of the offset and length words, so the payload is reported as malformed,
  // with its bytes in hex.
  short_err.resize(4 + 63, 0x01);
  EXPECT_EQ(RevertDecoder::decode(short_err), "Error (malformed): 0x" + std::string(126, '0').replace(0, 126, [] {
              std::string s;
              for (int i = 0; i < 63; ++i) s += "01";
              return s;
            }()));
  utils::Bytes cut = RevertDecoder::ERROR_SELECTOR;
  utils::Bytes w = Word(32).to_bytes();
  cut.insert(cut.end(), w.begin(), w.end());
  // The length word claims 100 bytes but ten follow; the decoder returns what is there.
  w = Word(100).to_bytes();
  cut.insert(cut.end(), w.begin(), w.end());
  for (char c : std::string("0123456789")) cut.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(RevertDecoder::decode(cut), "Error: 0123456789");
  utils::Bytes bad = RevertDecoder::encode_revert("ab");
  // Text begins at byte 68. 0xff never occurs in UTF-8, so the message comes back as hex.
  bad[68] = 0xff;
  bad[69] = 0xfe;
  EXPECT_EQ(RevertDecoder::decode(bad), "Error: 0xfffe");
  utils::Bytes short_panic = RevertDecoder::PANIC_SELECTOR;
  short_panic.push_back(0x01);
  EXPECT_EQ(RevertDecoder::decode(short_panic), "Panic (malformed): 0x01");
}

}  // namespace
}  // namespace tessaron::vm
