#include "chain/worker_pool.h"

#include <algorithm>
#include <exception>

namespace tessaron::chain {

WorkerPool::WorkerPool(std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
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

void WorkerPool::post(std::size_t count, const std::function<void(std::size_t)>& task) {
  task_ = &task;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  remaining_ = count;
  active_ = 0;
  ++generation_;
  wake_.notify_all();
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  // The workers are busy with the loop this thread waits for: waiting for
  // them here would never end.
  if (beside_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::lock_guard<std::mutex> turn(run_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  post(count, task);
  done_.wait(lock, [this] { return finished(); });
  task_ = nullptr;
}

void WorkerPool::run_beside(std::size_t count, const std::function<void(std::size_t)>& task,
                            const std::function<void()>& beside) {
  if (count == 0 || beside_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    run(count, task);
    beside();
    return;
  }
  std::lock_guard<std::mutex> turn(run_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    post(count, task);
  }
  beside_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::exception_ptr failed;
  try {
    beside();
  } catch (...) {
    failed = std::current_exception();
  }
  beside_thread_.store(std::thread::id{}, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return finished(); });
    task_ = nullptr;
  }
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
      seen = generation_;
      // Woken after its loop ended: the caller no longer waits for it.
      if (task_ == nullptr) continue;
      task = task_;
      count = count_;
      ++active_;
    }
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      (*task)(i);
      remaining_.fetch_sub(1, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) done_.notify_one();
  }
}

}  // namespace tessaron::chain
