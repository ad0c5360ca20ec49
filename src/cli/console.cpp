#include "cli/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "crypto/secret.h"

namespace tessaron::cli {

namespace {

// A line longer than this is no password or answer a person typed.
constexpr std::size_t kMaxLine = 64 * 1024;

// The terminal settings to restore when Ctrl+C ends the program while echo
// is off. Written before echo goes off and cleared after it is back.
volatile std::sig_atomic_t g_restore_fd = -1;
struct termios g_saved;

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

extern "C" void on_interrupt(int) {
  const int fd = g_restore_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved);
  static const char kText[] = "\n  Interrupted.\n";
  write_all(STDOUT_FILENO, kText, sizeof kText - 1);
  ::_exit(130);
}

// One line from fd, the line break dropped; absent when the input ends
// before any character.
std::optional<std::string> read_fd_line(int fd) {
  std::string line;
  line.reserve(1024);  // typed lines fit: no reallocation leaves copies behind
  for (;;) {
    char c = 0;
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      crypto::secure_wipe(line);
      throw std::runtime_error("Could not read from the terminal");
    }
    if (r == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    if (line.size() >= kMaxLine) {
      crypto::secure_wipe(line);
      throw std::runtime_error("Input line too long");
    }
    line.push_back(c);
  }
}

// Echo off on a terminal for its lifetime; the handler knows how to undo it.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) return;
    g_saved = t;
    g_restore_fd = fd_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, TCSAFLUSH, &t) != 0) {
      g_restore_fd = -1;
      return;
    }
    on_ = true;
  }
  ~EchoOff() {
    if (on_) {
      ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
      write_all(fd_, "\n", 1);  // the typed line break was not echoed
    }
    g_restore_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool on_ = false;
};

class ProcessConsole final : public Console {
 public:
  Secret read_password(std::string_view prompt) override {
    std::fflush(stdout);
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::optional<std::string> line;
    if (tty >= 0) {
      write_all(tty, prompt.data(), prompt.size());
      try {
        EchoOff quiet(tty);
        line = read_fd_line(tty);
      } catch (...) {
        ::close(tty);
        throw;
      }
      ::close(tty);
    } else {
      write_all(STDERR_FILENO, prompt.data(), prompt.size());
      line = read_fd_line(STDIN_FILENO);
    }
    if (!line) throw std::runtime_error("No password given (end of input)");
    Secret secret{std::string(*line)};
    crypto::secure_wipe(line->data(), line->capacity());
    return secret;
  }

  std::optional<std::string> read_line(std::string_view prompt) override {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    return read_fd_line(STDIN_FILENO);
  }
};

}  // namespace

Secret::Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  crypto::secure_wipe(text_);
  text_.clear();
}

std::unique_ptr<Console> make_process_console() { return std::make_unique<ProcessConsole>(); }

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tessaron::cli
