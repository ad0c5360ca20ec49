// Four server processes on 127.0.0.1 linked into a full mesh with real
// handshakes; every broadcast arrives once everywhere, and a killed process
// is dropped by the others. Bounded in time; nothing leaves loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the children
// inherit the environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns one child process and the parent's ends of two pipes: commands go to its stdin, and its
// stdout comes back as lines. A positive pid_ means the child has not been reaped yet.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // A child holding the write end of its own stdin would keep that pipe from ever reaching end
    // of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // posix_spawn does not write through argv.
    std::vector<char*> argv{const_cast<char*>(P2P_TEST_NODE)};
    // The pointers refer to the by-value args, which live until the constructor returns and so
    // outlast the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, P2P_TEST_NODE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. If it kept out[1], read() in line() could not report the
    // end of output when the child dies.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~NodeProcess() {
    // The guard matters: kill() with -1 would signal every process this user may signal. waitpid()
    // then reaps the child so that no zombie stays.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(to_);
    close(from_);
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line, or nothing once the deadline passes.
  std::optional<std::string> line(Clock::time_point deadline) {
    for (;;) {
      // Buffered text is served before the deadline is looked at, so a line that already arrived
      // is returned even when time is up.
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted wait goes round again, and the remaining time is computed
      // afresh, so the deadline still holds.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      // At end of output an unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Collects lines until pred(all lines so far) holds or the deadline passes.
  template <class P>
  bool until(P pred, Clock::time_point deadline) {
    // The predicate sees everything gathered by earlier calls too, so counts run from the start of
    // the node. Lines fetched directly through line() are not among them.
    while (!pred(lines)) {
      auto l = line(deadline);
      if (!l) return pred(lines);
      lines.push_back(*l);
    }
    return true;
  }
  void kill_hard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // The pid may be reused once the child is reaped, so the destructor must no longer signal it.
    pid_ = -1;
  }
  int quit() {
    send("quit");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // This is the raw wait status, which is 0 only for a normal exit with code 0.
    return status;
  }

  std::vector<std::string> lines;
  std::uint16_t port = 0;
  std::string id;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

int count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  // The match is anchored at the start, so "CONNECTED " does not count "DISCONNECTED " lines.
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(NetProcesses, FourNodesMeshBroadcastAndKill) {
  constexpr int kNodes = 4;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<NodeProcess>(std::vector<std::string>{"--idle", "2"}));
    auto first = nodes.back()->line(deadline);
    ASSERT_TRUE(first.has_value());
    std::istringstream in(*first);
    std::string word;
    int port = 0;
    in >> word >> port >> word >> nodes.back()->id;
    nodes.back()->port = static_cast<std::uint16_t>(port);
    ASSERT_GT(port, 0);
  }
  for (int i = 0; i < kNodes; ++i) {
    // Each pair is dialled once, by the lower index: four nodes make six dials, and each node ends
    // with three links.
    for (int j = i + 1; j < kNodes; ++j) {
      nodes[i]->send("connect ws://127.0.0.1:" + std::to_string(nodes[j]->port) + "/ws");
    }
  }
  // The mesh must be complete before the first broadcast, or a node not yet linked would miss it.
  for (auto& n : nodes) {
    ASSERT_TRUE(
        n->until([](const auto& l) { return count_of(l, "CONNECTED ") == kNodes - 1; }, deadline));
  }
  for (int i = 0; i < kNodes; ++i) nodes[i]->send("broadcast tag" + std::to_string(i));
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(
        nodes[i]->until([](const auto& l) { return count_of(l, "TX ") == kNodes - 1; }, deadline));
  }
  // A little longer: nothing arrives twice.
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  // The predicate never holds, so each call collects until the common end point; the four waits
  // share one 500 ms span.
  for (auto& n : nodes) n->until([](const auto&) { return false; }, settle);
  for (int i = 0; i < kNodes; ++i) {
    for (int j = 0; j < kNodes; ++j) {
      const std::string want = "TX tag" + std::to_string(j) + " " + nodes[j]->id;
      EXPECT_EQ(count_of(nodes[i]->lines, want), i == j ? 0 : 1) << i << " " << want;
    }
  }
  const std::string killed = nodes[3]->id;
  nodes[3]->kill_hard();
  const auto heartbeat = Clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(nodes[i]->until(
        [&](const auto& l) { return count_of(l, "DISCONNECTED " + killed) == 1; }, heartbeat));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nodes[i]->quit(), 0);
}

// Three nodes with discovery: B and C know only A, learn each other through
// GET_PEERS and end fully linked, over plain and TLS links.
void discovery_mesh(bool tls) {
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  // Declared before the nodes so that it is destroyed after them, when the processes using the TLS
  // folder are gone.
  const tessaron::test_support::TempDir folder;
  const std::string dir = folder.path().string();
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  auto start = [&](std::vector<std::string> args, int i) {
    if (tls) {
      args.push_back("--tls");
      args.push_back(dir + "/" + std::to_string(i));
    }
    nodes.push_back(std::make_unique<NodeProcess>(args));
    auto first = nodes.back()->line(deadline);
    ASSERT_TRUE(first.has_value());
    std::istringstream in(*first);
    std::string word;
    int port = 0;
    in >> word >> port >> word >> nodes.back()->id;
    nodes.back()->port = static_cast<std::uint16_t>(port);
  };
  // A has to be up first, since its port is known only from the line it prints.
  start({"--idle", "5"}, 0);
  const std::string a_url =
      std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(nodes[0]->port) + "/ws";
  start({"--bootstrap", a_url}, 1);
  start({"--bootstrap", a_url}, 2);
  for (auto& n : nodes) {
    // Counts links still standing, so one that came and went does not help. A alone gives B or C
    // one link; the second must come from discovery.
    EXPECT_TRUE(n->until(
        [](const auto& l) { return count_of(l, "CONNECTED ") - count_of(l, "DISCONNECTED ") >= 2; },
        deadline));
  }
  for (auto& n : nodes) EXPECT_EQ(n->quit(), 0);
}

TEST(NetProcesses, DiscoveryLinksThreeNodesOverWs) { discovery_mesh(false); }
TEST(NetProcesses, DiscoveryLinksThreeNodesOverWss) { discovery_mesh(true); }

}  // namespace
