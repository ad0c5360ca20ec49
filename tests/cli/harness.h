// In-process runs of the tool: a console with typed answers, a node stub
// that answers one canned HTTP reply, and a raw loopback HTTP stub for the
// real client. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/rpc_client.h"

namespace tessaron::cli::testing {

// Passwords and lines draw on one queue, so the answers must be listed in the order the tool asks,
// whichever kind each is. A prompt is recorded before the queue is looked at, so a question left
// without an answer shows up too. With the queue empty a password throws and a line gives nullopt,
// as at end of input.
class ScriptedConsole final : public Console {
 public:
  explicit ScriptedConsole(std::vector<std::string> answers = {})
      : answers_(answers.begin(), answers.end()) {}
  Secret read_password(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (answers_.empty()) throw std::runtime_error("No password given (end of input)");
    std::string a = answers_.front();
    answers_.pop_front();
    return Secret(std::move(a));
  }
  std::optional<std::string> read_line(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (answers_.empty()) return std::nullopt;
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::string> answers_;
};

// Answers every post with `reply` and keeps what was sent.
class FakeRpc final : public RpcTransport {
 public:
  explicit FakeRpc(HttpReply reply = {}) : reply_(std::move(reply)) {}
  HttpReply post_json(const std::string& url, const std::string& body) override {
    urls.push_back(url);
    bodies.push_back(body);
    return reply_;
  }
  // Entry i here and entry i of bodies come from the same post.
  std::vector<std::string> urls;
  std::vector<std::string> bodies;

 private:
  HttpReply reply_;
};

struct Ran {
  // Stays -1 until run has returned a status.
  int status = -1;
  std::string out;
  std::string err;
};

// A null console or rpc is replaced by a local one: a console without answers, so that a prompt
// fails at once instead of blocking, and a FakeRpc with a default reply.
inline Ran run_tool(const std::vector<std::string>& args, Console* console = nullptr,
                    RpcTransport* rpc = nullptr) {
  std::ostringstream out, err;
  ScriptedConsole none;
  FakeRpc unreachable;
  Ran r;
  r.status = run(args, out, err, Io{console ? console : &none, rpc ? rpc : &unreachable});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// A loopback HTTP stub: each connection reads the request head and body,
// then answers `raw` (or nothing while `silent`) and closes.
class HttpStub {
 public:
  // The socket listens before the constructor returns, so a client may connect at once and waits
  // in the backlog until the thread accepts it.
  explicit HttpStub(std::string raw, bool silent = false) : raw_(std::move(raw)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname reads it back below.
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("stub: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket and port are set, because serve uses the socket straight away.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // The order matters: the flag ends the thread's loops, the join waits for that, and only then
    // is the descriptor closed, as the thread polls it until the end.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  std::string last_request() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

  // Builds a whole answer to pass as raw. The length is counted from the body, so a test that
  // wants a malformed reply has to write its own text.
  static std::string reply(int status, const std::string& body,
                           const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  // Serves one connection at a time. The 50 ms poll limit lets it notice stop_ when no client
  // comes.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req = read_request(c);
      {
        // Stored before the answer goes out, so a client that has its reply finds its own request
        // in last_request.
        std::lock_guard<std::mutex> l(mu_);
        last_ = req;
      }
      // A silent stub holds the connection open until it is destroyed, so the client sees neither
      // data nor a close.
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::size_t off = 0;
        while (off < raw_.size()) {
          // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client
          // that has gone into an error return instead of a SIGPIPE that would kill the test.
          const ssize_t w = ::send(c, raw_.data() + off, raw_.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
      }
      ::close(c);
    }
  }
  // Gives back whatever has arrived when the request is complete, the peer closes, 5 seconds pass
  // or the stub stops.
  std::string read_request(int c) {
    std::string req;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < until && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto head = req.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        const auto cl = req.find("Content-Length: ");
        const std::size_t body = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        // Total size to wait for: a head ending at offset 100 with Content-Length 20 gives 100 + 4
        // + 20 = 124. Without that header the request ends at the blank line.
        want = head + 4 + body;
      }
      if (want != std::string::npos && req.size() >= want) break;
    }
    return req;
  }

  std::string raw_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string last_;
};

// A port nothing listens on (bound, then closed).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The address was filled in while the socket was open, so the number can still be read after the
  // close.
  return ntohs(a.sin_port);
}

}  // namespace tessaron::cli::testing
