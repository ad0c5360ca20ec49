/*
 * Hands jobs from submit to the workers through one queue guarded by mu_. A worker takes a job
 * under the lock and runs it after releasing it, so a long job holds up neither submit nor the
 * other workers.
 */
#include "rpc_methods/call_runner.h"

#include <system_error>

namespace tessaron::rpc_methods {

CallRunner::CallRunner(std::size_t threads, std::size_t max_queued)
    : threads_wanted_(threads == 0 ? 1 : threads), max_queued_(max_queued) {}

CallRunner::~CallRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, which the workers need to empty the queue.
  for (std::thread& t : threads_) t.join();
}

bool CallRunner::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    if (threads_.size() < threads_wanted_) {
      try {
        while (threads_.size() < threads_wanted_) threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        // One running thread is enough to serve the queue. The next submit tries to start the
        // rest.
        if (threads_.empty()) return false;
      }
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

std::size_t CallRunner::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void CallRunner::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping; jobs still queued run first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tessaron::rpc_methods
