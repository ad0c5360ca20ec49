// The built `tessaron` program run as people run it: in a session of its own
// (no controlling terminal, so passwords come from standard input) or on a
// pseudo-terminal. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tessaron::cli::testing {

// The default status also stands for a run that never began, when a pipe or the spawn failed.
// After a time-out, out and err keep what had been read by then.
struct Finished {
  int status = -1;  // exit status; -1 after a time-out or a signal
  std::string out;
  std::string err;
};

// An inherited variable is dropped when an extra one has the same name, the part before "=". With
// "TESSARON_LOG_LEVEL=debug" given, an inherited "TESSARON_LOG_LEVEL=info" cannot win over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    bool replaced = false;
    for (const auto& x : extra)
      replaced = replaced || var.substr(0, var.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(var);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is what exec and spawn take as the end of the list.
inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs the program to its end with `input` on standard input.
inline Finished run_program(std::vector<std::string> args, const std::string& input = "",
                            const std::vector<std::string>& env_extra = {}, double seconds = 30.0) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are first copied to 0, 1 and 2, then the originals are closed. A child that kept
  // in[1] would hold its own input open and never see its end.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The program's path becomes argv[0]. It has to go in before the pointers are taken, since
  // inserting may move the strings.
  args.insert(args.begin(), TESSARON_BIN);
  std::vector<char*> argv = c_strings(args);
  std::vector<std::string> env = environment_with(env_extra);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TESSARON_BIN, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends. While it held out[1] or err[1], the reads below would
  // never come to an end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Finished f;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return f;
  }
  // A program that ends before reading its input must not end the test.
  static const bool no_sigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  // The input goes out in one write before any output is read, so it should be short enough for
  // the pipe's buffer. Closing the end then shows the program end of file.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  // One deadline covers both the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool out_open = true, err_open = true;
  // Both pipes are watched together, so a program that fills one of them is not left blocked while
  // the other is read. The 100 ms poll lets the deadline be checked again when nothing arrives.
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    char buf[4096];
    // Any event leads to a read, a hang-up too: the read then returns 0 and marks the stream as
    // ended.
    if (p[0].revents) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0)
        f.out.append(buf, static_cast<std::size_t>(n));
      else
        out_open = false;
    }
    if (p[1].revents) {
      const ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0)
        f.err.append(buf, static_cast<std::size_t>(n));
      else
        err_open = false;
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Closed pipes do not yet mean an ended process, so the exit is awaited separately, without
  // blocking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Out of time: the child is killed and then reaped, so that no zombie stays, and the status
  // remains -1.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return f;
}

// The program on a pseudo-terminal that is its controlling terminal.
class OnTerminal {
 public:
  // Any failure leaves pid_ or master_ negative, which started() reports; check it before the
  // other calls.
  explicit OnTerminal(std::vector<std::string> args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    // The argument list is built before the fork, so the child makes only plain system calls, even
    // if the test has other threads.
    args.insert(args.begin(), TESSARON_BIN);
    std::vector<char*> argv = c_strings(args);
    pid_ = fork();
    if (pid_ == 0) {
      // Only a session leader without a terminal can gain one by opening it, so this comes before
      // the open.
      setsid();
      const int s = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      if (s < 0) _exit(127);
      dup2(s, 0);
      dup2(s, 1);
      dup2(s, 2);
      if (s > 2) close(s);
      close(master_);
      execv(TESSARON_BIN, argv.data());
      // Leaves without running the test process's exit handlers or flushing its copied buffers.
      _exit(127);
    }
    // Keeps the read in pump from hanging.
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  bool started() const { return master_ >= 0 && pid_ > 0; }
  // Everything shown so far, once `text` is among it (absent after `seconds`).
  std::optional<std::string> wait_for(const std::string& text, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The search covers all output since the start, so a text shown earlier matches at once.
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(50);
    }
    return seen_;
  }
  // Goes through the terminal like a keystroke: "\x03" turns into an interrupt signal while the
  // terminal handles signals.
  void type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  bool echo_on() const {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
  }
  int wait_exit(double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      // Output is drained during the wait, so the program cannot stall on a full terminal.
      pump(10);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped, so the destructor must not signal its number. One more pump picks
        // up last words.
        pid_ = -1;
        pump(50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[1024];
    // A closed terminal makes the read fail, which counts as no new output.
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

}  // namespace tessaron::cli::testing
