/*
 * Translates assembly text into bytecode and lists bytecode as text again. Compiling splits the
 * source into lines, reduces them to tokens without comments, and then goes over the tokens twice:
 * the first pass gives each label its byte offset, the second emits opcodes and operands. The
 * passes must run in that order, because an operand may name a label defined further down. The
 * label map links the two, and the stored source lines serve the error messages. Listing needs
 * neither.
 */
#include "vm/compiler.h"

#include <cctype>

#include "vm/uint256.h"

#include <algorithm>

namespace tessaron::vm {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, so a char is made unsigned
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name cannot start with a digit, so a label used as a PUSH argument is never confused with a
// decimal or 0x number.
bool is_label_name(const std::string& s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Digits come out lowest first and are reversed at the end: 300 gives c, 2, 1 and so "12c". Zero
// is handled apart because the loop would leave an empty string.
std::string bigint_hex(const BigInt& v) {
  if (v == 0) return "0";
  std::string out;
  BigInt x = v;
  static const char* kHex = "0123456789abcdef";
  while (x > 0) {
    out.push_back(kHex[static_cast<int>(x & 15)]);
    x >>= 4;
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace

CompilerError::CompilerError(const std::string& message, int line_number, std::string line_text)
    : std::runtime_error("Line " + std::to_string(line_number) + ": " + message +
                         (line_text.empty() ? std::string() : " -> '" + line_text + "'")),
      bare_(message),
      line_number_(line_number),
      line_text_(std::move(line_text)) {}

const std::map<std::string, Opcode>& TessaronCompiler::_OPCODE_MAP() {
  // Built once, on the first call, from the shared instruction list, so a mnemonic added to that
  // list is accepted here without further change.
  static const std::map<std::string, Opcode> m = {
#define TESSARON_VM_MNEMONIC(name, num, gas, pops, pushes) {#name, Opcode::name},
      TESSARON_VM_OPCODES(TESSARON_VM_MNEMONIC)
#undef TESSARON_VM_MNEMONIC
  };
  return m;
}

// Line numbers start at 1; a number outside the stored source gives an empty string, which leaves
// the source part out of the error message.
std::string TessaronCompiler::line_text(int line_number) const {
  if (line_number < 1 || static_cast<std::size_t>(line_number) > source_lines_.size()) return "";
  return trim(source_lines_[static_cast<std::size_t>(line_number - 1)]);
}

utils::Bytes TessaronCompiler::compile(std::string_view source) {
  labels_.clear();
  source_lines_.clear();
  // Trimming comes before splitting, so line numbers count from the first line that is not blank.
  std::string text = trim(source);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // Without a further newline, npos as the length takes the rest of the text. Empty source gives
    // one empty line and, in the end, empty code.
    source_lines_.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<Token> tokens = _tokenize(source_lines_);
  _first_pass(tokens);
  return _second_pass(tokens);
}

std::string TessaronCompiler::compile_to_hex(std::string_view source) {
  return utils::to_hex(compile(source));
}

std::vector<TessaronCompiler::Token> TessaronCompiler::_tokenize(
    const std::vector<std::string>& lines) const {
  std::vector<Token> tokens;
  const auto& ops = _OPCODE_MAP();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    std::size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    line = trim(line);
    if (line.empty()) continue;
    // The number is taken from the line's index because blank and comment lines yield no token.
    Token t{static_cast<int>(i + 1), line, std::nullopt};
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string before = trim(std::string_view(line).substr(0, colon));
      // Mnemonics are refused as labels in any letter case. The line "add:" stays whole as an
      // instruction and later fails as unknown opcode 'ADD:'.
      if (is_label_name(before) && ops.find(upper(before)) == ops.end()) {
        t.label = before;
        // "loop: PUSH1 1" gives the label loop and the instruction "PUSH1 1"; "loop:" alone leaves
        // the instruction empty, and both passes then skip it.
        t.instruction = trim(std::string_view(line).substr(colon + 1));
      }
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::size_t TessaronCompiler::_instruction_size(const std::string& instruction,
                                                int line_number) const {
  std::vector<std::string> words = split_words(instruction);
  std::string mnemonic = upper(words.at(0));
  auto it = _OPCODE_MAP().find(mnemonic);
  if (it == _OPCODE_MAP().end())
    throw CompilerError("Unknown opcode '" + mnemonic + "'", line_number, line_text(line_number));
  // The size follows from the mnemonic alone, so PUSH2 takes 3 bytes whatever its operand. That
  // lets the first pass place labels before any operand is resolved.
  return 1 + static_cast<std::size_t>(get_push_size(static_cast<std::uint8_t>(it->second)));
}

void TessaronCompiler::_first_pass(const std::vector<Token>& tokens) {
  labels_.clear();
  std::uint64_t offset = 0;
  for (const Token& t : tokens) {
    if (t.label) {
      if (labels_.count(*t.label))
        throw CompilerError("Duplicate label '" + *t.label + "'", t.line_number);
      // The offset is stored before the line's own instruction is counted: after "PUSH1 1", the
      // line "loop: JUMPDEST" sets loop to 2. A label adds no bytes, so the source has to write
      // the JUMPDEST itself.
      labels_[*t.label] = offset;
    }
    if (t.instruction.empty()) continue;
    offset += _instruction_size(t.instruction, t.line_number);
  }
}

utils::Bytes TessaronCompiler::_second_pass(const std::vector<Token>& tokens) const {
  utils::Bytes code;
  for (const Token& t : tokens) {
    if (t.instruction.empty()) continue;
    std::vector<std::string> words = split_words(t.instruction);
    std::string mnemonic = upper(words[0]);
    auto it = _OPCODE_MAP().find(mnemonic);
    if (it == _OPCODE_MAP().end())
      throw CompilerError("Unknown opcode '" + mnemonic + "'", t.line_number,
                          line_text(t.line_number));
    std::uint8_t byte = static_cast<std::uint8_t>(it->second);
    code.push_back(byte);
    int n = get_push_size(byte);
    if (n > 0) {
      if (words.size() < 2)
        throw CompilerError(mnemonic + " requires a data argument", t.line_number,
                            line_text(t.line_number));
      // The mnemonic is passed as typed, for use in the message about a value that is too large.
      utils::Bytes data = _resolve_push_data(words[1], n, t.line_number, words[0]);
      code.insert(code.end(), data.begin(), data.end());
    }
  }
  return code;
}

// Tries the argument as hex, then as decimal, then as a known label. What is left is reported as
// an unresolved label if it has the form of a name, and as invalid otherwise.
utils::Bytes TessaronCompiler::_resolve_push_data(const std::string& arg, int n, int line_number,
                                                  const std::string& instruction) const {
  const std::string text = line_text(line_number);
  BigInt value = 0;
  if (arg.size() >= 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) {
    for (std::size_t i = 2; i < arg.size(); ++i) {
      int d = utils::hex_digit_value(arg[i]);
      if (d < 0) throw CompilerError("Invalid hex literal '" + arg + "'", line_number, text);
      value = value * 16 + d;
    }
  } else if (!arg.empty() &&
             std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    for (char c : arg) value = value * 10 + (c - '0');
  } else if (auto it = labels_.find(arg); it != labels_.end()) {
    value = it->second;
  } else if (is_label_name(arg)) {
    throw CompilerError("Unresolved label '" + arg + "'", line_number, text);
  } else {
    throw CompilerError("Invalid PUSH argument '" + arg + "'", line_number, text);
  }
  // For PUSH1 the bound is 256: 255 passes and 256 throws. Label offsets are held to it too, so a
  // label at 300 needs at least PUSH2.
  if (value >= (BigInt(1) << (8 * n)))
    throw CompilerError("Value 0x" + bigint_hex(value) + " too large for " + instruction +
                            " (max " + std::to_string(n) + " bytes)",
                        line_number, text);
  utils::Bytes out(static_cast<std::size_t>(n), 0);
  // Filled from the last byte backwards, which gives big-endian order with zeros in front: 300
  // becomes 01 2c for PUSH2 and 00 00 01 2c for PUSH4.
  for (int i = n - 1; i >= 0 && value > 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// The listing is meant for reading: compile would reject an offset prefix such as "0000:" as an
// unknown opcode.
std::string TessaronCompiler::disassemble(utils::ByteView code) const {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  std::size_t pos = 0;
  while (pos < code.size()) {
    std::uint8_t b = code[pos];
    std::string name(opcode_name(b));
    if (name.empty()) name = std::string("UNKNOWN(0x") + kHex[b >> 4] + kHex[b & 15] + ")";
    std::string p;
    for (std::size_t v = pos; v > 0; v >>= 4) p.insert(p.begin(), kHex[v & 15]);
    // Offsets are padded to four digits and grow wider when needed. Position 0 yields no digits
    // above, so its "0000" is all padding.
    if (p.size() < 4) p.insert(0, 4 - p.size(), '0');
    if (!out.empty()) out += '\n';
    out += p + ": " + name;
    int n = get_push_size(b);
    if (n > 0) {
      // Code may end inside an operand: a PUSH4 with two bytes left shows those two, and the full
      // step then moves pos past the end and stops the loop.
      std::size_t end = std::min(code.size(), pos + 1 + static_cast<std::size_t>(n));
      out += " 0x" + utils::to_hex(code.subspan(pos + 1, end - pos - 1));
      pos += 1 + static_cast<std::size_t>(n);
    } else {
      pos += 1;
    }
  }
  return out;
}

// Each call uses a fresh compiler, so the labels are gone afterwards; a CompilerError passes
// through to the caller.
utils::Bytes assemble(std::string_view source) { return TessaronCompiler().compile(source); }
std::string disassemble(utils::ByteView code) { return TessaronCompiler().disassemble(code); }

}  // namespace tessaron::vm
