#pragma once

// Reader threads racing a writer in a test.

#include <atomic>
#include <thread>
#include <vector>

namespace tessaron::testing {

// Stops and joins the readers however the test's body ends, so a failed
// assertion leaves none running.
struct JoinReaders {
  std::atomic<bool>& done;
  std::vector<std::thread>& threads;
  ~JoinReaders() {
    done = true;
    for (std::thread& t : threads) t.join();
  }
};

// Waits until the readers made `more` reads since the call, or one failed.
inline void let_readers_in(const std::atomic<int>& reads, const std::atomic<int>& faults,
                           int more = 3) {
  for (const int start = reads.load(); reads.load() < start + more && faults.load() == 0;) {
    std::this_thread::yield();
  }
}

}  // namespace tessaron::testing
