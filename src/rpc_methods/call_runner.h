#pragma once

// A small pool of worker threads with a bounded queue for the methods that
// run contract code (eth_call, eth_estimateGas), so that no call holds the
// node's loop for the length of a contract run and a flood of calls is turned
// away instead of queued without bound. Threads start with the first job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaron::rpc_methods {

class CallRunner {
 public:
  static constexpr std::size_t kDefaultThreads = 2;
  static constexpr std::size_t kDefaultQueue = 64;

  explicit CallRunner(std::size_t threads = kDefaultThreads,
                      std::size_t max_queued = kDefaultQueue);
  // Runs what is queued, then joins the threads.
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Queues the job; false (and the job dropped unrun) when max_queued jobs
  // wait already or a thread cannot start. Jobs must not throw.
  bool submit(std::function<void()> job);
  std::size_t queued() const;

 private:
  void worker();

  const std::size_t threads_wanted_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaron::rpc_methods
