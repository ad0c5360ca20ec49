/*
 * Runs parallel loops on threads that sleep between them. A caller holds run_mu_ while open()
 * publishes the task, count and a new generation under mu_, and close() then blocks until the loop
 * has drained. Workers see the generation change, join if the loop is still open, and draw indices
 * from the shared counter next_. The task is kept only as a pointer to the caller's object, so no
 * path may leave a loop between open() and close().
 */
#include "chain/worker_pool.h"

#include <algorithm>
#include <exception>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace tessaron::chain {

namespace {

// The CPUs the calling thread may run on, ascending; empty when unknown.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
#endif
  return cpus;
}

// Binds the calling thread to one CPU; a refusal leaves it free.
void bind_to(int cpu) {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#else
  (void)cpu;
#endif
}

}  // namespace

std::vector<int> spread_cpus(const std::vector<int>& allowed, std::size_t workers) {
  // With CPUs {0, 1, 2, 3} and 3 workers the result is {1, 2, 3}. With 3 CPUs and 3 workers it is
  // empty, since one CPU must remain for the caller.
  if (allowed.size() <= workers) return {};
  return {allowed.begin() + 1, allowed.begin() + 1 + static_cast<std::ptrdiff_t>(workers)};
}

WorkerPool::WorkerPool(std::size_t workers, Placement placement) {
  workers = std::max<std::size_t>(workers, 1);
  const std::vector<int> cpus =
      placement == Placement::Spread ? spread_cpus(allowed_cpus(), workers) : std::vector<int>{};
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      const int cpu = cpus.empty() ? -1 : cpus[i];
      threads_.emplace_back([this, cpu] {
        if (cpu >= 0) bind_to(cpu);
        worker_loop();
      });
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Destroying a joinable std::thread ends the program, so the threads that did start are joined
    // before the exception goes on.
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::open(std::size_t count, const std::function<void(std::size_t)>& task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    open_ = true;
    ++generation_;
  }
  wake_.notify_all();
}

void WorkerPool::take(std::size_t count, const std::function<void(std::size_t)>& task) {
  // fetch_add hands each index to one thread only. Every thread stops on an index at or past
  // count, so next_ ends above count: with 4 tasks and 2 threads taking, it ends at 6.
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    task(i);
  }
}

void WorkerPool::close(std::size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return active_ == 0 && next_.load(std::memory_order_relaxed) >= count; });
  open_ = false;
  task_ = nullptr;
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task,
                     Caller caller) {
  if (count == 0) return;
  // The workers are busy with the loop this thread runs `beside`: waiting
  // for them here would never end.
  if (runs_beside_here()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::lock_guard<std::mutex> turn(run_mu_);
  open(count, task);
  if (caller == Caller::Joins) take(count, task);
  close(count);
}

void WorkerPool::run_beside(std::size_t count, const std::function<void(std::size_t)>& task,
                            const std::function<void()>& beside) {
  if (count == 0 || runs_beside_here()) {
    run(count, task);
    beside();
    return;
  }
  std::lock_guard<std::mutex> turn(run_mu_);
  open(count, task);
  // Set only while `beside` runs, so a nested run() on this thread does its tasks inline instead
  // of locking run_mu_ twice. Relaxed order is enough because a thread only compares the value
  // with its own id.
  beside_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::exception_ptr failed;
  try {
    beside();
  } catch (...) {
    // Held back until close() returns, because workers may still be using the caller's task.
    failed = std::current_exception();
  }
  beside_thread_.store(std::thread::id{}, std::memory_order_relaxed);
  take(count, task);
  close(count);
  if (failed) std::rethrow_exception(failed);
}

void WorkerPool::worker_loop() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      // Recorded before the open_ check, so a worker that came too late sleeps again instead of
      // spinning on the same generation.
      seen = generation_;
      // Woken after its loop ended: the caller no longer waits for it.
      if (!open_) continue;
      ++active_;
      task = task_;
      count = count_;
    }
    take(count, *task);
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) done_.notify_one();
  }
}

}  // namespace tessaron::chain
