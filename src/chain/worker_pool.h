#pragma once

// A fixed set of long-lived worker threads that run one parallel loop at a
// time. Starting threads per batch costs more than checking a small batch, so
// the pool lives as long as its owner.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaron::chain {

// The CPU for each of `workers` workers among the `allowed` ones, the first
// of them left to the caller; empty (no CPU of their own) when there are not
// more CPUs than workers.
std::vector<int> spread_cpus(const std::vector<int>& allowed, std::size_t workers);

class WorkerPool {
 public:
  // Where the workers run. Free: wherever the system puts them. Spread:
  // each on a CPU of its own (spread_cpus over those the constructing thread
  // may use), else free. Some kernels pack busy threads onto few CPUs, which
  // leaves a short loop's workers sharing them while other CPUs idle.
  enum class Placement { Free, Spread };

  // At least one worker. Throws std::system_error when a thread cannot start
  // (the threads already started are stopped again).
  explicit WorkerPool(std::size_t workers, Placement placement = Placement::Free);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Whether the calling thread takes tasks beside the workers.
  enum class Caller { Waits, Joins };

  // Runs task(i) for every i in [0, count) and returns when all have
  // finished; a worker that wakes only after every task was taken is not
  // waited for. Tasks must not throw (std::terminate otherwise). Concurrent
  // callers take turns. Everything a task wrote is visible to the caller
  // afterwards. Called from inside a loop's `beside` on the thread running
  // it, the tasks run on that thread, one after another.
  void run(std::size_t count, const std::function<void(std::size_t)>& task,
           Caller caller = Caller::Waits);
  // As run, while the caller's thread runs `beside` first, then takes what
  // is left of the tasks; returns when both are done. An exception from
  // `beside` reaches the caller after the tasks.
  void run_beside(std::size_t count, const std::function<void(std::size_t)>& task,
                  const std::function<void()>& beside);
  // Whether the calling thread runs a loop's `beside` here: a loop it opens
  // now runs its tasks on it, before its own `beside`.
  bool runs_beside_here() const {
    return beside_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void worker_loop();
  // Hands the loop to the workers.
  void open(std::size_t count, const std::function<void(std::size_t)>& task);
  // Takes tasks on the calling thread until none is left.
  void take(std::size_t count, const std::function<void(std::size_t)>& task);
  // Waits until every task is taken and no worker is inside, then closes the
  // loop: a worker waking after that stays out.
  void close(std::size_t count);

  std::vector<std::thread> threads_;
  std::mutex run_mu_;  // one loop at a time

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  // Workers inside the current loop. A loop is done once all its tasks are
  // taken and every worker that entered it has left (none may still read
  // next_ when the next loop resets it, and a worker leaves only after its
  // last task); a worker the machine has not run yet is not waited for.
  std::size_t active_ = 0;
  std::uint64_t generation_ = 0;  // bumped for every loop
  bool open_ = false;             // workers may still join the current loop
  bool stopping_ = false;
  std::atomic<std::thread::id> beside_thread_{};  // running a loop's `beside`
};

}  // namespace tessaron::chain
