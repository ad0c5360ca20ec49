// Test helpers: a `tessaron` process in its own folder, read line by line,
// and a plain HTTP GET on loopback. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts the node binary as a child process and watches it from outside by its standard output,
// exit status and memory figure, with a small HTTP client beside it. Output goes through a
// non-blocking pipe into a buffer, is cut into lines and kept. Each search goes on where the last
// one stopped, so waits must follow the order of printing. Once the child is reaped its process id
// is cleared, and later calls no longer signal it.
extern char** environ;

namespace tessaron::node::testing {

using SteadyClock = std::chrono::steady_clock;

// Owns the child and the read end of the pipe, hence no copies: two owners would both kill and
// close.
class TessaronProcess {
 public:
  // A failed pipe or spawn leaves the id at -1, so check started() before anything else.
  TessaronProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                  std::vector<std::string> env_extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string log = (dir / "node.log").string();
    // Opened before the change of folder below: the actions run in order, and a relative `dir`
    // counts from the parent's folder.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string d = dir.string();
    posix_spawn_file_actions_addchdir_np(&fa, d.c_str());
    std::vector<char*> argv{const_cast<char*>(TESSARON_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
      const std::string var(*e);
      bool replaced = false;
      for (const auto& x : env_extra) {
        // Only the names before '=' are compared, so an extra entry replaces the inherited one
        // instead of standing beside it.
        replaced = replaced || var.substr(0, var.find('=')) == x.substr(0, x.find('='));
      }
      if (!replaced) env_storage.push_back(var);
    }
    for (auto& e : env_extra) env_storage.push_back(e);
    // Pointers are taken once env_storage is complete, as growing it could move the strings.
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TESSARON_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, read could not report the end of the child's output.
    close(out[1]);
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~TessaronProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  TessaronProcess(const TessaronProcess&) = delete;
  TessaronProcess& operator=(const TessaronProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Resident memory in KiB (VmRSS), -1 when unknown.
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // The first output line starting with `prefix` (rest of the line), within
  // `seconds`.
  std::optional<std::string> wait_for_line(const std::string& prefix, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      // Lines already buffered are searched before the time is checked; an unfinished line stays
      // until its newline arrives.
      for (std::size_t pos; (pos = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        lines_.push_back(line);
        // The text may stand anywhere in the line, so indented output matches too.
        const auto at = line.find(prefix);
        if (at != std::string::npos) {
          // The value after the key's padding.
          std::string value = line.substr(at + prefix.size());
          value.erase(0, value.find_first_not_of(' '));
          return value;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
        char buf[4096];
        const ssize_t n = read(from_, buf, sizeof buf);
        if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
        if (n == 0) return std::nullopt;  // the process closed its output
      }
    }
  }

  // Sends the signal and waits (bounded) for the exit status; -1 on a
  // time-out or abnormal end.
  int stop(int signo, double seconds = 20.0) {
    if (pid_ <= 0) return -1;
    kill(pid_, signo);
    return wait_exit(seconds);
  }
  // Polls every 50 ms without reading the pipe, so the last output is still there for
  // wait_for_line. On a time-out the id stays set and the destructor kills the child.
  int wait_exit(double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void kill_hard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// "http://127.0.0.1:PORT/path" -> the body of a GET, absent on failure.
inline std::optional<std::string> http_get(const std::string& url, double seconds = 2.0) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  const auto slash = url.find('/', prefix.size());
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // Whole seconds only, and the limit holds for each read or write, not for the request as a
  // whole.
  timeval tv{static_cast<time_t>(seconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string resp;
  char buf[4096];
  // An HTTP/1.0 server closes after its reply, which ends this loop.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    resp.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const auto body = resp.find("\r\n\r\n");
  // The blank line ends the headers. The status code is not looked at, so an error reply's body is
  // returned as well.
  if (body == std::string::npos) return std::nullopt;
  return resp.substr(body + 4);
}

}  // namespace tessaron::node::testing
