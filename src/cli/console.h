#pragma once

// What the tool reads from the person at the keyboard: passwords and
// answers. Behind an interface so commands run in-process under tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::cli {

// A password that is wiped when it goes away; never logged.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  const std::string& text() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

class Console {
 public:
  virtual ~Console() = default;
  // Shows the prompt and reads one line without echo (the line break
  // dropped). Throws std::runtime_error at end of input.
  virtual Secret read_password(std::string_view prompt) = 0;
  // Shows the prompt on standard output and reads one line; absent at end
  // of input.
  virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
};

// The process's terminal: echo off at the password prompt and restored on
// every path (the interrupt handler too); without a terminal, one line from
// standard input with the prompt on standard error.
std::unique_ptr<Console> make_process_console();

// Installs the Ctrl+C handler of the program: it restores a terminal the
// prompt changed, writes an empty line and "  Interrupted." to standard
// output and ends the process with status 130. Async-signal-safe.
void install_interrupt_handler();

}  // namespace tessaron::cli
