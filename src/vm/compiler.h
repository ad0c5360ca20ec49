// Assembler for the machine's assembly text and the reverse listing.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "vm/opcodes.h"

namespace tessaron::vm {

// Thrown for source that cannot be assembled. what() starts with "Line N: " even for the default
// number 0, and the source line follows only when one was given.
class CompilerError : public std::runtime_error {
 public:
  CompilerError(const std::string& message, int line_number = 0, std::string line_text = "");
  int line_number() const { return line_number_; }
  const std::string& line_text() const { return line_text_; }
  // The message without the line prefix.
  const std::string& bare_message() const { return bare_; }

 private:
  std::string bare_;
  int line_number_;
  std::string line_text_;
};

// One object can compile several sources in turn, since compile clears the labels and lines of the
// last one. For that reason two threads must not compile with the same object at once.
class TessaronCompiler {
 public:
  struct Token {
    int line_number;
    // Empty when the line holds only a label.
    std::string instruction;
    std::optional<std::string> label;
  };

  static const std::map<std::string, Opcode>& _OPCODE_MAP();

  utils::Bytes compile(std::string_view source);
  std::string compile_to_hex(std::string_view source);
  std::string disassemble(utils::ByteView code) const;
  // Returns a copy, so it stays valid when the object compiles again.
  std::map<std::string, std::uint64_t> get_labels() const { return labels_; }

  std::vector<Token> _tokenize(const std::vector<std::string>& lines) const;
  void _first_pass(const std::vector<Token>& tokens);
  std::size_t _instruction_size(const std::string& instruction, int line_number) const;
  utils::Bytes _second_pass(const std::vector<Token>& tokens) const;
  utils::Bytes _resolve_push_data(const std::string& argument, int n, int line_number,
                                  const std::string& instruction) const;

 private:
  std::string line_text(int line_number) const;

  // Byte offsets into the code, filled by _first_pass and read when operands are resolved.
  std::map<std::string, std::uint64_t> labels_;
  std::vector<std::string> source_lines_;
};

utils::Bytes assemble(std::string_view source);
std::string disassemble(utils::ByteView code);

}  // namespace tessaron::vm
